"""Time and peak memory of StrongSimulator.probs_svd on a noisy source, against the photon count,
with both output caches.

    PYTHONPATH=build/python .venv/bin/python bench/strong_source_scaling.py [--photons 6 7 8 9 10]

The source (emission 0.9, g2 0.02, indistinguishability 0.92, losses 0.1, distinguishable noise
photons) is plugged on n single photons in the first n of m = n + --extra-modes modes of a
Haar-random interferometer (SLOS_V3 backend, default precision). Each (n, cache) runs in a child
process of its own, so that its peak resident memory is its own: the table shows the run's time,
the growth of the peak resident set during the run, the number of output states and the two
performance figures.
"""

import argparse
import resource
import subprocess
import sys
import time

from bench_common import print_load

CHILD = r"""
import resource, sys, time
import numpy as np
import lucerna as lc

n, m, vector_cache = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
rng = np.random.default_rng(137 + n)
z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
q, r = np.linalg.qr(z)
backend = lc.SLOS_V3()
backend.set_unitary(q * (np.diag(r) / abs(np.diag(r))))
simulator = lc.StrongSimulator(backend)
simulator.use_vector_cache = vector_cache
source = lc.Source(0.9, 0.02, 0.92, 0.1, True)
expected = lc.FockState([1] * n + [0] * (m - n))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
result = simulator.probs_svd(source, expected)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, (peak - before) / 1024.0, len(result), simulator.get_physical_perf(), simulator.get_logical_perf())
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, nargs="+", default=[6, 7, 8, 9, 10])
    parser.add_argument("--extra-modes", type=int, default=4, help="m = n + this")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds allowed for one run")
    args = parser.parse_args()

    print_load()
    print(f"{'n':>2} {'m':>3} {'cache':>6} {'time s':>9} {'peak MB':>9} {'outputs':>9} {'physical':>9} {'logical':>9}")
    for n in args.photons:
        m = n + args.extra_modes
        for vector_cache in (False, True):
            name = "vector" if vector_cache else "map"
            try:
                done = subprocess.run(
                    [sys.executable, "-c", CHILD, str(n), str(m), "1" if vector_cache else "0"],
                    capture_output=True, text=True, timeout=args.timeout, check=True,
                )
            except subprocess.TimeoutExpired:
                print(f"{n:>2} {m:>3} {name:>6} {'> ' + str(int(args.timeout)):>9}", flush=True)
                continue
            except subprocess.CalledProcessError as failure:
                print(f"{n:>2} {m:>3} {name:>6} failed: {failure.stderr.strip().splitlines()[-1]}", flush=True)
                continue
            elapsed, peak, outputs, physical, logical = done.stdout.split()
            print(f"{n:>2} {m:>3} {name:>6} {float(elapsed):>9.3f} {float(peak):>9.1f} {int(outputs):>9}"
                  f" {float(physical):>9.4f} {float(logical):>9.4f}", flush=True)


if __name__ == "__main__":
    main()
