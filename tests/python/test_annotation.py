import re

import pytest

import lucerna as lc

A = lc.Annotation


@pytest.fixture
def ab():
    return A("a:0,b:1+2j")


def test_empty_annotation():
    a = A()
    assert len(a) == 0 and list(a) == [] and str(a) == "" and hash(a) == 0 and a == A("")


def test_lookups(ab):
    assert ab["b"] == 1 + 2j and ab["a"] == 0j and ab["c"] is None
    assert "b" in ab and "c" not in ab
    assert ab.get("c", 3) == 3 + 0j and ab.get("b", 0.1) == 1 + 2j
    assert ab.str_value("b") == "(1,2)" and ab.str_value("a") == "0"
    with pytest.raises(IndexError, match=re.escape("map::at")):
        ab.str_value("c")


def test_texts_may_be_bytes(ab):
    assert ab[b"b"] == ab[bytearray(b"b")] == 1 + 2j and A(b"a:0,b:1+2j") == ab


def test_get_narrows_default_to_single_precision(ab):
    assert ab.get("c", 0.1) == 0.10000000149011612 + 0j
    assert ab.get("c", default=2j) == 2j  # a single overload: ints, floats and complexes all load


@pytest.mark.parametrize("default", ["x", None])
def test_get_refuses_non_numbers(ab, default):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ab.get("a", default)


def test_iteration_follows_name_order():
    a = A("b:1,a:2")
    it = iter(a)
    del a
    assert list(it) == [("a", 2 + 0j), ("b", 1 + 0j)]


def test_equality_and_hash():
    x, y = A("a:1,b:2"), A("b:2,a:1")
    assert x == y and not (x != y) and hash(x) == hash(y)
    assert A("a:1") != A("a:2") and A("a:1") != A("a:1,b:0")
    assert (x == 1) is False and (x != 1) is True and x.__eq__(1) is NotImplemented
    assert {x: 1}[y] == 1


@pytest.mark.parametrize("text, message", [("a:0,a:1", "invalid annotation (duplicate tag)"), ("a", "invalid annotation (cannot parse value)")])
def test_parse_errors(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        A(text)


@pytest.mark.parametrize("arg", [None, 1, ["a:0"]])
def test_constructor_refuses_non_texts(arg):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        A(arg)


def test_text_stops_at_zero_byte():
    assert A("a:0\x00,a:1") == A("a:0")


def test_docstrings():
    assert "constructor from string" in A.__init__.__doc__ and "empty annotation constructor" in A.__init__.__doc__
    assert A.get.__doc__.startswith("get(self: lucerna.Annotation, k: str, default: complex) -> complex\n")
    assert "retrieve an annotation or a default value" in A.get.__doc__
    assert "check if element is part of annotation" in A.__contains__.__doc__
    assert "give string representation of the tag value" in A.str_value.__doc__
    assert "|{a:0,b:(1,2)},{a:0,b:(1,2)}>" in A.__doc__


# --- ParsedBasicState --------------------------------------------------------------------------


def test_parsed_plain_state():
    p = lc.ParsedBasicState("|1,0,2>")
    assert p.get_fs_vect() == [1, 0, 2]
    assert p.get_noisy_modes() == {} and p.get_annotated_modes() == {}
    assert not p.is_noisy() and not p.is_annotated()


def test_parsed_noisy_state():
    p = lc.ParsedBasicState("|{0}{1},1,2{3}>")
    assert p.get_fs_vect() == [2, 1, 2] and p.is_noisy() and not p.is_annotated()
    assert p.get_noisy_modes() == {0: [0, 1], 2: [3, 3]}  # only the modes that carry tags


def test_parsed_annotated_state_returns_copies():
    p = lc.ParsedBasicState("|{a:1}{b:2},0>")
    modes = p.get_annotated_modes()
    assert p.is_annotated() and not p.is_noisy() and list(modes) == [0]
    assert [str(a) for a in modes[0]] == ["a:1", "b:2"]
    modes[0].clear()
    p.get_fs_vect().append(7)
    assert len(p.get_annotated_modes()[0]) == 2 and p.get_fs_vect() == [2, 0]


@pytest.mark.parametrize(
    "text, message",
    [("1,0>", "BasicState should start with the character '|'.\n1,0>\n^"),
     ("|1,0", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|1,0\n^")],
)
def test_parsed_errors(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        lc.ParsedBasicState(text)


def test_parsed_refuses_none():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        lc.ParsedBasicState(None)


LONG = 1_000_000


@pytest.mark.parametrize("text, error, message", [
    # Long words, numbers and lists: each is read in one pass (quadratic once: minutes at 1 MB).
    ("a:" + "1" * LONG + "e", ValueError, "invalid annotation (the value is invalid: " + "1" * LONG + "e)"),
    ("a:+" + "1" * LONG + "x", ValueError, "invalid annotation (cannot parse value)"),
    ("a:1." + "5" * LONG + "e", ValueError, "invalid annotation (a part of the string is not detected as [name:value]. a:1)"),
    ("a" * LONG + ":!", ValueError, "invalid annotation (cannot parse value)"),
    ("a:" + "1" * LONG, IndexError, "stof"),
    ("a:1," * (LONG // 4), ValueError, "invalid annotation (duplicate tag)"),
])
def test_long_texts_are_read_in_linear_time(text, error, message):
    with pytest.raises(error) as raised:
        lc.Annotation(text)
    assert str(raised.value) == message


def test_long_annotations_in_a_basic_state():
    with pytest.raises(ValueError, match=re.escape("invalid annotation (the value is invalid: 1111")):
        lc.AnnotatedFockState("|{a:" + "1" * LONG + "e}>")
    names = ",".join(f"t{i}:{i % 7}" for i in range(20000))
    annotation = lc.Annotation(names)
    assert len(annotation) == 20000 and annotation.str_value("t19999") == "0"
