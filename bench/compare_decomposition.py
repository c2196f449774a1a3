"""Times lucerna's rectangular decomposition against interferometer.square_decomposition.

    PYTHONPATH=build/python .venv/bin/python bench/compare_decomposition.py [--sizes 16 32 64] [--repeats 5]

The peer is optional: `pip install .[bench]` (or `pip install interferometer`).
Both decompose the same Haar-random unitaries. Each row prints the best time of
a call (lucerna's includes writing the circuit as serial-format bytes, as Python
receives it), the peer's time divided by lucerna's (above 1: lucerna is
faster), and the largest entry of |rebuilt - U| for both: lucerna's circuit is
read back from its bytes, the peer's from its calculate_transformation().
"""

import argparse
import os
import sys

# The peer's many small products only lose to BLAS threads fighting over a
# shared machine: one thread gives it its best time.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402

try:
    import lucerna as lc  # noqa: E402
except ImportError:
    sys.exit("lucerna not found: build it, then run with PYTHONPATH=build/python")

from bench_common import best_time, haar_unitary  # noqa: E402  (also puts tests/python on the path)
from serial_circuit import decode, unitary  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 32, 64])
    parser.add_argument("--repeats", type=int, default=5, help="best of this many calls")
    args = parser.parse_args()
    try:
        import interferometer
    except ImportError:
        interferometer = None
        print("interferometer not installed: lucerna alone")

    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"{'m':>4} {'lucerna s':>11} {'peer s':>11} {'ratio':>7} {'lucerna err':>12} {'peer err':>12}")
    decomposer = lc.RectangularDecomposer()
    for m in args.sizes:
        u = haar_unitary(m, m)
        ours, data = best_time(lambda: decomposer.decompose(u, True), args.repeats)
        our_error = np.abs(unitary(decode(data)) - u).max()
        if interferometer is None:
            print(f"{m:>4} {ours:>11.5f} {'-':>11} {'-':>7} {our_error:>12.2e} {'-':>12}")
            continue
        peer, mesh = best_time(lambda: interferometer.square_decomposition(u), args.repeats)
        peer_error = np.abs(mesh.calculate_transformation() - u).max()
        print(f"{m:>4} {ours:>11.5f} {peer:>11.5f} {peer / ours:>7.1f} {our_error:>12.2e} {peer_error:>12.2e}")


if __name__ == "__main__":
    main()
