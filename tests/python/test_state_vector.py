import cmath
import copy
import gc
import math
import re

import pytest

import lucerna as lc

FS = lc.FockState
NFS = lc.NoisyFockState
AFS = lc.AnnotatedFockState
SV = lc.StateVector


def amplitudes(sv):
    """The components as {text: amplitude}, read without normalising."""
    return {str(s): a for s, a in sv.unnormalized_iterator()}


def superposition():
    return 0.1 * SV([0, 1]) + 0.2 * SV([1, 0])


# --- construction ------------------------------------------------------------------------------------


def test_three_equal_constructions():
    s = FS("|1,0,1,0>")
    vectors = [SV(s), SV([1, 0, 1, 0]), SV("|1,0,1,0>"), SV(fock_state=s)]
    assert all(v == vectors[0] for v in vectors)
    assert all(len(v) == 1 and v.m == 4 and v[s] == 1 for v in vectors)


def test_empty_vector():
    sv = SV()
    assert (len(sv), sv.m, sv.is_normalized, sv.n, str(sv)) == (0, 0, False, set(), "|>")


@pytest.mark.parametrize("arg, kind", [("|{2},0>", NFS), ("|{P:H},0>", AFS), ("|1,0>", FS), (NFS(FS([1])), NFS),
                                       (AFS("|{a:1}>"), AFS)])
def test_component_keeps_its_kind(arg, kind):
    (state,) = SV(arg).keys()
    assert type(state) is kind and type(SV(arg)[0]) is kind


@pytest.mark.parametrize(
    "arg, exc, text",
    [("|{0},{a:1}>", RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
     ("1,0>", ValueError, "BasicState should start with the character '|'."),
     ([1, -1], RuntimeError, "invalid photon count '-1' for mode 1"),
     (None, TypeError, "incompatible constructor arguments"), (1.5, TypeError, "incompatible constructor arguments")],
)
def test_constructor_errors(arg, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        SV(arg)


# --- item access ----------------------------------------------------------------------------------------


def test_a_read_by_state_changes_nothing():
    sv = SV("|1,0>") + SV("|0,1>")
    assert sv[FS([2, 0])] == 0j and sv[NFS(FS([1, 0]), [1])] == 0j
    assert len(sv) == 2 and FS([2, 0]) not in sv and sv.n == {1} and str(sv) == str(SV("|1,0>") + SV("|0,1>"))
    sv.normalize()
    assert sv[FS([1, 0])] == pytest.approx(0.5**0.5) and sv.is_normalized


@pytest.mark.parametrize("state", [FS([0, 1, 0]), FS([1]), FS(), NFS(FS([1, 0, 0]))])
def test_read_of_other_mode_count_gives_zero(state):
    sv = SV([1, 0])
    assert sv[state] == 0j and len(sv) == 1 and state not in sv
    assert str(sv) == "|1,0>" and sv + SV([0, 1]) == SV([1, 0]) + SV([0, 1])


def test_read_by_index():
    sv = SV([1, 0])
    assert sv[0] == FS([1, 0])
    with pytest.raises(RuntimeError, match=re.escape("Out of bounds component (pos=1, size=1)")):
        sv[1]
    for key in (-1, 1.0, "x"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            sv[key]


def test_read_by_index_is_a_copy():
    sv = SV([1, 0])
    s = sv[0]
    s *= FS([1])
    assert sv[0] == FS([1, 0]) and s == FS([1, 0, 1])


def test_contains():
    sv = SV([1, 0]) + SV("|{1},0>")
    assert FS([1, 0]) in sv and NFS(FS([1, 0]), [1]) in sv and NFS(FS([1, 0])) not in sv
    with pytest.raises(TypeError):
        1 in sv


# --- iteration ------------------------------------------------------------------------------------


def test_iteration_normalises_in_place():
    sv = superposition()
    assert not sv.is_normalized
    pairs = {str(s): a for s, a in sv}
    assert pairs == {"|0,1>": 0.4472135954999579 + 0j, "|1,0>": 0.8944271909999159 + 0j}
    assert sv.is_normalized and amplitudes(sv) == pairs
    assert math.isclose(sum(abs(a) ** 2 for a in pairs.values()), 1.0)


def test_unnormalized_iteration_changes_nothing():
    sv = superposition()
    assert amplitudes(sv) == {"|0,1>": 0.1 + 0j, "|1,0>": 0.2 + 0j}
    assert sorted(str(s) for s in sv.keys()) == ["|0,1>", "|1,0>"] and not sv.is_normalized


def test_iteration_drops_null_components():
    sv = SV([1, 0]) - SV([1, 0]) + SV([0, 1])
    assert len(sv) == 2 and [str(s) for s, _ in sv] == ["|0,1>"] and len(sv) == 1


def test_iterators_survive_changes_of_the_vector():
    def text(item):
        return str(item[0] if type(item) is tuple else item)

    for make in (iter, SV.unnormalized_iterator, SV.keys):
        sv = superposition()
        it = make(sv)
        seen = [text(next(it))]
        sv += FS([2, 0])
        sv -= FS([2, 0])  # leaves a null component
        sv += FS([0, 2])
        sv *= 3
        sv.normalize()  # drops the null component again
        seen += [text(item) for item in it]
        assert sorted(seen) == ["|0,1>", "|1,0>"]


def test_yielded_states_are_independent_copies():
    sv = SV([1, 0]) + SV([0, 1])
    states = [s for s, _ in sv.unnormalized_iterator()] + list(sv.keys())
    del sv
    gc.collect()
    for s in states:
        s *= FS([1])  # changing a yielded state changes nothing else
        assert s.m == 3


# --- arithmetic -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr, factor",
    [(lambda v: v * 2, 2), (lambda v: v * 2.0, 2), (lambda v: v * 2j, 2j), (lambda v: 2 * v, 2), (lambda v: 2.0 * v, 2),
     (lambda v: 2j * v, 2j), (lambda v: v * 2**40, 2**40), (lambda v: -v, -1)],
)
def test_scaling(expr, factor):
    v = superposition()
    scaled = expr(v)
    assert amplitudes(scaled) == {k: a * factor for k, a in amplitudes(v).items()}
    assert amplitudes(v) == {"|0,1>": 0.1 + 0j, "|1,0>": 0.2 + 0j}  # the operand is unchanged


@pytest.mark.parametrize("factor, normalized", [(1, True), (1.0, True), (1 + 0j, True), (2, False), (-1.0, False), (1j, False)])
def test_in_place_scaling(factor, normalized):
    sv = superposition()
    sv.normalize()
    before = amplitudes(sv)
    t = sv
    sv *= factor
    assert sv is t and sv.is_normalized is normalized
    assert amplitudes(sv) == {k: a * factor for k, a in before.items()}


def test_in_place_scaling_by_zero_keeps_components():
    sv = superposition()
    sv *= 0
    assert amplitudes(sv) == {"|0,1>": 0j, "|1,0>": 0j}


def test_in_place_sum_changes_every_name():
    sv = SV([1, 0])
    t = sv
    sv += FS([0, 1])
    sv -= SV([1, 0])
    sv += SV([1, 1]) * 0  # null components are not added
    assert sv is t and amplitudes(t) == {"|1,0>": 0j, "|0,1>": 1 + 0j}


def test_in_place_product_by_vector_rebinds():
    sv = SV([1, 0])
    t = sv
    sv *= SV([0, 1]) + SV([1, 0])
    assert sv is not t and t == SV([1, 0]) and sv.m == 4 and len(sv) == 2
    u = sv
    sv *= FS([1])  # a state has an in-place product
    assert sv is u and sv.m == 5


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda: FS([1, 0]) + SV([0, 1]), {"|1,0>": 1, "|0,1>": 1}),
        (lambda: FS([1, 0]) - SV([0, 1]), {"|1,0>": 1, "|0,1>": -1}),
        (lambda: SV([0, 1]) - FS([1, 0]), {"|1,0>": -1, "|0,1>": 1}),
        (lambda: SV([0, 1]) + NFS(FS([1, 0]), [3]), {"|{3},0>": 1, "|0,1>": 1}),
        (lambda: SV([0, 1]) - SV([0, 1]), {"|0,1>": 0}),
        (lambda: FS([1]) * (SV([0]) + SV([1])), {"|1,0>": 1, "|1,1>": 1}),
        (lambda: (SV([0]) + SV([1])) * AFS("|{a:1}>"), {"|0,{a:1}>": 1, "|1,{a:1}>": 1}),
        (lambda: (SV([0]) + SV([1])) * (SV([0]) - SV([1])), {"|0,0>": 1, "|0,1>": -1, "|1,0>": 1, "|1,1>": -1}),
    ],
)
def test_sums_and_products(expr, expected):
    assert amplitudes(expr()) == expected


def test_tensor_product_of_normalised_vectors_is_normalised():
    a = SV([1, 0]) + 1j * SV([0, 1])
    b = 3 * SV([2]) - SV([1])
    a.normalize()
    b.normalize()
    p = a * b
    assert len(p) == 4 and p.m == 3 and math.isclose(sum(abs(x) ** 2 for x in amplitudes(p).values()), 1.0)


def test_powers():
    v = SV([1, 0]) + SV([0, 1])
    cube = v ** 3
    assert len(cube) == 8 and cube.m == 6 and set(amplitudes(cube).values()) == {1}
    assert v ** 1 == v and v ** 1 is not v
    with pytest.raises(ValueError, match="Power must be at least 1"):
        v ** 0


@pytest.mark.parametrize("k", [2**32, 2**32 + 1, 2**64 - 1])
def test_power_beyond_32_bits_is_refused(k):
    # not silently the power of its low 32 bits (0, 1, ...)
    with pytest.raises(ValueError, match="Power must be at most 4294967295"):
        SV([1]) ** k


@pytest.mark.parametrize("expr", [lambda v: v ** -1, lambda v: v ** 1.0, lambda v: v ** 2**64])
def test_power_refusals(expr):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        expr(SV([1]))


@pytest.mark.parametrize("expr", [lambda v: v + 1, lambda v: 1 - v, lambda v: v * "x", lambda v: v - None])
def test_operator_type_errors(expr):
    with pytest.raises(TypeError):
        expr(SV([1]))


def test_mode_count_mismatch():
    with pytest.raises(RuntimeError, match="The mode count in both StateVectors is different"):
        SV([1, 0]) + SV([1])
    sv = SV([1, 0])
    with pytest.raises(RuntimeError, match="The mode count in both StateVectors is different"):
        sv += SV()
    assert amplitudes(sv) == {"|1,0>": 1}


# --- comparisons, copies, text ------------------------------------------------------------------------


def test_equality():
    v = SV([1, 0])
    assert v == 2 * v and v != -v and v != SV([0, 1])
    assert (v == FS([1, 0])) is False and v.__eq__(FS([1, 0])) is NotImplemented
    assert (v != FS([1, 0])) is True


def test_copies_and_hash():
    v = superposition()
    memo = {}
    for c in (copy.copy(v), copy.deepcopy(v), v.__deepcopy__(memo)):
        assert c == v and c is not v and type(c) is SV and hash(c) == hash(v)
    assert memo == {} and {v: 1}[copy.copy(v)] == 1
    with pytest.raises(TypeError):
        v.__deepcopy__([])


@pytest.mark.parametrize(
    "sv, text",
    [(SV([1, 0]), "|1,0>"), (SV([1, 0]) * (1 + 1j), "(0.707+0.707I)*|1,0>"), (SV([1, 0]) * -1j, "-1I*|1,0>"),
     (SV([1, 0]) * 2, "|1,0>"), (SV([1, 0]) * 1e-13, "|>")],
)
def test_text_form(sv, text):
    assert str(sv) == repr(sv) == text


def test_properties():
    sv = 0.1 * SV([0, 1]) + 0.2 * SV([2, 0]) + 0.5 * SV([1, 0])
    assert sv.n == {1, 2} and sv.m == 2 and SV("|1,0>").m == 2
    with pytest.raises(AttributeError):
        sv.m = 3


# --- sampling and measurement --------------------------------------------------------------------------


def test_seeded_samples_reproduce():
    sv = SV([1, 0]) + 2 * SV([0, 1]) + 1j * SV([1, 1])
    runs = []
    for _ in range(2):
        lc.set_seed(137)
        runs.append([str(s) for s in sv.samples(50)] + [str(sv.sample())])
    assert runs[0] == runs[1] and set(runs[0]) <= {"|1,0>", "|0,1>", "|1,1>"}
    assert sv.is_normalized


def test_sample_frequencies_follow_amplitudes():
    sv = SV([1, 0]) + math.sqrt(3) * SV([0, 1])  # probabilities 1/4 and 3/4
    lc.set_seed(137)
    drawn = [str(s) for s in sv.samples(4000)]
    assert abs(drawn.count("|0,1>") / 4000 - 0.75) < 0.03


def test_samples_are_copies():
    sv = SV([1, 0])
    (s,) = sv.samples(1)
    s *= FS([1])
    assert sv[0] == FS([1, 0]) and len(sv.samples(0)) == 0 and sv.samples(3) == [FS([1, 0])] * 3


@pytest.mark.parametrize("draw", [lambda v: v.sample(), lambda v: v.samples(1)])
def test_sampling_an_empty_vector_raises(draw):
    sv = SV([1]) - SV([1])  # empty once normalised
    with pytest.raises(RuntimeError, match="Unable to sample from empty state vector"):
        draw(sv)
    assert sv.samples(0) == [] and len(sv) == 0


def test_measure_on_no_mode_keeps_everything():
    sv = SV("|{1},0>") + SV([0, 1])
    ((detection, (p, rest)),) = sv.measure([]).items()
    assert detection == FS() and math.isclose(p, 1.0)
    assert amplitudes(rest) == pytest.approx({"|1,0>": 0.5**0.5, "|0,1>": 0.5**0.5})  # tags dropped
    with pytest.raises(TypeError):
        sv.samples(-1)


@pytest.mark.parametrize("modes", [[7], [-1], [0, 2]])
def test_measure_refuses_a_mode_outside_the_vector(modes):
    sv = SV([1, 0]) + SV([0, 1])
    bad = [mode for mode in modes if not 0 <= mode < 2][0]
    with pytest.raises(IndexError, match=re.escape(f"Cannot measure mode {bad} of a state vector of 2 modes")):
        sv.measure(modes)
    assert not sv.is_normalized  # refused before anything changed


def test_measure():
    sv = SV("|0,1,1>") + SV("|1,1,0>")
    result = sv.measure([0])
    assert set(result) == {FS([0]), FS([1])}
    p0, rest0 = result[FS([0])]
    p1, rest1 = result[FS([1])]
    assert p0 == p1 == 0.4999999999999999 and math.isclose(p0 + p1, 1.0)
    assert rest0 == SV([1, 1]) and rest1 == SV([1, 0]) and rest0.m == rest1.m == 2
    assert cmath.isclose(rest0[FS([1, 1])], 1 / math.sqrt(2))


def test_measure_drops_tags_from_remaining_state():
    result = SV("|{1},{0}>").measure([0])
    assert list(result) == [FS([1])] and result[FS([1])][1] == SV([1])


# --- interface -------------------------------------------------------------------------------------------


def test_docstrings():
    assert "State vector is a superposition of Fock states" in SV.__doc__
    assert "|0,1> (0.4472135954999579+0j)" in SV.__iter__.__doc__
    assert "|1,0> (0.2+0j)" in SV.unnormalized_iterator.__doc__
    assert SV.keys.__doc__.endswith("Iterates over the states composing the state vector without normalising the amplitudes\n")
    assert SV.normalize.__doc__.endswith("Normalize the amplitudes\n")
