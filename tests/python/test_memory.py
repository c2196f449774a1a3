"""Memory limits as programs meet them: an address-space cap (`ulimit -v`) beside fork pools and
threads, and the allocator's policy of the process left as it was. A cgroup's memory limit:
test_cgroup_memory.py."""

import os
import re
import shutil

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
    """, address_space=4 << 30)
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
@pytest.mark.timeout(120)
def test_sampling_with_room_for_no_worker_runs_on_the_calling_thread(child, kind, room):
    # It was refused with "Not enough memory for a worker thread: 136.0 MiB needed": a worker that
    # finds no heap of the allocator free and cannot map one crawls, but the calling thread has its
    # own, and draws the same seeded samples.
    done = child(FEW_WORKERS.format(kind=kind, room=room))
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
    out = child(LITTLE_ROOM_LEFT).stdout.splitlines()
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
@pytest.mark.timeout(300)
def test_a_run_that_fit_fits_again_and_more_room_never_refuses_it(child, backend):
    # Each cap in its own process: the caps rise in one, but what a capped run leaves mapped (the
    # workers' heaps) would then be there for the next.
    outcomes = [child(REPEATED_RUNS.format(backend=backend, rooms=[room])).stdout.strip()
                for room in ROOMS]
    assert all(o in ("ooo", "xxx") for o in outcomes), dict(zip(ROOMS, outcomes))
    ran = [o == "ooo" for o in outcomes]
    assert ran == sorted(ran) and ran[-1], dict(zip(ROOMS, outcomes))


@pytest.fixture
def pids_cgroup():
    """A pids cgroup of its own (what `docker run --pids-limit` sets), removed after the test."""
    group = os.path.join("/sys/fs/cgroup/pids", f"lucerna-test-{os.getpid()}")
    try:
        os.mkdir(group)
    except OSError as e:
        pytest.skip(f"no pids cgroup can be made here: {e}")
    yield group
    os.rmdir(group)


# Threaded calls, each seeded: what they give in a pids cgroup with room for `room` more threads,
# and then without a limit.
REFUSED_THREADS = """
    import numpy as np, lucerna as lc
    from oracles import haar_unitary
    with open({group!r} + "/cgroup.procs", "w") as procs:
        procs.write("0")  # this process, threads and all
    def limit(value):
        with open({group!r} + "/pids.max", "w") as f:
            f.write(value)
    lc.logging.initialize()
    lc.logging.enable_console()
    lc.Config.compute_max_thread_count = 8
    u = haar_unitary(16, seed=1)
    state = lc.FockState([1] * 6 + [0] * 10)
    def clifford():
        c = lc.Clifford2017()
        c.set_unitary(u)
        c.set_input_state(state)
        return c
    calls = {{
        "permanent_in": lambda: lc.permanent_in(np.ones((20, 20), dtype=np.int64)),
        "permanent_cx": lambda: lc.permanent_cx(haar_unitary(22, seed=2)),
        "estimate_permanent_cx": lambda: lc.estimate_permanent_cx(haar_unitary(16, seed=3), 400000),
        "Clifford2017.samples": lambda: [str(s) for s in clifford().samples(20000)],
        "SamplingSimulator.samples": lambda: [str(s) for s in lc.SamplingSimulator(clifford()).samples(
            lc.Source(indistinguishability=0.9), state, 20000)],
    }}
    def run():
        lc.set_seed(3)
        return calls[{call!r}]()
    limit(str(int(open({group!r} + "/pids.current").read()) + {room}))
    limited = run()
    limit("max")
    print(limited == run())
"""


@pytest.mark.parametrize("room", [0, 3])
@pytest.mark.parametrize("call", ["permanent_in", "permanent_cx", "estimate_permanent_cx", "Clifford2017.samples",
                                  "SamplingSimulator.samples"])
def test_a_limit_of_threads_slows_a_run_instead_of_failing_it(child, pids_cgroup, call, room):
    # Without an address-space cap, a worker that the process's thread limit refused (a pids
    # cgroup) was reported as "Not enough memory for a worker thread" on a machine with gigabytes
    # free; then the call failed with "RuntimeError: The system refused to start a worker thread".
    # It computes on the threads that started, down to the calling thread, with the same results,
    # and says so on the resources channel. Where no worker started, sampling said it computed on
    # 0 threads while the calling thread did.
    done = child(REFUSED_THREADS.format(group=pids_cgroup, call=call, room=room))
    lines = done.stdout.splitlines()
    assert lines[-1] == "True", done.stdout + done.stderr
    counts = [re.search(r"\[warning\] The system refused to start a worker thread: Resource temporarily "
                        r"unavailable: computing on ([0-9]+) of 8 threads$", line) for line in lines]
    counts = [int(c.group(1)) for c in counts if c]
    assert counts and all(1 <= c <= 8 for c in counts), lines
    if room == 0:
        assert counts == [1] * len(counts), lines


# Eight strong runs of a noisy source, n photons in 2n modes, on a pool of four threads of the
# program's own, each run on a backend of its own, with workers of the module beside it (`threads`
# of them, or as many as the module's configuration asks).
THREAD_POOL = """
    import concurrent.futures, os
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # NumPy's BLAS maps buffers for each core otherwise
    import lucerna as lc
    from oracles import haar_unitary
    if {threads}:
        lc.Config.compute_max_thread_count = {threads}
    u = haar_unitary({photons} * 2, seed=3)
    def task(i):
        b = lc.SLOS_V3()
        b.set_unitary(u)
        try:
            return str(len(lc.StrongSimulator(b).probs_svd(lc.Source(0.85 + 0.01 * i, 0.01 * (i % 3), 0.9, 0.1),
                                                          lc.FockState([1, 0] * {photons}))))
        except MemoryError as e:
            return str(e)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        print("\\n".join(pool.map(task, range(8))))
"""


@capped
@pytest.mark.timeout(360)
@pytest.mark.parametrize("cap, threads, photons", [(400, 2, 7), (600, 2, 7), (300, 0, 6), (400, 0, 6)],
                         ids=["400MB", "600MB", "300MB-default-threads", "400MB-default-threads"])
def test_a_thread_pool_of_the_programs_own_under_a_cap_ends_in_results_or_memory_errors(child, cap, threads,
                                                                                       photons):
    # A pool thread that called the module for the first time, with the cap nearly full, died in
    # glibc: "cannot allocate memory for thread-local data: ABORT", the thread-local storage of the
    # module (its generator) and of the C++ library (its exception state, made at the thread's
    # first exception: the std::bad_alloc of a run that ran out) being made on first use. With the
    # module's default threads, the heaps of the allocator that each thread maps took the cap, and a
    # run too small to be checked ran out with a bare "std::bad_alloc" in half the tasks: it names
    # its run.
    script = THREAD_POOL.format(threads=threads, photons=photons)
    done = child(script, address_space=cap * 1000 * 1024, check=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 8, done.stdout
    for line in lines:
        assert line.isdigit() or re.match(r"^Not enough memory for .+: ([0-9.]+) ([MG])iB needed \(.+\), "
                                          r"([0-9.]+) ([MG])iB on this machine \(address-space limit\)$", line), line


# A run of 8 photons in 18 modes on the default number of threads, under a cap of `factor` times
# its peak on one thread beside what the child maps, or (factor 0) on one thread without a cap,
# printing what it took at its largest.
RUN_BESIDE_WORKERS = """
    import resource
    import lucerna as lc
    from oracles import haar_unitary
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    b = lc.{backend}()
    b.set_unitary(haar_unitary(18, seed=1))
    state = lc.FockState([1] * 8 + [0] * 10)
    b.set_input_state(state)
    run = {{"all_probabilities": b.all_probabilities, "all_amplitudes": b.all_amplitudes,
           "probs_svd": lambda: lc.StrongSimulator(b).probs_svd(lc.SVDistribution(state))}}[{call!r}]
    base = status("VmSize")
    if {factor}:
        resource.setrlimit(resource.RLIMIT_AS, (base + int({factor} * {peak}), resource.RLIM_INFINITY))
    else:
        lc.Config.compute_max_thread_count = 1
    try:
        print(len(run()), status("VmPeak") - base)
    except MemoryError as e:
        print(e)
"""


@capped
@pytest.mark.timeout(180)
@pytest.mark.parametrize("call", ["all_probabilities", "all_amplitudes", "probs_svd"])
@pytest.mark.parametrize("backend", ["SLOS_V3", "SLOS_V2", "SLOS", "SLAP"])
def test_a_run_with_half_again_its_one_thread_peak_runs_beside_its_workers(child, backend, call):
    # Worker threads started before the run's work vectors and its result were counted, each
    # mapping a stack and a heap of the allocator of 136 MiB in all: the checks that came after
    # them found the room gone, at caps up to three times what the run takes on one thread.
    script = lambda factor, peak: RUN_BESIDE_WORKERS.format(backend=backend, call=call, factor=factor, peak=peak)
    outputs, peak = child(script(0, 0)).stdout.split()
    for factor in (1.5, 2, 3):
        assert child(script(factor, peak)).stdout.split()[0] == outputs, factor


# The same strong run of 9 photons in 20 modes made again and again in one process, on the thread
# counts given (0: the module's default), the backend, the simulator and the result let go after
# each: "o" for a run that gave its outputs, "x" for one refused, with the refusal's text.
REPEATS = """
    import os
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # NumPy's BLAS maps buffers for each core otherwise
    import lucerna as lc
    from oracles import haar_unitary
    u = haar_unitary(20, seed=9)
    outcome, refusals = "", set()
    for threads in {threads}:
        if threads:
            lc.Config.compute_max_thread_count = threads
        b = lc.{backend}()
        b.set_unitary(u)
        sim = lc.StrongSimulator(b)
        try:
            outcome += "o" if len(sim.probs_svd(lc.SVDistribution(lc.FockState([1] * 9 + [0] * 11)))) else "?"
        except MemoryError as e:
            outcome += "x"
            refusals.add(str(e).split(":")[0])
        del b, sim
    print(outcome, sorted(refusals))
"""


@capped
@pytest.mark.timeout(900)
@pytest.mark.parametrize("backend, cap, threads", [("SLOS_V3", 2.2, [0] * 4), ("SLOS_V3", 2.6, [0] * 4),
                                                   ("SLAP", 1.8, [8, 2, 8, 3])],
                         ids=["SLOS_V3-2.2GB", "SLOS_V3-2.6GB", "SLAP-1.8GB-8-2-8-3-threads"])
def test_a_strong_run_made_again_under_a_cap_has_the_outcome_of_the_first(child, backend, cap, threads):
    # The first run's workers left its freed nodes in their heaps of the allocator. Counted as
    # room for the run but not for its workers, the repeats found no room to start one, made their
    # nodes on the calling thread's heap, where the freed ones are not, and were refused after
    # computing for seconds ("Not enough memory for the output distribution ..."). With more
    # workers than free heaps, the new ones' nodes were mapped anew beside the free heap, with the
    # same refusal; and as the room changed, so did the workers that made the nodes, and with them
    # the heaps that took them: the fourth or fifth run ran out. The SLAP row changes the workers
    # itself, by the thread count: made on 2 workers after 8, the nodes that 8 heaps had held
    # needed new ones, and the run was refused. Each cap holds the run, on any number of workers.
    done = child(REPEATS.format(backend=backend, threads=threads), address_space=int(cap * 1e9))
    assert done.stdout.split()[0] == "o" * len(threads), done.stdout


# The same run made five times under a cap of what is mapped and 400 MiB: on the main thread, on one
# Python thread, and each time on a new Python thread (which takes the heap of the allocator that
# the one before left): "o" for a run that gave its result, "x" for one refused.
THREAD_REPEATS = """
    import os, resource, threading
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import lucerna as lc
    from oracles import haar_unitary
    lc.Config.compute_max_thread_count = 8
    b = lc.{backend}()
    b.set_unitary(haar_unitary(18, seed=1))
    b.set_input_state(lc.FockState([1] * 8 + [0] * 10))
    outcomes = []
    def once():
        try:
            outcomes.append("o" if len(b.{call}()) == 1081575 else "?")
        except MemoryError as e:
            outcomes.append("x")
            print(e)
    mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (400 << 20), resource.RLIM_INFINITY))
    if "{where}" == "main":
        for _ in range(5):
            once()
    elif "{where}" == "one thread":
        t = threading.Thread(target=lambda: [once() for _ in range(5)])
        t.start()
        t.join()
    else:
        # The thread of the call before ends only once the next call has run: it holds its heap of
        # the allocator meanwhile, as a thread that Python's join() let go holds it until it has
        # ended, which on a busy machine comes after the next call has started.
        before = None
        for _ in range(5):
            ran, end = threading.Event(), threading.Event()
            def call(ran=ran, end=end):
                once()
                ran.set()
                end.wait()
            t = threading.Thread(target=call)
            t.start()
            ran.wait()
            if before:
                before[1].set()
                before[0].join()
            before = (t, end)
        before[1].set()
        before[0].join()
    print("".join(outcomes))
"""


@capped
@pytest.mark.timeout(240)
@pytest.mark.parametrize("backend, call", [("SLOS_V3", "all_probabilities"), ("SLOS_V3", "all_amplitudes"),
                                           ("SLOS_V2", "distribution")])
@pytest.mark.parametrize("where", ["main", "one thread", "a new thread each time"])
def test_the_same_run_made_again_on_a_python_thread_under_a_cap_runs_again(child, where, backend, call):
    # The heap that the allocator holds free counted as room for large blocks on the main thread
    # only: on a thread of the program's own, whose blocks come from a heap of its own, the first run
    # left its large blocks free there and every later one was refused ("... 50.0 MiB needed, 42.0
    # MiB on this machine"). And the heaps that threads of the program held counted as free for the
    # workers: on a busy machine, each SLOS_V2 distribution on a new thread mapped a new heap of
    # 64 MiB for good, and the third was refused.
    done = child(THREAD_REPEATS.format(backend=backend, call=call, where=where))
    assert done.stdout.split()[-1] == "ooooo", done.stdout


# SLOS_V3 (8 photons in 18 modes, 8 threads) before and after a noisy strong run of 8 photons in 18
# modes, in one process under a cap of 1.3 times the address space that the SLOS_V3 run takes
# alone (MiB `need`; 0 measures it instead): "o" for a result, "x" for a MemoryError, which names
# what did not fit.
AFTER_A_NOISY_RUN = """
    import os, resource
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import lucerna as lc
    from oracles import haar_unitary
    lc.Config.compute_max_thread_count = 8
    def state(photons, modes):
        return lc.FockState([1] * photons + [0] * (modes - photons))
    def slos():
        b = lc.SLOS_V3()
        b.set_unitary(haar_unitary(18, seed=1))
        b.set_input_state(state(8, 18))
        assert len(b.all_probabilities()) == 1081575
    def noisy():
        b = lc.SLOS_V3()
        b.set_unitary(haar_unitary(18, seed=2))
        lc.StrongSimulator(b).probs_svd(lc.Source(0.9, 0.02, 0.9, 0.1), state(8, 18))
    def mapped():
        return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    def peak():
        return next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmPeak"))
    if {need} == 0:
        before = mapped()
        slos()
        print((peak() - before) >> 20)
    else:
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(1.3 * {need}) * 2**20, resource.RLIM_INFINITY))
        outcomes = []
        for run in (slos, noisy, slos):
            try:
                run()
                outcomes.append("o")
            except MemoryError as e:
                outcomes.append("x")
                print(e)
        print("".join(outcomes))
"""


@capped
@pytest.mark.timeout(240)
def test_a_run_that_fits_alone_fits_after_a_noisy_strong_run(child):
    # The last small blocks that the noisy run freed stayed in the calling thread's cache of the
    # allocator, in use as the heap saw them, at the top of the main heap: the heap could not
    # shrink below them, hundreds of MiB of address space stayed mapped, and the SLOS_V3 run, which
    # fits alone, was refused after it for the rest of the process.
    # The noisy run does not fit: the table in which its outputs are merged, watched as it grows and
    # counted by no plan, passed its checks with nothing left, as if the address space that the run
    # counted stood for it, and the allocation failed later. It is refused by its own name now, or
    # by the name of the cache of outputs that grows beside it, watched the same way: which of the
    # two finds the room gone first depends on the heaps that the run's workers hold by then.
    need = int(child(AFTER_A_NOISY_RUN.format(need=0)).stdout.split()[-1])
    lines = child(AFTER_A_NOISY_RUN.format(need=need)).stdout.splitlines()
    assert lines[-1][0] == "o" and lines[-1][2] == "o", (need, lines)
    assert all(re.match(r"^Not enough memory for .+: [0-9.]+ [MG]iB needed \(.+\), [0-9.]+ [MG]iB on this machine "
                        r"\(address-space limit\)$", line) for line in lines[:-1]), lines
    if lines[-1][1] == "x":
        assert re.match(r"^Not enough memory for (the output distribution of 18 modes: .+ \([0-9]+ output states so far"
                        r"|the output cache of 8 photons: .+ \([0-9]+ output states kept so far)", lines[0]), lines


# Runs of different kinds one after the other in one process under a cap, each result let go:
# Clifford2017 sampling (8 photons in 16 modes), SLOS_V3 (8 photons in 20 modes, beyond the caps
# once the sampling's threads have their heaps) and a noisy strong run (7 photons in 16 modes,
# which fits): each name and its outcome.
SEQUENCE = """
    import os
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import lucerna as lc
    from oracles import haar_unitary
    def backend(kind, modes, photons, seed):
        b = getattr(lc, kind)()
        b.set_unitary(haar_unitary(modes, seed=seed))
        b.set_input_state(lc.FockState([1] * photons + [0] * (modes - photons)))
        return b
    runs = {{
        "sampling": lambda: len(backend("Clifford2017", 16, 8, 1).samples(200000)),
        "slos": lambda: len(backend("SLOS_V3", 20, 8, 1).all_probabilities()),
        "strong": lambda: sorted((str(s), round(p, 10)) for s, p in lc.StrongSimulator(
            backend("SLOS_V3", 16, 7, 2)).probs_svd(lc.Source(0.9, 0.02, 0.9, 0.1),
                                                    lc.FockState([1] * 7 + [0] * 9)).items())[:50],
    }}
    for name in {order}:
        try:
            print(name, runs[name]())
        except MemoryError as e:
            print(name, e)
"""


@capped
@pytest.mark.timeout(300)
@pytest.mark.parametrize("cap", [600, 900])
@pytest.mark.parametrize("order", [["sampling", "slos", "strong"], ["strong", "slos", "sampling"]],
                         ids=["sampling-first", "strong-first"])
def test_runs_of_different_kinds_under_a_cap_give_results_or_name_what_did_not_fit(child, cap, order):
    # After sampling on eight threads, SLOS_V3 failed part-way with a bare "std::bad_alloc": its
    # check had counted the heaps that the sampling's threads keep as room for its link map and
    # work vectors, which the calling thread cannot place there. Then a strong run that fits was
    # refused. Each call gives its result, the strong one as without a cap, or names what did not
    # fit before it computes.
    expected = child(SEQUENCE.format(order=["strong"])).stdout
    lines = child(SEQUENCE.format(order=order), address_space=cap * 1000 * 1024).stdout.splitlines()
    assert [line.split()[0] for line in lines] == order, lines
    for line in lines:
        name, outcome = line.split(" ", 1)
        assert outcome.isdigit() or name == "strong" or re.match(
            r"^Not enough memory for .+: [0-9.]+ [MG]iB needed \(.+\), [0-9.]+ [MG]iB on this machine "
            r"\(address-space limit\)$", outcome), line
    assert f"strong {next(line for line in lines if line.startswith('strong '))[7:]}\n" == expected, lines


@capped
@pytest.mark.timeout(240)
@pytest.mark.parametrize("cap", [600, 900])
def test_a_run_refused_after_sampling_names_the_heaps_that_the_workers_keep(child, monkeypatch, cap):
    # The sampling's worker threads each left a heap of the allocator of 64 MiB of address space,
    # which glibc keeps for good: SLOS_V3, which fits alone, was refused after it, and the refusal
    # did not say why. It says so now, and what avoids them: with MALLOC_ARENA_MAX=1 the run fits.
    order = ["sampling", "slos"]
    lines = child(SEQUENCE.format(order=order), address_space=cap * 1000 * 1024).stdout.splitlines()
    slos = next(line for line in lines if line.startswith("slos "))[5:]
    if not slos.isdigit():
        assert re.search(r"; [0-9]+ heaps of the allocator that other threads keep hold [0-9.]+ [MG]iB of the "
                         r"address space, which MALLOC_ARENA_MAX=1 in the environment leaves to the main one\)",
                         slos), slos
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    lines = child(SEQUENCE.format(order=order), address_space=cap * 1000 * 1024).stdout.splitlines()
    assert next(line for line in lines if line.startswith("slos "))[5:].isdigit(), lines


# A noisy sampling run of 400000 samples of 6 photons in 12 modes on 8 threads, under a cap of what
# is mapped and `room` MiB: no worker's stack and heap fit there, and the calling thread draws alone.
SAMPLES_IN_LITTLE_ROOM = """
    import os, resource
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import lucerna as lc
    from oracles import haar_unitary
    lc.Config.compute_max_thread_count = 8
    c = lc.Clifford2017()
    c.set_unitary(haar_unitary(12, seed=2))
    sim = lc.SamplingSimulator(c)
    mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + ({room} << 20), resource.RLIM_INFINITY))
    try:
        print(len(sim.samples(lc.Source(0.9, 0.01, 0.9, 0.05), lc.FockState([1, 0] * 6), 400000)))
    except MemoryError as e:
        print(e)
"""


@capped
@pytest.mark.parametrize("room", [22, 26])
def test_noisy_sampling_counts_the_inputs_of_the_workers_that_start(child, room):
    # The check counted the inputs that eight workers draw for their blocks, though no worker can
    # start beside the samples under such a cap: a run that 18 MiB hold was refused ("Not enough
    # memory for the samples: 24.1 MiB needed").
    assert child(SAMPLES_IN_LITTLE_ROOM.format(room=room)).stdout.split() == ["400000"]


SMALL_CALLS = """
    import os, sys
    import lucerna as lc
    from oracles import haar_unitary
    inputs = [lc.FockState([1, 1, 1, 0, 0, 0, 0, 0]), lc.FockState([1, 0, 1, 0, 1, 0, 0, 0])]
    u = haar_unitary(8, seed=1)
    def backend(kind):
        b = getattr(lc, kind)()
        b.set_unitary(u)
        b.set_input_state(inputs[0])
        return b
    {setup}
    def call(i):
        {call}
    call(0)
    os.write(2, b"MARK\\n")
    for i in range(1000):
        call(i)
    os.write(2, b"END\\n")
"""

NOISY_SOURCE = "src = lc.Source(0.9, 0.02, 0.9, 0.1)"

# (setup, call i) of each kind of small computation.
SMALL_COMPUTATIONS = {
    # SLOS_V2 read the cgroup's files at each one (five opens), and every backend asked for the
    # address-space limit to plan a reservation that it then did not make.
    **{f"{kind} {call}": (f"b = backend({kind!r})", f"b.set_input_state(inputs[i & 1]); b.{call}()")
       for kind, call in [("SLOS", "all_probabilities"), ("SLOS_V2", "all_probabilities"),
                          ("SLOS_V3", "all_probabilities"), ("SLOS_V3", "all_amplitudes"),
                          ("SLAP", "all_probabilities"), ("SLOS_V2", "distribution")]},
    # A strong run asked for the address-space limit.
    "strong run of one input": ("s = lc.StrongSimulator(backend('SLOS_V3'))",
                                "s.probs_svd(lc.SVDistribution(inputs[i & 1]))"),
    "strong run of a noisy source": (f"s = lc.StrongSimulator(backend('SLOS_V3')); {NOISY_SOURCE}",
                                     "s.probs_svd(src, inputs[i & 1])"),
    # A sampling of one block started a worker for it, which read the processor count and the
    # limit; the noisy one read the processor count again itself.
    "Clifford2017 samples(10)": ("b = backend('Clifford2017')", "b.set_input_state(inputs[i & 1]); b.samples(10)"),
    "noisy SamplingSimulator of 10 samples": (f"s = lc.SamplingSimulator(backend('Clifford2017')); {NOISY_SOURCE}",
                                              "s.samples(src, inputs[i & 1], 10)"),
}


# What no small computation may do: start a thread, open or read a file, read a limit.
FORBIDDEN_IN_SMALL = {"clone", "clone3", "fork", "vfork", "open", "openat", "openat2", "read", "pread64", "readv",
                      "preadv", "preadv2", "getrlimit", "prlimit64", "sysinfo", "statfs", "fstatfs",
                      "sched_getaffinity"}


@pytest.mark.skipif(not shutil.which("strace"), reason="counting system calls needs strace")
@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer makes system calls of its own")
@pytest.mark.parametrize("kind", SMALL_COMPUTATIONS)
def test_small_computations_read_no_limits(child, tmp_path, kind):
    # Far below the memory check's floor, a computation has nothing to look at, and no thread to
    # start: a thousand of them make none of those calls, and fewer system calls in all than one
    # would make for its limits. A call that Ctrl-C can stop arms SIGINT's handler as it starts and
    # gives it back as it ends: a few sigaction calls on SIGINT each, and those only.
    trace = tmp_path / "trace"
    setup, call = SMALL_COMPUTATIONS[kind]
    script = SMALL_CALLS.format(setup=setup, call=call)
    child(f"""
    import subprocess, sys, textwrap
    subprocess.run(["strace", "-f", "-o", {str(trace)!r}, sys.executable, "-c", textwrap.dedent({script!r})],
                   check=True)
    """)
    lines = trace.read_text().splitlines()
    mark = next(i for i, line in enumerate(lines) if "MARK" in line)
    end = next(i for i, line in enumerate(lines) if "END" in line)
    calls = [line for line in lines[mark + 1:end] if "(" in line and "resumed>" not in line]
    name = lambda line: line.split("(", 1)[0].split()[-1]
    forbidden = [line for line in calls if name(line) in FORBIDDEN_IN_SMALL]
    assert not forbidden, forbidden[:20]
    handler = [line for line in calls if name(line) == "rt_sigaction"]
    assert all("rt_sigaction(SIGINT," in line for line in handler), handler[:20]
    assert len(handler) <= 4 * 1000, handler[:20]
    others = [line for line in calls if name(line) != "rt_sigaction"]
    assert len(others) < 100, others[:20]


# The text of a large result under a cap: 4 MiB left beside what is mapped, then half again its
# size. It was made in a buffer grown as it was written, copied, then decoded into the str (three
# times its size), and ran out of memory as std::bad_alloc, naming nothing.
LARGE_TEXT = """
    import resource, numpy as np, lucerna as lc
    fsa = lc.FSArray(16, 7)
    d = lc.BSDistribution(fsa=fsa, probs=list(np.full(fsa.count(), 1 / fsa.count())))
    entries = {{s: 1 for s in d}} if {kind!r} == "count" else None  # kept: freed, they would leave room for the text
    values = {{"bsd": lambda: d, "svd": lambda: lc.SVDistribution(d), "count": lambda: lc.BSCount(entries),
              "samples": lambda: d.sample(300000)}}
    value = values[{kind!r}]()
    size = len({call}(value))
    print(size)
    def mapped():
        return int(open("/proc/self/statm").read().split()[0]) * 4096
    for room in (4 << 20, size * 3 // 2):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + room, resource.RLIM_INFINITY))
        try:
            print(len({call}(value)) == size)
        except MemoryError as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@capped
@pytest.mark.parametrize("kind, call, what", [
    ("bsd", "repr", "the BSDistribution of 170544 states"),
    ("bsd", "str", "the BSDistribution of 170544 states"),
    ("svd", "repr", "the SVDistribution of 170544 state vectors"),
    ("count", "repr", "the BSCount of 170544 states"),
    ("count", "str", "the BSCount of 170544 states"),
    ("samples", "repr", "the BSSamples of 300000 states"),
], ids=["bsd_repr", "bsd_str", "svd", "count_repr", "count_str", "samples"])
def test_the_text_of_a_large_result_is_refused_by_name_or_made_in_the_room_left(child, kind, call, what):
    size, refused, made = child(LARGE_TEXT.format(kind=kind, call=call)).stdout.splitlines()
    assert re.match(rf"^Not enough memory for the text of {re.escape(what)}: [0-9.]+ MiB needed \({size} characters(; [^)]*)?\), "
                    r"[0-9.]+ MiB on this machine \(address-space limit\)$", refused), refused
    assert made == "True"


# A mistyped call with the result as its argument, under a cap that its whole text would not fit in:
# pybind11's message lists the argument's text, made whole first; "<repr raised Error>" stood in it.
MISTYPED_UNDER_A_CAP = """
    import resource, numpy as np, lucerna as lc
    fsa = lc.FSArray(16, 7)
    d = lc.BSDistribution(fsa=fsa, probs=list(np.full(fsa.count(), 1 / fsa.count())))
    text = repr(d)
    listed = "\\nInvoked with: " + text[:100] + "✄✄✄" + text[-100:] + ", 0"
    del text
    mapped = int(open("/proc/self/statm").read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (4 << 20), resource.RLIM_INFINITY))
    try:
        d[0]
    except TypeError as e:
        print(str(e).endswith(listed), len(str(e)))
"""


@capped
def test_a_mistyped_call_lists_a_large_result_cut_without_making_its_text(child):
    assert child(MISTYPED_UNDER_A_CAP).stdout.split()[0] == "True"
