import copy
import gc
import re

import pytest

import lucerna as lc

FS = lc.FockState
S = lc.BSSamples


def states(count):
    return [FS([i % 2, 1 - i % 2]) for i in range(count)]


@pytest.fixture
def three():
    return S([FS([1, 0]), FS([0, 1]), FS([2, 0])])


ELEVEN = ", ".join(str(s) for s in states(11))


@pytest.mark.parametrize(
    "count, text",
    [(0, "[  ]"), (2, "[ |0,1>, |1,0> ]"), (11, f"[ {ELEVEN} ]"), (12, f"[ {ELEVEN}, ... (size=12) ]")],
)
def test_text_form(count, text):
    assert str(S(states(count))) == text


def test_representation():
    assert repr(S()) == "BSSamples[]"
    assert repr(S([FS([1, 0]), FS([0, 1])])) == "BSSamples[|1,0>, |0,1>]"
    assert repr(S(states(12))).count("|") == 12  # no cut


def test_list_behaviour(three):
    assert len(three) == 3 and three and not S()
    assert three[-1] == FS([2, 0]) and list(three[::2]) == [FS([1, 0]), FS([2, 0])]
    assert FS([0, 1]) in three and three.count(FS([1, 0])) == 1
    three.append(FS([1, 0]))
    three.insert(0, FS([0, 0]))
    assert three.pop() == FS([1, 0]) and three.pop(0) == FS([0, 0])
    three.remove(FS([0, 1]))
    three[0] = FS([3, 0])
    del three[-1]
    assert list(three) == [FS([3, 0])]
    with pytest.raises(IndexError):
        three[5]
    with pytest.raises(ValueError):
        three.remove(FS([9, 9]))


def test_slice_assignment_and_deletion():
    x = S(states(6))
    x[::2] = S([FS([5]), FS([6]), FS([7])])
    assert [str(s) for s in x[::2]] == ["|5>", "|6>", "|7>"]
    del x[::-2]  # odd positions, counted from the end
    assert list(x) == [FS([5]), FS([6]), FS([7])]
    del x[0:2]
    assert list(x) == [FS([7])]
    with pytest.raises(RuntimeError, match="Left and right hand size of slice assignment have different sizes!"):
        x[0:1] = S()


def test_elements_are_copies(three):
    first = three[0]
    first *= FS([1])
    items = list(iter(three))
    three.clear()
    gc.collect()
    assert first == FS([1, 0, 1]) and items[1] == FS([0, 1])


@pytest.mark.parametrize(
    "call", [lambda x: x.append(None), lambda x: x.append([1, 0]), lambda x: x.count(1), lambda x: x.insert(0, "|1>"),
             lambda x: x.__contains__(None), lambda x: x.__setitem__(0, 3)],
)
def test_element_arguments_must_be_fock_states(three, call):
    with pytest.raises(TypeError):
        call(three)


@pytest.mark.parametrize("call", [lambda: S([FS([1]), 1]), lambda: S([[1, 0]]), lambda: S([FS([1])]).extend([FS([0]), "x"])])
def test_iterable_conversions_raise_cast_error(call):
    with pytest.raises(RuntimeError):
        call()


def test_iadd_keeps_identity(three):
    x = three
    x += S([FS([1, 1])])
    assert x is three and len(x) == 4
    x += [FS([1, 0])]
    assert x is three and x[-1] == FS([1, 0])
    with pytest.raises(TypeError):
        x += (FS([1, 0]),)


def test_iadd_self_doubles(three):
    before = list(three)
    three += three
    assert list(three) == before + before
    three.extend(three)
    assert len(three) == 12


def test_iadd_list_stops_at_bad_item(three):
    with pytest.raises(RuntimeError):
        three += [FS([4, 4]), 1, FS([5, 5])]
    assert len(three) == 4 and three[-1] == FS([4, 4])


def test_copies_are_equal_and_distinct(three):
    for c in (copy.copy(three), copy.deepcopy(three), three.__deepcopy__({}), S(three)):
        assert c == three and c is not three
        c.append(FS([9, 9]))
        assert len(three) == 3
    with pytest.raises(TypeError):
        three.__deepcopy__([])


def test_equality(three):
    assert S([FS([1, 0])]) == S([FS([1, 0])]) and S([FS([1, 0])]) != S([FS([0, 1])])
    assert (S([FS([1, 0])]) == [FS([1, 0])]) is False and S() != S([FS()])


def test_partition_result_is_bs_samples():
    ways = FS([1, 1]).partition([1, 1])
    assert all(type(w) is S for w in ways)
    assert sorted(str(w) for w in ways) == ["[ |0,1>, |1,0> ]", "[ |1,0>, |0,1> ]"]


def test_class_docstring():
    assert S.__doc__.startswith("Measured samples ordered container, suited to save a sample stream data acquisition.\n\n")
    assert "It basically acts like a list." in S.__doc__
    assert re.search(r"__iadd__\(self: lucerna\.BSSamples, other: list\) -> lucerna\.BSSamples", S.__iadd__.__doc__)
