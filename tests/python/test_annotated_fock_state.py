import collections.abc
import copy
import re

import pytest

import lucerna as lc

FS = lc.FockState
NFS = lc.NoisyFockState
AFS = lc.AnnotatedFockState
Ann = lc.Annotation


class ModeMap(collections.abc.Mapping):
    """A mapping that is not a dict: loads in the converting pass only."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


def polarized():
    return AFS([1, 0, 2], {0: ["P:H"], 2: ["P:V", "P:D"]})


# --- construction ----------------------------------------------------------------------------------


def test_mapping_constructor():
    s = polarized()
    assert str(s) == "|{P:H},0,{P:D}{P:V}>"  # the runs of a mode in text order
    assert s.has_annotations and s.has_polarization and (s.m, s.n) == (3, 3)
    assert [str(a) for a in s.get_mode_annotations(2)] == ["P:D", "P:V"]
    assert all(type(a) is Ann for a in s.get_mode_annotations(2))
    assert [str(s.get_photon_annotation(p)) for p in range(3)] == ["P:H", "P:D", "P:V"]
    assert s.get_photon_annotation(0) == Ann("P:H")
    assert AFS([1, 0, 2], ModeMap({0: ["P:H"], 2: ("P:V", "P:D")})) == s
    assert AFS(fs_vec=[1, 0, 2], mode_annotation={0: ["P:H"], 2: ["P:V", "P:D"]}) == s


def test_unannotated_photons():
    s = AFS([2], {0: ["P:H"]})
    assert str(s) == "|{P:H}1>" and [str(a) for a in s.get_mode_annotations(0)] == ["P:H", ""]
    assert str(AFS([2], {0: ["P:H", "P:H"]})) == "|2{P:H}>"
    assert str(s.get_photon_annotation(1)) == "" and s.has_polarization


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([1, 0, 2], {0: ["P:H"], 2: ["P:V", "P:D", "P:A"]}), ValueError, "invalid mode annotations"),
        (([1, 0, 2], {3: ["P:H"]}), ValueError, "invalid mode index"),
        (([1, 0, 2], {-1: ["P:H"]}), ValueError, "invalid mode index"),
        (([1], {0: ["P"]}), ValueError, "invalid annotation (cannot parse value)"),
        (([1, -1],), RuntimeError, "invalid photon count '-1' for mode 1"),
        (("|1,0>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy Fock state."),
        (("|{1},0>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy Fock state."),
        ((257,), RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        (("1,0>",), ValueError, "BasicState should start with the character '|'."),
    ],
)
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        AFS(*args)


@pytest.mark.parametrize("args", [(None,), (3.0,), ([1], {0: "P:H"}), ([1], [["P:H"]]), ([1], {0: [1]})])
def test_constructor_refusals(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        AFS(*args)


@pytest.mark.parametrize(
    "arg, text",
    [
        ("|0, {lambda:625.2}, {lambda:625.3}>", "|0,{lambda:625.2},{lambda:625.3}>"),
        ("|0,0>", "|0,0>"),
        (3, "|0,0,0>"),
        ([1, 0], "|1,0>"),
        (FS([1, 0]), "|1,0>"),  # a state is a sequence of counts
        (lc.ParsedBasicState("|{P:H}1>"), "|{P:H}1>"),
        (polarized(), "|{P:H},0,{P:D}{P:V}>"),
    ],
)
def test_constructors(arg, text):
    assert str(AFS(arg)) == text


def test_empty_state():
    s = AFS()
    assert (s.m, s.n, len(s), bool(s), s.has_annotations, str(s)) == (0, 0, 0, False, False, "|>")


def test_text_forms():
    s = polarized()
    assert str(s) == repr(s) and s.__str__(False) == s.__repr__(show_annotations=False) == "|1,0,2>"
    assert s.__str__(False) == str(s.clear_annotations())


# --- annotations ----------------------------------------------------------------------------------


def test_inject_annotation_changes_this_state_only():
    s = AFS([1, 0, 2])
    deep, shallow = copy.deepcopy(s), copy.copy(s)
    assert not s.has_annotations and deep == s and hash(deep) == hash(s)
    assert s.inject_annotation(Ann("P:H")) is None
    assert str(s) == "|{P:H},0,2{P:H}>" and s.has_polarization
    assert all(s.get_photon_annotation(p) == Ann("P:H") for p in range(3))
    assert str(deep) == str(shallow) == "|1,0,2>" and deep != s


def test_annotation_errors():
    s = polarized()
    with pytest.raises(IndexError, match="photon index out of range"):
        s.get_photon_annotation(3)
    with pytest.raises(IndexError, match="invalid mode"):
        s.get_mode_annotations(3)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.clear_annotations(), FS([1, 0, 2])),
        (lambda s: s.threshold_detection(), FS([1, 0, 1])),
        (lambda s: s.threshold_detection(1), FS([1, 0, 1])),
        (lambda s: s.photon2mode(2), 2),
        (lambda s: s.mode2photon(1), -1),
        (lambda s: s.prodnfact(), 2.0),
        (lambda s: list(s), [1, 0, 2]),
        (lambda s: str(s.remove_modes([0, 0])), "|0,{P:D}{P:V}>"),
        (lambda s: str(s[-1:]), "|{P:D}{P:V}>"),
        (lambda s: str(s[::2]), "|{P:H},{P:D}{P:V}>"),
        (lambda s: str(s.slice(1, 3, 1)), "|0,{P:D}{P:V}>"),
    ],
)
def test_members(call, expected):
    r = call(polarized())
    assert r == expected and type(r) is type(expected)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s[-1], IndexError, "invalid mode"),
        (lambda s: s.mode2photon(3), IndexError, "mode index out of range"),
        (lambda s: s.remove_modes([3]), RuntimeError, "Mode index to remove out of bound"),
        (lambda s: s.threshold_detection(0), ValueError, "detections must be positive"),
        (lambda s: s.merge(AFS([1, 0])), RuntimeError, "Cannot merge fock states of different length"),
        (lambda s: s.set_slice(AFS([1, 1]), 0, 1), ValueError, "invalid FockState to replace in slice"),
        (lambda s: s.set_slice(slice(0, 2, 2), AFS([1])), RuntimeError, "set_slice does not support step!=1"),
        (lambda s: s.slice(0, 2, 0), ValueError, "slice step must be at least 1"),
        (lambda s: s[::0], ValueError, "slice step cannot be zero"),
    ],
)
def test_member_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(polarized())


@pytest.mark.parametrize("call", [lambda s: s ** -1, lambda s: s ** 2.0, lambda s: s.remove_modes([256]),
                                  lambda s: s.inject_annotation("P:H"), lambda s: s.merge(None)])
def test_refused_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(polarized())


# --- mixed kinds ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr, text",
    [
        (lambda s: s * FS([1]), "|{P:H},0,{P:V},1>"),
        (lambda s: s * NFS(FS([1]), [2]), "|{P:H},0,{P:V},{_:2}>"),
        (lambda s: s * AFS("|{a:1}>"), "|{P:H},0,{P:V},{a:1}>"),
        (lambda s: FS([1]) * s, "|1,{P:H},0,{P:V}>"),
        (lambda s: NFS(FS([1]), [2]) * s, "|{_:2},{P:H},0,{P:V}>"),
        (lambda s: s ** 2, "|{P:H},0,{P:V},{P:H},0,{P:V}>"),
        (lambda s: s ** 0, "|>"),
        (lambda s: s.merge(FS([1, 0, 0])), "|{P:H}1,0,{P:V}>"),
        (lambda s: s.merge(NFS(FS([1, 0, 1]), [0, 4])), "|{P:H}{_:0},0,{P:V}{_:4}>"),
        (lambda s: s.merge(AFS("|{P:V},0,{P:V}>")), "|{P:H}{P:V},0,2{P:V}>"),
        (lambda s: FS([1, 0, 0]).merge(s), "|{P:H}1,0,{P:V}>"),
        (lambda s: NFS(FS([0, 0, 1]), [4]).merge(s), "|{P:H},0,{P:V}{_:4}>"),
        (lambda s: s.set_slice(FS([2]), 1, 2), "|{P:H},2,{P:V}>"),
        (lambda s: s.set_slice(slice(1, 2), NFS(FS([1]), [3])), "|{P:H},{_:3},{P:V}>"),
        (lambda s: s.set_slice(slice(0, 2), AFS("|0,{b:1}>")), "|0,{b:1},{P:V}>"),
        (lambda s: FS([1, 1, 1]).set_slice(slice(2, 3), s[2:]), "|1,1,{P:V}>"),
        (lambda s: NFS(FS([1, 1, 1]), [5, 5, 5]).set_slice(s[0:1], 1, 2), "|{_:5},{P:H},{_:5}>"),
    ],
)
def test_mixed_kind_results(expr, text):
    s = AFS("|{P:H},0,{P:V}>")
    r = expr(s)
    assert type(r) is AFS and str(r) == text and str(s) == "|{P:H},0,{P:V}>"


def test_imul_in_place_and_fallback():
    s = AFS("|{P:H}>")
    t = s
    for other in (FS([1]), NFS(FS([1]), [2]), AFS("|{a:1}>")):
        s *= other
    assert s is t and str(t) == "|{P:H},1,{_:2},{a:1}>"
    s *= 2
    assert type(s) is lc.StateVector and type(t) is AFS and t.m == 4


@pytest.mark.parametrize(
    "expr, amplitude", [(lambda s: s * 2, 2), (lambda s: 2 * s, 2), (lambda s: s * 2.0, 2), (lambda s: -s, -1)]
)
def test_scalar_products(expr, amplitude):
    s = AFS("|{P:H}>")
    sv = expr(s)
    assert type(sv) is lc.StateVector and len(sv) == 1 and sv[s] == amplitude


def test_sums_keep_each_kind():
    sv = AFS("|{P:H},0>") + FS([0, 1])
    assert len(sv) == 2 and sorted(type(k).__name__ for k in sv.keys()) == ["AnnotatedFockState", "FockState"]
    diff = AFS("|{P:H},0>") - NFS(FS([1, 0]), [1])
    assert diff[NFS(FS([1, 0]), [1])] == -1 and diff[AFS("|{P:H},0>")] == 1


def test_equality_and_hash():
    s = AFS([1, 0])
    assert (s == FS([1, 0])) is False and (s != FS([1, 0])) is True and s.__eq__(FS([1, 0])) is NotImplemented
    assert AFS("|{P:H}{P:V}>") == AFS([2], {0: ["P:V", "P:H"]})
    assert hash(AFS("|{P:H}{P:V}>")) == hash(AFS([2], {0: ["P:V", "P:H"]}))
    assert AFS("|{a:1},0>") != AFS("|{a:1}1,0>")
    # an empty list of texts still makes the mode annotated
    empty = AFS([1], {0: []})
    assert empty.has_annotations and str(empty) == "|1>" and empty != AFS([1])


def test_set_slice_leaves_receiver():
    s = AFS("|{a:1},0,{c:1}>")
    assert str(s.set_slice(slice(0, 2), AFS("|0,{b:1}>"))) == "|0,{b:1},{c:1}>" and str(s) == "|{a:1},0,{c:1}>"
    assert str(AFS("|0,{a:1}>").set_slice(FS([0]), 1, 2)) == "|0,0>"


def test_iterator_survives_in_place_product():
    s = AFS([9, 1])
    it = iter(s)
    assert next(it) == 9
    s *= FS([7] * 30)
    assert list(it) == [1]


def test_docstrings():
    assert 'AnnotatedFockState("|0, {lambda:625.2}, {lambda:625.3}>")' in AFS.__doc__
    assert "Constructor from int vector and annotation map" in AFS.__init__.__doc__
    assert ":param annot: The annotation to inject" in AFS.inject_annotation.__doc__
    # Registered before ModeIterator: the signature names the engine type.
    assert AFS.__iter__.__doc__.startswith("__iter__(self: lucerna.AnnotatedFockState) -> mode_iterator\n")
