import copy
import re

import pytest

import lucerna as lc

FS = lc.FockState
NFS = lc.NoisyFockState
AFS = lc.AnnotatedFockState


def noisy(counts, tags):
    return NFS(FS(counts), tags)


# --- construction and text forms -----------------------------------------------------------------


def test_text_forms():
    s = noisy([1, 0, 2], [0, 0, 1])
    assert str(s) == repr(s) == "|{0},0,{0}{1}>"
    assert s.__str__(False) == s.__repr__(show_annotations=False) == "|1,0,2>"
    assert str(noisy([3], [1, 1, 1])) == "|3{1}>"


def test_tags_sorted_within_modes():
    s = noisy([2, 1], [3, 1, 0])
    assert s.get_mode_annotations(0) == [1, 3] and s.get_mode_annotations(1) == [0]
    assert [s.get_photon_annotation(p) for p in range(3)] == [1, 3, 0]
    assert str(s) == "|{1}{3},{0}>" and s == noisy([2, 1], [1, 3, 0])


@pytest.mark.parametrize(
    "arg, expected",
    [(noisy([1, 2], [0, 0, 1]), "|{0},{0}{1}>"), (FS([1, 1]), "|{0},{0}>"), ("|{0},{0}{1}>", "|{0},{0}{1}>"),
     (lc.ParsedBasicState("|2{3},0>"), "|2{3},0>"), ("|0,0>", "|0,0>")],
)
def test_constructors(arg, expected):
    assert str(NFS(arg)) == expected


def test_keyword_names():
    assert NFS(fs=FS([1]), noise=[4]) == NFS(FS([1]), [4]) and NFS(fs=FS([1])) == noisy([1], [0])
    assert NFS(str="|{2}>") == noisy([1], [2]) and NFS(nfs=noisy([1], [2])) == noisy([1], [2])


def test_empty_state():
    s = NFS()
    assert (s.m, s.n, len(s), bool(s), s.has_annotations, str(s)) == (0, 0, 0, False, False, "|>")
    assert bool(NFS(FS([0, 0])))  # truth follows the mode count


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((FS([2, 1]), [3, 1]), ValueError, "Wrong noise size (expected 3)"),
        (("|1,0>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
        (("|{0},{a:1}>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
        (("1,0>",), ValueError, "BasicState should start with the character '|'."),
    ],
)
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        NFS(*args)


@pytest.mark.parametrize(
    "args", [(FS([2, 1]), [3, 1, 256]), (FS([1]), [-1]), ([1, 0],), (AFS([1]),), (None,), (FS([1]), [0.0])]
)
def test_constructor_refusals(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        NFS(*args)


# --- members ----------------------------------------------------------------------------------------


def test_tags_of_untagged_state():
    s = NFS(FS([1, 1]))
    assert s.has_annotations and not s.has_polarization
    assert s.get_mode_annotations(0) == [0] and s.get_photon_annotation(1) == 0
    assert s.get_mode_annotations(5) == []  # a mode beyond m has no tag
    with pytest.raises(ValueError, match="Photon mode index out of range"):
        s.get_photon_annotation(2)
    for photon in (256, -1):
        with pytest.raises(TypeError):
            s.get_photon_annotation(photon)


def test_split_and_separate():
    s = noisy([1, 2], [0, 0, 1])
    split = s.split_state()
    assert list(split) == [0, 1] and split == {0: FS([1, 1]), 1: FS([0, 1])}
    separated = s.separate_state()
    assert type(separated) is lc.BSSamples and list(separated) == [FS([1, 1]), FS([0, 1])]
    # the groups hold every photon once
    assert separated[0].merge(separated[1]) == s.clear_annotations()


def test_split_and_separate_of_vacuum():
    s = NFS(FS([0, 0]))
    assert s.split_state() == {} and list(s.separate_state()) == [FS([0, 0])]


@pytest.mark.parametrize(
    "call", [lambda s: s.inject_annotation(), lambda s: s.inject_annotation(lc.Annotation("P:H")),
             lambda s: s.inject_annotation(3), lambda s: s.inject_annotation(annot=1)]
)
def test_inject_annotation_always_fails(call):
    s = noisy([1], [2])
    with pytest.raises(RuntimeError, match="Can't inject annotation in a NoisyFockState"):
        call(s)
    assert s == noisy([1], [2])


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.clear_annotations(), FS([3, 0, 1])),
        (lambda s: s.threshold_detection(), FS([1, 0, 1])),
        (lambda s: s.threshold_detection(2), FS([2, 0, 1])),
        (lambda s: s.remove_modes([1, 1]), noisy([3, 1], [0, 2, 2, 1])),
        (lambda s: s.photon2mode(3), 2),
        (lambda s: s.mode2photon(1), -1),
        (lambda s: s.mode2photon(2), 3),
        (lambda s: s.prodnfact(), 6.0),
        (lambda s: list(s), [3, 0, 1]),
        (lambda s: s[0], 3),
    ],
)
def test_members(call, expected):
    r = call(noisy([3, 0, 1], [2, 0, 2, 1]))
    assert r == expected and type(r) is type(expected)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s[-1], IndexError, "invalid mode"),
        (lambda s: s.threshold_detection(0), ValueError, "detections must be positive"),
        (lambda s: s.remove_modes([3]), RuntimeError, "Mode index to remove out of bound"),
        (lambda s: s.photon2mode(4), IndexError, "photon index out of range"),
        (lambda s: s.mode2photon(3), IndexError, "mode index out of range"),
        (lambda s: s.merge(FS([1])), RuntimeError, "Cannot merge fock states of different length"),
        (lambda s: s.set_slice(FS([1, 1]), 0, 1), ValueError, "invalid NoisyFockState to replace in slice"),
        (lambda s: noisy([200], [1] * 200) ** 41, RuntimeError, "Fock state code buffer is limited to 8191 photons"),
    ],
)
def test_member_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(noisy([3, 0, 1], [2, 0, 2, 1]))


@pytest.mark.parametrize("call", [lambda s: s ** -1, lambda s: s ** 2.0, lambda s: s.remove_modes([256]),
                                  lambda s: s.merge(1), lambda s: s.get_mode_annotations(256)])
def test_refused_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(noisy([1], [0]))


# --- slices ----------------------------------------------------------------------------------------


def test_slices_keep_tags():
    s = noisy([1, 0, 2], [4, 1, 2])
    assert s[0:1] == noisy([1], [4]) and s[1:1].m == 0 and s[-1:] == noisy([2], [1, 2])
    assert s[::2] == noisy([1, 2], [4, 1, 2]) and s.slice(-2, 3, 1) == noisy([0, 2], [1, 2])


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # a zero step never reaches the engine as an endless walk: both forms raise ValueError
        (lambda s: s.slice(0, 2, 0), ValueError, "slice step must be at least 1"),
        (lambda s: s.slice(0, 2, -1), ValueError, "slice step must be at least 1"),
        (lambda s: s[::0], ValueError, "slice step cannot be zero"),
        (lambda s: s[::-1], ValueError, "slice step must be at least 1"),
        (lambda s: s.set_slice(slice(0, 2, 2), noisy([1], [0])), RuntimeError, "set_slice does not support step!=1"),
    ],
)
def test_slice_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(noisy([1, 0, 2], [4, 1, 2]))


@pytest.mark.parametrize(
    "args, expected",
    [
        ((noisy([1], [7]), 1, 2), "|{4},{7},{1}{2}>"),
        ((FS([1]), 1, 2), "|{4},{0},{1}{2}>"),
        ((slice(1, 2), noisy([1], [7])), "|{4},{7},{1}{2}>"),
        ((slice(1, 2), FS([1])), "|{4},{0},{1}{2}>"),
        ((AFS("|{P:H}>"), 1, 2), "|{_:4},{P:H},{_:1}{_:2}>"),
        ((slice(1, 2), AFS("|{P:H}>")), "|{_:4},{P:H},{_:1}{_:2}>"),
    ],
)
def test_set_slice(args, expected):
    s = noisy([1, 0, 2], [4, 1, 2])
    assert str(s.set_slice(*args)) == expected and str(s) == "|{4},0,{1}{2}>"


# --- operators ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr, kind, text",
    [
        (lambda s: s * noisy([1], [5]), NFS, "|{3},0,{5}>"),
        (lambda s: s * FS([1]), NFS, "|{3},0,{0}>"),
        (lambda s: s * AFS("|{P:V}>"), AFS, "|{_:3},0,{P:V}>"),
        (lambda s: s ** 2, NFS, "|{3},0,{3},0>"),
        (lambda s: s ** 0, NFS, "|>"),
        (lambda s: s.merge(noisy([1, 1], [1, 2])), NFS, "|{1}{3},{2}>"),
        (lambda s: s.merge(FS([1, 0])), NFS, "|{0}{3},0>"),
        (lambda s: s.merge(AFS("|{P:V},0>")), AFS, "|{P:V}{_:3},0>"),
    ],
)
def test_products_and_merges(expr, kind, text):
    r = expr(noisy([1, 0], [3]))
    assert type(r) is kind and str(r) == text


@pytest.mark.parametrize(
    "expr, amplitude",
    [(lambda s: s * 2, 2), (lambda s: 2 * s, 2), (lambda s: s * 0.5, 0.5), (lambda s: 2j * s, 2j), (lambda s: -s, -1)]
)
def test_scalar_products(expr, amplitude):
    s = noisy([1], [3])
    sv = expr(s)
    assert type(sv) is lc.StateVector and len(sv) == 1 and sv[s] == amplitude


def test_sums_keep_each_kind():
    sv = noisy([1, 0], [3]) - FS([0, 1])
    assert len(sv) == 2 and sv[noisy([1, 0], [3])] == 1 and sv[FS([0, 1])] == -1
    assert sv[NFS(FS([0, 1]))] == 0  # a tagged |0,1> is another key
    assert type(noisy([1], [3]) + AFS([1])) is lc.StateVector


def test_imul_in_place_and_fallback():
    s = noisy([1], [3])
    t = s
    s *= FS([1])
    assert s is t and str(t) == "|{3},{0}>"
    s *= noisy([1], [9])
    assert s is t and t.m == 3
    s *= AFS([1])  # no in-place overload: rebinds to the product
    assert type(s) is AFS and type(t) is NFS and t.m == 3


def test_equality():
    s = noisy([1], [0])
    assert (s == FS([1])) is False and (s != FS([1])) is True
    assert s.__eq__(FS([1])) is NotImplemented and FS([1]).__eq__(s) is NotImplemented
    assert noisy([2], [0, 1]) != noisy([2], [0, 0])
    assert {noisy([2], [0, 1]): 1}[noisy([2], [1, 0])] == 1


def test_iterator_survives_in_place_product():
    s = noisy([9, 1], [0] * 10)  # more than 8 photons: the code sits on the heap
    it = iter(s)
    assert next(it) == 9
    s *= FS([7] * 30)
    assert list(it) == [1]


def test_copies():
    s = noisy([1, 2], [0, 5, 1])
    memo = {}
    for c in (copy.copy(s), copy.deepcopy(s), s.__deepcopy__(memo)):
        assert c == s and c is not s and hash(c) == hash(s) and type(c) is NFS
    assert memo == {}


def test_docstrings():
    assert "|{0},0,{0}{1}>" in NFS.__doc__
    assert "[ |1,1>, |0,1> ]" in NFS.separate_state.__doc__
    assert "{0: |1,1>, 1: |0,1>}" in NFS.split_state.__doc__
    assert NFS.merge.__doc__.count(":param other:") == 1 and NFS.set_slice.__doc__.count(":param start:") == 1
