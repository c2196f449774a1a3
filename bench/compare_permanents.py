"""Times lucerna's complex permanents against peer libraries on the same matrices.

    PYTHONPATH=build/python .venv/bin/python bench/compare_permanents.py [--sizes 2 3 ... 30]

Peers are optional: `pip install .[bench]` (or `pip install thewalrus piquasso`)
in the environment that runs this script. Each row prints the median time per
call of lucerna's default route (Ryser, its chunks on every hardware thread
where the sum is large enough to pay for starting them, on the calling thread
below), of Ryser and of Glynn on one thread, and of each peer, with the peer's
time divided by lucerna's default (above 1: lucerna is faster). Where the
default leaves the one-thread Ryser column, the workers start. The last columns
compare lucerna with the arithmetic limit of the machine: n·2^n complex
multiply-adds spread over all cores (n·2^(n-1) on one core for Glynn), each
core retiring two fused multiply-adds of its widest vector per cycle.
"""

import argparse
import os
import sys

import numpy as np

try:
    import lucerna as lc
except ImportError:
    sys.exit("lucerna not found: build it, then run with PYTHONPATH=build/python")

from bench_common import median_time, print_load  # noqa: E402


def peers():
    found = {}
    try:
        from thewalrus import perm

        found["thewalrus.perm"] = perm
    except ImportError:
        pass
    try:
        from piquasso._math.permanent import permanent

        def piquasso_permanent(a):
            ones = np.ones(a.shape[0], dtype=np.int32)
            return permanent(a, ones, ones)

        found["piquasso"] = piquasso_permanent
    except ImportError:
        pass
    return found


def cpu_figures():
    """(cores, doubles per vector, clock in Hz) read from /proc/cpuinfo."""
    cores = os.cpu_count() or 1
    flags, mhz = "", 0.0
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags") and not flags:
                    flags = line
                elif line.startswith("cpu MHz") and not mhz:
                    mhz = float(line.split(":")[1])
    except OSError:
        pass
    width = 8 if " avx512f" in flags else 4 if " fma" in flags else 2
    return cores, width, (mhz or 2500.0) * 1e6


def duration(seconds):
    """A time in the unit that suits it."""
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def on_one_thread(call):
    """`call` with lucerna.Config.compute_max_thread_count set to 1 while it runs."""
    saved = lc.Config.compute_max_thread_count
    lc.Config.compute_max_thread_count = 1
    try:
        return call()
    finally:
        lc.Config.compute_max_thread_count = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(range(2, 31)))
    parser.add_argument("--budget", type=float, default=0.2,
                        help="seconds of calls to take the median of, for each figure (one call above it)")
    args = parser.parse_args()

    others = peers()
    if not others:
        print("No peer library found: `pip install thewalrus` (and optionally piquasso),"
              " or `pip install .[bench]`, to compare against them.\n")
    cores, width, clock = cpu_figures()
    # Two FMA ports × `width` doubles per cycle; a complex multiply-add is four real FMAs.
    per_core = 2 * width * clock / 4
    print(f"{cores} cores, {width} doubles per vector, {clock / 1e9:.2f} GHz:"
          f" {per_core / 1e9:.1f} G complex multiply-adds per second per core")
    print_load()
    print()

    rng = np.random.default_rng(137)
    lc.permanent_cx(np.eye(4, dtype=np.complex128))
    for name, call in others.items():  # compile or load before timing
        call(np.eye(4, dtype=np.complex128))

    header = f"{'n':>3} {'lucerna default':>16} {'Ryser 1 thread':>15} {'Glynn 1 thread':>15}"
    for name in others:
        header += f" {name:>16} {'ratio':>8}"
    header += f" {'limit all':>10} {'limit 1':>8}"
    print(header)
    for n in args.sizes:
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        t_all, v_all = median_time(lambda: lc.permanent_cx(a), args.budget)
        t_ryser, _ = on_one_thread(lambda: median_time(lambda: lc.permanent_cx(a, "ryser"), args.budget))
        t_one, v_one = median_time(lambda: lc.permanent_cx(a, "glynn"), args.budget)
        line = f"{n:>3} {duration(t_all):>16} {duration(t_ryser):>15} {duration(t_one):>15}"
        for name, call in others.items():
            t_peer, v_peer = median_time(lambda: call(a), args.budget)
            drift = abs(complex(v_peer) - v_one) / abs(v_one)
            if drift > 1e-8:
                print(f"  warning: {name} differs from lucerna by {drift:.1e} at n = {n}")
            line += f" {duration(t_peer):>16} {t_peer / t_all:>7.1f}x"
        limit_all = n * 2.0**n / (cores * per_core)
        limit_one = n * 2.0 ** (n - 1) / per_core
        line += f" {t_all / limit_all:>9.2f}x {t_one / limit_one:>7.2f}x"
        print(line, flush=True)
        if abs(v_all - v_one) > 1e-6 * abs(v_one):
            print(f"  warning: Ryser and Glynn differ by {abs(v_all - v_one) / abs(v_one):.1e} at n = {n}")
    print("\nTimes are medians of repeated calls. ratio: peer time / lucerna default time;"
          " limit: lucerna time / arithmetic limit (1.00x = at the limit)")


if __name__ == "__main__":
    main()
