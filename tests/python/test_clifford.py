import collections
import itertools
import math
import os
import re

import numpy as np
import pytest

import lucerna as lc
from oracles import assert_follows, haar_unitary, permanent

pytestmark = pytest.mark.threads  # samples on worker threads

PRECISIONS = [False, True]  # use_single_precision


@pytest.fixture(autouse=True)
def restore_config():
    saved = (lc.Config.compute_max_thread_count, lc.Config.use_single_precision, lc.Config.unitary_check_precision)
    yield
    lc.Config.compute_max_thread_count, lc.Config.use_single_precision, lc.Config.unitary_check_precision = saved


BEAM_SPLITTER = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
MISMATCH = "Matrix/input state sizes mismatch"


def backend(u, counts):
    b = lc.Clifford2017()
    b.set_unitary(u)
    b.set_input_state(lc.FockState(counts))
    return b


def exact_distribution(u, counts):
    """|Per(U_ST)|^2 / (prod s! prod t!) for every output T of the input's photon count."""
    m, n = len(counts), sum(counts)
    inputs = [i for i, c in enumerate(counts) for _ in range(c)]
    s_fact = np.prod([math.factorial(c) for c in counts])
    probs = {}
    for outputs in itertools.combinations_with_replacement(range(m), n):
        t = tuple(outputs.count(x) for x in range(m))
        t_fact = np.prod([math.factorial(c) for c in t])
        probs[t] = abs(permanent(u[np.ix_(outputs, inputs)])) ** 2 / (s_fact * t_fact)
    return probs


def test_exact_distribution_is_normalised():
    for counts in ([1, 1, 0, 0], [2, 1, 0], [0, 1, 0, 0, 0]):
        u = haar_unitary(len(counts), 11)
        assert sum(exact_distribution(u, counts).values()) == pytest.approx(1, abs=1e-12)


@pytest.mark.parametrize("single", PRECISIONS)
def test_one_photon_follows_the_squared_column(single):
    lc.Config.use_single_precision = single
    u = haar_unitary(5, 3)
    lc.set_seed(1)
    samples = backend(u, [0, 0, 1, 0, 0]).samples(20000)
    assert_follows(samples, {tuple(int(x == r) for x in range(5)): abs(u[r, 2]) ** 2 for r in range(5)})


@pytest.mark.parametrize("single", PRECISIONS)
def test_hong_ou_mandel_never_gives_one_photon_per_mode(single):
    lc.Config.use_single_precision = single
    samples = backend(BEAM_SPLITTER, [1, 1]).samples(1000)
    counts = collections.Counter(str(s) for s in samples)
    assert set(counts) == {"|2,0>", "|0,2>"}
    assert 400 < counts["|2,0>"] < 600


@pytest.mark.parametrize("single", PRECISIONS)
@pytest.mark.parametrize("counts", [[1, 1, 0, 0], [2, 1, 0], [1, 0, 1, 1, 0]], ids=["1100", "210", "10110"])
def test_samples_follow_the_permanent_law(single, counts):
    lc.Config.use_single_precision = single
    u = haar_unitary(len(counts), 5)
    lc.set_seed(2)
    samples = backend(u, counts).samples(20000)
    assert len(samples) == 20000
    assert_follows(samples, exact_distribution(u, counts))


def test_one_sample_at_a_time_follows_the_same_law():
    u = haar_unitary(4, 8)
    b = backend(u, [1, 1, 0, 0])
    lc.set_seed(4)
    assert_follows([b.sample() for _ in range(5000)], exact_distribution(u, [1, 1, 0, 0]))


@pytest.mark.parametrize("single", PRECISIONS)
def test_one_thread_and_one_seed_reproduce(single):
    lc.Config.use_single_precision = single
    lc.Config.compute_max_thread_count = 1
    b = backend(haar_unitary(6, 1), [1, 1, 1, 0, 0, 0])
    lc.set_seed(77)
    first = b.samples(50)
    lc.set_seed(77)
    assert b.samples(50) == first
    lc.set_seed(77)
    one = [b.sample() for _ in range(5)]
    lc.set_seed(77)
    assert [b.sample() for _ in range(5)] == one


@pytest.mark.parametrize("counts", [[0, 0, 0], []], ids=["three_modes", "no_mode"])
def test_the_vacuum_comes_back_whatever_the_unitary(counts):
    b = lc.Clifford2017()
    vacuum = lc.FockState(counts)
    b.set_input_state(vacuum)
    assert b.sample() == vacuum
    b.set_unitary(haar_unitary(5, 2))
    assert list(b.samples(3)) == [vacuum] * 3


def test_zero_samples_give_an_empty_list():
    b = backend(haar_unitary(3, 1), [1, 0, 1])
    result = b.samples(0)
    assert isinstance(result, lc.BSSamples) and len(result) == 0
    b.set_input_state(lc.FockState([0, 0]))
    assert len(b.samples(0)) == 0


def test_many_threads_return_every_sample():
    lc.Config.compute_max_thread_count = 3
    result = backend(haar_unitary(5, 3), [1, 0, 2, 0, 1]).samples(1000)
    assert isinstance(result, lc.BSSamples) and len(result) == 1000
    assert all(s.m == 5 and s.n == 4 for s in result)


def test_a_new_unitary_or_state_takes_effect():
    b = backend(np.eye(3), [1, 0, 1])
    assert set(str(s) for s in b.samples(20)) == {"|1,0,1>"}
    b.set_unitary(np.eye(3)[[1, 2, 0]])  # input mode i leaves by the row r with u[r, i] = 1
    assert set(str(s) for s in b.samples(20)) == {"|0,1,1>"}
    b.set_input_state(lc.FockState([0, 2, 0]))
    assert str(b.sample()) == "|2,0,0>"


# One number in one dimension is a 1x1 unitary: the photons stay in the one mode.
@pytest.mark.parametrize("u", [[1], [1j], np.array([-1j])], ids=["one", "i", "minus_i"])
def test_one_number_in_one_dimension_is_a_one_mode_unitary(u):
    b = backend(u, [2])
    assert str(b.sample()) == "|2>"
    assert [str(s) for s in b.samples(3)] == ["|2>"] * 3


def test_errors():
    b = lc.Clifford2017()
    with pytest.raises(RuntimeError, match=re.escape("Matrix is not unitary")):
        b.set_unitary(np.array([[1, 1], [0, 1]]))
    with pytest.raises(RuntimeError, match=re.escape("Matrix is not unitary")):
        b.set_unitary(haar_unitary(3, 1)[:, :2])  # orthonormal columns, but not square
    with pytest.raises(RuntimeError, match=re.escape("Matrix is not unitary")):
        b.set_unitary([0.6, 0.8j, 0])  # one dimension: a 3x1 unit column
    with pytest.raises(TypeError):
        b.set_input_state([1, 0, 0])
    with pytest.raises(TypeError):
        b.samples(-1)
    with pytest.raises(TypeError):
        b.samples(2.0)


# What a draw says when the setters were not both called, or gave sizes that do not fit.
@pytest.mark.parametrize(
    "unitary, counts, message",
    [
        (None, None, "No unitary and no input state were set; call set_unitary and set_input_state first"),
        (np.eye(2), None, "No input state was set; call set_input_state first"),
        (None, [1, 0], MISMATCH + ": no unitary was set; call set_unitary first"),
        (np.eye(3), [1, 0], MISMATCH),
    ],
    ids=["nothing", "no_input_state", "no_unitary", "sizes"],
)
@pytest.mark.parametrize("draw", [lambda b: b.sample(), lambda b: b.samples(2), lambda b: b.samples(0)],
                         ids=["sample", "samples", "no_samples"])
def test_a_draw_names_what_is_missing(unitary, counts, message, draw):
    b = lc.Clifford2017()
    if unitary is not None:
        b.set_unitary(unitary)
    if counts is not None:
        b.set_input_state(lc.FockState(counts))
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        draw(b)


def test_the_unitary_check_follows_the_configuration():
    u = haar_unitary(3, 1)
    u[0, 0] += 1e-4
    b = lc.Clifford2017()
    with pytest.raises(RuntimeError, match=re.escape("Matrix is not unitary")):
        b.set_unitary(u)
    lc.Config.unitary_check_precision = 1e-2
    b.set_unitary(u)


# Two photons draw without a sub-permanent pass; three and more stop inside one. In a child: a
# Ctrl-C that came after the call would end this session. The Ctrl-C comes once the samples drawn so
# far hold 32 MiB, a fifteenth of those asked for (48 bytes each): inside the run on any machine,
# with no more memory than that.
WATCHING_SENDER = """
import os, signal, sys, time
def resident():
    with open(f"/proc/{sys.argv[1]}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
start = resident()
print("ready", flush=True)
while resident() < start + (32 << 20):
    time.sleep(0.002)
os.kill(int(sys.argv[1]), signal.SIGINT)
"""


@pytest.mark.parametrize("n", [2, 3, 5])
def test_ctrl_c_keeps_what_was_drawn(child, n):
    out = child(f"""
        import os, subprocess, sys
        import lucerna as lc
        from oracles import haar_unitary
        lc.Config.compute_max_thread_count = 16  # so that the Ctrl-C finds some worker inside a draw
        b = lc.Clifford2017()
        b.set_unitary(haar_unitary(2 * {n}, 4))
        b.set_input_state(lc.FockState([1] * {n} + [0] * {n}))
        count = 10_000_000
        # The interpreter lock stays held during sampling, so the signal comes from another process,
        # which watches this one's resident memory grow.
        sender = subprocess.Popen([sys.executable, "-c", {WATCHING_SENDER!r}, str(os.getpid())],
                                  stdout=subprocess.PIPE, text=True)
        sender.stdout.readline()
        drawn = b.samples(count)
        sender.wait()
        print(0 < len(drawn) < count, all(s.n == {n} and s.m == 2 * {n} for s in drawn[:10_000]))
        # A Ctrl-C of an earlier call does not cut the next one short.
        print(len(b.samples(1000)))
    """).stdout.split()
    assert out == ["True", "True", "1000"]


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_the_seed_fixes_the_samples_on_any_number_of_threads(threads):
    b = backend(haar_unitary(6, 3), [1, 1, 0, 1, 0, 0])
    lc.Config.compute_max_thread_count = 1
    lc.set_seed(11)
    reference = list(b.samples(30_000))
    lc.Config.compute_max_thread_count = threads
    lc.set_seed(11)
    assert list(b.samples(30_000)) == reference


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_a_thread_count_beyond_the_work_starts_no_idle_thread():
    lc.Config.compute_max_thread_count = 2**31 - 1
    b = backend(haar_unitary(4, 1), [1, 1, 0, 0])
    assert len(b.samples(3)) == 3
    lc.Config.compute_max_thread_count = 1000
    sim = lc.SamplingSimulator(b)
    seen = []
    sim.progress_callback = lambda p, t: seen.append(thread_count()) and False
    sim.callback_interval = 0.001
    before = thread_count()
    assert len(sim.samples(lc.Source(), lc.FockState([1, 1, 0, 0]), 3, None)) == 3
    assert max(seen) <= before + 1  # three samples are one block: one worker


def test_counts_that_cannot_be_held_are_refused_before_drawing(capped_run):
    # In a 4 GiB address space, whatever this machine's memory: refused before the first draw, and
    # the backend draws again at once.
    lines = capped_run("""
        import numpy as np, lucerna as lc
        b = lc.Clifford2017()
        b.set_unitary(np.kron([[1, 1], [1, -1]], [[1, 1], [1, -1]]).astype(complex) / 2)
        b.set_input_state(lc.FockState([1, 1, 0, 0]))
        try:
            b.samples(2**32 - 1)
        except MemoryError as e:
            print(e)
        print(len(b.samples(10)))
    """)
    assert re.match(r"^Not enough memory for the samples: [0-9.]+ GiB needed \(4294967295 states of 2 photons\), "
                    r"[0-9.]+ GiB on this machine \(address-space limit\)$", lines[0]), lines
    assert lines[1] == "10"


# A child that caps its address space `room` MiB above what it maps after importing the module.
CAPPED_CHILD = """
    import resource
    import numpy as np, lucerna as lc
    lc.Config.compute_max_thread_count = {threads}
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + ({room} << 20), resource.RLIM_INFINITY))
    b = lc.Clifford2017()
    b.set_unitary(np.kron([[1, 1], [1, -1]], [[1, 1], [1, -1]]).astype(complex) / 2)
    b.set_input_state(lc.FockState([1, 1, 0, 0]))
"""


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
def test_a_worker_without_room_for_its_heap_is_refused_rather_than_slowed_down(child):
    # 100 MiB cannot hold a first worker's heap of the allocator (64 MiB, mapped aligned, so twice
    # that while it is made). Started anyway, the worker mapped a page for every block it allocated,
    # and a million draws faulted millions of times, for half a minute to minutes: its page faults
    # show it whatever the machine's load. Refused with what it lacks (or drawn at once, with
    # thousands of faults, where a heap left by an earlier thread was free for it); what needs no
    # worker computes on.
    lines = child(CAPPED_CHILD.format(threads=1, room=100) + """
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    try:
        print(len(b.samples(1_000_000)), resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults)
    except MemoryError as e:
        print(e)
    print(lc.permanent_fl(np.ones((4, 4))))
    """).stdout.splitlines()
    drawn = lines[0].split()
    assert (drawn[0] == "1000000" and int(drawn[1]) < 200_000) or re.match(
        r"^Not enough memory for a worker thread: [0-9.]+ MiB needed \(a stack of [0-9.]+ MiB, a heap of the allocator "
        r"of [0-9.]+ MiB and as much again to align it\), [0-9.]+ MiB on this machine \(address-space limit\)$",
        lines[0]), lines
    assert lines[1] == "24.0"


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
def test_fewer_workers_start_where_only_some_fit_and_the_log_says_so(child):
    # 400 MiB hold the heaps of a few of eight workers, not of all: the run draws on those, the
    # same samples as on eight for the same seed, and the log says how many started.
    b = lc.Clifford2017()
    b.set_unitary(np.kron([[1, 1], [1, -1]], [[1, 1], [1, -1]]).astype(complex) / 2)
    b.set_input_state(lc.FockState([1, 1, 0, 0]))
    lc.Config.compute_max_thread_count = 8
    lc.set_seed(137)
    expected = sorted(str(s) for s in b.samples(2000))
    lines = child(CAPPED_CHILD.format(threads=8, room=400) + """
    lc.logging.initialize()
    lc.logging.enable_console()
    lc.set_seed(137)
    print(sorted(str(s) for s in b.samples(2000)))
    """).stdout.splitlines()
    assert lines[-1] == str(expected)
    started = [re.search(r"\[warning\] Starting at most ([0-9]+) of 8 worker threads: ", line) for line in lines[:-1]]
    assert len(started) == 1 and started[0] and 1 <= int(started[0].group(1)) < 8, lines[:-1]
