"""What the comparison scripts share: Haar-random unitaries (the tests' own), the best and the median
time of repeated calls, and the machine's load before a table."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from oracles import haar_unitary  # noqa: E402,F401  (re-exported: seed or numpy Generator)


def best_time(call, repeats):
    """(fastest of `repeats` calls in seconds, the last call's value)."""
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = call()
        best = min(best, time.perf_counter() - start)
    return best, value


def median_time(call, budget=0.2, least=3):
    """(median seconds per call, the last call's value): calls until `budget` seconds have gone and
    at least `least` calls were made, or once only for a call longer than the budget."""
    times, value = [], None
    while len(times) < least or sum(times) < budget:
        start = time.perf_counter()
        value = call()
        times.append(time.perf_counter() - start)
        if times[0] > budget:
            break
    times.sort()
    return times[len(times) // 2], value


def print_load():
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} hardware threads")
