"""Memory limits as programs meet them: an address-space cap (`ulimit -v`) beside fork pools and
threads, the allocator's policy of the process left as it was, and a cgroup's memory limit."""

import concurrent.futures
import os
import re

import pytest

pytestmark = pytest.mark.threads  # runs on worker threads beside the callers' own


# Tests under an address-space cap: a sanitizer reserves address space of its own.
capped = pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")),
                            reason="the sanitizer reserves address space of its own")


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


@capped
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


@capped
def test_the_programs_allocator_keeps_its_policy(child):
    # The module's first threaded call under a cap set glibc's mmap and trim thresholds for the
    # whole process, which paid for it in every allocation of its own from then on, cap or not.
    # glibc's own policy stays: a freed mapped block raises its threshold past that block's size,
    # and the next block below it comes from the heap instead of a mapping of its own (a block
    # larger than what the heap holds free, which would serve it under either policy).
    done = child("""
    import ctypes, resource
    import numpy as np, lucerna as lc
    from oracles import haar_unitary
    class MallInfo(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    lc.permanent_fl(np.ones((12, 12)))
    b = lc.SLOS_V3()
    b.set_unitary(haar_unitary(14, seed=2))
    lc.StrongSimulator(b).probs_svd(lc.SVDistribution(lc.FockState([1] * 6 + [0] * 8)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    libc.free(libc.malloc(16 << 20))  # mapped on its own, its release raises the threshold past it
    mapped = libc.mallinfo2().hblks
    block = libc.malloc(12 << 20)
    print(libc.mallinfo2().hblks - mapped)
    libc.free(block)
    """, address_space=4 << 30)
    assert done.stdout.split() == ["0"], done.stderr


# A sampling run of 5 photons in 12 modes in a fresh process, and `status`, which reads what it maps.
SAMPLER_5_IN_12 = """
    import hashlib, resource
    import numpy as np, lucerna as lc
    from oracles import haar_unitary
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    c = lc.Clifford2017()
    c.set_unitary(haar_unitary(12, seed=3))
    state = lc.FockState([1] * 5 + [0] * 7)
    c.set_input_state(state)
"""
# With 60 or 120 MiB of address space left: room for a worker's stack, not for a heap of its own.
FEW_WORKERS = SAMPLER_5_IN_12 + """
    sim = lc.SamplingSimulator(c)
    calls = {{"perfect": lambda: c.samples(300000),
             "noisy": lambda: sim.samples(lc.Source(indistinguishability=0.9, losses=0.1), state, 300000)}}
    def digest():
        lc.set_seed(11)
        samples = calls[{kind!r}]()
        return len(samples), hashlib.sha1(" ".join(map(str, samples)).encode()).hexdigest()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + ({room} << 20), resource.RLIM_INFINITY))
    capped = digest()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(capped == digest(), capped[0])
"""


@capped
@pytest.mark.parametrize("kind", ["perfect", "noisy"])
@pytest.mark.parametrize("room", [60, 120], ids=lambda r: f"{r}MiB")
def test_sampling_with_room_for_no_worker_runs_on_the_calling_thread(child, kind, room):
    # It was refused with "Not enough memory for a worker thread: 136.0 MiB needed": a worker that
    # finds no heap of the allocator free and cannot map one crawls, but the calling thread has its
    # own, and draws the same seeded samples.
    done = child(FEW_WORKERS.format(kind=kind, room=room), timeout=60)
    assert done.stdout.split() == ["True", "300000"], done.stderr


# With 20 MiB left the run completes on the calling thread, and its samples, handed to Python one by
# one, meet the memory running out; once the cap is lifted, small runs give their known numbers.
LITTLE_ROOM_LEFT = SAMPLER_5_IN_12 + """
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (20 << 20), resource.RLIM_INFINITY))
    for _ in range(2):
        try:
            print(len([str(s) for s in c.samples(200000)]))
        except MemoryError:
            print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(len(c.samples(1000)), lc.permanent_fl(np.ones((8, 8))))
"""


@capped
def test_samples_handed_to_python_as_memory_runs_out_raise_memory_error(child):
    # A copy of a sample was freed twice: the holder that pybind11 builds for it deleted it when it
    # could not allocate its count, and the half-made Python object freed it again (SIGABRT).
    out = child(LITTLE_ROOM_LEFT, timeout=60).stdout.splitlines()
    assert all(o in ("200000", "MemoryError") for o in out[:2]) and out[2:] == ["1000 40320.0"], out


# One strong run of 8 photons in 18 modes (a Haar unitary, one perfect input), made three times in
# one process under a cap of `room` MiB beside the interpreter, the outputs dropped after each:
# "o" for a run that gave its 1081575 outputs, "x" for one refused with MemoryError.
REPEATED_RUNS = """
    import re, resource
    import numpy as np, lucerna as lc
    from oracles import haar_unitary
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    b = lc.{backend}()
    b.set_unitary(haar_unitary(18, seed=5))
    sim = lc.StrongSimulator(b)
    svd = lc.SVDistribution(lc.FockState([1] * 8 + [0] * 10))
    base = status("VmSize")
    for room in {rooms}:
        resource.setrlimit(resource.RLIMIT_AS, (base + (room << 20), resource.RLIM_INFINITY))
        outcome = ""
        for _ in range(3):
            try:
                outcome += "o" if len(sim.probs_svd(svd)) == 1081575 else "?"
            except MemoryError as e:
                outcome += "x"
                # Every refusal names what ran out, and its size.
                assert re.match(r"^Not enough memory for .+: [0-9.]+ [MG]iB needed \\(.+\\), ", str(e)), e
        print(outcome)
"""
ROOMS = [150, 200, 260, 330, 450, 600]


@capped
@pytest.mark.parametrize("backend", ["SLOS_V3", "SLOS_V2", "SLOS", "SLAP"])
def test_a_run_that_fit_fits_again_and_more_room_never_refuses_it(child, backend):
    # Each cap in its own process: the caps rise in one, but what a capped run leaves mapped (the
    # workers' heaps) would then be there for the next.
    outcomes = [child(REPEATED_RUNS.format(backend=backend, rooms=[room]), timeout=60).stdout.strip()
                for room in ROOMS]
    assert all(o in ("ooo", "xxx") for o in outcomes), dict(zip(ROOMS, outcomes))
    ran = [o == "ooo" for o in outcomes]
    assert ran == sorted(ran) and ran[-1], dict(zip(ROOMS, outcomes))


def test_a_thread_start_that_the_system_refuses_says_why(child):
    # Without an address-space cap, a worker that the process's thread limit refused (here a pids
    # cgroup) was reported as "Not enough memory for a worker thread" on a machine with gigabytes
    # free.
    root = "/sys/fs/cgroup/pids"
    group = os.path.join(root, f"lucerna-test-{os.getpid()}")
    try:
        os.mkdir(group)
    except OSError as e:
        pytest.skip(f"no pids cgroup can be made here: {e}")
    try:
        done = child(f"""
        import numpy as np, lucerna as lc
        with open({os.path.join(group, "cgroup.procs")!r}, "w") as procs:
            procs.write("0")  # this process, threads and all
        def limit(value):
            with open({os.path.join(group, "pids.max")!r}, "w") as f:
                f.write(value)
        limit(open({os.path.join(group, "pids.current")!r}).read().strip())  # no thread more
        lc.Config.compute_max_thread_count = 4
        try:
            lc.permanent_in(np.ones((20, 20), dtype=np.int64))  # a sum long enough for workers
        except RuntimeError as e:
            print(type(e).__name__, e)
        limit("max")
        print(lc.permanent_in(np.ones((20, 20), dtype=np.int64)))
        """, timeout=60)
    finally:
        os.rmdir(group)
    assert done.stdout.splitlines() == [
        "RuntimeError The system refused to start a worker thread: Resource temporarily unavailable",
        "2432902008176640000"], done.stderr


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
