"""Results and elements handed to Python as memory runs out: MemoryError, never a crash or a double
free, and the process computes on. Each case runs in a child interpreter: a fault ends only it."""

import pytest

_testcapi = pytest.importorskip("_testcapi", reason="the interpreter's _testcapi fails allocations on demand")

# Calls that hand new Python objects to the caller, over values made beforehand: pybind11's casts of
# copies and moves, and the iterators of the module, whose classes are made at import. Iteration goes
# by the protocol's methods: iter() and list() turn a failing lookup of __iter__ into TypeError, or
# fall back to __getitem__.
CALLS = {
    "BSSamples item": ("s = lc.BSSamples([FS([1, 0, 1]), FS([0, 2, 0])])", "s[1]"),
    "BSSamples elements": ("s = lc.BSSamples([FS([1, 0, 1]), FS([0, 2, 0])])", "walk(s)"),
    "BSSamples result": ("d = lc.BSDistribution({FS([1, 0]): 0.25, FS([0, 1]): 0.75})",
                         "(lc.set_seed(3), d.sample(4))[1]"),
    "BSDistribution items": ("d = lc.BSDistribution({FS([1, 0]): 0.25, FS([0, 1]): 0.75})", "walk(d.items())"),
    "BSCount keys view": ("c = lc.BSCount({FS([1, 0]): 2, FS([0, 1]): 3})", "walk(c.keys())"),
    "SVDistribution keys": ("d = lc.SVDistribution({FS([1, 0]): 0.25, FS([0, 1]): 0.75})", "walk(d)"),
    "list of state vectors": ("d = lc.SVDistribution({FS([1, 0]): 0.25, FS([0, 1]): 0.75})",
                              "(lc.set_seed(3), d.sample(3))[1]"),
    "StateVector components": ("v = lc.StateVector(FS([1, 0])) + lc.StateVector(FS([0, 1]))", "walk(v)"),
    "state product": ("s, t = FS([1, 0]), FS([0, 1])", "s * t"),
    "ModeIterator": ("s = FS([1, 0, 2])", "walk(s)"),
    "Annotation items": ("a = lc.Annotation('a:1,b:2')", "walk(a)"),
    "FSArray states": ("f = lc.FSArray(3, 2)", "walk(f)"),
    "source events": ("it = lc.Source(0.9).create_simple_iterator(FS([1, 0]))", "walk(it)"),
}

# The k-th allocation of the interpreter's allocators fails, for each k in turn (tp_alloc of a new
# object, its slots, and whatever Python allocates around the call): "o" for a call that gave its
# value, "x" for MemoryError, or for pybind11's own refusal of a list. The call is made first under
# failure, so that nothing it needs was made by an earlier call; each k is tried twice, as a first
# call may make what the later ones reuse, which moves their allocations. Then a small run gives
# its known numbers.
EACH_ALLOCATION_FAILING = """
import _testcapi
import numpy as np
import lucerna as lc
FS = lc.FockState
def walk(iterable):
    it, items = iterable.__iter__(), []
    while True:
        try:
            items.append(it.__next__())
        except StopIteration:
            return items
{setup}
call = lambda: {call}
results = []
for k in [k for k in range(150) for _ in range(2)]:
    _testcapi.set_nomemory(k, k + 1)
    try:
        got = call()
    except MemoryError:
        got = MemoryError
    except RuntimeError as e:
        if str(e) != "Could not allocate list object!":
            raise
        got = MemoryError
    _testcapi.remove_mem_hooks()
    results.append(got)
expected = call()
print("".join("x" if got is MemoryError else "o" if got == expected else "?" for got in results))
print(lc.permanent_fl(np.ones((8, 8))))
"""


@pytest.mark.parametrize("name", CALLS)
def test_each_allocation_of_a_result_failing_raises_memory_error(child, name):
    setup, call = CALLS[name]
    out = child(EACH_ALLOCATION_FAILING.format(setup=setup, call=call)).stdout.split()
    assert out[1] == "40320.0"
    assert set(out[0]) <= {"o", "x"} and "x" in out[0] and out[0].endswith("ooo"), out[0]
