import copy
import gc
import itertools
import os
import pickle
import re
import textwrap

import numpy as np
import pytest

import lucerna as lc

FS = lc.FockState


class IntLike:
    """A number with __int__ only: loads as an int in the converting pass."""

    def __int__(self):
        return 2


# --- construction -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arg", [[1, 0, 2], (1, 0, 2), np.array([1, 0, 2]), "|1,0,2>", b"|1,0,2>", FS([1, 0, 2]), lc.ParsedBasicState("|1,0,2>")]
)
def test_constructors_agree(arg):
    s = FS(arg)
    assert s == FS([1, 0, 2]) and (s.m, s.n, len(s)) == (3, 3, 3)


@pytest.mark.parametrize(
    "kwargs, expected",
    [({"code": [1, 0]}, FS([1, 0])), ({"fs": FS([0, 1])}, FS([0, 1])), ({"parsed_bs": lc.ParsedBasicState("|2>")}, FS([2])),
     ({"str": "|1,0>"}, FS([1, 0]))],
)
def test_keyword_names(kwargs, expected):
    assert FS(**kwargs) == expected


def test_vacua():
    assert FS() == FS([]) and FS().m == 0 and not FS()
    assert FS(3) == FS([0, 0, 0]) and FS(np.int64(3)) == FS(3)
    assert FS(True) == FS([0])  # a bool is an int
    assert bool(FS(2))  # truth follows the mode count


@pytest.mark.parametrize(
    "arg, exc, text",
    [
        (257, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        (-1, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        ([0] * 257, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        ([1, -1], RuntimeError, "invalid photon count '-1' for mode 1"),
        ([200, 57], RuntimeError, "Fock state number of photons is capped to 256"),
        # a bytearray is a sequence of ints, taken before the text overload
        (bytearray(b"|1,0,2>"), RuntimeError, "Fock state number of photons is capped to 256"),
        ("|{0},1>", RuntimeError, "Cannot initialise simple FockState from noisy or annotated Fock state."),
        ("|{a:1},1>", RuntimeError, "Cannot initialise simple FockState from noisy or annotated Fock state."),
        ("1,0>", ValueError, "BasicState should start with the character '|'.\n1,0>\n^"),
    ],
)
def test_constructor_errors(arg, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        FS(arg)


@pytest.mark.parametrize("call", [lambda: FS(3.0), lambda: FS(2147483648), lambda: FS(m=3), lambda: FS(None), lambda: FS([1.0])])
def test_constructor_refusals(call):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        call()


def test_text_stops_at_zero_byte():
    assert FS("|1,0>\x00junk") == FS([1, 0])


# --- conversions of Part-style argument rules -------------------------------------------------------


def test_int_arguments():
    s = FS([1, 0, 2])
    assert s[np.int64(2)] == 2 and s[True] == 0
    assert s.photon2mode(IntLike()) == 2  # single overload: converting pass, __int__ accepted
    for call in (lambda: s.threshold_detection(2.0), lambda: s.photon2mode(2**31), lambda: s.remove_modes([256]),
                 lambda: s.remove_modes([-1]), lambda: s ** -1, lambda: s ** 2**32, lambda: s ** "x",
                 lambda: s.slice(0, 2, 1.0)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


@pytest.mark.parametrize(
    "expr",
    [lambda s: (s == 1) is False, lambda s: s.__eq__(1) is NotImplemented, lambda s: s != "x", lambda s: s.__ne__(1) is NotImplemented,
     lambda s: s.__mul__("x") is NotImplemented, lambda s: s.__imul__(3) is NotImplemented, lambda s: s != None],
)
def test_operators_return_not_implemented(expr):
    assert expr(FS([1]))


@pytest.mark.parametrize("expr", [lambda s: s * "x", lambda s: s + 1, lambda s: s - 1, lambda s: "x" * s, lambda s: sorted([s, FS([0])])])
def test_operators_then_raise_type_error(expr):
    with pytest.raises(TypeError):
        expr(FS([1]))


# --- state operations --------------------------------------------------------------------------


def test_products_and_powers():
    assert FS([1, 0]) * FS([0, 1]) == FS([1, 0, 0, 1])
    assert FS([1, 0]) ** 3 == FS([1, 0, 1, 0, 1, 0]) and FS([1]) ** 0 == FS()
    with pytest.raises(RuntimeError, match="Fock state code buffer is limited to 8191 photons"):
        FS([200]) ** 41


def test_imul_changes_every_name():
    s = FS([1])
    t = s
    s *= FS([0, 1])
    assert t is s and t == FS([1, 0, 1])


def test_imul_failure_leaves_state():
    s = FS([200])
    t = FS([200]) ** 40
    with pytest.raises(RuntimeError, match="limited to 8191"):
        t *= s
    assert t == FS([200]) ** 40


def test_hash_and_equality():
    assert {FS([1, 0]): 1}[FS([1, 0])] == 1
    assert hash(FS([1, 0])) == hash(FS("|1,0>")) and FS([1, 0]) != FS([0, 1])
    assert FS([1, 0]).__hash__() >= 0


def test_text_forms():
    s = FS([1, 0, 2])
    assert str(s) == repr(s) == "|1,0,2>" and str(FS()) == "|>"


def test_sequence_protocol():
    s = FS([2, 0, 1])
    assert list(s) == [2, 0, 1] and 1 in s and 3 not in s
    assert s[2] == 1
    with pytest.raises(IndexError, match="invalid mode"):
        s[-1]  # negative indices do not count from the end


def test_merge():
    assert FS([1, 0]).merge(FS([1, 1])) == FS([2, 1])
    with pytest.raises(RuntimeError, match="Cannot merge fock states of different length"):
        FS([1]).merge(FS([1, 0]))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FS([1]).merge(1)  # a plain method, not an operator


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.threshold_detection(), FS([1, 0, 1, 1])),
        (lambda s: s.threshold_detection(2), FS([2, 0, 2, 1])),
        (lambda s: s.remove_modes([0, 2, 0]), FS([0, 1])),
        (lambda s: s.mode2photon(1), -1),
        (lambda s: s.mode2photon(2), 3),
        (lambda s: s.photon2mode(5), 2),
        (lambda s: s.prodnfact(), 36.0),
        (lambda s: s.get_mode_annotations(0), None),
        (lambda s: s.get_photon_annotation(99), None),
        (lambda s: s.has_annotations or s.has_polarization, False),
    ],
)
def test_members(call, expected):
    assert call(FS([3, 0, 3, 1])) == expected


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.threshold_detection(0), ValueError, "detections must be positive"),
        (lambda s: s.remove_modes([4]), RuntimeError, "Mode index to remove out of bound"),
        (lambda s: s.photon2mode(7), IndexError, "photon index out of range"),
        (lambda s: s.mode2photon(-1), IndexError, "mode index out of range"),
        (lambda s: FS([171]).prodnfact(), OverflowError, "overflow error in FockState::prodnfact()"),
    ],
)
def test_member_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(FS([3, 0, 3, 1]))


def test_clear_annotations_returns_receiver():
    s = FS([1, 2])
    assert s.clear_annotations() is s
    with pytest.raises(AttributeError):
        s.has_annotations = True


def test_partition_counts_distinct_splits():
    s = FS([2, 1])
    ways = s.partition([1, 2])
    assert isinstance(ways, list) and all(isinstance(w, lc.BSSamples) for w in ways)
    # photons {0, 0, 1}: one photon alone is either from mode 0 or mode 1
    assert sorted((str(a), str(b)) for a, b in ways) == [("|0,1>", "|2,0>"), ("|1,0>", "|1,1>")]
    for a, b in ways:
        assert (a.n, b.n) == (1, 2) and a.merge(b) == s


# --- slicing ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, expected",
    [(slice(-2, None), FS([3, 4])), (slice(10, 20), FS()), (slice(1, None), FS([1, 2, 3, 4])),
     (slice(None, None, 2), FS([0, 2, 4])), (slice(1, 4, 2), FS([1, 3])), (slice(None, None, 2**40), FS([0]))],
)
def test_getitem_slices(key, expected):
    assert FS([0, 1, 2, 3, 4])[key] == expected


@pytest.mark.parametrize(
    "key, exc, text",
    [(slice(None, None, 0), ValueError, "slice step cannot be zero"),
     (slice(None, None, -1), ValueError, "slice step must be at least 1"),
     (slice(3, 0, -2), ValueError, "slice step must be at least 1"),
     (slice(None, None, -(2**32) + 1), ValueError, "slice step must be at least 1"),
     (slice(1, "a"), TypeError, "slice indices must be integers")],
)
def test_getitem_slice_errors(key, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        FS([0, 1, 2, 3, 4])[key]


def test_slice_method_uses_engine_bounds():
    s = FS([1, 0, 2])
    assert s.slice(-2, 3, 1) == FS([0, 2])
    with pytest.raises(ValueError, match="slice step must be at least 1"):
        s.slice(0, 3, -1)


@pytest.mark.parametrize(
    "args, expected",
    [((FS([9]), 1, 2), FS([1, 9, 2])), ((slice(1, 2), FS([9])), FS([1, 9, 2])), ((slice(-1, None), FS([5])), FS([1, 0, 5])),
     ((slice(2, 0), FS()), FS([1, 0, 2])), ((FS(), 2, 0), FS([1, 0, 2])), ((FS(), 2**31 - 1, -(2**31)), FS([1, 0, 2]))],
)
def test_set_slice(args, expected):
    assert FS([1, 0, 2]).set_slice(*args) == expected


@pytest.mark.parametrize(
    "args, exc, text",
    [((FS([9, 9]), 1, 2), ValueError, "invalid FockState to replace in slice"),
     ((slice(2, 0), FS([5])), ValueError, "invalid FockState to replace in slice"),
     ((slice(0, 4, 2), FS([9, 9])), RuntimeError, "set_slice does not support step!=1"),
     ((slice(None, None, -1), FS([9, 9, 9])), RuntimeError, "set_slice does not support step!=1"),
     ((slice(None, None, 0), FS([9, 9, 9])), ValueError, "slice step cannot be zero")],
)
def test_set_slice_errors(args, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        FS([1, 0, 2]).set_slice(*args)


# --- iteration ---------------------------------------------------------------------------------


def test_mode_iterator():
    it = iter(FS([0, 3]))
    assert iter(it) is it and type(it) is lc.ModeIterator
    assert (next(it), next(it)) == (0, 3)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert list(FS()) == []
    with pytest.raises(TypeError, match="No constructor defined!"):
        lc.ModeIterator()


def test_iterator_outlives_state():
    it = iter(FS([2, 0, 1]))
    gc.collect()
    assert list(it) == [2, 0, 1]


def test_iterator_survives_in_place_product():
    s = FS([9, 1, 0])  # more than 8 photons: the code sits on the heap
    it = iter(s)
    assert next(it) == 9
    s *= FS([7] * 30)  # replaces the code buffer
    s *= FS([1])
    assert list(it) == [1, 0]


# --- copies, pickling, class shape ---------------------------------------------------------------


def test_copies():
    s = FS([1, 2])
    memo = {}
    for c in (copy.copy(s), copy.deepcopy(s), s.__deepcopy__(memo)):
        assert c == s and c is not s and type(c) is FS
    assert memo == {}  # __deepcopy__ does not record itself
    with pytest.raises(TypeError, match="incompatible function arguments"):
        s.__deepcopy__([])


def test_subclass_copy_is_base_class():
    class Sub(FS):
        pass

    s = Sub([1, 0])
    assert FS([1]) * FS([0]) == FS([1, 0]) and s == FS([1, 0])
    assert type(copy.copy(s)) is FS and s.clear_annotations() is s


def test_no_pickling_no_dict():
    with pytest.raises(TypeError):
        pickle.dumps(FS([1]))
    with pytest.raises(AttributeError):
        FS([1]).x = 1


# --- interface: member order and docstrings --------------------------------------------------------

MEMBER_ORDER = [
    "__init__", "__len__", "m", "n", "__str__", "__repr__", "__iter__", "__hash__", "__copy__", "__deepcopy__", "__eq__",
    "__ne__", "__mul__", "__rmul__", "__imul__", "__add__", "__sub__", "__neg__", "__pow__", "merge", "__getitem__",
    "set_slice", "slice", "remove_modes", "photon2mode", "mode2photon", "prodnfact", "clear_annotations",
    "get_mode_annotations", "get_photon_annotation", "has_annotations", "has_polarization", "inject_annotation",
    "partition", "threshold_detection",
]


def test_member_order():
    present = [k for k in vars(FS) if k in MEMBER_ORDER]
    assert present == [k for k in MEMBER_ORDER if k in present]
    assert {"__init__", "merge", "set_slice", "partition", "threshold_detection"} <= set(present)


@pytest.mark.parametrize(
    "member, text",
    [
        (FS.__init__, "__init__(self: lucerna.FockState, arg0: typing.SupportsInt) -> None\n\nvacuum state constructor, 0 photons"),
        (FS.__init__, "code: collections.abc.Sequence[typing.SupportsInt]) -> None\n\nconstructor from existing fockstate vector"),
        (FS.m, ":return: The number of modes"),
        (FS.merge, "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"),
        (FS.set_slice, "Creates a new state from ``self`` with a section replaced by an ``other`` state."),
        (FS.remove_modes, "\n:param modes: The list of modes to remove.\n:return: A new state with only the modes that are not in ``modes``\n"),
        (FS.prodnfact, "(``self[0]! * self[1]! * ... * self[m-1]!``)"),
        (FS.has_polarization, '(key "P"), ``False`` otherwise.'),
        (FS.threshold_detection, ":return: a new ``FockState`` where the photon count of mode m is min(threshold, self[m])\n"),
        (FS, "|1,2,3> containing 6 photons"),
    ],
)
def test_docstrings(member, text):
    assert text in member.__doc__


@pytest.mark.parametrize("cls", [FS, lc.NoisyFockState, lc.AnnotatedFockState])
def test_merge_docstring_gives_the_two_rules(cls):
    assert (
        "it can hold all the information.\n\n"
        "  * A ``FockState`` photons are converted to {0} to give a ``NoisyFockState``.\n"
        "  * A ``NoisyFockState`` photons are converted to {_:`noise_tag`} for an ``AnnotatedFockState``.\n"
    ) in cls.merge.__doc__


# --- members that take or give the other state classes ------------------------------------------


def test_noisy_operands():
    noisy = FS([0, 1]).inject_annotation(1)
    assert type(noisy) is lc.NoisyFockState and str(FS([2, 1]).inject_annotation(3)) == "|2{3},{3}>"
    product = FS([1, 0]) * noisy
    assert type(product) is lc.NoisyFockState and str(product) == "|{0},0,0,{1}>"
    assert str(FS([1, 0]).merge(noisy)) == "|{0},{1}>"
    assert str(FS([1, 0, 2]).set_slice(FS([1]).inject_annotation(4), 1, 2)) == "|{0},{4},2{0}>"
    assert str(FS([1, 0, 2]).set_slice(slice(1, 2), FS([1]).inject_annotation(4))) == "|{0},{4},2{0}>"
    assert FS([1]) != FS([1]).inject_annotation(0)
    for tag in (256, -1):
        with pytest.raises(TypeError):
            FS([1]).inject_annotation(tag)


def test_annotated_operands():
    annotated = lc.AnnotatedFockState("|0,{P:H}>")
    results = [FS([1, 0]) * annotated, FS([1, 0]).merge(annotated), FS([1, 0, 2]).set_slice(annotated, 1, 3),
               FS([1, 0, 2]).set_slice(slice(1, 3), annotated)]
    assert all(type(r) is lc.AnnotatedFockState for r in results)
    assert [str(r) for r in results] == ["|1,0,0,{P:H}>", "|1,{P:H}>", "|1,0,{P:H}>", "|1,0,{P:H}>"]
    injected = FS([1, 1]).inject_annotation(lc.Annotation("a:0,b:1+2j"))
    assert type(injected) is lc.AnnotatedFockState and str(injected) == "|{a:0,b:(1,2)},{a:0,b:(1,2)}>"
    assert FS([1, 0]) != lc.AnnotatedFockState([1, 0])


@pytest.mark.parametrize(
    "expr, state, amplitude",
    [(lambda s: s * 2, FS([1]), 2), (lambda s: s * 2.0, FS([1]), 2), (lambda s: s * 2j, FS([1]), 2j),
     (lambda s: 2 * s, FS([1]), 2), (lambda s: 2j * s, FS([1]), 2j), (lambda s: True * s, FS([1]), 1),
     (lambda s: s * 2147483648, FS([1]), 2147483648), (lambda s: -s, FS([1]), -1),
     (lambda s: s + FS([0]), FS([0]), 1), (lambda s: s - FS([0]), FS([0]), -1), (lambda s: s - FS([0]), FS([1]), 1)],
)
def test_scalar_and_sum_operands(expr, state, amplitude):
    sv = expr(FS([1]))
    assert type(sv) is lc.StateVector and sv.m == 1 and sv[state] == amplitude


def test_sums_keep_each_kind():
    noisy = lc.NoisyFockState(FS([1]), [2])
    sv = FS([1]) + noisy
    assert len(sv) == 2 and sorted(type(k).__name__ for k in sv.keys()) == ["FockState", "NoisyFockState"]
    with pytest.raises(RuntimeError, match="The mode count in both StateVectors is different"):
        FS([1]) + FS([1, 0])


def test_imul_by_number_rebinds():
    s = FS([1])
    t = s
    s *= 2
    assert type(s) is lc.StateVector and t == FS([1])


SANITIZED = bool(os.environ.get("LUCERNA_SANITIZER"))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves address space of its own")
def test_partition_memory_follows_the_distinct_results(child):
    # 10! groupings of 252 distinct splits: listing them all first took 2 GB.
    script = textwrap.dedent("""
        import resource, lucerna as lc
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
        print(len(lc.FockState([5, 5]).partition([1] * 10)))
    """)
    done = child(script, check=False)
    assert done.stdout.strip() == "252", done.stderr


def test_partition_compares_sizes_with_the_photons_first():
    # A group larger than the photon count yields nothing, without sizing anything by it.
    assert FS([4]).partition([2**31 - 1]) == []
    assert FS([1, 1]).partition([1, 2**31 - 1]) == []
    with pytest.raises(ValueError, match=re.escape("cannot create std::vector larger than max_size()")):
        FS([4]).partition([-1])


def test_partition_matches_brute_force():
    state = FS([2, 1, 1])
    photons = [0, 0, 1, 2]
    expected = set()
    for order in itertools.permutations(range(4)):
        groups = (order[:1], order[1:3], order[3:])
        expected.add(tuple(tuple(sum(1 for p in g if photons[p] == mode) for mode in range(3)) for g in groups))
    got = {tuple(tuple(s) for s in way) for way in state.partition([1, 2, 1])}
    assert got == expected


def test_non_utf8_text_is_quoted_escaped_with_its_caret():
    message = "Invalid character. Should be a digit.\n|\\xff>\n^"
    with pytest.raises(ValueError) as raised:
        FS(b"|\xff>")
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        FS(b"|1,\xfe\xfe,x>")
    assert str(raised.value).splitlines() == ["Invalid character. Should be a digit.", "|1,\\xfe\\xfe,x>",
                                              "  ^"]
    # Valid UTF-8 is quoted as it is.
    with pytest.raises(ValueError, match=re.escape("|1,é>")):
        FS("|1,é>")
