"""Memory limits as programs meet them: an address-space cap (`ulimit -v`) beside fork pools and
threads, the allocator's policy of the process left as it was, and a cgroup's memory limit."""

import concurrent.futures
import os
import re

import pytest

pytestmark = pytest.mark.threads  # runs on worker threads beside the callers' own


@pytest.fixture
def no_sanitizer():
    """For tests under an address-space cap."""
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


@pytest.mark.usefixtures("no_sanitizer")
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


CGROUP_V1_MEMORY = "/sys/fs/cgroup/memory"


@pytest.fixture
def memory_cgroups():
    """Makes cgroups of their own under cgroup v1's memory controller, each with a memory limit of
    1 GiB (what `docker run --memory 1g` sets) and no swap beyond it, and removes them after the
    test: `make()` returns the directory of a new one."""
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer's shadow memory and redzones, which no check counts, are charged to the cgroup")
    if not os.access(CGROUP_V1_MEMORY, os.W_OK):
        pytest.skip(f"making a cgroup needs the memory controller of cgroup v1 at {CGROUP_V1_MEMORY}, writable")
    made = []

    def make():
        path = os.path.join(CGROUP_V1_MEMORY, f"lucerna-test-{os.getpid()}-{len(made)}")
        try:
            os.mkdir(path)
            made.append(path)
            # Memory and swap together: there only with swap accounting, and set after the memory's.
            for name in ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes"):
                if os.path.exists(os.path.join(path, name)):
                    with open(os.path.join(path, name), "w") as f:
                        f.write(str(1 << 30))
        except OSError as e:
            pytest.skip(f"cannot make a cgroup with a memory limit: {e}")
        return path

    yield make
    for path in made:
        os.rmdir(path)


# SLOS_V3 for n photons in m modes, set up by a child that moves into the cgroup before it imports
# anything, so that all it allocates counts against the limit.
CGROUP_SETUP = """
    import os
    with open(os.path.join({cgroup!r}, "cgroup.procs"), "w") as procs:
        procs.write(str(os.getpid()))
    import lucerna as lc
    from oracles import haar_unitary
    b = lc.SLOS_V3()
    b.set_unitary(haar_unitary({modes}, seed=1))
    b.set_input_state(lc.FockState([1] * {photons} + [0] * ({modes} - {photons})))
"""
# The limit lowered to what the child uses now and `room` MiB more: the memory's first, then that of
# memory and swap together, which is never below it.
ROOM_LIMIT = """
    with open(os.path.join({cgroup!r}, "memory.usage_in_bytes")) as usage:
        limit = int(usage.read()) + ({room} << 20)
    for name in ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes"):
        if os.path.exists(os.path.join({cgroup!r}, name)):
            with open(os.path.join({cgroup!r}, name), "w") as f:
                f.write(str(limit))
"""
CGROUP_RUN = """
    try:
        print(sum(b.all_probabilities()))
    except MemoryError as e:
        print(e)
"""
CGROUP_REFUSAL = r"^Not enough memory for .*: [0-9.]+ [MG]iB needed \(.*\), [0-9.]+ [MG]iB on this machine " \
                 r"\(memory limit of the cgroup\)$"


def cgroup_run(child, cgroup, photons, modes, room=None):
    """What the child printed: the sum of the probabilities, or the MemoryError's message."""
    script = CGROUP_SETUP.format(cgroup=cgroup, photons=photons, modes=modes)
    if room is not None:
        script += ROOM_LIMIT.format(cgroup=cgroup, room=room)
    done = child(script + CGROUP_RUN, timeout=60, check=False)
    limit = "a limit of 1 GiB" if room is None else f"room for {room} MiB"
    assert done.returncode == 0, f"the child with {limit} ended with {done.returncode}: {done.stderr}"
    return done.stdout.strip()


@pytest.mark.parametrize("photons, modes, refused", [(9, 20, True), (7, 16, False)])
def test_a_run_beyond_the_memory_limit_of_the_cgroup_is_refused_and_one_within_runs(child, memory_cgroups, photons,
                                                                                      modes, refused):
    # The check read the machine's available memory alone: the run of 9 photons started, and the
    # kernel killed the process when the cgroup's memory ran out.
    printed = cgroup_run(child, memory_cgroups(), photons, modes)
    if refused:
        assert re.match(CGROUP_REFUSAL, printed), printed
    else:
        assert float(printed) == pytest.approx(1)


def test_a_run_under_any_memory_limit_of_the_cgroup_ends_in_results_or_memory_error(child, memory_cgroups):
    # Beyond a cgroup's limit the kernel kills the process: what a run takes after a check has to be
    # counted there, not caught when an allocation fails as under an address-space limit. Room for
    # 7 photons in 16 modes in steps of 1 MiB, from next to nothing to all of the run: each structure
    # fits in some of them and what comes after it does not. SLOS_V3's output scales beside its work
    # vectors, and the float objects of the list at 32 bytes each, were counted short.
    rooms = range(2, 40)
    cgroups = [memory_cgroups() for _ in rooms]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        printed = list(pool.map(lambda room, cgroup: cgroup_run(child, cgroup, 7, 16, room), rooms, cgroups))
    ran = [line for line in printed if not re.match(CGROUP_REFUSAL, line)]
    assert all(float(line) == pytest.approx(1) for line in ran), printed
    assert re.match(CGROUP_REFUSAL, printed[0]) and printed[-1] in ran, printed
