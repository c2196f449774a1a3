import gc
import itertools
import math
import re
import weakref

import numpy as np
import pytest

import lucerna as lc
from oracles import haar_unitary, permanent

FS = lc.FockState


def states(fsa):
    return [str(s) for s in fsa]


def slos_amplitudes(u, photons):
    """Output amplitudes over FSArray(m, n) for one photon per listed input mode, layer by layer."""
    m = len(u)
    layer = np.ones(1, dtype=complex)
    for n, mk in enumerate(photons):
        fs_map = lc.FSMap(lc.FSArray(m, n + 1), lc.FSArray(m, n))
        out = np.empty(lc.FSArray(m, n + 1).count(), dtype=complex)
        fs_map.compute_slos_layer(u, m, mk, out, layer)
        layer = out
    lc.FSArray(m, len(photons)).norm_coefs(layer)
    input_prodnfact = math.prod(math.factorial(photons.count(k)) for k in set(photons))
    return layer / math.sqrt(input_prodnfact)


# --- npos and FSArray ---------------------------------------------------------------------------


def test_npos():
    assert lc.npos == 18446744073709551615 == 2**64 - 1
    assert lc.FSArray(2, 3).find(FS([1, 1])) == lc.npos  # photon count differs


def test_array_natural_order():
    fsa = lc.FSArray(2, 3)
    assert states(fsa) == ["|3,0>", "|2,1>", "|1,2>", "|0,3>"]
    assert (fsa.count(), fsa.size(), fsa.m, fsa.n) == (4, 12, 2, 3)
    assert [str(fsa[i]) for i in range(4)] == states(fsa)
    assert [fsa.find(s) for s in fsa] == [0, 1, 2, 3] and fsa.find(FS([1, 2])) == 2
    # The order is named after the framework that defines it.
    assert "in orbion natural order" in lc.FSArray.__doc__ and "in orbion natural order" in lc.FSArray.find.__doc__


@pytest.mark.parametrize("m, n", [(3, 2), (4, 3), (5, 4), (1, 5), (3, 0)])
def test_array_enumerates_the_whole_space(m, n):
    fsa = lc.FSArray(m, n)
    listed = [tuple(s) for s in fsa]
    expected = sorted((c for c in itertools.product(range(n + 1), repeat=m) if sum(c) == n), reverse=True)
    assert listed == expected and fsa.count() == math.comb(m + n - 1, n)


def test_array_generated_or_not_iterates_the_same():
    a, b = lc.FSArray(3, 3, lc.FSMask(3, 3, ["1**", "*2*"])), lc.FSArray(3, 3, lc.FSMask(3, 3, ["1**", "*2*"]))
    b.generate()
    b.generate()  # a second call does nothing
    assert states(a) == states(b) == ["|1,2,0>", "|1,1,1>", "|1,0,2>", "|0,2,1>"]


def test_array_errors():
    fsa = lc.FSArray(2, 3)
    with pytest.raises(IndexError, match="index too large"):
        fsa[4]
    with pytest.raises(TypeError):
        fsa[-1]
    with pytest.raises(ValueError, match="incorrect fock state"):
        fsa.find(FS([1, 1, 1]))
    with pytest.raises(AttributeError):
        fsa.m = 3


@pytest.mark.parametrize("m, n", [(257, 1), (-1, 1), (2, 257), (2, -1)])
@pytest.mark.parametrize("masked", [False, True])
def test_array_out_of_range_parameters(m, n, masked):
    mask = lc.FSMask(2, 1, ["**"]) if masked else None
    with pytest.raises(ValueError, match=re.escape(f"Invalid FsArray parameters (m={m} n={n})")):
        lc.FSArray(m, n, mask)


def test_array_overflow():
    with pytest.raises(RuntimeError, match=re.escape("FsArray overflow with m=256 n=256")):
        lc.FSArray(256, 256)


def test_states_own_their_code_beyond_eight_photons():
    fsa = lc.FSArray(2, 9)
    fsa.generate()
    by_index, by_iteration = fsa[1], list(fsa)
    del fsa
    gc.collect()
    lc.FSArray(2, 9).generate()  # reuse the freed memory
    assert str(by_index) == "|8,1>" and [str(s) for s in by_iteration[:2]] == ["|9,0>", "|8,1>"]


def test_iterator_keeps_array_alive():
    it = iter(lc.FSArray(2, 9))
    gc.collect()
    assert [str(s) for s in it][-1] == "|0,9>"
    with pytest.raises(StopIteration):
        next(it)


# --- FSMask -------------------------------------------------------------------------------------


def test_mask_match():
    mask = lc.FSMask(3, 2, ["101"])
    assert mask.match(FS([1, 0, 1]))
    assert mask.match(FS([1, 0, 0]))
    assert not mask.match(FS([1, 0, 0]), allow_missing=False)
    assert not mask.match(FS([0, 1, 0]))
    text = "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 4"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        mask.match(FS([1, 0, 0, 0]))


@pytest.mark.parametrize(
    "conditions", [["1**"], ("1**",), (c for c in ["1**"]), {"1**"}, map(str, ["1**"]), {"1**": 0}.keys()]
)
def test_mask_conditions_as_any_sequence(conditions):
    assert states(lc.FSArray(3, 3, lc.FSMask(3, 3, conditions))) == ["|1,2,0>", "|1,1,1>", "|1,0,2>"]


@pytest.mark.parametrize(
    "args, text",
    [((3, 2, []), "FsMask: empty condition list"), ((3, 2, ["10"]), "Inconsistent condition length"),
     ((3, 2, ["101", "1010"]), "Inconsistent condition length")],
)
def test_mask_errors(args, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        lc.FSMask(*args)
    with pytest.raises(TypeError):
        lc.FSMask(3, 2, "101")  # a single string is not a list


def test_mask_of_other_mode_count_fails_array():
    text = "FsMask::match(): incoherent sizes: FsMask m = 2 / FockState m = 3"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        lc.FSArray(3, 2, lc.FSMask(2, 2, ["1*"]))


@pytest.mark.parametrize(
    "m, n, mask, expected",
    [
        (3, 3, lc.FSMask(3, 3, ["1**"], [0]), ["|3,0,0>", "|2,1,0>", "|2,0,1>", "|1,2,0>", "|1,1,1>", "|1,0,2>"]),
        (3, 3, lc.FSMask(3, 3, ["1**"], [7, -1]), ["|1,2,0>", "|1,1,1>", "|1,0,2>"]),  # unknown modes mark nothing
        (3, 1, lc.FSMask(3, 2, ["11*"]), ["|1,0,0>", "|0,1,0>"]),  # a layer that may still receive photons
        (2, 10, lc.FSMask(2, 10, [":*"]), ["|10,0>"]),  # ':' is 10 photons
        (2, 2, lc.FSMask(2, 2, [" a"]), ["|2,0>", "|1,1>", "|0,2>"]),  # blank and letters past 'O' are free
        (2, 2, lc.FSMask(2, 2, ["2*", "*2"]), ["|2,0>", "|0,2>"]),  # conditions act as an "or"
    ],
)
def test_masked_arrays(m, n, mask, expected):
    fsa = lc.FSArray(m, n, mask)
    assert states(fsa) == expected and fsa.count() == len(expected)
    assert [fsa.find(FS(s)) for s in expected] == list(range(len(expected)))


def test_mask_accepting_nothing():
    fsa = lc.FSArray(2, 1, lc.FSMask(2, 1, ["00"]))
    assert fsa.count() == 0 and states(fsa) == [] and fsa.find(FS([1, 0])) == lc.npos


def test_array_copies_its_mask():
    mask = lc.FSMask(3, 3, ["1**"])
    fsa = lc.FSArray(3, 3, mask)
    del mask
    gc.collect()
    assert fsa.count() == 3 and len(states(fsa)) == 3


# --- norm_coefs ---------------------------------------------------------------------------------


def test_norm_coefs():
    coefs = np.ones(4, dtype=complex)
    assert lc.FSArray(2, 3).norm_coefs(coefs) is None
    np.testing.assert_allclose(coefs, np.sqrt([6, 2, 2, 6]))
    matrix = np.ones((2, 2), dtype=complex)  # memory order, two dimensions
    lc.FSArray(2, 3).norm_coefs(matrix)
    np.testing.assert_allclose(matrix.ravel(), np.sqrt([6, 2, 2, 6]))


@pytest.mark.parametrize(
    "coefs",
    [np.ones(4), np.ones(4, dtype=np.complex64), np.ones(8, dtype=complex)[::2],
     np.ones((2, 2), dtype=complex, order="F"), np.ones((1, 2, 2), dtype=complex), [1j, 1j, 1j, 1j]],
)
def test_norm_coefs_refuses_other_arrays(coefs):
    before = np.array(coefs, copy=True)
    with pytest.raises(TypeError):
        lc.FSArray(2, 3).norm_coefs(coefs)
    np.testing.assert_array_equal(np.asarray(coefs), before)


def test_norm_coefs_refuses_read_only():
    coefs = np.ones(4, dtype=complex)
    coefs.flags.writeable = False
    with pytest.raises(TypeError):
        lc.FSArray(2, 3).norm_coefs(coefs)


def test_norm_coefs_refuses_short_array():
    coefs = np.ones(3, dtype=complex)
    text = "norm_coefs: the array holds 3 coefficients, the space has 4 states"
    with pytest.raises(ValueError, match=re.escape(text)):
        lc.FSArray(2, 3).norm_coefs(coefs)
    np.testing.assert_array_equal(coefs, np.ones(3))


# --- FSMap --------------------------------------------------------------------------------------


def test_map_links():
    fs_map = lc.FSMap(lc.FSArray(2, 2), lc.FSArray(2, 1))
    assert (fs_map.count(), fs_map.m, fs_map.n, fs_map.size()) == (2, 2, 1, 4)
    assert [[fs_map.get(i, k) for k in range(2)] for i in range(2)] == [[0, 1], [1, 2]]
    with pytest.raises(IndexError, match="idx too large"):
        fs_map.get(2, 0)
    for mk in (2, -1):
        with pytest.raises(IndexError, match="mode id too large"):
            fs_map.get(0, mk)
    with pytest.raises(TypeError):
        fs_map.get(-1, 0)


@pytest.mark.parametrize("m, n", [(3, 2), (4, 1), (2, 5)])
def test_map_links_add_one_photon(m, n):
    parent, current = lc.FSArray(m, n + 1), lc.FSArray(m, n)
    fs_map = lc.FSMap(parent, current, True)
    for i, s in enumerate(current):
        for k in range(m):
            counts = list(s)
            counts[k] += 1
            assert fs_map.get(i, k) == parent.find(FS(counts))


def test_map_entry_width():
    # 256 parent states need two bytes (256 + 1 does not fit one byte)
    assert lc.FSMap(lc.FSArray(256, 1), lc.FSArray(256, 0)).size() == 1 * 256 * 2
    assert lc.FSMap(lc.FSArray(254, 1), lc.FSArray(254, 0)).size() == 254


def test_map_keeps_its_arrays_alive():
    parent, current = lc.FSArray(2, 2), lc.FSArray(2, 1)
    refs = weakref.ref(parent), weakref.ref(current)
    fs_map = lc.FSMap(parent, current)
    del parent, current
    gc.collect()
    assert all(r() is not None for r in refs)
    assert fs_map.get(1, 1) == 2  # the table is built now, from the living arrays
    del fs_map
    gc.collect()
    assert all(r() is None for r in refs)


@pytest.mark.parametrize(
    "parent, current",
    [(lc.FSArray(2, 3), lc.FSArray(2, 1)), (lc.FSArray(3, 2), lc.FSArray(2, 1)), (lc.FSArray(2, 1), lc.FSArray(2, 2))],
)
def test_map_refuses_arrays_that_are_not_consecutive_layers(parent, current):
    text = (f"FSMap: fsa_parent (m={parent.m} n={parent.n}) must have the modes of fsa_current "
            f"(m={current.m} n={current.n}) and one photon more")
    with pytest.raises(ValueError, match=re.escape(text)):
        lc.FSMap(parent, current)


def test_map_with_masked_parent():
    parent = lc.FSArray(2, 2, lc.FSMask(2, 2, ["1*"]))  # only |1,1>
    fs_map = lc.FSMap(parent, lc.FSArray(2, 1))
    assert [[fs_map.get(i, k) for k in range(2)] for i in range(2)] == [[lc.npos, 0], [0, lc.npos]]
    out = np.full(1, 7j)
    fs_map.compute_slos_layer(np.array([[1, 2], [3, 4]], dtype=complex), 2, 1, out, np.array([1, 10], dtype=complex))
    assert out[0] == 1 * 4 + 10 * 2  # |1,0> gains in mode 1 via u[1, 1]; |0,1> in mode 0 via u[0, 1]


def test_slos_layer_empty_input_zeroes_output():
    fs_map = lc.FSMap(lc.FSArray(2, 2), lc.FSArray(2, 1))
    out = np.full(3, 5 + 5j)
    fs_map.compute_slos_layer(np.eye(2), 2, 0, out, np.zeros(0, dtype=complex))
    assert not out.any()


def test_slos_layer_counts_only_elements_the_arrays_hold():
    # A (k, 0) array has first dimension k but no element: k coefficients would lie outside it.
    fs_map = lc.FSMap(lc.FSArray(2, 2), lc.FSArray(2, 1))
    with pytest.raises(ValueError, match=re.escape("the output array holds 0 coefficients, 3 are needed")):
        fs_map.compute_slos_layer(np.eye(2), 2, 0, np.zeros((3, 0), dtype=complex), np.ones(2, dtype=complex))
    out = np.full(3, 5 + 5j)
    fs_map.compute_slos_layer(np.eye(2), 2, 0, out, np.ones((2, 0), dtype=complex))
    assert not out.any()
    empty = lc.FSMap(lc.FSArray(2, 1, lc.FSMask(2, 1, ["00"])), lc.FSArray(2, 0))  # a parent with no state
    empty.compute_slos_layer(np.eye(2), 2, 0, np.zeros((4, 0), dtype=complex), np.ones(1, dtype=complex))


def test_hong_ou_mandel():
    u = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
    amplitudes = slos_amplitudes(u, [0, 1])  # |1,1> in, over |2,0>, |1,1>, |0,2>
    np.testing.assert_allclose(abs(amplitudes) ** 2, [0.5, 0, 0.5], atol=1e-15)


def test_slos_layers_match_permanents():
    u = haar_unitary(3)
    photons = [0, 1, 1, 2]  # input |1,2,1>
    amplitudes = slos_amplitudes(u, photons)
    assert abs(sum(abs(amplitudes) ** 2) - 1) < 1e-12
    for amp, s in zip(amplitudes, lc.FSArray(3, 4)):
        rows = [k for k in range(3) for _ in range(s[k])]
        expected = permanent(u[np.ix_(rows, photons)]) / math.sqrt(s.prodnfact() * 2)
        assert abs(amp - expected) < 1e-12


def test_slos_layer_reads_strided_and_converted_unitaries():
    u = haar_unitary(3)
    padded = np.zeros((3, 5), dtype=complex)
    padded[:, :3] = u
    expected = slos_amplitudes(u, [2, 0])
    for view in (padded[:, :3], np.asfortranarray(u), u.tolist()):
        np.testing.assert_allclose(slos_amplitudes(view, [2, 0]), expected, atol=1e-15)
    # a real identity, converted: |0,2,0> stays put
    np.testing.assert_allclose(slos_amplitudes(np.eye(3), [1, 1]), [0, 0, 0, 1, 0, 0], atol=1e-15)


@pytest.mark.parametrize(
    "u, m, mk, out, inp, text",
    [
        (np.eye(2), 3, 0, 3, 2, "compute_slos_layer: m = 3 differs from the map's m = 2"),
        (np.eye(3)[:1, :2], 2, 0, 3, 2,
         "compute_slos_layer: the unitary is 1x2, it must have 2 columns and at least 2 rows"),
        (np.eye(3), 2, 0, 3, 2, "compute_slos_layer: the unitary is 3x3, it must have 2 columns and at least 2 rows"),
        (np.eye(2), 2, 2, 3, 2, "compute_slos_layer: input mode 2 out of range for 2 modes"),
        (np.eye(2), 2, 0, 2, 2, "compute_slos_layer: the output array holds 2 coefficients, 3 are needed"),
        (np.eye(2), 2, 0, 3, 3, "compute_slos_layer: the input array holds 3 coefficients, at most 2 are allowed"),
    ],
)
def test_slos_layer_checks_sizes(u, m, mk, out, inp, text):
    fs_map = lc.FSMap(lc.FSArray(2, 2), lc.FSArray(2, 1))
    out = np.full(out, 9j)
    with pytest.raises(ValueError, match=re.escape(text)):
        fs_map.compute_slos_layer(u, m, mk, out, np.ones(inp, dtype=complex))
    assert (out == 9j).all()


def test_slos_layer_refuses_output_of_other_kind():
    fs_map = lc.FSMap(lc.FSArray(2, 2), lc.FSArray(2, 1))
    read_only = np.zeros(3, dtype=complex)
    read_only.flags.writeable = False
    for out in (np.zeros(3), read_only, [0j] * 3):
        with pytest.raises(TypeError):
            fs_map.compute_slos_layer(np.eye(2), 2, 0, out, np.ones(2, dtype=complex))
    with pytest.raises(TypeError):
        fs_map.compute_slos_layer(np.eye(2), 2, -1, np.zeros(3, dtype=complex), np.ones(2, dtype=complex))
