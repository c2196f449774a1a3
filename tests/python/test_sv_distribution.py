import collections
import copy
import gc
import re
import types

import pytest

import lucerna as lc
from messages import long_superposition, shown

FS = lc.FockState
SV = lc.StateVector
SVD = lc.SVDistribution
MODES = "Number of modes is not consistent"


def as_dict(d):
    return {str(v): p for v, p in d.items()}


@pytest.fixture
def half_half():
    return SVD({FS([1, 0]): 0.5, FS([0, 1]): 0.5})


def superposition():
    return SV(FS([1, 0])) + SV(FS([0, 2]))


# --- constructors and n_max ---------------------------------------------------------------------


def test_empty():
    d = SVD()
    assert (len(d), d.m, d.n_max, str(d), repr(d)) == (0, None, 0, "{\n}", "{\n}")


def test_from_state():
    d = SVD(fs=FS([1, 1]))
    assert len(d) == 1 and d.m == 2 and d.n_max == 2
    assert d[FS([1, 1])] == 1.0 == d[SV(FS([1, 1]))]
    assert str(d) == "{\n\t|1,1>: 1\n}"


@pytest.mark.parametrize(
    "state", [lc.NoisyFockState(FS([1, 2]), [0, 1, 1]), lc.AnnotatedFockState("|{_:0},{_:1}{_:1}>")]
)
def test_from_state_of_any_kind(state):
    d = SVD(state)
    assert d.n_max == 3 and state in d and d[SV(state)] == 1.0 and FS([1, 2]) not in d


def test_from_vector_keeps_amplitudes():
    sv = 2 * FS([1, 0]) + 1j * FS([0, 1])
    d = SVD(sv=sv)
    (key, p), = d.items()
    assert p == 1.0 and list(key.unnormalized_iterator()) == list(sv.unnormalized_iterator())
    assert d.n_max == 1 and SVD(superposition()).n_max == 2


def test_from_dict_of_states():
    d = SVD(bsd={FS([1, 0]): 0.5, lc.NoisyFockState(FS([0, 2]), [0, 1]): 1})  # int value: converting pass
    assert d[FS([1, 0])] == 0.5 and d.n_max == 2 and len(d) == 2
    assert len(SVD({})) == 0 and SVD({}).n_max == 0
    stored = SVD({FS([1, 0]): 0.0, FS([0, 1]): -1.0})
    assert len(stored) == 2 and stored[FS([0, 1])] == -1.0
    assert SVD(types.MappingProxyType({FS([1]): 0.5}))[FS([1])] == 0.5


def test_from_dict_of_vectors():
    key = superposition()
    d = SVD(svd={key: 0.25, SV(FS([1, 0])): 0.75})
    assert d[key] == 0.25 and d.n_max == 2
    assert str(key) == str(superposition())  # the caller's key is left as it was


@pytest.mark.parametrize("mapping", [{FS([1, 0]): 0.5, FS([1, 0, 0]): 0.5},
                                     {SV(FS([1, 0])): 0.5, SV(FS([1, 0, 0])): 0.5}])
def test_dict_mode_check(mapping):
    with pytest.raises(ValueError, match=re.escape(MODES)):
        SVD(mapping)


@pytest.mark.parametrize("bad", [{FS([1, 0]): 0.5, SV(FS([0, 1])): 0.5}, {"|1,0>": 1.0}, [FS([1])], 1.0])
def test_constructor_refuses(bad):
    with pytest.raises(TypeError):
        SVD(bad)


def test_from_bsd():
    bsd = lc.BSDistribution({FS([1, 0]): 0.25, FS([0, 3]): 0.75})
    d = SVD(bsd)
    assert as_dict(d) == {"|1,0>": 0.25, "|0,3>": 0.75} and d.n_max == 3
    assert SVD(lc.BSDistribution()).n_max == 0


def test_copies(half_half):
    half_half.add(FS([2, 0]), 1e-17)  # raises n_max only
    for c in (SVD(half_half), SVD(svd=half_half), copy.copy(half_half), copy.deepcopy(half_half)):
        assert c == half_half and c is not half_half and c.n_max == 2
        c[FS([1, 0])] = 0.25
        assert c != half_half and half_half[FS([1, 0])] == 0.5
    with pytest.raises(TypeError):
        half_half.__deepcopy__(0)


# --- item access --------------------------------------------------------------------------------


def test_item_access(half_half):
    assert half_half[FS([1, 1])] == 0.0 and half_half[SV(FS([1, 1]))] == 0.0 and len(half_half) == 2
    assert half_half[FS([1, 1, 1])] == 0.0  # no mode check on reading
    assert half_half.get(SV(FS([1, 1]))) is None and half_half.get(SV(FS([1, 1])), 0.3) == 0.3
    assert half_half.get(sv=SV(FS([1, 0])), default=0.3) == 0.5
    with pytest.raises(TypeError):
        half_half.get(FS([1, 0]))
    assert FS([1, 0]) in half_half and SV(FS([1, 0])) in half_half and FS([1, 1]) not in half_half


def test_set_and_add():
    d = SVD()
    d.add(FS([1, 0]), 1e-16)
    assert len(d) == 0 and d.n_max == 1  # discarded, but n_max is raised
    d.add(SV(FS([1, 1])), 2e-16)
    assert d[FS([1, 1])] == 2e-16 and d.n_max == 2
    d.add(sv=superposition(), value=0.25)
    d.add(superposition(), 0.25)
    assert d[superposition()] == 0.5
    d[FS([0, 0])] = 0.0
    d[SV(FS([3, 0]))] = -1.0
    assert FS([0, 0]) in d and d[FS([3, 0])] == -1.0 and d.n_max == 3


@pytest.mark.parametrize(
    "action",
    [lambda d, s: d.__setitem__(s, 0.5), lambda d, s: d.__setitem__(SV(s), 0.5), lambda d, s: d.add(s, 0.5),
     lambda d, s: d.add(SV(s), 0.0)],
)
def test_mode_count_check(action, half_half):
    with pytest.raises(ValueError, match=re.escape(MODES)):
        action(half_half, FS([3, 0, 0]))
    assert as_dict(half_half) == {"|1,0>": 0.5, "|0,1>": 0.5} and half_half.n_max == 1
    empty = SVD()
    action(empty, FS([3, 0, 0]))
    assert empty.n_max == 3


def test_delete(half_half):
    half_half[FS([0, 2])] = 0.0
    del half_half[FS([0, 2])]
    assert FS([0, 2]) not in half_half and half_half.n_max == 2  # n_max is not lowered
    del half_half[SV(FS([1, 0]))]
    assert len(half_half) == 1
    with pytest.raises(KeyError) as info:
        del half_half[lc.NoisyFockState(FS([1, 0]), [3])]
    assert info.value.args == (str(lc.NoisyFockState(FS([1, 0]), [3])),)
    with pytest.raises(KeyError) as info:
        del half_half[superposition()]
    assert info.value.args == (str(superposition()),)


@pytest.mark.parametrize("key", [FS([0] * 110), SV(FS([0] * 101)), long_superposition()],
                         ids=["state", "vector_of_203", "superposition"])
def test_a_missing_key_past_203_characters_is_cut_in_its_key_error(key):
    with pytest.raises(KeyError) as info:
        del SVD({FS([1] * 2): 1.0})[key]
    assert info.value.args == (shown(str(key)),)


def test_iteration_and_text(half_half):
    assert list(half_half.keys()) == list(half_half) == [v for v, _ in half_half.items()]
    assert sorted(half_half.values()) == [0.5, 0.5]
    assert str(half_half) == "{" + "".join(f"\n\t{v}: {p}" for v, p in half_half.items()) + "\n}"
    it = iter(SVD(FS([2])).items())
    gc.collect()
    assert [(str(v), p) for v, p in it] == [("|2>", 1.0)]
    assert str(SVD({FS([1]): 1e-20})) == "{\n\t|1>: 1e-20\n}"


# --- products -----------------------------------------------------------------------------------


def test_products_with_states_and_vectors(half_half):
    right = half_half * FS([1])
    assert as_dict(right) == {"|1,0,1>": 0.5, "|0,1,1>": 0.5} and right.n_max == 2
    left = FS([1]) * half_half
    assert as_dict(left) == {"|1,1,0>": 0.5, "|1,0,1>": 0.5} and left.n_max == 2
    noisy = half_half * lc.NoisyFockState(FS([1]), [2])
    assert noisy.m == 3 and noisy.n_max == 2
    vector = superposition() * half_half
    assert vector.m == 4 and vector.n_max == 3 and len(vector) == 2
    assert (SVD() * FS([1])).n_max == 0


def test_in_place_products_return_the_object(half_half):
    alias = half_half
    half_half *= FS([1])
    assert half_half is alias and half_half.m == 3
    half_half *= SV(FS([0]))
    half_half *= SVD(FS([2]))
    assert half_half is alias and as_dict(alias) == {"|1,0,1,0,2>": 0.5, "|0,1,1,0,2>": 0.5} and alias.n_max == 4


@pytest.mark.parametrize("threshold, size", [(0.0, 4), (0.25, 4), (0.26, 0)])
def test_tensor_product_threshold(threshold, size):
    a, b = SVD({FS([1]): 0.5, FS([0]): 0.5}), SVD({FS([2]): 0.5, FS([3]): 0.5})
    product = SVD.tensor_product(svd1=a, svd2=b, prob_threshold=threshold)
    assert len(product) == size and product.n_max == 4
    assert a * b == SVD.tensor_product(a, b)


def test_negative_products():
    a, b = SVD({FS([1]): -0.5}), SVD({FS([2]): 0.5})
    assert len(SVD.tensor_product(a, b)) == 1  # |p| against the threshold
    assert len(SVD.list_tensor_product([a, b])) == 0  # the signed value against it


def test_list_tensor_product(half_half):
    empty = SVD.list_tensor_product([])
    assert len(empty) == 0 and empty.n_max == 0
    assert SVD.list_tensor_product([half_half], prob_threshold=1.0) == half_half
    with_empty = SVD.list_tensor_product([half_half, SVD()])
    assert len(with_empty) == 0 and with_empty.n_max == 0
    three = SVD.list_tensor_product(distributions=[half_half, half_half, SVD(FS([2]))], prob_threshold=0.25)
    assert len(three) == 4 and three.n_max == 4 and sum(three.values()) == pytest.approx(1)
    assert len(SVD.list_tensor_product([half_half, half_half], prob_threshold=0.3)) == 0


def test_power(half_half):
    assert len(half_half**0) == 0 and (half_half**0).n_max == 0
    assert half_half**1 == half_half
    cube = half_half**3
    assert len(cube) == 8 and cube.n_max == 3 and set(cube.values()) == {0.125}
    with pytest.raises(TypeError):
        half_half ** -1


def test_operators_decline_other_types(half_half):
    assert not half_half == 1 and half_half != 1
    with pytest.raises(TypeError):
        half_half * 2
    with pytest.raises(TypeError):
        hash(half_half)


# --- normalize and sample -----------------------------------------------------------------------


def test_normalize():
    d = SVD({FS([1, 0]): 1.0, FS([0, 1]): 3.0})
    d.normalize()
    assert as_dict(d) == {"|1,0>": 0.25, "|0,1>": 0.75}
    zero = SVD({FS([1, 0]): 0.0})
    zero.normalize()
    assert as_dict(zero) == {"|1,0>": 0.0}
    SVD().normalize()


def test_sample_is_seeded():
    d = SVD({SV(FS([1, 0])): 0.2, superposition(): 0.8})
    lc.set_seed(137)
    first = d.sample(500)
    lc.set_seed(137)
    assert first == d.sample(count=500) and all(isinstance(v, SV) for v in first)
    frequencies = collections.Counter(str(v) for v in first)
    assert abs(frequencies[str(superposition())] - 400) < 45


def test_sample_sets_the_plain_vacuum_aside():
    d = SVD({FS([0, 0]): 0.5, FS([1, 0]): 0.5})
    assert d.sample(5) == [SV(FS([1, 0]))] * 5 and d[FS([0, 0])] == 0.5
    assert {str(v) for v in d.sample(200, non_null=False)} == {"|0,0>", "|1,0>"}
    noisy = SVD({lc.NoisyFockState(FS([0, 0]), []): 1.0})
    assert len(noisy.sample(2)) == 2  # only the plain vacuum is set aside


def test_sample_vacuum_only():
    d = SVD(FS([0, 0]))
    assert d.sample(3, non_null=False) == [SV(FS([0, 0]))] * 3
    with pytest.raises(RuntimeError, match="Unable to sample from empty distribution"):
        d.sample(3)
    assert d[FS([0, 0])] == 1.0 and len(d) == 1
    assert d.sample(0, False) == []
    with pytest.raises(RuntimeError, match="Unable to sample from empty distribution"):
        SVD().sample(0)
    with pytest.raises(TypeError):
        d.sample(-1)


def test_long_products_of_the_vacuum_end_in_a_result():
    vacuum = SVD(FS([]))
    for product in (vacuum ** 50000, SVD.list_tensor_product([vacuum] * 50000)):
        assert len(product) == 1
        (vector, probability), = product.items()
        assert probability == 1.0 and vector.m == 0
