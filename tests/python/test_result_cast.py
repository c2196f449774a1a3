"""Objects made from Python, and results and elements handed to it, as memory runs out: MemoryError,
never a crash or a double free, and the process computes on. Objects that __new__ made alone refuse
every call. Each case runs in a child interpreter: a fault ends only it."""

import importlib.util
import inspect
import json

import numpy as np
import pytest

import lucerna as lc

fails_allocations = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                       reason="the interpreter's _testcapi fails allocations on demand")

# Calls that hand new Python objects to the caller, over values made beforehand: pybind11's casts of
# copies and moves, and the iterators of the module, whose classes are made at import. Iteration goes
# by the protocol's methods here; iter() has rows of its own among the slots. Arguments converted on
# the way: NumPy's copy of an array-like (pybind11's reported a failure as an argument of another
# type), a non-ASCII text's UTF-8 form (the same) and a result of bytes (RuntimeError "Could not
# allocate bytes object!", which counts as the memory running out).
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
    # Builtin values: a complex number and a tuple of one (after a first call, whose own allocations
    # would come first), a dict of (probability, vector) tuples keyed by states, which hashes each
    # key, and a list of state vectors.
    "complex permanent": ("u = np.array([[1, 2j], [3j, 4]])\nlc.permanent_cx(u)", "lc.permanent_cx(u)"),
    "complex estimate": ("u = np.array([[1, 2j], [3j, 4]])\nlc.estimate_permanent_cx(u, 10)",
                         "(lc.set_seed(3), lc.estimate_permanent_cx(u, 10))[1]"),
    "StateVector measure": ("v = lc.StateVector(FS([1, 0])) + lc.StateVector(FS([0, 1]))",
                            "(lc.set_seed(3), v.measure([0]))[1]"),
    "SVDistribution sample": ("d = lc.SVDistribution({FS([1, 0]): 0.25, FS([0, 1]): 0.75})",
                              "(lc.set_seed(3), d.sample(40))[1]"),
    "property of a set": ("v = lc.StateVector(FS([1, 0])) + lc.StateVector(FS([1, 1]))", "v.n"),
    # After a first call of each, whose own allocations (NumPy's first steps) would come first.
    "permanent of a list": ("u = [[1.0, 2.0], [3.0, 4.0]]\nlc.permanent_fl(u)", "lc.permanent_fl(u)"),
    "permanent of a strided array": ("u = np.eye(8, dtype=complex)[::2, ::2]\nlc.permanent_cx(u)",
                                     "lc.permanent_cx(u)"),
    "sub-permanents of a slice": ("u = np.random.default_rng(137).standard_normal((4, 4))[:, :3]\n"
                                  "lc.sub_permanents_fl(u)", "lc.sub_permanents_fl(u).tolist()"),
    "decomposition of a real matrix": ("rd, u = lc.RectangularDecomposer(), np.eye(2)\nrd.decompose(u)",
                                       "rd.decompose(u)"),
    "bytes of a decomposition": ("rd = lc.RectangularDecomposer()\nrd.decompose(np.eye(2))",
                                 "rd.get_interferometer()"),
    "non-ASCII text": ("t = 'caf\\u00e9'", "lc.logging.debug(t + '!')"),
}

# The methods that the interpreter's slots call: a failed lookup of the method there passed for an
# absent one (TypeError "unhashable type", NotImplemented, so that == compared identities, the default
# repr, and iter()'s fall back to __getitem__, which reads past the end). A comparison may allocate
# nothing at all. The objects of a Python subclass have the slots of the module's classes.
SUBCLASS = """
class MyState(FS):
    def __init__(self, code):
        super().__init__(code)
        self.tag = 1
s, t = MyState([2, 0, 1]), MyState([2, 0, 1])"""
SLOTS = {
    "hash of a state": ("s = FS([1, 0, 2])", "hash(s)"),
    "state == state": ("s, t = FS([1, 0, 2]), FS([1, 0, 2])", "s == t"),
    "repr of a state": ("s = FS([1, 0, 2])", "repr(s)"),
    "hash of a state vector": ("v = lc.StateVector(FS([1, 0])) + lc.StateVector(FS([0, 1]))", "hash(v)"),
    "state vector == state vector": ("v = lc.StateVector(FS([1, 0]))", "v == lc.StateVector(FS([1, 0]))"),
    "hash of an annotation": ("a = lc.Annotation('a:1')", "hash(a)"),
    "enum == enum": ("a, b = lc.logging.level.warn, lc.logging.level(3)", "a == b"),
    "repr of an enum": ("a = lc.logging.level.warn", "repr(a)"),
    "iter of a state vector": ("v = lc.StateVector(FS([1, 0])) + lc.StateVector(FS([0, 1]))", "list(v)"),
    "iter of a BSCount": ("c = lc.BSCount({FS([1, 0]): 2, FS([0, 1]): 3})", "list(c)"),
    "hash of a subclass's object": (SUBCLASS, "hash(s)"),
    "subclass's object == subclass's object": (SUBCLASS, "s == t"),
    "repr of a subclass's object": (SUBCLASS, "repr(s)"),
}

# A new object of each class of the module, by its constructor, or by __new__ for a class that has
# none (its __init__ raises TypeError): the object's allocation, its slots for the value and holder,
# the value and its registration can each fail. Every class of the module has a row here.
NEW_OBJECTS = {
    "Annotation": ("", "lc.Annotation('a:1')"),
    "ParsedBasicState": ("", "lc.ParsedBasicState('|1,0>')"),
    "AnnotatedFockState": ("", "lc.AnnotatedFockState('|{a:1},0>')"),
    "ModeIterator": ("", "lc.ModeIterator.__new__(lc.ModeIterator)"),
    "FockState": ("code = [1, 0, 2]", "FS(code)"),
    "NoisyFockState": ("", "lc.NoisyFockState('|{0},{1},0>')"),
    "StateVector": ("s = FS([1, 0])", "lc.StateVector(s)"),
    "FSMask": ("c = ['1**']", "lc.FSMask(3, 2, c)"),
    "FSArray": ("", "lc.FSArray(3, 2)"),
    "FSMap": ("a, b = lc.FSArray(2, 2), lc.FSArray(2, 1)", "lc.FSMap(a, b)"),
    "PostSelect": ("", "lc.PostSelect('[0]==1')"),
    "CircuitOptimizer": ("from serial_circuit import Circuit, PS, encode\n"
                         "u, c = np.eye(2, dtype=complex), encode(Circuit(2).add(0, PS(None)))",
                         "lc.CircuitOptimizer(u, c)"),
    "RectangularDecomposer": ("", "lc.RectangularDecomposer()"),
    "SLOS_V2": ("", "lc.SLOS_V2()"),
    "SLOS_V3": ("", "lc.SLOS_V3()"),
    "SLOS": ("", "lc.SLOS()"),
    "ConfiguratorMap": ("t, u = {(1,): np.eye(2)}, np.eye(2)", "lc.ConfiguratorMap(0, 0, 1, t, u)"),
    "SLAP": ("", "lc.SLAP()"),
    "SLAPSampler": ("", "lc.SLAPSampler()"),
    "Clifford2017": ("", "lc.Clifford2017()"),
    "logging": ("", "lc.logging.__new__(lc.logging)"),
    "logging.level": ("", "lc.logging.level(3)"),
    "logging.channel": ("", "lc.logging.channel(1)"),
    "Config": ("", "lc.Config.__new__(lc.Config)"),
    "BSCount": ("", "lc.BSCount()"),
    "KeysView": ("", "lc.KeysView.__new__(lc.KeysView)"),
    "ValuesView": ("", "lc.ValuesView.__new__(lc.ValuesView)"),
    "ItemsView": ("", "lc.ItemsView.__new__(lc.ItemsView)"),
    "BSSamples": ("", "lc.BSSamples()"),
    "BSDistribution": ("s = FS([1, 1, 0])", "lc.BSDistribution(s)"),
    "SVDistribution": ("s = FS([1, 1, 0])", "lc.SVDistribution(s)"),
    "SourceSampler": ("", "lc.SourceSampler.__new__(lc.SourceSampler)"),
    "SimpleSourceIterator": ("", "lc.SimpleSourceIterator.__new__(lc.SimpleSourceIterator)"),
    "Source": ("", "lc.Source(0.9)"),
    "SamplingSimulator": ("c = lc.Clifford2017()", "lc.SamplingSimulator(c)"),
    "StrongSimulator": ("b = lc.SLOS()", "lc.StrongSimulator(b)"),
}


# The classes that are no module attributes: pybind11's iterator classes, which the module makes
# as it loads, one for each kind of iteration (a state vector's components, a count's keys, ...),
# nameless: the k-th of them, in the order they were made. The expression finds them here and in
# the child alike.
ITERATOR_CLASSES = "[c for c in lc.FockState.__mro__[-2].__subclasses__() if c.__module__ == 'pybind11_builtins']"
ITERATORS = eval(ITERATOR_CLASSES)


def module_classes(scope=lc, prefix=""):
    """The qualified names of the module's classes, nested ones included."""
    for name, member in vars(scope).items():
        if inspect.isclass(member) and member.__module__ == lc.__name__:
            yield prefix + name
            yield from module_classes(member, f"{prefix}{name}.")


# The k-th allocation of the interpreter's allocators fails, for each k in turn, or the k-th and the
# next ones (tp_alloc of a new object, its slots, and whatever Python allocates around the call): "o"
# for a call that gave its value (an object of the same class, equal where the class compares values), "x" for MemoryError.
# The call is made first under failure, so that nothing it needs was made by an earlier call; each k
# is tried twice, as a first call may make what the later ones reuse, which moves their allocations.
# Then a small run gives its known numbers.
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
    _testcapi.set_nomemory(k, k + {width})
    try:
        got = call()
    except MemoryError:
        got = MemoryError
    except RuntimeError as e:
        if str(e) != "Could not allocate bytes object!":  # the bytes of a circuit say so in their own words
            raise
        got = MemoryError
    _testcapi.remove_mem_hooks()
    results.append(got)
expected = call()
def same(got, expected):
    return type(got) is type(expected) and (type(got).__eq__ is object.__eq__ or got == expected)
print("".join("x" if got is MemoryError else "o" if same(got, expected) else "?" for got in results))
print(lc.permanent_fl(np.ones((8, 8))))
"""


def each_allocation_failing(child, setup, call, allocates=True, width=1):
    out = child(EACH_ALLOCATION_FAILING.format(setup=setup, call=call, width=width)).stdout.split()
    assert out[1] == "40320.0"
    assert set(out[0]) <= {"o", "x"} and out[0].endswith("ooo"), out[0]
    assert "x" in out[0] or not allocates, out[0]


@fails_allocations
@pytest.mark.parametrize("name", CALLS)
def test_each_allocation_of_a_result_failing_raises_memory_error(child, name):
    each_allocation_failing(child, *CALLS[name])


@fails_allocations
@pytest.mark.parametrize("width", [1, 2])  # == of two subclass objects binds __eq__ twice
@pytest.mark.parametrize("name", SLOTS)
def test_each_allocation_under_a_slot_failing_raises_memory_error(child, name, width):
    each_allocation_failing(child, *SLOTS[name], allocates=False, width=width)


@fails_allocations
@pytest.mark.parametrize("name", list(module_classes()) + [f"iterator {k}" for k in range(len(ITERATORS))])
def test_every_class_of_the_module_is_made_as_memory_runs_out(child, name):
    # A failed object allocation was used before it was checked (a crash), and a failed allocation
    # of its slots threw std::bad_alloc through the interpreter's type_call (an abort). Every class
    # that the module made is made here, its own by its row of NEW_OBJECTS (a new class needs one),
    # the iterator classes by __new__.
    if name.startswith("iterator "):
        setup, call = f"it = {ITERATOR_CLASSES}[{name.split()[1]}]", "it.__new__(it)"
    else:
        assert name in NEW_OBJECTS, f"{name} has no row in NEW_OBJECTS: say how to make one"
        setup, call = NEW_OBJECTS[name]
    each_allocation_failing(child, setup, call)


# Objects made again and again under a real cap on the address space, the heap filled to its edge
# with 1 MiB blocks, then with smaller ones (a size and a slack of their own each round): whichever
# allocation finds no room (the object, its slots, the value, its registration or its holder, some
# of them the C++ library's), the constructor raises MemoryError; once the blocks are freed, the
# process computes on.
MADE_UNTIL_MEMORY_RUNS_OUT = """
import resource
import numpy as np
import lucerna as lc
def vmsize():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024
code, state = [1, 0], lc.FockState([1, 0])
make = lambda: {call}
make()
made = [None] * 100_000
# The names of a round are its call's, made with its frame before the ballast: a new name among
# the module's globals could need a larger table there while the ballast holds every byte.
def fill_and_make(round):
    ballast, small = [], []
    for blocks, size in ((ballast, 1 << 20), (small, 600 + 56 * round)):
        try:
            while True:
                blocks.append(bytearray(size))
        except MemoryError:
            pass
    del small[len(small) - 1 - round % 3:]
    n = errors = 0
    while errors <= 1000 and n < len(made):
        try:
            made[n] = make()
            n += 1
        except MemoryError:
            errors += 1
    assert errors > 1000, n
    return n
resource.setrlimit(resource.RLIMIT_AS, (vmsize() + (64 << 20), resource.RLIM_INFINITY))
for round in range(30):
    n = fill_and_make(round)
    made[:n] = [None] * n
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(type(make()).__name__, lc.permanent_fl(np.ones((8, 8))))
"""


@pytest.mark.parametrize("call", ["lc.FockState(code)", "lc.BSCount()", "lc.Source(0.9)", "lc.StateVector(state)",
                                  "lc.FSArray(2, 1)", 'lc.Annotation("a:2,b:1")'])
def test_objects_made_until_memory_runs_out_raise_memory_error(capped_run, call):
    # An allocation of the C++ library that failed as the object was registered or given its holder
    # threw std::bad_alloc through the interpreter's frames: "terminate called after throwing an
    # instance of 'std::bad_alloc'". A value that a constructor made in a std::unique_ptr was deleted
    # twice where its holder's count could not be allocated (FSArray: a crash). The regular
    # expressions' library out of memory raised RuntimeError "no more memory" (Annotation).
    name = call[3:call.index("(")]
    assert capped_run(MADE_UNTIL_MEMORY_RUNS_OUT.format(call=call), address_space=None) == [f"{name} 40320.0"]


# A Python subclass made while allocations fail, then another one made without failures: pybind11
# enters a subclass in its cache of bases before it makes the weak reference that removes the entry
# with the type, and a type made later at the same address found the dead type's bases ("type is
# not a pybind11 base of the given instance").
SUBCLASSES_MADE_AS_MEMORY_RUNS_OUT = """
import random, _testcapi
import lucerna as lc
rng = random.Random(137)
for _ in range(1000):
    k, width = rng.randint(0, 60), rng.randint(1, 4)
    _testcapi.set_nomemory(k, k + width)
    try:
        type("Made", (lc.FockState,), {})([1, 1])
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    assert str(type("Other", (lc.Annotation,), {})("a:1")) == "a:1"
print("ok")
"""


@fails_allocations
def test_a_subclass_made_as_memory_runs_out_leaves_no_trace(child):
    assert child(SUBCLASSES_MADE_AS_MEMORY_RUNS_OUT).stdout.split() == ["ok"]


def test_a_callbacks_own_type_error_passes_as_it_is():
    def progress(*_):
        try:
            raise MemoryError("inner")
        except MemoryError as e:
            raise TypeError("outer") from e
    backend = lc.Clifford2017()
    backend.set_unitary(np.eye(2))
    backend.set_input_state(lc.FockState([1, 0]))
    simulator = lc.SamplingSimulator(backend)
    simulator.progress_callback = progress
    with pytest.raises(TypeError, match="^outer$"):
        simulator.samples(lc.Source(), lc.FockState([1, 0]), 10)


# Every method, property and slot of an object that __new__ made without __init__, of each class of
# the module (the object that NEW_OBJECTS makes gives the class): pybind11 handed the null value on
# (SIGSEGV, a hang, or a value read from nothing). Then the same slots and properties of the object
# made whole, where the class has a constructor, which are not refused.
NOT_INITIALISED = """
import copy, inspect, json
import numpy as np
import lucerna as lc
FS = lc.FockState
{setup}
made = {call}
cls = type(made)
bare = cls.__new__(cls)
PROTOCOL = {{"__hash__": hash, "__repr__": repr, "__str__": str, "__eq__": lambda o: o == o,
            "__ne__": lambda o: o != o, "__iter__": iter, "__next__": next, "__len__": len, "__bool__": bool,
            "__contains__": lambda o: 0 in o, "__getitem__": lambda o: o[0], "__copy__": copy.copy,
            "__deepcopy__": copy.deepcopy}}
def outcome(call):
    try:
        call()
        return "done"
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"
def poke(obj, methods):
    got = {{}}
    for name in dir(cls):
        attribute = inspect.getattr_static(cls, name)
        if type(attribute).__name__ == "instancemethod" and name not in ("__init__", "__setstate__"):
            if methods:
                got[name] = outcome(lambda: getattr(obj, name)())
            if name in PROTOCOL:
                got["slot " + name] = outcome(lambda: PROTOCOL[name](obj))
        elif type(attribute) is property:
            got[name] = outcome(lambda: getattr(obj, name))
    return got
print(json.dumps([cls.__qualname__, poke(bare, True), poke(made, False)]))
"""


@pytest.mark.parametrize("name", NEW_OBJECTS)
def test_an_object_that_was_not_initialised_refuses_every_call(child, name):
    setup, call = NEW_OBJECTS[name]
    qualname, bare, made = json.loads(child(NOT_INITIALISED.format(setup=setup, call=call)).stdout)
    has_constructor = ".__new__(" not in call
    refusal = (f"TypeError: {qualname} object is not initialised: call {qualname}.__init__ first" if has_constructor
               else f"TypeError: {qualname} object is not initialised: only the module makes {qualname} objects")
    assert bare and set(bare.values()) == {refusal}, bare
    if has_constructor:
        assert refusal not in made.values(), made


# A Python subclass of FockState whose objects hash as objects, so that one made by __new__ alone can
# be a dict's key; and subclasses whose metaclass derives from the module's (their objects were taken
# for no object of the module's at all, and handed on with their null value).
HASHABLE = "class H(FS):\n    __hash__ = object.__hash__\nbare = H.__new__(H)"
META = "M = type('M', (type(lc.{0}),), {{}})\nS = M('S', (lc.{0},), {{}})\nbare = S.__new__(S)"
BSD_PAIR = "good = lc.BSDistribution(FS([1, 0]))\nbare = lc.BSDistribution.__new__(lc.BSDistribution)"
SVD_PAIR = "good = lc.SVDistribution(FS([1, 0]))\nbare = lc.SVDistribution.__new__(lc.SVDistribution)"
BARE_FS = "bare = FS.__new__(FS)"
SAMPLES = "x = lc.BSSamples([FS([1])])\n" + BARE_FS

# Where an object that __new__ made alone meets the module: (setup, call, the class named in the
# refusal, what holds afterwards or None). An element of a list, a tuple or a dict was converted
# without a look at it: pybind11 gave the empty object a block of raw memory for its value, which the
# call copied (sizes read from nothing, a crash) and which the object kept, passing every check after.
# extend appends all or nothing; += keeps what it appended before the refused item.
NOT_INITIALISED_MET = {
    "argument": ("", "lc.StrongSimulator(lc.SLOS.__new__(lc.SLOS))", "SLOS", None),
    "keyword argument": ("", "lc.BSCount().add(fs=FS.__new__(FS), value=1)", "FockState", None),
    "operand": ("", "lc.StateVector([1]) * lc.StateVector.__new__(lc.StateVector)", "StateVector", None),
    "list element": (BARE_FS, "lc.BSSamples([bare])", "FockState", None),
    "tuple element": (BARE_FS, "lc.BSSamples((FS([1]), bare))", "FockState", None),
    "element of an iterable": (BARE_FS, "lc.BSSamples(iter([bare]))", "FockState", None),
    "extend": (SAMPLES, "x.extend([FS([0]), bare])", "FockState", "x == lc.BSSamples([FS([1])])"),
    "+=": (SAMPLES, "x += [FS([0]), bare]", "FockState", "x == lc.BSSamples([FS([1]), FS([0]), FS([0])])"),
    "BSDistribution list": (BSD_PAIR, "lc.BSDistribution.list_tensor_product([good, bare])", "BSDistribution",
                            None),
    "BSDistribution tuple": (BSD_PAIR, "lc.BSDistribution.list_tensor_product((good, bare), True)",
                             "BSDistribution", None),
    "SVDistribution list": (SVD_PAIR, "lc.SVDistribution.list_tensor_product([good, bare])", "SVDistribution",
                            None),
    "dict key of BSCount": (HASHABLE, "lc.BSCount({bare: 1})", "H", None),
    "dict key of BSDistribution": (HASHABLE, "lc.BSDistribution({bare: 0.5})", "H", None),
    "dict key of SVDistribution": (HASHABLE, "lc.SVDistribution({bare: 0.5})", "H", None),
    "metaclass subclass: method": (META.format("SLOS"), "bare.all_probabilities()", "S", None),
    "metaclass subclass: repr": (META.format("StateVector"), "repr(bare)", "S", None),
    "metaclass subclass: property": (META.format("FockState"), "bare.n", "S", None),
    "metaclass subclass: argument": (META.format("FockState"), "lc.BSCount().add(bare, 1)", "S", None),
    "metaclass subclass: backend": (META.format("SLOS"), "lc.StrongSimulator(bare)", "S", None),
    "metaclass subclass: list element": (META.format("FockState"), "lc.BSSamples([bare])", "S", None),
}


@pytest.mark.parametrize("name", NOT_INITIALISED_MET)
def test_an_object_that_was_not_initialised_is_refused_wherever_it_is_met(child, name):
    # Twice: the first refusal leaves the object as empty as it was.
    setup, call, refused, after = NOT_INITIALISED_MET[name]
    script = (f"import lucerna as lc\nFS = lc.FockState\n{setup}\nfor _ in range(2):\n    try:\n        {call}\n"
              f"        print('taken')\n    except TypeError as e:\n        print(e)\n")
    if after is not None:
        script += f"print({after})\n"
    expected = f"{refused} object is not initialised: call {refused}.__init__ first\n" * 2
    assert child(script).stdout == expected + ("True\n" if after is not None else "")
