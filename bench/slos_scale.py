"""Strong simulation at scale, as Python sees it: SLOS_V3 and SLOS_V2 on m modes and n single
photons (one Haar unitary), bare and under StrongSimulator, each case in a fresh interpreter.

    python bench/slos_scale.py [--build DIR]... [m n]...      default: 12 6  20 8  20 10

Times: `prop` one propagation (a new unitary of the same size, all_probabilities minus its
conversion), `probs` all_probabilities() with the amplitudes computed, `dist` distribution() with
the amplitudes computed, `strong` StrongSimulator.probs_svd of the perfect input with the amplitudes
computed (in an interpreter of its own). Memory: `held` the resident growth with the backend, the
probability list and the distribution alive at the end, `peak` the highest resident growth,
`s_peak` the highest resident growth of the strong run (backend included). With several --build
directories (each holding the lucerna module) every case runs once per build, side by side.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import lucerna as lc

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def haar(m, seed):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))

mode, name, m, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
u1, u2 = haar(m, 137), haar(m, 138)
rss0 = rss_mb()
peak0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
b = getattr(lc, name)()
b.set_unitary(u1)
state = lc.FockState([1] * n + [0] * (m - n))
b.set_input_state(state)
b.all_probabilities()
if mode == "strong":
    # The backend keeps the amplitudes of its input: the run pays for the output path only.
    sim = lc.StrongSimulator(b)
    svd = lc.SVDistribution()
    svd[lc.StateVector(state)] = 1.0
    t = time.perf_counter(); r = sim.probs_svd(svd); strong = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - max(rss0, peak0)
    print(json.dumps(dict(outputs=len(r), strong=strong, peak=peak)))
    sys.exit(0)
b.set_unitary(u2)
t = time.perf_counter(); b.all_probabilities(); with_prop = time.perf_counter() - t
t = time.perf_counter(); p = b.all_probabilities(); probs = time.perf_counter() - t
t = time.perf_counter(); d = b.distribution(); dist = time.perf_counter() - t
held = rss_mb() - rss0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - max(rss0, peak0)
print(json.dumps(dict(outputs=len(p), prop=with_prop - probs, probs=probs, dist=dist, held=held, peak=peak)))
"""


def run(mode, build, backend, m, n):
    env = dict(os.environ, PYTHONPATH=build)
    out = subprocess.run([sys.executable, "-c", CHILD, mode, backend, str(m), str(n)], env=env, capture_output=True,
                         text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append",
                        help="directory holding the lucerna module, optionally as LABEL=DIR (repeatable)")
    parser.add_argument("sizes", nargs="*", type=int)
    args = parser.parse_args()
    builds = args.build or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")]
    sizes = args.sizes or [12, 6, 20, 8, 20, 10]
    cases = list(zip(sizes[::2], sizes[1::2]))
    print(f"{'backend':8} {'build':>24} {'m':>3} {'n':>3} {'outputs':>9} {'prop_s':>8} {'probs_s':>8} {'dist_s':>8} "
          f"{'strong_s':>8} {'dist/prob':>9} {'strg/prob':>9} {'held_MB':>8} {'peak_MB':>8} {'pk/held':>7} "
          f"{'s_peakMB':>8} {'load':>5}", flush=True)
    for backend in ("SLOS_V3", "SLOS_V2"):
        for m, n in cases:
            for build in builds:
                label, _, directory = build.rpartition("=")
                label = label or directory
                load = os.getloadavg()[0]
                f = run("backend", directory, backend, m, n)
                g = run("strong", directory, backend, m, n)
                if f is None or g is None:
                    print(f"{backend:8} {label[-24:]:>24} {m:3} {n:3}   failed", flush=True)
                    continue
                print(f"{backend:8} {label[-24:]:>24} {m:3} {n:3} {f['outputs']:9} {f['prop']:8.4f} {f['probs']:8.4f} "
                      f"{f['dist']:8.4f} {g['strong']:8.4f} {f['dist'] / f['probs']:9.2f} {g['strong'] / f['probs']:9.2f} "
                      f"{f['held']:8.1f} {f['peak']:8.1f} {f['peak'] / f['held']:7.2f} {g['peak']:8.1f} {load:5.1f}",
                      flush=True)


if __name__ == "__main__":
    main()
