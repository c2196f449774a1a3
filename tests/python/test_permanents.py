import itertools
import json
import math
import os
import random
import re
import signal
import threading
import time

import numpy as np
import pytest

import lucerna as lc

# Every permanent but Glynn's and the sub-permanents runs on worker threads.
pytestmark = pytest.mark.threads

METHODS = ["glynn", "ryser", "Glynn", "x", ""]


def brute_force(a):
    """Sum over all permutations of the products a[r, sigma(r)]."""
    n = a.shape[0]
    perms = np.array(list(itertools.permutations(range(n))), dtype=np.intp).reshape(-1, n)
    return a[np.arange(n), perms].prod(axis=1).sum()


def minors(a):
    return np.array([brute_force(np.delete(a, r, axis=0)) for r in range(a.shape[0])])


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(137)


@pytest.fixture(scope="module")
def matrices(rng):
    real = rng.normal(size=(8, 8))
    cplx = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    ints = rng.integers(-9, 10, size=(8, 8), dtype=np.int64)
    return {
        "real": (real, brute_force(real)),
        "complex": (cplx, brute_force(cplx)),
        "int": (ints, int(brute_force(ints.astype(object)))),
    }


@pytest.mark.parametrize("ptype", METHODS)
def test_real_and_complex_match_the_sum_over_permutations(matrices, ptype):
    real, expected = matrices["real"]
    assert lc.permanent_fl(real, ptype) == pytest.approx(expected, rel=1e-12)
    cplx, expected_cx = matrices["complex"]
    result = lc.permanent_cx(cplx, ptype)
    assert isinstance(result, complex)
    assert abs(result - expected_cx) <= 1e-12 * abs(expected_cx)


@pytest.mark.parametrize("ptype", [p for p in METHODS if p != "glynn"])
def test_integers_are_exact_with_the_default_thread_count(matrices, ptype):
    ints, expected = matrices["int"]
    assert lc.permanent_in(ints, ptype) == expected


def test_glynn_is_refused_for_integers():
    with pytest.raises(ValueError, match=re.escape("Cannot use Glynn for int")):
        lc.permanent_in(np.ones((3, 3), dtype=np.int64), "glynn")


def test_two_by_two():
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    for ptype in METHODS:
        assert lc.permanent_fl(a, ptype) == 10.0
    assert lc.permanent_cx(a.astype(np.complex128)) == 10 + 0j
    result = lc.permanent_in(a.astype(np.int64))
    assert result == 10 and isinstance(result, int)


@pytest.mark.parametrize("n", [1, 5, 12, 20])
def test_all_ones_gives_factorial(n):
    assert lc.permanent_in(np.ones((n, n), dtype=np.int64)) == math.factorial(n)


@pytest.fixture
def worker_count():
    """Sets compute_max_thread_count for one test and puts the previous value back."""
    saved = lc.Config.compute_max_thread_count

    def set_count(count):
        lc.Config.compute_max_thread_count = count

    yield set_count
    lc.Config.compute_max_thread_count = saved


# Entries of one sign: Ryser's terms alternate in sign and grow far beyond the permanent
# (n^n against n! here), so these bounds hold only while neighbouring terms cancel as they are summed.
@pytest.mark.parametrize("n, bound", [(20, 5e-7), (22, 5e-6), (24, 5e-5)])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("threads", [3, 8])
def test_ryser_keeps_its_digits_on_the_all_ones_matrix(worker_count, n, bound, dtype, threads):
    worker_count(threads)
    compute = lc.permanent_cx if dtype == np.complex128 else lc.permanent_fl
    assert compute(np.ones((n, n), dtype=dtype), "ryser") == pytest.approx(math.factorial(n), rel=bound)


# --- the same bits at a configured thread count, whatever threads the chunks run on ---

BITS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "permanent_bits.json")
BITS_CALLS = {"int": lc.permanent_in, "float": lc.permanent_fl, "complex": lc.permanent_cx}


def bits_matrix(kind, n):
    """A fixed n x n matrix of `kind` ("int": entries -9..9, "float" and "complex": parts in [-1, 1))
    drawn with random.random(), whose sequence for a given seed Python keeps from version to version."""
    draw = random.Random(1000 * n + list(BITS_CALLS).index(kind)).random
    if kind == "int":
        return np.array([[int(19 * draw()) - 9 for _ in range(n)] for _ in range(n)], dtype=np.int64)
    if kind == "float":
        return np.array([[2 * draw() - 1 for _ in range(n)] for _ in range(n)])
    return np.array([[complex(2 * draw() - 1, 2 * draw() - 1) for _ in range(n)] for _ in range(n)])


def bits_of(value):
    """A permanent as JSON keeps it exactly: ints as they are, floats as float.hex()."""
    if isinstance(value, complex):
        return [value.real.hex(), value.imag.hex()]
    return value.hex() if isinstance(value, float) else value


def vector_flags():
    """This processor's flags that set how the module, built for it, groups its float sums."""
    with open("/proc/cpuinfo") as info:
        flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    return sorted(set(flags) & {"avx", "avx512f", "fma"})


@pytest.fixture(scope="module")
def bits_table():
    """Permanents of the bits matrices of order 1 to 14 by Ryser's formula on 3 and 8 chunks, as
    an earlier build that started a worker for every chunk computed them."""
    with open(BITS_FILE) as table:
        return json.load(table)


@pytest.mark.parametrize("threads", [3, 8])
@pytest.mark.parametrize("kind", list(BITS_CALLS))
def test_ryser_keeps_its_bits_wherever_its_chunks_run(worker_count, bits_table, kind, threads):
    if kind != "int" and vector_flags() != bits_table["processor"]:
        pytest.skip(f"float sums are grouped by the vector width of a build for {bits_table['processor']}")
    worker_count(threads)
    for n, expected in enumerate(bits_table[kind][str(threads)], start=1):
        a = bits_matrix(kind, n)
        for ptype in ("ryser", ""):
            assert bits_of(BITS_CALLS[kind](a, ptype)) == expected, (n, ptype)
        if n <= 7:
            exact = brute_force(a.astype(object)) if kind == "int" else brute_force(a)
            assert BITS_CALLS[kind](a) == pytest.approx(exact, rel=1e-12), n


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
def test_workers_that_the_address_space_cannot_hold_are_not_started(child):
    # A cap that leaves room for one or two thread stacks and a page or two beside them: a worker
    # that started there could not get its thread-local data, and glibc aborted the process
    # ("cannot allocate memory for thread-local data"); one that could not start raised
    # RuntimeError "Resource temporarily unavailable". Workers start only with room for their
    # stack and heap: the permanent is computed on the threads that fit, here the calling one.
    script = """
        import resource
        import numpy as np, lucerna as lc
        lc.Config.compute_max_thread_count = 8
        page = resource.getpagesize()
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0] + page  # and its guard page
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int({stacks} * stack + {pages} * page), resource.RLIM_INFINITY))
        print([lc.permanent_cx(np.ones((3, 3))) for _ in range(3)])
    """
    for stacks in (1, 2):
        for pages in (1, 1.5, 2, 2.5, 3):
            done = child(script.format(stacks=stacks, pages=pages), check=False)
            assert (done.returncode, done.stdout) == (0, "[(6+0j), (6+0j), (6+0j)]\n"), (stacks, pages, done.stderr)


@pytest.mark.parametrize("n, bound", [(20, 5e-7), (22, 5e-6)])
@pytest.mark.parametrize("kind", ["real", "complex"])
def test_ryser_agrees_with_glynn_on_uniform_matrices(worker_count, n, bound, kind):
    worker_count(8)
    rng = np.random.default_rng(137)
    if kind == "real":
        a, compute = rng.random((n, n)), lc.permanent_fl
    else:
        a, compute = rng.random((n, n)) + 1j * rng.random((n, n)), lc.permanent_cx
    glynn = compute(a, "glynn")
    assert abs(compute(a, "ryser") - glynn) <= bound * abs(glynn)


def test_overflowing_row_sums_still_give_the_exact_permanent():
    a = np.array([[2**62, 2**62], [1, -1]], dtype=np.int64)
    assert lc.permanent_in(a, "ryser") == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda a: lc.permanent_fl(a),
        lambda a: lc.permanent_fl(a, "glynn"),
        lambda a: lc.permanent_cx(a.astype(np.complex128), "ryser"),
        lambda a: lc.permanent_in(a.astype(np.int64)),
        lambda a: lc.estimate_permanent_fl(a, 10),
        lambda a: lc.estimate_permanent_cx(a.astype(np.complex128), 10),
    ],
)
def test_non_square_inputs_are_refused(call):
    with pytest.raises(RuntimeError, match=re.escape("Input should have size [N,N]")):
        call(np.ones((2, 3)))


def read_only(array):
    array.flags.writeable = False
    return array


VALUES = [[1, 2, 0], [3, 4, 1], [2, 0, 5]]  # permanent 50


@pytest.mark.parametrize(
    "call, argument",
    [
        (lc.permanent_in, read_only(np.array(VALUES, dtype=np.int64))),
        (lc.permanent_in, np.array(VALUES, dtype=np.int32)),
        (lc.permanent_fl, np.array(VALUES, dtype=np.float32)),
        (lc.permanent_fl, VALUES),
        (lc.permanent_fl, np.asfortranarray(np.array(VALUES, dtype=np.float64))),
        (lc.permanent_cx, np.ones((3, 3))),
        (lc.permanent_cx, np.array(VALUES, dtype=np.complex128).T.copy().T),
        (lc.permanent_cx, np.repeat(np.repeat(np.array(VALUES, dtype=np.complex128), 2, 0), 2, 1)[::2, ::2]),
        (lc.estimate_permanent_fl, np.eye(3, dtype=np.int64)),
        (lc.estimate_permanent_cx, np.eye(3)),
    ],
    ids=["in-read-only", "in-int32", "fl-float32", "fl-list", "fl-fortran", "cx-float", "cx-transposed", "cx-strided",
         "estimate-fl-int", "estimate-cx-float"],
)
def test_lossless_conversions_give_the_permanent_of_the_values(call, argument):
    values = np.asarray(argument)
    expected = brute_force(values.astype(object)) if values.dtype.kind in "iu" else brute_force(values)
    result = call(argument)
    if isinstance(result, tuple):  # an estimate of a matrix with one permutation is exact
        result = result[0]
    assert result == pytest.approx(expected, rel=1e-12)


def test_sub_permanents_convert_too():
    # Entry i drops row i.
    a = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32)
    assert lc.sub_permanents_fl(a).tolist() == [38.0, 16.0, 10.0]
    assert lc.sub_permanents_cx(np.asfortranarray(a.astype(float))).tolist() == [38, 16, 10]


def test_the_caller_array_is_untouched_by_a_conversion():
    a = np.asfortranarray(np.arange(4.0).reshape(2, 2))
    before = a.copy()
    lc.permanent_cx(a)
    assert a.flags.f_contiguous and np.array_equal(a, before)


@pytest.mark.parametrize(
    "call, argument, given",
    [
        (lc.permanent_in, np.ones((2, 2)), "got an array of dtype float64 and shape (2, 2)"),
        (lc.permanent_in, np.ones((2, 2), dtype=np.uint64), "got an array of dtype uint64 and shape (2, 2)"),
        (lc.permanent_fl, np.ones((2, 2), dtype=np.complex128), "got an array of dtype complex128 and shape (2, 2)"),
        (lc.permanent_cx, np.ones((2, 2, 2), dtype=np.complex128),
         "got an array of dtype complex128 and shape (2, 2, 2)"),
        (lc.permanent_cx, [[1, 2], [3]], "got a list that NumPy cannot read as an array"),
        (lc.permanent_cx, "12", "got a str, read as an array, of dtype <U2 and shape ()"),
        (lc.estimate_permanent_fl, 1j * np.eye(2), "got an array of dtype complex128 and shape (2, 2)"),
        (lc.sub_permanents_fl, 1j * np.ones((3, 2)), "got an array of dtype complex128 and shape (3, 2)"),
        (lc.sub_permanents_cx, None, "got a NoneType, read as an array, of dtype object and shape ()"),
    ],
)
def test_what_cannot_be_converted_is_refused_with_the_dtype_and_shape(call, argument, given):
    dtype = {lc.permanent_in: "int64", lc.permanent_cx: "complex128", lc.sub_permanents_cx: "complex128"}.get(
        call, "float64")
    shape = "[N+1, N]" if call in (lc.sub_permanents_fl, lc.sub_permanents_cx) else "[N, N]"
    article = "an" if dtype == "int64" else "a"
    message = (f"M must be {article} {dtype} matrix of shape {shape}, or an array-like of one or two dimensions "
               f"that NumPy casts to {dtype} without loss; {given}")
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        call(argument)


@pytest.mark.parametrize("n_iter", [-1, 2**32, 1.0])
def test_iteration_count_is_an_unsigned_int(n_iter):
    with pytest.raises(TypeError):
        lc.estimate_permanent_fl(np.eye(2), n_iter)


def test_sub_permanents_are_the_permanents_of_the_minors(rng):
    a = rng.normal(size=(6, 5)) + 1j * rng.normal(size=(6, 5))
    result = lc.sub_permanents_cx(a)
    assert result.shape == (6,) and result.dtype == np.complex128 and result.flags.writeable
    np.testing.assert_allclose(result, minors(a), rtol=1e-12)
    real = a.real.copy()
    np.testing.assert_allclose(lc.sub_permanents_fl(real), minors(real), rtol=1e-12)


def test_sub_permanents_small_cases():
    column = lc.sub_permanents_fl(np.array([[3.0], [7.0]]))
    assert column.dtype == np.float64 and column.tolist() == [7.0, 3.0]
    # A one-dimensional array of length k is a k x 1 matrix.
    assert lc.sub_permanents_fl(np.array([3.0, 7.0])).tolist() == [7.0, 3.0]
    # Nested lists of numbers are welcome.
    assert lc.sub_permanents_cx([[1, 2], [3, 4], [5, 6]]).tolist() == [38, 16, 10]
    # One row and no column: the single minor is empty, its permanent 1.
    assert lc.sub_permanents_cx(np.zeros((1, 0), dtype=np.complex128)).tolist() == [1]


@pytest.mark.parametrize("shape", [(3, 3), (4, 2)])
def test_sub_permanents_refuse_other_shapes(shape):
    message = f"Input should have size [N+1,N], got [{shape[0]},{shape[1]}]"
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        lc.sub_permanents_fl(np.ones(shape))
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        lc.sub_permanents_cx(np.ones(shape))


def test_estimates_reproduce_for_a_fixed_seed(rng):
    a = rng.normal(size=(5, 5)) + 1j * rng.normal(size=(5, 5))
    lc.set_seed(137)
    first = lc.estimate_permanent_cx(a, 2000, "gurvits")
    lc.set_seed(137)
    second = lc.estimate_permanent_cx(a, 2000, "anything at all")
    assert first == second
    value, width = first
    assert isinstance(value, complex) and isinstance(width, float)


def test_estimate_of_the_identity_is_exact():
    assert lc.estimate_permanent_fl(np.eye(4), 100) == (1.0, 0.0)
    assert lc.estimate_permanent_cx(np.eye(3, dtype=np.complex128)) == (1 + 0j, 0.0)


def test_estimate_lies_within_its_confidence_interval(rng):
    a = rng.normal(size=(6, 6))
    lc.set_seed(137)
    value, width = lc.estimate_permanent_fl(a, 200000)
    assert 0 < width and abs(value - brute_force(a)) <= 2 * width


@pytest.mark.parametrize("estimate, dtype", [(lc.estimate_permanent_fl, np.float64),
                                             (lc.estimate_permanent_cx, np.complex128)])
def test_estimate_without_iterations_is_refused(estimate, dtype):
    with pytest.raises(ValueError, match=re.escape("n_iter must be at least 1 (here is 0)")):
        estimate(np.eye(2, dtype=dtype), 0)


def calls_made_meanwhile(compute):
    """Timestamps that a Python thread records while `compute` runs on this thread."""
    stamps = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    while not stamps:
        time.sleep(0.001)
    start = time.perf_counter()
    compute()
    end = time.perf_counter()
    stop.set()
    counter.join()
    margin = 0.1 * (end - start)
    return [s for s in stamps if start + margin < s < end - margin]


@pytest.mark.parametrize("ptype", ["glynn", ""])
def test_the_lock_is_released_while_a_permanent_is_computed(rng, ptype):
    a = rng.normal(size=(26, 26)) + 1j * rng.normal(size=(26, 26))
    assert calls_made_meanwhile(lambda: lc.permanent_cx(a, ptype))


def test_ctrl_c_interrupts_sub_permanents_then_hands_back_the_handler(installed_sigint_handler):
    python_handler = installed_sigint_handler()
    a = np.full((32, 31), 0.1 + 0.2j)  # 2^31 sign vectors: half a minute unless interrupted

    def ctrl_c_once_armed():
        deadline = time.monotonic() + 10
        while installed_sigint_handler() == python_handler:
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=ctrl_c_once_armed)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt, match=re.escape("Process interrupted by user.")):
            lc.sub_permanents_cx(a)
    finally:
        sender.join()
    assert installed_sigint_handler() == python_handler
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The flag left by the interruption does not stop the next call.
    assert lc.sub_permanents_fl(np.ones((4, 3))).tolist() == [6.0, 6.0, 6.0, 6.0]


def wrapped(value):
    """`value` modulo 2^64, read as a signed 64-bit integer."""
    value %= 2**64
    return value - 2**64 if value >= 2**63 else value


@pytest.mark.parametrize("n", [21, 25])
def test_integer_permanents_wrap_modulo_2_64(n):
    assert lc.permanent_in(np.ones((n, n), dtype=np.int64)) == wrapped(math.factorial(n))
    assert lc.permanent_in(-np.ones((n, n), dtype=np.int64)) == wrapped((-1) ** n * math.factorial(n))
    assert "modulo 2^64" in lc.permanent_in.__doc__


@pytest.mark.parametrize("change", [
    lambda a: a.resize((2, 2), refcheck=False),
    lambda a: a.__setstate__((1, (2, 2), np.dtype("f8"), False, b"\0" * 32)),
], ids=["resize", "setstate"])
def test_freeing_the_array_meanwhile_leaves_the_result_alone(rng, change):
    # Both free the array's buffer from another thread while the call runs without the lock,
    # whatever views or buffer exports exist: the call reads its own copy.
    a = rng.normal(size=(24, 24))
    expected = lc.permanent_fl(a.copy(), "ryser")
    results = []
    worker = threading.Thread(target=lambda: results.append(lc.permanent_fl(a, "ryser")))
    worker.start()
    time.sleep(0.01)
    change(a)
    worker.join()
    assert a.shape == (2, 2)
    assert results == [pytest.approx(expected, rel=1e-12)]
