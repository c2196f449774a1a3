import functools
import math
import os
import re

import numpy as np
import pytest

import lucerna as lc
from oracles import expected_amplitude, fock_space, haar_unitary, prodfact

FS = lc.FockState
MISMATCH = "Matrix/input state sizes mismatch"
LAYERED = [lc.SLOS_V2, lc.SLOS_V3]
ALL = [lc.SLOS, lc.SLOS_V2, lc.SLOS_V3]


BEAM_SPLITTER = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)


@functools.lru_cache(maxsize=None)
def reference(m, n):
    u = haar_unitary(m, seed=137 + 10 * m + n)
    space = fock_space(m, n)
    return u, space, {s: np.array([expected_amplitude(u, s, t) for t in space]) for s in space}


def normalised_amplitudes(backend, s, space):
    a = np.array(backend.all_amplitudes())
    if isinstance(backend, lc.SLOS):  # raw path sums A(t); the amplitude is A(t) sqrt(prod t! / prod s!)
        a *= np.sqrt([prodfact(t) / prodfact(s) for t in space])
    return a


@pytest.fixture(params=ALL, ids=lambda c: c.__name__)
def backend_class(request):
    return request.param


@pytest.mark.parametrize("m,n", [(m, n) for m in range(1, 7) for n in range(5)])
def test_amplitudes_are_permanents(backend_class, m, n):
    u, space, amplitudes = reference(m, n)
    b = backend_class()
    b.set_unitary(u)
    for s in space:
        b.set_input_state(FS(list(s)))
        np.testing.assert_allclose(normalised_amplitudes(b, s, space), amplitudes[s], rtol=0, atol=1e-12)
        probs = b.all_probabilities()
        np.testing.assert_allclose(probs, abs(amplitudes[s]) ** 2, rtol=0, atol=1e-12)
        assert math.isclose(sum(probs), 1, abs_tol=1e-12)
        expected = {FS(list(t)): p for t, p in zip(space, probs) if p > 1e-16}
        assert dict(b.distribution().items()) == pytest.approx(expected, abs=1e-15)
        if not isinstance(b, lc.SLOS):
            assert [tuple(t) for t in b.get_states()] == space


@pytest.mark.parametrize("backend_class", LAYERED, ids=lambda c: c.__name__)
def test_backward_propagation_agrees(backend_class):
    u, space, amplitudes = reference(4, 3)
    b = backend_class()
    b.set_backward(True)
    b.set_unitary(u)
    for s in space:
        b.set_input_state(FS(list(s)))
        np.testing.assert_allclose(b.all_amplitudes(), amplitudes[s], rtol=0, atol=1e-12)


def test_hong_ou_mandel_dip(backend_class):
    b = backend_class()
    b.set_unitary(BEAM_SPLITTER)
    b.set_input_state(FS([1, 1]))
    p20, p11, p02 = b.all_probabilities()
    assert p11 == pytest.approx(0, abs=1e-16)
    assert p20 == pytest.approx(0.5) and p02 == pytest.approx(0.5)
    d = b.distribution()
    assert FS([1, 1]) not in d
    assert dict(d.items()) == pytest.approx({FS([2, 0]): 0.5, FS([0, 2]): 0.5})


def test_vacuum(backend_class):
    b = backend_class()
    b.set_unitary(haar_unitary(3))
    b.set_input_state(FS([0, 0, 0]))
    assert b.all_amplitudes() == [pytest.approx(1)]
    assert b.all_probabilities() == [pytest.approx(1)]
    assert dict(b.distribution().items()) == pytest.approx({FS([0, 0, 0]): 1})


def test_array_likes_are_converted(backend_class):
    u = haar_unitary(3)
    b = backend_class()
    b.set_input_state(FS([1, 0, 1]))
    b.set_unitary(u)
    expected = b.all_amplitudes()
    for like in (np.asfortranarray(u), u.tolist(), np.kron(u, np.ones((2, 2)))[::2, ::2]):
        b.set_unitary(like)
        assert b.all_amplitudes() == pytest.approx(expected, abs=1e-14)
    b.set_unitary(np.eye(3, dtype=np.int64))
    b.set_input_state(FS([2, 0, 1]))
    assert b.all_probabilities() == pytest.approx([1 if t == (2, 0, 1) else 0 for t in fock_space(3, 3)])
    b.set_unitary([1.0])  # one dimension of length 1: a 1x1 matrix
    b.set_input_state(FS([3]))
    assert b.all_probabilities() == pytest.approx([1])
    for bad in ("abc", None, [[1, 0], [0]]):  # not numbers: not a matrix of any shape
        with pytest.raises(TypeError):
            b.set_unitary(bad)


COLUMN = [0.6, 0.8j, 0]  # a unit column: one input mode spread over three output modes


# A one-dimensional array of length k is a k x 1 matrix. SLOS_V2 takes rectangular unitaries.
@pytest.mark.parametrize("column", [COLUMN, np.array(COLUMN)], ids=["list", "array"])
def test_a_one_dimensional_array_is_one_column(column):
    b = lc.SLOS_V2()
    b.set_unitary(column)
    b.set_input_state(FS([1]))
    assert b.all_probabilities() == pytest.approx([0.36, 0.64, 0], abs=1e-15)
    assert b.all_amplitudes() == pytest.approx(COLUMN, abs=1e-15)
    assert [str(s) for s in b.get_states()] == ["|1,0,0>", "|0,1,0>", "|0,0,1>"]


# [u] is the 1x1 matrix (u): two photons in the one mode keep the amplitude u^2.
@pytest.mark.parametrize("cls", ALL + [lc.SLAP], ids=lambda c: c.__name__)
@pytest.mark.parametrize("u", [[1], [1j], np.array([-1j])], ids=["one", "i", "minus_i"])
def test_one_number_in_one_dimension_is_a_one_mode_unitary(cls, u):
    b = cls()
    b.set_unitary(u)
    b.set_input_state(FS([2]))
    assert b.all_amplitudes() == pytest.approx([complex(u[0]) ** 2], abs=1e-15)
    assert b.all_probabilities() == pytest.approx([1], abs=1e-15)


# Every backend reads its unitary the same way; what is no matrix of one or two dimensions is
# refused before the backend sees it, naming what it was taken for.
NOT_A_MATRIX = "set_unitary expects a 1-D or 2-D matrix of numbers, got "


@pytest.mark.parametrize("cls", ALL + [lc.SLAP, lc.SLAPSampler, lc.Clifford2017], ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "u, given",
    [
        (np.array(1j), "an array of dtype complex128 and shape ()"),
        (1.0, "a float, read as an array, of dtype float64 and shape ()"),
        (np.ones((2, 2, 2)), "an array of dtype float64 and shape (2, 2, 2)"),
        ([[[1]]], "a list, read as an array, of dtype int64 and shape (1, 1, 1)"),
        ("abc", "a str, read as an array, of dtype <U3 and shape ()"),
        (["ab", "c"], "a list, read as an array, of dtype <U2 and shape (2,)"),
        (None, "a NoneType, read as an array, of dtype object and shape ()"),
        ([[1, 0], [0]], "a list that NumPy cannot read as an array"),
    ],
    ids=["zero_dims", "scalar", "three_dims", "nested_list", "str", "strs", "none", "ragged"],
)
def test_set_unitary_refuses_what_is_not_a_matrix(cls, u, given):
    with pytest.raises(TypeError, match="^" + re.escape(NOT_A_MATRIX + given) + "$"):
        cls().set_unitary(u)


SQUARE_ONLY = [lc.SLOS, lc.SLOS_V3]  # SLOS_V2 takes rectangular unitaries
MISMATCHES = [(c, haar_unitary(3), [1, 1]) for c in ALL]  # the input has fewer modes than the unitary
MISMATCHES += [(c, haar_unitary(2), [1, 0, 1]) for c in ALL]  # more modes
MISMATCHES += [(c, haar_unitary(3)[:, :2], [1, 1]) for c in SQUARE_ONLY]  # 3x2
MISMATCHES += [(c, haar_unitary(3)[:2, :], [1, 0, 1]) for c in SQUARE_ONLY]  # 2x3
MISMATCHES += [(c, column, [1]) for c in SQUARE_ONLY for column in (COLUMN, np.array(COLUMN))]  # 3x1


@pytest.mark.parametrize("backend_class,u,state", MISMATCHES)
def test_shape_mismatch(backend_class, u, state):
    b = backend_class()
    b.set_unitary(u)
    b.set_input_state(FS(state))
    for compute in (b.all_amplitudes, b.all_probabilities, b.distribution):
        with pytest.raises(RuntimeError, match="^" + re.escape(MISMATCH) + "$"):
            compute()


# A setter never called is named; one called with an empty matrix or state is a plain mismatch.
@pytest.mark.parametrize("cls", ALL + [lc.SLAP], ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "unitary, state, message",
    [
        (np.eye(2), None, MISMATCH + ": no input state was set; call set_input_state first"),
        (None, [1, 0], MISMATCH + ": no unitary was set; call set_unitary first"),
        (np.eye(2), [], MISMATCH),
        (np.zeros((0, 0)), [1, 0], MISMATCH),
    ],
    ids=["no_input_state", "no_unitary", "empty_state", "empty_unitary"],
)
def test_a_mismatch_names_the_setter_never_called(cls, unitary, state, message):
    b = cls()
    if unitary is not None:
        b.set_unitary(unitary)
    if state is not None:
        b.set_input_state(FS(state))
    for compute in (b.all_amplitudes, b.all_probabilities, b.distribution):
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            compute()


def test_rectangular_unitary_in_v2():
    u = haar_unitary(4)[:, :2]  # 2 input modes, 4 output modes
    b = lc.SLOS_V2()
    b.set_unitary(u)
    b.set_input_state(FS([1, 1]))
    space = fock_space(4, 2)
    assert [tuple(t) for t in b.get_states()] == space
    np.testing.assert_allclose(b.all_amplitudes(), [expected_amplitude(u, (1, 1), t) for t in space], atol=1e-12)


def test_mask_restricts_the_output_space(backend_class):
    u, space, amplitudes = reference(4, 3)
    mask = lc.FSMask(4, 3, ["1***", "*2**"])
    kept = [tuple(t) for t in lc.FSArray(4, 3, mask)]
    assert 0 < len(kept) < len(space)
    s = (1, 0, 2, 0)
    b = backend_class()
    b.set_unitary(u)
    b.set_input_state(FS(list(s)))
    b.set_mask(mask)
    full = dict(zip(space, amplitudes[s]))
    np.testing.assert_allclose(normalised_amplitudes(b, s, kept), [full[t] for t in kept], atol=1e-12)
    if not isinstance(b, lc.SLOS):
        assert [tuple(t) for t in b.get_states()] == kept
    assert {tuple(t) for t, _ in b.distribution().items()} <= set(kept)
    b.set_mask(None)
    np.testing.assert_allclose(normalised_amplitudes(b, s, space), amplitudes[s], atol=1e-12)


def test_mask_of_another_mode_count(backend_class):
    b = backend_class()
    b.set_unitary(haar_unitary(3))
    b.set_input_state(FS([1, 0, 1]))
    b.set_mask(lc.FSMask(2, 2, ["1*"]))
    with pytest.raises(RuntimeError, match=re.escape("FsMask::match(): incoherent sizes: FsMask m = 2 / FockState m = 3")):
        b.all_probabilities()


@pytest.fixture(params=LAYERED, ids=lambda c: c.__name__)
def layered(request):
    b = request.param()
    b.set_unitary(reference(4, 3)[0])
    b.set_input_state(FS([1, 1, 1, 0]))
    return b


def kept_states(b):
    return [str(t) for t in b.get_states()]


POST_SELECTED = ["|1,0,2,0>", "|0,1,2,0>"]


def test_post_select_filters_and_set_mask_none_clears(layered):
    u, space, amplitudes = reference(4, 3)
    ps = lc.PostSelect("[0,1] == 1 & [2] > 1")
    layered.set_post_select(ps)
    assert str(ps) == str(lc.PostSelect("[0,1] == 1 & [2] > 1"))  # the caller's object is untouched
    full = dict(zip(space, amplitudes[(1, 1, 1, 0)]))
    np.testing.assert_allclose(layered.all_amplitudes(), [full[(1, 0, 2, 0)], full[(0, 1, 2, 0)]], atol=1e-12)
    assert kept_states(layered) == POST_SELECTED
    layered.set_mask(None)
    assert len(layered.all_amplitudes()) == len(space)
    assert len(kept_states(layered)) == len(space)


def test_set_post_select_none_clears_a_mask(layered):
    layered.set_mask(lc.FSMask(4, 3, ["3***"]))
    assert kept_states(layered) == ["|3,0,0,0>"]
    layered.set_post_select(None)
    assert len(layered.all_probabilities()) == 20


@pytest.mark.parametrize("change", [lambda ps: ps.clear(), lambda ps: ps.merge(lc.PostSelect("[3] == 1")),
                                    lambda ps: ps.shift_modes(1)])
def test_post_select_is_copied(layered, change):
    ps = lc.PostSelect("[0,1] == 1 & [2] > 1")
    layered.set_post_select(ps)
    change(ps)
    # A photon count of 2 and back rebuilds the output space from the stored filter.
    layered.set_input_state(FS([1, 1, 0, 0]))
    layered.distribution()
    layered.set_input_state(FS([1, 1, 1, 0]))
    layered.distribution()
    assert kept_states(layered) == POST_SELECTED


def test_empty_post_select_keeps_every_state(layered):
    layered.set_post_select(lc.PostSelect())
    assert len(layered.all_amplitudes()) == len(kept_states(layered)) == 20
    assert sum(layered.all_probabilities()) == pytest.approx(1)


def test_post_select_beyond_the_modes_raises(layered):
    layered.set_post_select(lc.PostSelect("[5] == 1"))
    with pytest.raises(ValueError):
        layered.all_probabilities()


def test_get_index(layered):
    layered.set_post_select(lc.PostSelect("[0,1] == 1 & [2] > 1"))
    layered.distribution()
    states = layered.get_states()
    assert len(states) == len(layered.all_amplitudes())
    assert [layered.get_index(s) for s in states] == list(range(len(states)))
    assert layered.get_index(states[0]) == 0
    assert layered.get_index(FS([1, 0, 1, 0])) is None  # another photon count
    assert layered.get_index(FS([1, 0, 2])) is None  # another mode count
    assert layered.get_index(FS([3, 0, 0, 0])) is None  # rejected by the filter
    with pytest.raises(TypeError):
        layered.get_index(fs=states[0])


def test_get_index_prepares_the_space_first(layered):
    # Before any computation, and after a change of photon count, the index is that of the
    # space the next computation will use.
    assert layered.get_index(FS([0, 1, 1, 1])) == fock_space(4, 3).index((0, 1, 1, 1))
    layered.all_amplitudes()
    layered.set_input_state(FS([1, 1, 0, 0]))
    assert layered.get_index(FS([0, 0, 1, 1])) == fock_space(4, 2).index((0, 0, 1, 1))
    assert layered.get_index(FS([0, 1, 1, 1])) is None
    assert layered.get_states()[layered.get_index(FS([1, 0, 0, 1]))] == FS([1, 0, 0, 1])


def test_set_backward_conversions(layered):
    for flag in (np.bool_(True), 1, None, False, True):
        layered.set_backward(flag)
    for bad in ("x", [1]):
        with pytest.raises(TypeError):
            layered.set_backward(bad)


def test_slos_has_no_layered_members():
    for name in ("set_post_select", "set_backward", "get_index", "get_states"):
        assert not hasattr(lc.SLOS(), name)
    with pytest.raises(AttributeError):
        lc.SLOS().set_post_select(None)


def test_bad_arguments(backend_class):
    b = backend_class()
    for call in (lambda: b.set_input_state([1, 0]), lambda: b.set_input_state("|1,0>"),
                 lambda: b.set_mask("1*"), lambda: b.set_mask(lc.PostSelect())):
        with pytest.raises(TypeError):
            call()


def test_normalize_output():
    c = np.ones(4)
    assert lc.all_prob_normalize_output(c, lc.FSArray(2, 3)) is None
    assert c.tolist() == [6, 2, 2, 6]
    column = np.ones((4, 1))
    lc.all_prob_normalize_output(column, lc.FSArray(2, 3))
    assert column.ravel().tolist() == [6, 2, 2, 6]
    empty = np.empty(0)
    lc.all_prob_normalize_output(empty, lc.FSArray(2, 3))
    assert empty.size == 0
    shorter = np.ones(2)
    lc.all_prob_normalize_output(shorter, lc.FSArray(2, 3))
    assert shorter.tolist() == [6, 2]


def test_normalize_output_longer_vector():
    c = np.ones(6)
    with pytest.raises(IndexError, match=re.escape("index too large")):
        lc.all_prob_normalize_output(c, lc.FSArray(2, 3))
    assert c.tolist() == [6, 2, 2, 6, 1, 1]


def read_only():
    c = np.ones(4)
    c.flags.writeable = False
    return c


@pytest.mark.parametrize(
    "bad",
    [read_only(), np.ones(4, dtype=np.float32), np.ones(4, dtype=np.int64), np.ones(4, dtype=complex),
     np.ones((4, 2)), [1.0, 1.0, 1.0, 1.0], np.ones((4, 3))[:, 0], np.ones(8)[::2]],
    ids=["read-only", "float32", "int64", "complex", "4x2", "list", "column-of-c-matrix", "strided"],
)
def test_normalize_output_refuses(bad):
    with pytest.raises(TypeError):
        lc.all_prob_normalize_output(bad, lc.FSArray(2, 3))


def test_normalize_output_turns_raw_amplitudes_into_probabilities():
    u, space, amplitudes = reference(3, 3)
    s = (2, 0, 1)
    b = lc.SLOS()
    b.set_unitary(u)
    b.set_input_state(FS(list(s)))
    c = abs(np.array(b.all_amplitudes())) ** 2 / prodfact(s)  # |A(t)|^2 prod t! / prod s! is the probability
    lc.all_prob_normalize_output(c, lc.FSArray(3, 3))
    np.testing.assert_allclose(c, abs(amplitudes[s]) ** 2, atol=1e-12)


# 40 modes and 16 photons hold 3e13 output states: far beyond any machine. Each generation must
# refuse with MemoryError before it allocates anything, so the peak resident size hardly moves.
HUGE_MASK = lc.FSMask(40, 16, ["1" + " " * 39])
OUT_OF_MEMORY = [
    (lc.SLOS_V3, None, r"the SLOS link map of 40 modes and 16 photons: [0-9.]+ GiB needed "
                       r"\(29749251314475 output states, 475988021031600 links\)"),
    (lc.SLOS_V3, HUGE_MASK, r"the SLOS link map of 40 modes and 16 photons: [0-9.]+ GiB needed "
                            r"\(flags of 29749251314475 states\)"),
    (lc.SLOS_V2, None, r"the SLOS_V2 work vectors of 40 modes and 16 photons: [0-9.]+ GiB needed "
                       r"\(two layers of 29749251314475 states\)"),
    (lc.SLOS_V2, HUGE_MASK, r"the filtered Fock space of 40 modes and 16 photons: [0-9.]+ GiB needed "
                            r"\(41648951840265 states\)"),
    (lc.SLOS, None, r"the SLOS layers of 40 modes and 16 photons: [0-9.]+ GiB needed "
                    r"\(41648951840264 states, 475988021031600 links\)"),
]


@pytest.mark.parametrize("backend_class,mask,text", OUT_OF_MEMORY,
                         ids=["V3", "V3-mask", "V2", "V2-mask", "SLOS"])
def test_spaces_beyond_memory_raise_before_allocating(backend_class, mask, text):
    resource = pytest.importorskip("resource")
    backend = backend_class()
    backend.set_unitary(np.eye(40, dtype=complex))
    backend.set_mask(mask)
    backend.set_input_state(FS([1] * 16 + [0] * 24))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(MemoryError, match="^Not enough memory for " + text + r", [0-9.]+ GiB on this machine$"):
        backend.distribution()
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 100 * 1024  # kB


def test_fsarray_beyond_memory_raises_before_allocating():
    with pytest.raises(MemoryError, match=r"^Not enough memory for the FsArray of 40 modes and 16 photons: "
                                          r"[0-9.]+ GiB needed \(29749251314475 states\), [0-9.]+ GiB on this machine$"):
        lc.all_prob_normalize_output(np.ones(2), lc.FSArray(40, 16))


# (method, what the refusal names): the results of 8 photons in 18 modes, 1081575 of each. The
# numbers and their list are counted together, before the first of them is made.
LIST_RESULTS = [("all_probabilities", "the probabilities of 18 modes and 8 photons with the rest of the run"),
                ("all_amplitudes", "the copy of 1081575 amplitudes with the rest of the run"),
                ("get_states", "the output states of 18 modes and 8 photons")]


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
@pytest.mark.parametrize("method, what", LIST_RESULTS, ids=[m for m, _ in LIST_RESULTS])
def test_results_that_cannot_be_handed_over_raise_memory_error(child, method, what):
    # With the link map built, 20 MiB hold the computation but not the list handed back: the list
    # failed part-way with TypeError "Unable to convert function return value to a Python type!"
    # or RuntimeError "Could not allocate list object!". A MemoryError names it, and the backend
    # computes on.
    lines = child(f"""
        import resource
        import numpy as np, lucerna as lc
        from oracles import haar_unitary
        lc.Config.compute_max_thread_count = 1
        b = lc.SLOS_V3()
        b.set_unitary(haar_unitary(18, seed=5))
        b.set_input_state(lc.FockState([1] * 8 + [0] * 10))
        b.all_probabilities()
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (20 << 20), resource.RLIM_INFINITY))
        try:
            print(len(b.{method}()))
        except MemoryError as e:
            print(e)
        b.set_input_state(lc.FockState([1] * 2 + [0] * 16))
        print(round(sum(b.all_probabilities()), 12))
    """).stdout.splitlines()
    assert re.match(f"^Not enough memory for {what}: " + r"[0-9.]+ MiB needed \(.*\), [0-9.]+ MiB on this machine "
                    r"\(address-space limit\)$", lines[0]), lines
    assert lines[1] == "1.0"
