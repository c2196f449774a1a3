"""Times StrongSimulator.probs_svd on a perfect input against the bare SLOS_V3 distribution and
against piquasso's PureFockSimulator.

    PYTHONPATH=build/python .venv/bin/python bench/compare_strong_simulator.py [--photons 4 5 6 7 8]

For n single photons in the first n of m = 2n modes, through one Haar-random unitary, each row
prints the best time of: the bare backend (set_unitary, set_input_state, distribution), the
simulator on the same backend (set_unitary, probs_svd of the one-state SVDistribution), and
piquasso's Fock probabilities of the same circuit (cutoff n + 1), when piquasso is installed
(`pip install .[bench]`). Ratios: simulator / bare (the simulator's overhead, target <= 1.5) and
piquasso / simulator (above 1: lucerna is faster, target >= 300). piquasso's time grows by a
factor of 25 or more per photon; a size whose estimate (the last measured time times the last
measured growth) exceeds --piquasso-budget seconds is skipped and the estimate, marked "est", is
printed instead, as a lower bound (the growth still accelerates).
"""

import argparse
import sys
import warnings

import numpy as np

try:
    import lucerna as lc
except ImportError:
    sys.exit("lucerna not found: build it, then run with PYTHONPATH=build/python")

from bench_common import best_time, haar_unitary, print_load  # noqa: E402


def piquasso_probabilities():
    try:
        import piquasso as pq
    except ImportError:
        return None

    def run(u, n):
        m = u.shape[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pq.Program() as program:
                pq.Q() | pq.NumberState([1] * n + [0] * (m - n))
                pq.Q() | pq.Interferometer(u)
            simulator = pq.PureFockSimulator(d=m, config=pq.Config(cutoff=n + 1))
            return simulator.execute(program).state.fock_probabilities

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, nargs="+", default=[4, 5, 6, 7, 8])
    parser.add_argument("--repeats", type=int, default=5, help="best of this many lucerna calls")
    parser.add_argument("--piquasso-budget", type=float, default=120.0, help="seconds allowed for one piquasso run")
    args = parser.parse_args()

    piquasso = piquasso_probabilities()
    if piquasso is not None:
        piquasso(haar_unitary(4, 0), 2)  # the first call pays for piquasso's start-up
    print_load()
    print(f"{'n':>2} {'m':>3} {'states':>8} {'SLOS_V3 s':>11} {'probs_svd s':>11} {'svd/bare':>8}"
          f" {'piquasso s':>12} {'pq/svd':>10}")

    measured = []  # piquasso times of the sizes run so far
    for n in args.photons:
        m = 2 * n
        u = haar_unitary(m, seed=137 + n)
        state = lc.FockState([1] * n + [0] * (m - n))

        backend = lc.SLOS_V3()

        def bare():
            backend.set_unitary(u)
            backend.set_input_state(state)
            return backend.distribution()

        simulator = lc.StrongSimulator(backend)
        svd = lc.SVDistribution(state)

        def strong():
            backend.set_unitary(u)
            return simulator.probs_svd(svd)

        bare()  # both then find the backend's map built
        t_bare, d_bare = best_time(bare, args.repeats)
        t_strong, d_strong = best_time(strong, args.repeats)
        assert len(d_strong) == len(d_bare), (len(d_strong), len(d_bare))
        assert abs(sum(p for _, p in d_strong.items()) - 1.0) < 1e-9

        pq_cell, ratio_cell = "-", "-"
        if piquasso is not None:
            growth = max(measured[-1] / measured[-2], 25.0) if len(measured) >= 2 else 25.0
            estimate = measured[-1] * growth if measured else 0.0
            if estimate > args.piquasso_budget:
                pq_cell, ratio_cell = f">{estimate:.0f} est", f">{estimate / t_strong:.0f} est"
                measured.append(estimate)
            else:
                t_piquasso, probabilities = best_time(lambda: piquasso(u, n), 1)
                assert abs(np.sum(probabilities) - 1.0) < 1e-9
                measured.append(t_piquasso)
                pq_cell, ratio_cell = f"{t_piquasso:.4g}", f"{t_piquasso / t_strong:.0f}"
        print(f"{n:>2} {m:>3} {len(d_strong):>8} {t_bare:>11.4g} {t_strong:>11.4g} {t_strong / t_bare:>8.2f}"
              f" {pq_cell:>12} {ratio_cell:>10}", flush=True)


if __name__ == "__main__":
    main()
