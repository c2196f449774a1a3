import collections
import copy
import gc
import itertools
import re
import types

import numpy as np
import pytest

import lucerna as lc
from messages import shown

FS = lc.FockState
BSD = lc.BSDistribution
MODES = "Number of modes is not consistent"


def as_dict(d):
    return {str(s): p for s, p in d.items()}


@pytest.fixture
def half_half():
    return BSD({FS([1, 0]): 0.5, FS([0, 1]): 0.5})


# --- constructors -------------------------------------------------------------------------------


def test_empty():
    d = BSD()
    assert len(d) == 0 and d.m is None and str(d) == "{\n}" == repr(d)


def test_from_state():
    d = BSD(fs=FS([1, 1]))
    assert as_dict(d) == {"|1,1>": 1.0} and d.m == 2
    assert str(d) == "{\n\t|1,1>: 1\n}"


@pytest.mark.parametrize(
    "mapping",
    [{FS([1, 0]): 0.5, FS([0, 1]): 0.5}, {FS([1, 0]): 1, FS([0, 1]): 0.5},  # ints: converting pass
     types.MappingProxyType({FS([1, 0]): 0.5, FS([0, 1]): 0.5}),
     collections.OrderedDict({FS([1, 0]): 0.5, FS([0, 1]): 0.5})],
)
def test_from_mapping(mapping):
    d = BSD(bsd=mapping)
    assert as_dict(d) == {str(k): float(v) for k, v in mapping.items()}


def test_from_mapping_stores_any_value():
    d = BSD({FS([1, 0]): 0.0, FS([0, 1]): -0.5, FS([1, 1]): 1e-20})
    assert len(d) == 3 and d[FS([0, 1])] == -0.5
    assert len(BSD({})) == 0


@pytest.mark.parametrize(
    "bad", [{FS([1, 0]): 0.5, "|0,1>": 0.5}, {FS([1, 0]): "x"}, {lc.NoisyFockState(FS([1])): 1.0}, [FS([1])], 1.0]
)
def test_constructor_refuses(bad):
    with pytest.raises(TypeError):
        BSD(bad)


def test_mapping_mode_check():
    with pytest.raises(ValueError, match=re.escape(MODES)):
        BSD({FS([1, 0]): 0.5, FS([1, 0, 0]): 0.5})


def test_from_fs_array():
    d = BSD(fsa=lc.FSArray(2, 2), probs=[0.5, 0.0, 0.5])
    assert as_dict(d) == {"|2,0>": 0.5, "|0,2>": 0.5}
    assert as_dict(BSD(lc.FSArray(2, 2), np.array([1e-16, 2e-16, -1.0]))) == {"|1,1>": 2e-16}
    masked = BSD(lc.FSArray(3, 2, lc.FSMask(3, 2, ["1**"])), [0.25, 0.75])
    assert as_dict(masked) == {"|1,1,0>": 0.25, "|1,0,1>": 0.75}
    with pytest.raises(ValueError, match=re.escape("Number of states is not consistent with number of probabilities")):
        BSD(lc.FSArray(2, 2), [0.5, 0.5])


def test_from_fs_array_keys_outlive_the_array():
    fsa = lc.FSArray(2, 9)
    fsa.generate()
    d = BSD(fsa, [0.1] * 10)
    del fsa
    gc.collect()
    lc.FSArray(2, 9).generate()
    assert sorted(as_dict(d)) == sorted(f"|{9 - k},{k}>" for k in range(10))


def test_copies(half_half):
    for c in (BSD(half_half), BSD(bsd=half_half), copy.copy(half_half), copy.deepcopy(half_half)):
        assert c == half_half and c is not half_half
        c[FS([1, 0])] = 0.25
        assert c != half_half and half_half[FS([1, 0])] == 0.5
    with pytest.raises(TypeError):
        half_half.__deepcopy__(None)


# --- item access --------------------------------------------------------------------------------


def test_item_access(half_half):
    assert half_half[FS([1, 1])] == 0.0 and len(half_half) == 2  # reading inserts nothing
    assert half_half.get(FS([1, 1])) is None and half_half.get(FS([1, 1]), 0.3) == 0.3
    assert half_half.get(FS([1, 1]), default=1) == 1.0 and isinstance(half_half.get(FS([1, 1]), 1), float)
    assert half_half.get(FS([1, 0]), 0.3) == 0.5
    half_half[FS([1, 1])] = 0.0
    assert FS([1, 1]) in half_half and len(half_half) == 3 and half_half.get(FS([1, 1]), 0.3) == 0.0
    half_half[FS([1, 1])] = -1.0
    assert half_half[FS([1, 1])] == -1.0
    del half_half[FS([1, 1])]
    assert FS([1, 1]) not in half_half
    with pytest.raises(KeyError) as info:
        del half_half[FS([1, 1])]
    assert info.value.args == ("|1,1>",)
    with pytest.raises(TypeError):
        "x" in half_half


@pytest.mark.parametrize("counts", [[0] * 101, [0] * 100 + [10], [1] * 256], ids=["203", "204", "513"])
def test_a_missing_key_past_203_characters_is_cut_in_its_key_error(counts):
    key = FS(counts)
    with pytest.raises(KeyError) as info:
        del BSD()[key]
    assert info.value.args == (shown(str(key)),)


def test_add_floor():
    d = BSD()
    d.add(FS([1, 0]), 1e-16)
    d.add(FS([1, 0]), -1.0)
    assert len(d) == 0
    d.add(FS([1, 0]), 2e-16)
    assert d[FS([1, 0])] == 2e-16
    d.add(fs=FS([0, 1]), value=0.25)
    d.add(FS([0, 1]), 0.25)
    assert d[FS([0, 1])] == 0.5


@pytest.mark.parametrize("action", [lambda d, s: d.__setitem__(s, 0.5), lambda d, s: d.add(s, 0.5),
                                    lambda d, s: d.add(s, 0.0)])
def test_mode_count_check(action, half_half):
    with pytest.raises(ValueError, match=re.escape(MODES)):
        action(half_half, FS([1, 0, 0]))
    assert as_dict(half_half) == {"|1,0>": 0.5, "|0,1>": 0.5}
    empty = BSD()
    action(empty, FS([1, 0, 0]))  # an empty distribution takes any mode count
    assert all(s.m == 3 for s in empty)


def test_iteration_yields_copies(half_half):
    assert dict(half_half.items()) == {FS([1, 0]): 0.5, FS([0, 1]): 0.5}
    assert list(half_half.keys()) == list(half_half) == [s for s, _ in half_half.items()]
    assert list(half_half.values()) == [p for _, p in half_half.items()]
    key = next(iter(half_half))
    key *= FS([1])  # changes the yielded copy only
    assert set(map(str, half_half)) == {"|1,0>", "|0,1>"} and key.m == 3


def test_iterators_keep_distribution_alive():
    it = BSD(FS([2])).items()
    gc.collect()
    assert list(it) == [(FS([2]), 1.0)]
    with pytest.raises(StopIteration):
        next(it)


def test_text_form():
    assert str(BSD({FS([1, 0]): 0.5})) == "{\n\t|1,0>: 0.5\n}"
    assert str(BSD({FS([1, 0]): 1e-05})) == "{\n\t|1,0>: 1e-05\n}"
    d = BSD({FS([1, 0]): 0.1, FS([0, 1]): 0.25})
    assert str(d) == "{" + "".join(f"\n\t{s}: {p}" for s, p in d.items()) + "\n}"


# --- operators ----------------------------------------------------------------------------------


def test_products(half_half):
    other = BSD({FS([2]): 0.75, FS([0]): 0.25})
    expected = {"|1,0,2>": 0.375, "|1,0,0>": 0.125, "|0,1,2>": 0.375, "|0,1,0>": 0.125}
    assert as_dict(half_half * other) == expected
    assert half_half * other == BSD.tensor_product(half_half, other)
    assert as_dict(half_half * FS([1])) == {"|1,0,1>": 0.5, "|0,1,1>": 0.5}
    assert as_dict(FS([1]) * half_half) == {"|1,1,0>": 0.5, "|1,0,1>": 0.5}


def test_in_place_product(half_half):
    alias = half_half
    half_half *= FS([1])
    assert alias == half_half and alias is not half_half  # the name is rebound to a copy
    assert as_dict(alias) == {"|1,0,1>": 0.5, "|0,1,1>": 0.5}
    alias *= BSD(FS([0]))
    assert as_dict(alias) == {"|1,0,1,0>": 0.5, "|0,1,1,0>": 0.5}


def test_power(half_half):
    assert len(half_half**0) == 0
    assert half_half**1 == half_half
    cube = half_half**3
    assert len(cube) == 8 and sum(cube.values()) == pytest.approx(1) and set(cube.values()) == {0.125}
    with pytest.raises(TypeError):
        half_half ** -1
    with pytest.raises(TypeError):
        half_half ** 1.0


def test_operators_decline_other_types(half_half):
    assert not half_half == 3 and half_half != 3
    for bad in (lambda: half_half * 2, lambda: 2 * half_half, lambda: half_half * lc.NoisyFockState(FS([1]))):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        hash(half_half)


def test_nan_never_compares_equal():
    d = BSD({FS([1]): float("nan")})
    assert d != BSD(d)


# --- static products ----------------------------------------------------------------------------


@pytest.mark.parametrize("threshold, size", [(0.0, 4), (0.25, 4), (0.26, 0)])
def test_tensor_product_threshold(threshold, size):
    a, b = BSD({FS([1]): 0.5, FS([0]): 0.5}), BSD({FS([2]): 0.5, FS([3]): 0.5})
    assert len(BSD.tensor_product(a, b, prob_threshold=threshold)) == size


def test_tensor_product_merge():
    a, b = BSD({FS([1, 0]): 0.5, FS([0, 1]): 0.5}), BSD({FS([1, 0]): 0.5, FS([0, 1]): 0.5})
    merged = BSD.tensor_product(bsd1=a, bsd2=b, merge_modes=True)
    assert as_dict(merged) == {"|2,0>": 0.25, "|1,1>": 0.5, "|0,2>": 0.25}
    with pytest.raises(RuntimeError, match=re.escape("Cannot merge fock states of different length")):
        BSD.tensor_product(a, BSD(FS([1])), True)


def factors():
    return [BSD({FS([1]): 0.6, FS([0]): 0.4}), BSD({FS([0, 2]): 0.7, FS([1, 1]): 0.2, FS([2, 0]): 0.1}),
            BSD({FS([1]): 0.9, FS([2]): 0.1})]


@pytest.mark.parametrize("threshold", [0.0, 0.01, 0.05, 0.1, 0.3, 0.4])
def test_list_tensor_product_matches_brute_force(threshold):
    expected = {}
    for combo in itertools.product(*(list(d.items()) for d in factors())):
        p = np.prod([q for _, q in combo])
        if p >= threshold:
            s = combo[0][0]
            for t, _ in combo[1:]:
                s = s * t
            expected[str(s)] = p
    result = as_dict(BSD.list_tensor_product(factors(), prob_threshold=threshold))
    assert result.keys() == expected.keys()
    assert all(result[k] == pytest.approx(v) for k, v in expected.items())


def test_list_tensor_product_merge():
    dists = [BSD({FS([1, 0]): 0.5, FS([0, 1]): 0.5})] * 3
    merged = BSD.list_tensor_product(dists, merge_modes=True)
    assert as_dict(merged) == pytest.approx({"|3,0>": 0.125, "|2,1>": 0.375, "|1,2>": 0.375, "|0,3>": 0.125})


def test_list_tensor_product_edges(half_half):
    assert len(BSD.list_tensor_product([])) == 0
    assert BSD.list_tensor_product([half_half], prob_threshold=1.0) == half_half  # no threshold on one factor
    assert len(BSD.list_tensor_product([half_half, BSD(), half_half])) == 0
    assert BSD.list_tensor_product((half_half, half_half)) == half_half * half_half  # any sequence


# --- other methods ------------------------------------------------------------------------------


def test_normalize():
    d = BSD({FS([1, 0]): 1.0, FS([0, 1]): 3.0})
    d.normalize()
    assert as_dict(d) == {"|1,0>": 0.25, "|0,1>": 0.75}
    zeros = BSD({FS([1, 0]): 0.0, FS([0, 1]): 0.0})
    zeros.normalize()  # only a warning
    assert as_dict(zeros) == {"|1,0>": 0.0, "|0,1>": 0.0}
    BSD().normalize()


def test_sample_is_seeded():
    d = BSD({FS([1, 0]): 0.2, FS([0, 1]): 0.3, FS([1, 1]): 0.5})
    lc.set_seed(137)
    first = d.sample(1000)
    lc.set_seed(137)
    second = d.sample(count=1000)
    assert isinstance(first, lc.BSSamples) and list(first) == list(second)
    frequencies = collections.Counter(str(s) for s in first)
    assert abs(frequencies["|1,0>"] - 200) < 50 and abs(frequencies["|1,1>"] - 500) < 60


def test_sample_sets_the_vacuum_aside():
    d = BSD({FS([0, 0]): 0.5, FS([1, 0]): 0.5})
    lc.set_seed(137)
    assert [str(s) for s in d.sample(5)] == ["|1,0>"] * 5
    assert d[FS([0, 0])] == 0.5 and len(d) == 2
    assert {str(s) for s in d.sample(200, non_null=False)} == {"|0,0>", "|1,0>"}


def test_sample_vacuum_only():
    d = BSD(FS([0, 0]))
    assert [str(s) for s in d.sample(3, non_null=False)] == ["|0,0>"] * 3
    with pytest.raises(RuntimeError, match="Unable to sample from empty distribution"):
        d.sample(1)
    assert d[FS([0, 0])] == 1.0 and len(d) == 1  # put back after the failure


def test_sample_edges(half_half):
    assert len(half_half.sample(0)) == 0
    with pytest.raises(RuntimeError, match="Unable to sample from empty distribution"):
        BSD().sample(0)
    with pytest.raises(TypeError):
        half_half.sample(-1)


def test_photon_threshold_simplification():
    d = BSD({FS([2, 0]): 0.5, FS([1, 0]): 0.5})
    assert as_dict(d.photon_threshold_simplification(1)) == {"|1,0>": 1.0}
    assert as_dict(d.photon_threshold_simplification(photon_threshold=2)) == as_dict(d)
    with pytest.raises(ValueError, match="detections must be positive"):
        d.photon_threshold_simplification(0)
    assert len(BSD().photon_threshold_simplification(0)) == 0


def test_group_modes_simplification():
    d = BSD({FS([1, 1, 0, 2, 1]): 0.5, FS([2, 0, 1, 1, 1]): 0.25, FS([0, 0, 0, 0, 1]): 0.25})
    assert as_dict(d.group_modes_simplification(group_size=2)) == {"|2,2,1>": 0.75, "|0,0,1>": 0.25}
    assert as_dict(d.group_modes_simplification(5)) == {"|5>": 0.75, "|1>": 0.25}
    for g in (0, -1):
        with pytest.raises(ValueError, match="group_size must be positive"):
            BSD().group_modes_simplification(g)


def test_long_products_of_the_vacuum_end_in_a_result():
    # One factor per level of the product: a list this long once overflowed the call stack.
    vacuum = BSD(FS([]))
    assert dict((vacuum ** 100000).items()) == {FS([]): 1.0}
    assert dict(BSD.list_tensor_product([vacuum] * 50000).items()) == {FS([]): 1.0}
    assert dict(BSD.list_tensor_product([vacuum] * 50000, merge_modes=True).items()) == {FS([]): 1.0}
