"""Memory limits as programs meet them: an address-space cap (`ulimit -v`) beside fork pools and
threads, and the allocator's policy of the process left as it was."""

import os

import pytest

pytestmark = pytest.mark.threads  # runs on worker threads beside the callers' own


@pytest.fixture(autouse=True)
def no_sanitizer():
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")


# A thread that keeps sampling with a progress bar, as a notebook's background job would, while
# the main thread forks: the parent's runs hold reservations of address space and workers that
# the child has not.
SAMPLING_THREAD = """
    import os, threading, time, numpy as np, lucerna as lc
    from oracles import haar_unitary
    def sampling(kind):
        c = lc.Clifford2017()
        c.set_unitary(haar_unitary(6, seed=1))
        sim = lc.SamplingSimulator(c)
        sim.progress_callback = lambda fraction, text: time.sleep(0.02) or False
        source = lc.Source(indistinguishability=0.9, losses=0.1) if kind == "noisy" else lc.Source()
        while True:
            sim.samples(source, lc.FockState([1, 1, 1, 0, 0, 0]), 200000)
    threading.Thread(target=sampling, args=({kind!r},), daemon=True).start()
    time.sleep(0.5)
"""


@pytest.mark.parametrize("kind", ["perfect", "noisy"])
def test_a_fork_pool_made_while_a_thread_samples_computes(child, kind):
    # Its workers walked the parent's reservations, which lived on the stacks of threads that
    # they have not: they died at their first job, and were replaced for ever.
    done = child(SAMPLING_THREAD.format(kind=kind) + """
    import multiprocessing
    def job(size):
        return lc.permanent_fl(np.ones((size, size)))
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(pool.map_async(job, [8] * 8).get(timeout=20))
    """, address_space=4 << 30, timeout=40)
    assert done.stdout.strip() == str([40320.0] * 8), done.stderr
