import copy
import gc
import re
import types

import numpy as np
import pytest

import lucerna as lc

FS = lc.FockState
CAST_FAILURE = "Unable to cast Python instance of type "


@pytest.fixture
def count():
    c = lc.BSCount()
    c[FS([1, 0])] = 3
    c[FS([0, 1])] = 1
    return c


def test_a_read_adds_no_entry():
    c = lc.BSCount({FS([1, 0]): 3})
    assert c[FS([2, 0])] == 0 and c[FS([1, 0])] == 3
    assert FS([2, 0]) not in c and len(c) == 1 and str(c) == "{\n  |1,0>: 3\n}"


def test_add_and_total():
    c = lc.BSCount()
    c.add(FS([1, 0]), 0)
    assert len(c) == 0 and c.total() == 0
    c.add(FS([1, 0]), 3)
    c.add(fs=FS([1, 0]), value=3)
    c.add(FS([0, 1, 0]), np.uint64(2))  # states of other mode counts are fine
    assert c[FS([1, 0])] == 6 and c.total() == 8


def test_counts_wrap_modulo_2_64():
    c = lc.BSCount()
    c[FS([1])] = 2**64 - 1
    c[FS([2])] = 2
    assert c.total() == 1
    c.add(FS([1]), 1)
    assert c[FS([1])] == 0 and FS([1]) in c


@pytest.mark.parametrize("bad", [(FS([1]), -1), (FS([1]), 1.0), ("|1>", 1), ([1], 1)])
def test_add_and_assign_refuse_bad_arguments(bad):
    c = lc.BSCount()
    with pytest.raises(TypeError):
        c.add(*bad)
    with pytest.raises(TypeError):
        c[bad[0]] = bad[1]
    assert len(c) == 0


def test_zero_counts_are_entries():
    c = lc.BSCount()
    c[FS([1, 0])] = 0
    assert FS([1, 0]) in c and len(c) == 1 and c.total() == 0


def test_contains_anything():
    c = lc.BSCount({FS([1]): 1})
    assert "|1>" not in c and 1 not in c and FS([1]) in c and FS([2]) not in c


def test_delete(count):
    del count[FS([1, 0])]
    assert FS([1, 0]) not in count and len(count) == 1
    with pytest.raises(KeyError) as info:
        del count[FS([2, 0])]
    assert info.value.args == ("|2,0>",)


def test_delete_long_key_text_is_shortened():
    key = FS([0] * 110)  # text of 221 characters
    with pytest.raises(KeyError) as info:
        del lc.BSCount()[key]
    text = str(key)
    assert info.value.args == (text[:100] + "✄✄✄" + text[-100:],)


# --- constructors -------------------------------------------------------------------------------


def test_from_dict():
    c = lc.BSCount({FS([1, 0]): 2, FS([0, 1, 0]): np.int64(5), FS([1]): 0})
    assert (c[FS([1, 0])], c[FS([0, 1, 0])], c[FS([1])], len(c)) == (2, 5, 0, 3)
    assert lc.BSCount(bscount={FS([1]): 1}) == lc.BSCount({FS([1]): 1})
    assert len(lc.BSCount({})) == 0


@pytest.mark.parametrize(
    "d, type_text",
    [({FS([1]): 2.0}, "<class 'float'>"), ({FS([1]): -1}, "<class 'int'>"), ({FS([1]): "2"}, "<class 'str'>"),
     ({FS([1]): 1, "|1>": 1}, "<class 'str'>"), ({FS([1]): 2**64}, "<class 'int'>")],
)
def test_from_dict_refuses(d, type_text):
    with pytest.raises(RuntimeError, match="^" + re.escape(CAST_FAILURE + type_text)):
        lc.BSCount(d)


@pytest.mark.parametrize("arg", [types.MappingProxyType({FS([1]): 1}), [(FS([1]), 1)], FS([1]), None])
def test_constructor_refuses_other_types(arg):
    with pytest.raises(TypeError):
        lc.BSCount(arg)


def test_copies_are_independent(count):
    for c in (lc.BSCount(count), lc.BSCount(bscount=count), copy.copy(count), copy.deepcopy(count)):
        assert c == count and c is not count
        c[FS([1, 0])] = 7
        assert count[FS([1, 0])] == 3 and c != count
    with pytest.raises(TypeError):
        count.__deepcopy__([])


def test_equality():
    a, b = lc.BSCount(), lc.BSCount()
    for s, k in [(FS([1, 0]), 1), (FS([0, 1]), 2), (FS([2, 0]), 3)]:
        a[s] = k
    for s, k in reversed([(FS([1, 0]), 1), (FS([0, 1]), 2), (FS([2, 0]), 3)]):
        b[s] = k
    assert a == b and not a != b
    b[FS([2, 0])] = 4
    assert a != b
    assert not lc.BSCount({FS([1]): 1}) == {FS([1]): 1} and lc.BSCount() != 0
    with pytest.raises(TypeError):
        hash(a)


# --- text and views -----------------------------------------------------------------------------


def test_text_forms():
    c = lc.BSCount({FS([1, 0]): 3})
    assert str(c) == "{\n  |1,0>: 3\n}" and repr(c) == "BSCount{|1,0>: 3}"
    assert str(lc.BSCount()) == "{\n}" and repr(lc.BSCount()) == "BSCount{}"
    assert not lc.BSCount() and c


def test_two_entries_text_follows_iteration_order(count):
    entries = list(count.items())
    assert str(count) == "{\n" + "".join(f"  {s}: {k}\n" for s, k in entries) + "}"
    assert repr(count) == "BSCount{" + ", ".join(f"{s}: {k}" for s, k in entries) + "}"


def test_views(count):
    keys, values, items = count.keys(), count.values(), count.items()
    assert isinstance(keys, lc.KeysView) and isinstance(values, lc.ValuesView) and isinstance(items, lc.ItemsView)
    assert len(keys) == len(values) == len(items) == 2
    assert dict(items) == {FS([1, 0]): 3, FS([0, 1]): 1}
    assert list(keys) == list(count) and sorted(values) == [1, 3]
    assert FS([1, 0]) in keys and FS([1, 1]) not in keys and "x" not in keys
    count[FS([1, 1])] = 5  # views are live
    assert len(keys) == 3


def test_views_keep_count_alive():
    keys = lc.BSCount({FS([1, 0]): 3}).keys()
    it = iter(lc.BSCount({FS([0, 1]): 4}).items())
    gc.collect()
    assert list(keys) == [FS([1, 0])] and list(it) == [(FS([0, 1]), 4)]
    with pytest.raises(StopIteration):
        next(it)


def test_bs_count_as_distribution_input(count):
    d = lc.BSDistribution(count)
    assert d[FS([1, 0])] == 3.0 and d[FS([0, 1])] == 1.0


def test_members_in_registration_order():
    # __new__ is the interpreter's, bound to the class for the class's own tp_new.
    unregistered = ("__doc__", "__module__", "__new__", "_pybind11_conduit_v1_")
    members = [name for name in vars(lc.BSCount) if name not in unregistered]
    assert members == [
        "__init__", "__repr__", "__bool__", "__iter__", "keys", "values", "items", "__contains__",
        "__setitem__", "__delitem__", "__len__", "__copy__", "__deepcopy__", "add", "total", "__str__",
        "__eq__", "__hash__", "__ne__", "__getitem__",
    ]  # fmt: skip
    assert lc.BSCount.__hash__ is None
