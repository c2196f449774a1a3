"""Times lucerna's Clifford2017 boson sampler against piquasso's on the same circuits.

    PYTHONPATH=build/python .venv/bin/python bench/compare_sampling.py [--sizes 8 12 16 20]

piquasso is optional: `pip install .[bench]` in the environment that runs this script.
For each photon count n, one photon enters each of the first n modes of a Haar-random
interferometer of m = n^2 modes (at most 256: a Fock state holds at most 256 modes).
Each row prints samples per second of lucerna on every hardware thread (double and single
precision), of piquasso's PassiveSimulator, their ratio, and the rate that the sub-permanent
passes alone allow: the cores divided by the time of the sub-permanent calls of one draw (one
`sub_permanents_cx` call on a (k+1) x k matrix for every k < n, on one thread). lucerna's rate
divided by that bound tells how close it comes on this machine; on one thread, the rate times the
time of those calls is the share of the sampler's time spent in the sub-permanents.
numpy's BLAS is kept to one thread (unless OPENBLAS_NUM_THREADS says otherwise): piquasso runs far
faster so on a busy machine, and idle BLAS threads, which spin after each call, would take cores
from lucerna's workers.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

try:
    import lucerna as lc
except ImportError:
    sys.exit("lucerna not found: build it, then run with PYTHONPATH=build/python")

from bench_common import haar_unitary  # noqa: E402

MAX_MODES = 256


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def lucerna_rate(u, n, seconds, single, threads=0):
    """(samples per second, cores busy on average) of one timed batch of about `seconds`."""
    lc.Config.use_single_precision = single
    lc.Config.compute_max_thread_count = threads
    b = lc.Clifford2017()
    b.set_unitary(u)
    b.set_input_state(lc.FockState([1] * n + [0] * (u.shape[0] - n)))
    cores = threads or os.cpu_count() or 1
    count = cores
    while True:  # grow the batch until it lasts long enough to time
        start = time.perf_counter()
        b.samples(count)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds / 4 or count > 10**7:
            break
        count = max(2 * count, int(count * seconds / 4 / max(elapsed, 1e-6)))
    count = max(cores, int(count * seconds / elapsed))
    cpu = time.process_time()
    start = time.perf_counter()
    b.samples(count)
    wall = time.perf_counter() - start
    return count / wall, (time.process_time() - cpu) / wall


def sub_permanent_bound(n, rng):
    """(seconds of the sub-permanent calls of one draw, samples per second they allow)."""

    def best(a, reps):
        t = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(reps):
                lc.sub_permanents_cx(a)
            t = min(t, (time.perf_counter() - start) / reps)
        return t

    # The call of a 2 x 1 matrix is all Python overhead: taken off every term.
    overhead = best(np.ones((2, 1), dtype=complex), 2000)
    total = 0.0
    for k in range(1, n):
        a = rng.normal(size=(k + 1, k)) + 1j * rng.normal(size=(k + 1, k))
        total += max(0.0, best(a, max(1, 2**16 >> k)) - overhead)
    # Calls that all vanish beside the overhead (a few photons) bound nothing.
    return total, (os.cpu_count() or 1) / total if total > 0 else None


def piquasso_rate(u, n, budget):
    """piquasso's samples per second, from as many shots as fit in about `budget` seconds (at least 2)."""
    try:
        import piquasso as pq
    except ImportError:
        return None
    m = u.shape[0]
    with pq.Program() as program:
        pq.Q() | pq.NumberState([1] * n + [0] * (m - n))
        pq.Q() | pq.Interferometer(u)
        pq.Q(all) | pq.ParticleNumberMeasurement()
    simulator = pq.PassiveSimulator(d=m)

    def timed(shots):
        cpu = time.process_time()
        start = time.perf_counter()
        result = simulator.execute(program, shots=shots)
        assert len(result.samples) == shots
        wall = time.perf_counter() - start
        return wall, (time.process_time() - cpu) / wall

    first, _ = timed(1)  # includes any compilation: only a guess of the cost per shot
    shots = max(2, min(1000, int(budget / first)))
    wall, cores = timed(shots)
    return shots / wall, cores


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 12, 16, 20])
    parser.add_argument("--seconds", type=float, default=3.0, help="lucerna timing per size and precision")
    parser.add_argument("--peer-seconds", type=float, default=10.0, help="rough piquasso budget per size")
    args = parser.parse_args()

    rng = np.random.default_rng(137)
    print(f"{os.cpu_count()} hardware threads; load average before: {load()}")
    header = (f"{'n':>3} {'m':>4} {'lucerna/s':>10} {'cores got':>9} {'single/s':>10} {'piquasso/s':>11}"
              f" {'cores':>6} {'ratio':>9} {'free est/s':>10} {'sub-perm ms':>12} {'bound/s':>9} {'of bound':>9} {'1 thread/s':>11} {'in sub-perm':>11}")
    print(header)
    for n in args.sizes:
        m = min(n * n, MAX_MODES)
        u = haar_unitary(m, rng)
        rate, got = lucerna_rate(u, n, args.seconds, False)
        single, _ = lucerna_rate(u, n, args.seconds, True)
        # Best of three, as the sub-permanent times are: the share compares like with like.
        one = max(lucerna_rate(u, n, args.seconds / 3, False, threads=1)[0] for _ in range(3))
        sub_time, bound = sub_permanent_bound(n, rng)
        peer_rate, peer_cores = piquasso_rate(u, n, args.peer_seconds) or (None, None)
        peer = f"{peer_rate:>11.2f} {peer_cores:>6.1f}" if peer_rate else f"{'-':>11} {'-':>6}"
        ratio = f"{rate / peer_rate:>8.0f}x" if peer_rate else f"{'-':>9}"
        free = rate * (os.cpu_count() or 1) / got
        of_bound = f"{bound:>9.0f} {rate / bound:>8.0%}" if bound else f"{'-':>9} {'-':>9}"
        print(f"{n:>3} {m:>4} {rate:>10.0f} {got:>9.1f} {single:>10.0f} {peer} {ratio} {free:>10.0f}"
              f" {sub_time * 1e3:>12.3f} {of_bound} {one:>11.1f} {one * sub_time:>10.0%}",
              flush=True)
    lc.Config.use_single_precision = False
    lc.Config.compute_max_thread_count = 0
    print(f"load average after: {load()}")
    print("cores got: CPU time / wall time of the lucerna batch (what a shared machine left to it);"
          " cores: the same for piquasso;\nratio: lucerna (double) / piquasso;"
          " free est: lucerna (double) scaled from the cores it got to all of them (its CPU time per sample\n"
          "does not grow with the thread count); of bound: lucerna (double) / the sub-permanent bound;"
          " in sub-perm: share of one\nthread's time that the sub-permanent calls account for")


if __name__ == "__main__":
    main()
