"""Calls per second and the longest call when K threads share one strong backend.

    .venv/bin/python bench/backend_contention.py [--modules build/python /other/build/python]
                                                [--threads 1 4 10] [--seconds 3]

Each of K threads loops short StrongSimulator.probs_svd runs (a noisy source on 3 photons in 6
modes, a progress callback at every report that returns False) on simulators of its own over one
shared SLOS backend, for the given seconds. A run holds the backend, and its callback lets the
interpreter lock go now and then, so the other threads queue for the backend meanwhile: the
figures show how busy the backend stays while they take turns, and how long one waits at most.
Each (module folder, K) runs in a child process of its own, the module folders alternating, so
that two builds can be compared side by side on one machine under the same load.
"""

import argparse
import os
import subprocess
import sys

from bench_common import print_load

CHILD = r"""
import sys, threading, time
import numpy as np
import lucerna as lc

threads, seconds = int(sys.argv[1]), float(sys.argv[2])
rng = np.random.default_rng(7)
q, r = np.linalg.qr(rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6)))
backend = lc.SLOS()
backend.set_unitary(q * (np.diag(r) / abs(np.diag(r))))
source, expected = lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0])
start = threading.Barrier(threads + 1)
stop = threading.Event()
calls, longest = [0] * threads, [0.0] * threads

def loop(i):
    sim = lc.StrongSimulator(backend)
    sim.callback_interval = 0.0
    sim.progress_callback = lambda p, text: False
    start.wait()
    while not stop.is_set():
        t = time.perf_counter()
        sim.probs_svd(source, expected)
        longest[i] = max(longest[i], time.perf_counter() - t)
        calls[i] += 1

workers = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
for w in workers:
    w.start()
start.wait()
began = time.perf_counter()
time.sleep(seconds)
stop.set()
for w in workers:
    w.join()
print(sum(calls) / (time.perf_counter() - began), max(longest))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--modules", nargs="+", default=[os.path.join(here, "..", "build", "python")],
                        help="folders that hold a built lucerna module")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4, 10])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    print_load()
    rates = {}
    print(f"{'K':>3}  {'calls/s':>9}  {'longest call':>12}  {'vs K = 1':>8}  module")
    for k in args.threads:
        for folder in args.modules:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(folder))
            env.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin, taking cores from the calls
            done = subprocess.run([sys.executable, "-c", CHILD, str(k), str(args.seconds)], env=env,
                                  capture_output=True, text=True, check=True)
            rate, longest = map(float, done.stdout.split())
            rates.setdefault(folder, {})[k] = rate
            base = rates[folder].get(1)
            share = f"{rate / base:8.2f}" if base else f"{'':>8}"
            print(f"{k:>3}  {rate:9.0f}  {longest * 1e3:9.1f} ms  {share}  {folder}", flush=True)


if __name__ == "__main__":
    main()
