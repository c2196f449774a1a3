"""A cgroup's memory limit, as a container sets it: a run beyond it refused with a MemoryError that
names it, never killed by the kernel, and a run that fits let through, beside page cache, the heap
that an earlier run freed, worker threads and a cgroup namespace of its own. Each case in a child
process that moves into a cgroup of its own before it imports anything, so that all it allocates is
charged there."""

import concurrent.futures
import os
import re

import pytest

pytestmark = pytest.mark.threads  # runs on worker threads beside the callers' own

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


# The child's first lines: into the cgroup (before anything else: `before` runs first), then the
# helpers of the cases below.
CGROUP_CHILD = """
    import os
    CGROUP = {cgroup!r}
    with open(os.path.join(CGROUP, "cgroup.procs"), "w") as procs:
        procs.write(str(os.getpid()))
    {before}
    def usage():
        with open(os.path.join(CGROUP, "memory.usage_in_bytes")) as f:
            return int(f.read())
    def peak_from_now():
        with open(os.path.join(CGROUP, "memory.max_usage_in_bytes"), "w") as f:
            f.write("0")
        base = usage()
        def peak():
            with open(os.path.join(CGROUP, "memory.max_usage_in_bytes")) as f:
                return (int(f.read()) - base) / 2**20
        return peak
    def set_room(mib):
        # The limit lowered to what the child uses now and `mib` MiB more: the memory's first, then
        # that of memory and swap together, which is never below it.
        limit = usage() + (mib << 20)
        for name in ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes"):
            if os.path.exists(os.path.join(CGROUP, name)):
                with open(os.path.join(CGROUP, name), "w") as f:
                    f.write(str(limit))
    import lucerna as lc
    from oracles import haar_unitary
    def backend(name, photons, modes):
        b = getattr(lc, name)()
        b.set_unitary(haar_unitary(modes, seed=1))
        b.set_input_state(lc.FockState([1] * photons + [0] * (modes - photons)))
        return b
"""
CGROUP_REFUSAL = r"^Not enough memory for .*: [0-9.]+ [MG]iB needed \(.*\), [0-9.]+ [MG]iB on this machine " \
                 r"\(memory limit of the cgroup\)$"


def in_cgroup(child, cgroup, script, before=""):
    """What the child printed, its lines, once it has ended by itself: a child that the kernel killed
    (the cgroup's memory ran out) or that failed otherwise fails the test."""
    done = child(CGROUP_CHILD.format(cgroup=cgroup, before=before) + script, check=False)
    with open(os.path.join(cgroup, "memory.limit_in_bytes")) as f:
        limit = int(f.read()) >> 20
    assert done.returncode == 0, f"the child under a limit of {limit} MiB ended with {done.returncode}: {done.stderr}"
    return done.stdout.splitlines()


# SLOS_V3 for n photons in m modes: the sum of its probabilities, or the MemoryError's message.
CGROUP_RUN = """
    b = backend("SLOS_V3", {photons}, {modes})
    {limit}
    try:
        print(sum(b.all_probabilities()))
    except MemoryError as e:
        print(e)
"""


def cgroup_run(child, cgroup, photons, modes, room=None):
    limit = "" if room is None else f"set_room({room})"
    [printed] = in_cgroup(child, cgroup, CGROUP_RUN.format(photons=photons, modes=modes, limit=limit))
    return printed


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


@pytest.mark.timeout(120)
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


# A strong run over the backend `name` of an input of 7 photons in 16 modes superposed of `k` Fock
# states, each the one before moved by a mode.
SUPERPOSED = ("sim = lc.StrongSimulator(backend({name!r}, 7, 16)); "
              "sv = sum((lc.StateVector(lc.FockState([0] * j + [1] * 7 + [0] * (9 - j))) for j in range(1, {k})), "
              "lc.StateVector(lc.FockState([1] * 7 + [0] * 9))); svd = lc.SVDistribution({{sv: 1.0}})",
              "len(sim.probs_svd(svd))")
STRONG = "sim = lc.StrongSimulator(backend({name!r}, 7, 16)); svd = lc.SVDistribution(lc.FockState([1] * 7 + [0] * 9))"

# Runs of each kind, set up by `setup` (with `backend` and `lc` of the child) and made by `run`,
# which gives the size of its result.
RUNS = {
    "SLOS": ("b = backend('SLOS', 7, 16)", "len(b.all_probabilities())"),
    "SLOS amplitudes": ("b = backend('SLOS', 7, 16)", "len(b.all_amplitudes())"),
    "SLOS distribution": ("b = backend('SLOS', 7, 16)", "len(b.distribution())"),
    "SLOS_V2 distribution": ("b = backend('SLOS_V2', 8, 18)", "len(b.distribution())"),
    "SLOS_V3 probabilities": ("b = backend('SLOS_V3', 8, 18)", "len(b.all_probabilities())"),
    "SLOS_V3 amplitudes": ("b = backend('SLOS_V3', 8, 18)", "len(b.all_amplitudes())"),
    "SLAP": ("b = backend('SLAP', 7, 16)", "len(b.all_probabilities())"),
    "SLAP amplitudes": ("b = backend('SLAP', 7, 16)", "len(b.all_amplitudes())"),
    "SLAP distribution": ("b = backend('SLAP', 7, 16)", "len(b.distribution())"),
    "strong, one input": ("sim = lc.StrongSimulator(backend('SLOS_V3', 8, 18)); "
                          "svd = lc.SVDistribution(lc.FockState([1] * 8 + [0] * 10))", "len(sim.probs_svd(svd))"),
    "strong over SLOS": (STRONG.format(name="SLOS"), "len(sim.probs_svd(svd))"),
    "strong over SLAP": (STRONG.format(name="SLAP"), "len(sim.probs_svd(svd))"),
    "strong, two inputs": ("sim = lc.StrongSimulator(backend('SLOS_V3', 7, 16)); "
                           "svd = lc.SVDistribution({lc.StateVector(lc.FockState([1] * 7 + [0] * 9)): 0.5, "
                           "lc.StateVector(lc.FockState([0] * 9 + [1] * 7)): 0.5})", "len(sim.probs_svd(svd))"),
    **{f"strong, superposed of {k} over {name}": (SUPERPOSED[0].format(name=name, k=k), SUPERPOSED[1])
       for name in ("SLOS_V3", "SLOS") for k in (2, 3)},
    "strong, noisy source": ("sim = lc.StrongSimulator(backend('SLOS_V2', 7, 16)); "
                             "source = lc.Source(0.9, 0.02, 0.9, 0.1)",
                             "len(sim.probs_svd(source, lc.FockState([1] * 7 + [0] * 9)))"),
    "strong, noisy source over SLOS_V3": ("sim = lc.StrongSimulator(backend('SLOS_V3', 7, 16)); "
                                          "source = lc.Source(0.9, 0.02, 0.9, 0.1)",
                                          "len(sim.probs_svd(source, lc.FockState([1] * 7 + [0] * 9)))"),
    "Clifford2017": ("c = backend('Clifford2017', 6, 16)", "len(c.samples(1000000))"),
    "noisy sampling": ("sim = lc.SamplingSimulator(backend('Clifford2017', 6, 16)); "
                       "source = lc.Source(0.9, 0.02, 0.9, 0.1)",
                       "len(sim.samples(source, lc.FockState([1] * 6 + [0] * 10), 2000000))"),
}
PEAK = """
    {setup}
    lc.Config.compute_max_thread_count = {threads}
    peak = peak_from_now()
    {run}
    print(peak())
"""
IN_ROOM = """
    {setup}
    lc.Config.compute_max_thread_count = {threads}
    set_room({room})
    for _ in range({times}):
        try:
            print("ran", {run})
        except MemoryError as e:
            print(e)
"""


def room_run(child, cgroup, kind, threads, room, times=1):
    setup, run = RUNS[kind]
    return in_cgroup(child, cgroup, IN_ROOM.format(setup=setup, run=run, threads=threads, room=room, times=times))


def measured_peak(child, memory_cgroups, kind, threads):
    """The run's peak above its set-up, in MiB, measured in a cgroup of its own."""
    setup, run = RUNS[kind]
    [peak] = in_cgroup(child, memory_cgroups(), PEAK.format(setup=setup, run=run, threads=threads))
    return float(peak)


@pytest.mark.timeout(1200)
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind", list(RUNS))
def test_any_room_near_a_runs_peak_gives_its_result_or_a_memory_error(child, memory_cgroups, kind, threads):
    # The kernel killed runs that a check had let through: worker threads took more than the run
    # counted (their share of the fill of an output distribution, their stacks and the first pages
    # of their heaps of the allocator); SLOS_V3's work vectors were checked with room for
    # themselves, then its probabilities and the Python list made of them went beyond the limit;
    # a noisy strong run merged its inputs' outputs in tables that no check counted. Each band was
    # a few megabytes wide, somewhere between 0.75 and 1.05 times the peak: every twentieth of it
    # is tried. At 1.5 times the peak the run gives its result, and on 8 threads, where the room
    # kept for threads, and what the workers' heaps keep between runs, were counted twice, so do
    # seven more runs of it. SLAP's distribution counted a list of output states and a threaded fill
    # that it does not make, and was refused up to twice its peak. Strong runs of two inputs, or of
    # one superposed input, were killed: the outputs kept for each input, the merged state vectors
    # and the output distribution were counted nowhere.
    peak = measured_peak(child, memory_cgroups, kind, threads)
    fractions = (0.75, 0.8, 0.85, 0.9, 0.95, 1.0, 1.05, 1.1, 1.25, 1.5)
    rooms = [max(1, round(peak * f)) for f in fractions]
    times = [8 if threads == 8 and f == 1.5 else 1 for f in fractions]
    cgroups = [memory_cgroups() for _ in rooms]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        printed = list(pool.map(lambda room, cgroup, n: room_run(child, cgroup, kind, threads, room, n),
                                rooms, cgroups, times))
    outcomes = dict(zip(rooms, printed))
    assert all(o.startswith("ran ") or re.match(CGROUP_REFUSAL, o) for lines in printed for o in lines), outcomes
    last = outcomes[rooms[-1]]
    assert len(last) == times[-1] and all(o.startswith("ran ") for o in last), \
        f"refused at 1.5 times its peak of {peak} MiB: {outcomes}"


@pytest.mark.parametrize("kind", ["SLOS_V2 distribution", "strong, one input", "SLAP", "SLOS distribution",
                                  "strong, noisy source over SLOS_V3"])
@pytest.mark.timeout(120)
def test_the_same_run_made_again_in_a_cgroup_runs_again(child, memory_cgroups, kind):
    # The heap that the first run freed, which the allocator keeps for the next and the cgroup
    # charges, counted as used: the first run went through, every later one was refused. The room
    # is 1.15 times the run's peak on one thread. A noisy run over SLOS_V3 rebuilds link maps that
    # its backend kept from the run before: its first check found the room beside that freed heap,
    # which then bounded every later check of the run, and the second run was refused.
    room = round(measured_peak(child, memory_cgroups, kind, 1) * 1.15)
    printed = room_run(child, memory_cgroups(), kind, 1, room, times=6)
    assert len(printed) == 6 and all(line.startswith("ran ") for line in printed), (room, printed)


def disk_folder(*candidates):
    """The first folder whose files are pages of a disk's cache, not of a tmpfs (shared memory)."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split()[1:3] for line in f]
    for folder in candidates:
        real = os.path.realpath(folder)
        point, kind = max((m for m in mounts if real == m[0] or real.startswith(m[0].rstrip("/") + "/")),
                          key=lambda m: len(m[0]))
        if kind != "tmpfs":
            return real
    pytest.skip(f"no folder on a disk among {candidates}")


def test_page_cache_that_the_kernel_can_reclaim_counts_as_left(child, memory_cgroups, tmp_path):
    # A job that has read its input files: its cgroup holds their pages, on the active list after
    # a second read. The kernel reclaims them before it kills anything, but the check counted them
    # as used and refused a run that the room holds. The file fits the room, as a job's input would,
    # so that its pages stay and are read again.
    cache = os.path.join(disk_folder(tmp_path, "/var/tmp"), f"lucerna-cache-{os.getpid()}")
    try:
        printed = in_cgroup(child, memory_cgroups(), f"""
    b = backend("SLOS_V3", 8, 18)
    set_room(300)
    with open({cache!r}, "wb") as f:
        for _ in range(260):
            f.write(bytes(1 << 20))
        f.flush()
        os.fsync(f.fileno())
    for _ in range(3):
        with open({cache!r}, "rb") as f:
            while f.read(1 << 20):
                pass
    limit = int(open(os.path.join(CGROUP, "memory.limit_in_bytes")).read())
    print((limit - usage()) >> 20)  # what is left beside the cache: short of the run's 180 MiB
    print(sum(b.all_probabilities()))
    """)
    finally:
        if os.path.exists(cache):
            os.remove(cache)
    assert int(printed[0]) < 100 and float(printed[1]) == pytest.approx(1), printed


def test_a_cgroup_namespace_made_after_the_mount_finds_the_limit(child, memory_cgroups):
    # In a cgroup namespace of its own (`unshare -C`, the hierarchy's mount kept), the process reads
    # its cgroup as "/" and the mount's root as "/..": no level was found, and a run far beyond the
    # limit started and was killed.
    printed = in_cgroup(child, memory_cgroups(), """
    b = backend("SLOS_V3", 8, 18)
    set_room(100)
    try:
        b.all_probabilities()
        print("ran")
    except MemoryError as e:
        print(e)
    """, before="""
    import ctypes
    if ctypes.CDLL(None, use_errno=True).unshare(0x02000000) != 0:  # CLONE_NEWCGROUP
        print("skip: unshare:", os.strerror(ctypes.get_errno()))
        raise SystemExit
    print([line for line in open("/proc/self/cgroup") if ":memory:" in line][0].strip())
    """)
    if printed[0].startswith("skip:"):
        pytest.skip(printed[0])
    assert printed[0].endswith(":memory:/") and re.match(CGROUP_REFUSAL, printed[1]), printed


# Threads of the program's own that hold heaps of the allocator: their blocks freed at the top of
# their heaps, which the allocator keeps, resident and charged to the cgroup, for their own blocks.
# `alive`: live threads that each freed a 16 MiB block there; `ended`: the same threads, ended (their
# heaps wait for new threads); `pool`: an idle ThreadPoolExecutor whose threads made noisy sampling
# runs. The first run beside them is refused or runs, never killed.
HEAP_HOLDERS = {
    "alive": ("threads", "go.wait()"),
    "ended": ("threads", ""),
    "pool": ("pool", ""),
}
HOLDERS_RUN = """
    import threading, concurrent.futures
    {setup}
    lc.Config.compute_max_thread_count = {threads}
    big = bytearray(30 << 20); del big  # a block mapped on its own, freed: the allocator's thresholds go up
    go = threading.Event()
    if "{how}" == "threads":
        made = threading.Barrier(17)
        def hold():
            block = bytearray(16 << 20)  # in the thread's own heap, now below the mapping threshold
            del block
            made.wait()
            {wait}
        holders = [threading.Thread(target=hold) for _ in range(16)]
        for t in holders:
            t.start()
        made.wait()
        if not "{wait}":
            for t in holders:
                t.join()
    else:
        pool = concurrent.futures.ThreadPoolExecutor(12)
        def draw(_):
            c = backend("Clifford2017", 6, 16)
            return len(lc.SamplingSimulator(c).samples(lc.Source(0.9, 0.02, 0.9, 0.1),
                                                     lc.FockState([1] * 6 + [0] * 10), 300000))
        list(pool.map(draw, range(12)))
    set_room({room})
    try:
        print("ran", {run})
    except MemoryError as e:
        print(e)
    go.set()
"""


@pytest.mark.timeout(400)
@pytest.mark.parametrize("holders, threads", [("alive", 1), ("alive", 8), ("ended", 8), ("pool", 8)])
def test_a_run_beside_threads_that_hold_heaps_of_the_allocator_is_never_killed(child, memory_cgroups, holders,
                                                                                 threads):
    # What the allocator kept at the top of every thread heap counted as room for the run's small
    # blocks, though only the heaps of the run's own threads can serve them: the kernel killed the
    # run that a check let through with that credit, at rooms from half its peak to near it.
    setup, run = RUNS["SLOS_V2 distribution"]
    peak = measured_peak(child, memory_cgroups, "SLOS_V2 distribution", threads)
    how, wait = HEAP_HOLDERS[holders]
    rooms = [round(peak * f) for f in (0.55, 0.65, 0.75, 0.9)]
    cgroups = [memory_cgroups() for _ in rooms]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        printed = list(pool.map(lambda room, cgroup: in_cgroup(child, cgroup, HOLDERS_RUN.format(
            setup=setup, run=run, threads=threads, how=how, wait=wait, room=room)), rooms, cgroups))
    outcomes = dict(zip(rooms, printed))
    assert all(o.startswith("ran ") or re.match(CGROUP_REFUSAL, o) for lines in printed for o in lines), outcomes


# Two runs at once, each on a thread of its own with 8 compute threads, in one cgroup whose room
# holds either but not both: the second starts once the first has reported that it runs (its check
# has let it through and its workers draw), or after a few seconds.
AT_ONCE = """
    import threading
    lc.Config.compute_max_thread_count = 8
    (first_setup, first_run), (second_setup, second_run) = {kinds!r}
    first, second = dict(globals()), dict(globals())
    exec(first_setup, first)
    exec(second_setup, second)
    set_room({room})
    running = threading.Event()
    first["sim"].progress_callback = lambda progress, text: running.set() or False
    first["sim"].callback_interval = 0
    outcomes = [None, None]
    def make(i, run, scope):
        if i == 1:
            running.wait(10)
        try:
            outcomes[i] = "ran " + str(eval(run, scope))
        except MemoryError as e:
            outcomes[i] = str(e)
        running.set()
    threads = [threading.Thread(target=make, args=(0, first_run, first)),
               threading.Thread(target=make, args=(1, second_run, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for o in outcomes:
        print(o)
"""


@pytest.mark.timeout(400)
@pytest.mark.parametrize("kinds", [("noisy sampling", "SLOS_V2 distribution"), ("noisy sampling", "strong, one input")])
def test_runs_at_once_in_one_cgroup_are_never_killed(child, memory_cgroups, kinds):
    # The second run's check found the room that the first, let through a moment before, was about
    # to take: the two went beyond the limit together, and the kernel killed the process (three
    # kinds at once, each on a thread of its own, were killed at rooms from the largest one's peak
    # to half as much again). The second is refused now, or runs where the first has given its
    # room back.
    peak = max(measured_peak(child, memory_cgroups, kind, 8) for kind in kinds)
    room = round(peak * 1.2)
    printed = in_cgroup(child, memory_cgroups(), AT_ONCE.format(kinds=[RUNS[kind] for kind in kinds], room=room))
    assert len(printed) == 2 and all(o.startswith("ran ") or re.match(CGROUP_REFUSAL, o) for o in printed), printed
    assert printed[0].startswith("ran "), printed


def test_a_list_of_numbers_finds_the_pools_that_the_interpreter_holds_free(child, memory_cgroups):
    # The numbers of an earlier list, let go, leave the interpreter's pools free where a few of them
    # are still held: in memory, charged, and where the numbers of the next list go first. Counted
    # as needed again, they refused a run that fits (SLAP's probabilities, made again on one thread
    # at 1.15 times their peak, ran once or twice and were then refused for good).
    peak = measured_peak(child, memory_cgroups, "SLAP", 1)
    setup, run = RUNS["SLAP"]
    [printed] = in_cgroup(child, memory_cgroups(), f"""
    {setup}
    lc.Config.compute_max_thread_count = 1
    numbers = [float(i) for i in range(1000000)]
    held = numbers[::2000]  # one in four pools keeps a number: the others are free
    del numbers
    set_room({round(peak) - 3})
    try:
        print("ran", {run})
    except MemoryError as e:
        print(e)
    """)
    assert printed.startswith("ran "), (peak, printed)


# The text of a large result and a mistyped call that lists it, with `room` MiB left: the text or
# a refusal that names it, and the call's TypeError. The text took three times its size in copies,
# and the mistyped call made it whole for its message: both were killed by the kernel.
LARGE_TEXT = """
    import numpy as np
    fsa = lc.FSArray(16, 7)
    d = lc.BSDistribution(fsa=fsa, probs=list(np.full(fsa.count(), 1 / fsa.count())))
    size = len(repr(d))
    set_room({room})
    for call in (repr, str):
        try:
            print(len(call(d)) == size)
        except MemoryError as e:
            print(e)
    try:
        d[0]
    except TypeError as e:
        print("TypeError of", len(str(e)), "characters")
"""


@pytest.mark.parametrize("room", [4, 40])
def test_the_text_of_a_large_result_is_made_or_refused_never_killed(child, memory_cgroups, room):
    *texts, mistyped = in_cgroup(child, memory_cgroups(), LARGE_TEXT.format(room=room))
    assert all(t == "True" or (re.match(CGROUP_REFUSAL, t) and "the text of the BSDistribution of 170544 states" in t)
               for t in texts), texts
    assert room == 4 or texts == ["True", "True"], texts
    assert re.match(r"^TypeError of [0-9]{3} characters$", mistyped), mistyped
