import copy
import itertools
import operator
import random
import re

import pytest

import lucerna as lc

SEED = 137
MODES = 5

# ---- a Python model of expressions: random trees, their text and their truth value ----

COMPARATORS = {
    "==": operator.eq,
    "!=": operator.ne,
    ">": operator.gt,
    ">=": operator.ge,
    "<": operator.lt,
    "<=": operator.le,
}
SPELLINGS = {"and": ["&", "AND", "and"], "or": ["|", "OR", "or"], "xor": ["^", "XOR", "xor"], "not": ["!", "NOT"]}


def random_tree(rng, depth=0):
    if depth >= 3 or rng.random() < 0.4:
        modes = rng.sample(range(MODES), rng.randint(1, 3))
        return ("leaf", modes, rng.choice(list(COMPARATORS)), rng.randint(0, 3))
    kind = rng.choice(["and", "or", "xor", "not"])
    if kind == "not":
        return ("not", random_tree(rng, depth + 1))
    return (kind, [random_tree(rng, depth + 1) for _ in range(rng.randint(2, 3))])


def render(tree, rng):
    """Text of `tree` with random spellings and spacing; every operand that is not a leaf is bracketed."""
    kind = tree[0]
    if kind == "leaf":
        _, modes, op, count = tree
        return f"[{','.join(map(str, modes))}]{rng.choice(['', ' '])}{op} {count}"
    if kind == "not":
        return f"{rng.choice(SPELLINGS['not'])} ({render(tree[1], rng)})"

    def operand(child):
        text = render(child, rng)
        return text if child[0] == "leaf" else f"({text})"

    return f" {rng.choice(SPELLINGS[kind])} ".join(operand(c) for c in tree[1])


def truth(tree, counts):
    kind = tree[0]
    if kind == "leaf":
        _, modes, op, count = tree
        return COMPARATORS[op](sum(counts[m] for m in modes), count)
    if kind == "not":
        return not truth(tree[1], counts)
    values = [truth(c, counts) for c in tree[1]]
    if kind == "and":
        return all(values)
    if kind == "or":
        return any(values)
    return sum(values) % 2 == 1


def random_trees(count, seed=SEED):
    rng = random.Random(seed)
    return [(tree, render(tree, rng)) for tree in (random_tree(rng) for _ in range(count))]


ALL_STATES = [list(c) for c in itertools.product(range(3), repeat=MODES)]

# ---- construction and text forms ----

EMPTY_FORMS = [lambda: lc.PostSelect(), lambda: lc.PostSelect(""), lambda: lc.PostSelect("    ")]


def cleared():
    ps = lc.PostSelect("[0] == 1")
    ps.clear()
    return ps


@pytest.mark.parametrize("make", EMPTY_FORMS + [cleared])
def test_empty_forms_accept_everything(make):
    ps = make()
    assert ps == lc.PostSelect() and lc.PostSelect() == ps
    assert str(ps) == "" and repr(ps) == ""
    assert not ps.has_condition
    assert ps.modes == set()
    for counts in ([], [0], [3, 0, 1]):
        assert ps(lc.FockState(counts))
        assert ps(lc.FockState(counts), 0)
        assert ps(lc.FockState(counts), -5)
    assert ps.can_compose_with([0, 1])
    assert ps.is_independent_with(lc.PostSelect("[0] == 1"))
    assert lc.PostSelect("[0] == 1").is_independent_with(ps)
    ps.shift_modes(-3)
    ps.apply_permutation([], -1)
    assert ps == lc.PostSelect()


@pytest.mark.parametrize(
    "text, printed",
    [
        ("[0] == 1", "[0] == 1"),
        ("  [ 2 , 0 ] >= 1  ", "[0, 2] >= 1"),
        ("[0,1] == 1 & [2] > 1", "([0, 1] == 1 & [2] > 1)"),
        ("[0]==1 and [1]==1 AND [2]<=0", "([0] == 1 & [1] == 1 & [2] <= 0)"),
        ("[0] == 1 OR [1] < 2 or [2] != 0", "([0] == 1 | [1] < 2 | [2] != 0)"),
        ("[0] == 1 XOR [1] > 1 xor [3] > 0 ^ [4] == 0", "([0] == 1 ^ [1] > 1 ^ [3] > 0 ^ [4] == 0)"),
        ("NOT [0] == 1", "! [0] == 1"),
        ("! [0] == 1 & [1] == 0", "! ([0] == 1 & [1] == 0)"),
        ("(([0] == 1))", "[0] == 1"),
        ("([0,1] == 1 & [2] > 1) | [2] == 0", "(([0, 1] == 1 & [2] > 1) | [2] == 0)"),
        ("[0] == 1 & NOT [1] == 1", "([0] == 1 & (! [1] == 1))"),
        ("[0,1] == 1 & [2] > 1\n  ", "([0, 1] == 1 & [2] > 1)"),
    ],
)
def test_parse_and_print(text, printed):
    ps = lc.PostSelect(text)
    assert str(ps) == printed
    assert repr(ps) == printed
    assert ps.has_condition
    assert lc.PostSelect(printed) == ps


@pytest.mark.parametrize(
    "text, message",
    [
        ("\t", "Couldn't parse post selection expression: \t"),
        ("[0] = 1", "Couldn't parse post selection expression: [0] = 1"),
        ("[0,1] == 1 & [2] > 1)", "Couldn't parse post selection expression: [0,1] == 1 & [2] > 1)"),
        ("[0] == 1 & [1] == 1 | [2] == 1", "Couldn't parse post selection expression: [0] == 1 & [1] == 1 | [2] == 1"),
        ("[] == 1", "Couldn't parse post selection expression: [] == 1"),
        ("[0] == -1", "Couldn't parse post selection expression: [0] == -1"),
        ("[-1] == 1", "Couldn't parse post selection expression: [-1] == 1"),
        ("not [0] == 1", "Couldn't parse post selection expression: not [0] == 1"),
        ("[2, 0, 2] == 1", "[0, 2, 2] should be a set."),
        ("[0] == 1 & ![1, 1] == 0", "[1, 1] should be a set."),
        ("[3, 4294967295] == 1", "[-1, 3] should contains only positive value."),
        ("[0] == 4294967295", "Expected photon number must be greater or equal to zero, instead is -1."),
    ],
)
def test_parse_errors(text, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        lc.PostSelect(text)


def test_deep_nesting_is_refused_not_crashed():
    text = "(" * 100000 + "[0] == 1" + ")" * 100000
    message = ("Couldn't parse post selection expression, nested deeper than the limit of 200 levels of "
               "parentheses and NOTs: (((")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        lc.PostSelect(text)


@pytest.mark.parametrize("bad", [None, 1, 1.0, ["[0] == 1"]])
def test_constructor_refuses_non_text(bad):
    with pytest.raises(TypeError):
        lc.PostSelect(bad)


def test_printed_forms_reparse_equal_for_random_trees():
    for tree, text in random_trees(300):
        ps = lc.PostSelect(text)
        again = lc.PostSelect(str(ps))
        assert again == ps and ps == again, text
        assert str(again) == str(ps)
        assert ps.modes == set(m for m in flatten_modes(tree))


def flatten_modes(tree):
    if tree[0] == "leaf":
        yield from tree[1]
    elif tree[0] == "not":
        yield from flatten_modes(tree[1])
    else:
        for child in tree[1]:
            yield from flatten_modes(child)


# ---- evaluation ----


@pytest.mark.parametrize(
    "text, counts, expected",
    [
        ("[0,1] == 1 & [2] > 1", [0, 1, 2], True),
        ("[0,1] == 1 & [2] > 1", [0, 1, 0], False),
        ("[0,1] == 1 & [2] > 1", [1, 1, 2], False),
        ("([0,1] == 1 & [2] > 1) | [2] == 0", [0, 1, 1], False),
        ("([0,1] == 1 & [2] > 1) | [2] == 0", [0, 1, 0], True),
        ("([0,1] == 1 & [2] > 1) | [2] == 0", [1, 1, 2], False),
        ("[0] == 1 ^ [1] == 1 ^ [2] == 1", [1, 1, 1], True),
        ("[0] == 1 ^ [1] == 1 ^ [2] == 1", [1, 1, 0], False),
        ("NOT [0] >= 2", [1], True),
        ("[0] != 0", [0, 5], False),
        ("[1] <= 0", [4, 0], True),
    ],
)
def test_evaluate(text, counts, expected):
    assert lc.PostSelect(text)(lc.FockState(counts)) is expected


def test_issue_example():
    assert lc.PostSelect("[0,1] == 1 & [2] > 1")(lc.FockState([0, 1, 2])) is True


def test_evaluation_matches_the_logic_for_random_trees():
    for tree, text in random_trees(60, seed=SEED + 1):
        ps = lc.PostSelect(text)
        for counts in ALL_STATES:
            assert ps(lc.FockState(counts)) == truth(tree, counts), (text, counts)


@pytest.mark.parametrize("text", ["[3] == 1", "[0] == 1 & [5] == 1", "[0] == 0 | [4] == 0"])
def test_state_with_fewer_modes_than_the_expression(text):
    ps = lc.PostSelect(text)
    for state in (lc.FockState([1, 0, 0]), lc.FockState([])):
        with pytest.raises(ValueError, match="out of range"):
            ps(state)
        with pytest.raises(ValueError, match="out of range"):
            ps(state, 3)


@pytest.mark.parametrize(
    "text, counts, total, expected",
    [
        ("[0] == 1", [0], 1, True),
        ("[0] == 1", [0], 0, False),
        ("[0] == 1", [1], 1, True),
        ("[0] == 1", [1], 0, False),  # budget below what the state already holds
        ("[0] == 1 & [1] == 1", [0, 0], 1, False),
        ("[0] == 1 & [1] == 1", [0, 0], 2, True),
        ("[0] == 1 & [1] == 1", [1, 0], 2, True),
        ("[0] < 1", [1, 0], 5, False),
        ("[0] > 1", [0, 0], 2, True),
        ("[0] > 1", [0, 0], 1, False),
        # The most negative budget must not wrap round to a large one.
        ("[0] == 1", [1], -(2**31), False),
        ("[0] >= 0", [2], -(2**31), False),
    ],
)
def test_evaluate_with_photon_budget(text, counts, total, expected):
    assert lc.PostSelect(text)(lc.FockState(counts), total) is expected


def test_budget_is_a_32_bit_int():
    ps = lc.PostSelect("[0] == 1")
    with pytest.raises(TypeError):
        ps(lc.FockState([0]), 2**31)
    with pytest.raises(TypeError):
        ps(lc.FockState([0]), 1.0)
    assert ps(lc.FockState([0]), True)  # bool is an int


def test_noisy_states_evaluate_as_their_photons():
    ps = lc.PostSelect("([0,1] == 1 & [2] > 1) | [2] == 0")
    for counts in ([0, 1, 2], [0, 1, 0], [1, 1, 2], [0, 1, 1]):
        fs = lc.FockState(counts)
        noisy = lc.NoisyFockState(fs, list(range(fs.n)))
        assert ps(noisy) == ps(fs)
        for total in range(fs.n - 1, fs.n + 3):
            assert ps(noisy, total) == ps(fs, total)


def test_annotated_states_evaluate_as_their_photons():
    ps = lc.PostSelect("([0,1] == 1 & [2] > 1) | [2] == 0")
    for counts in ([0, 1, 2], [0, 1, 0], [1, 1, 2], [0, 1, 1]):
        annotated = lc.AnnotatedFockState(counts, {1: ["P:H"] * counts[1]})
        fs = lc.FockState(counts)
        assert ps(annotated) == ps(fs)
        for total in range(fs.n - 1, fs.n + 3):
            assert ps(annotated, total) == ps(fs, total)


@pytest.mark.parametrize("bad", [None, [0, 1, 2], "|0,1,2>"])
def test_call_refuses_what_is_not_a_state(bad):
    with pytest.raises(TypeError):
        lc.PostSelect("[0] == 1")(bad)


# ---- equality, hashing and copies ----


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ("[0] == 1 & [1] == 1", "[1] == 1 AND [0] == 1", True),
        ("[0] == 1 & [0] == 1", "[0] == 1 & [1] == 1", False),
        ("[0] == 1 | [1] == 1", "[0] == 1 & [1] == 1", False),
        ("[0, 1] == 1", "[1, 0] == 1", True),
        ("[0] == 1", "[0] != 1", False),
        ("[0] == 1", "[0] == 2", False),
        ("! [0] == 1", "[0] == 1", False),
        ("", "[0] == 0", False),
        ("", "   ", True),
    ],
)
def test_equality_is_symmetric(a, b, equal):
    pa, pb = lc.PostSelect(a), lc.PostSelect(b)
    assert (pa == pb) is equal
    assert (pb == pa) is equal
    assert (pa != pb) is not equal


def test_equality_is_symmetric_over_random_trees():
    pss = [lc.PostSelect(text) for _, text in random_trees(25, seed=SEED + 2)]
    for a, b in itertools.product(pss, repeat=2):
        assert (a == b) == (b == a)
    assert all(p == copy.copy(p) for p in pss)


def test_unhashable_and_compared_only_with_post_selects():
    with pytest.raises(TypeError):
        hash(lc.PostSelect())
    with pytest.raises(TypeError):
        lc.PostSelect() == 0
    with pytest.raises(TypeError):
        lc.PostSelect("[0] == 1") == "[0] == 1"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
@pytest.mark.parametrize(
    "change",
    [
        lambda ps: ps.merge(lc.PostSelect("[3] == 0")),
        lambda ps: ps.shift_modes(2),
        lambda ps: ps.apply_permutation([2, 1, 0]),
        lambda ps: ps.clear(),
    ],
)
def test_copies_are_independent(copier, change):
    original = lc.PostSelect("[0,1] == 1 & [2] > 1")
    duplicate = copier(original)
    assert duplicate == original and duplicate is not original
    change(original)
    assert str(duplicate) == "([0, 1] == 1 & [2] > 1)"
    assert duplicate(lc.FockState([0, 1, 2]))


def test_deepcopy_memo():
    ps = lc.PostSelect("[0] == 1")
    memo = {}
    assert ps.__deepcopy__(memo) == ps
    assert memo == {}
    with pytest.raises(TypeError):
        ps.__deepcopy__(None)


def test_read_only_properties():
    ps = lc.PostSelect("[0] == 1")
    with pytest.raises(AttributeError):
        ps.modes = {1}
    with pytest.raises(AttributeError):
        ps.has_condition = False


# ---- rewriting ----


@pytest.mark.parametrize(
    "text, shift, printed",
    [
        ("[0,1] == 1 & [2] > 1", 2, "([2, 3] == 1 & [4] > 1)"),
        ("[3] == 1 | [5] < 2", -3, "([0] == 1 | [2] < 2)"),
        ("[1] == 1", 0, "[1] == 1"),
    ],
)
def test_shift_modes(text, shift, printed):
    ps = lc.PostSelect(text)
    ps.shift_modes(shift)
    assert str(ps) == printed


@pytest.mark.parametrize("text, shift, low", [("[0] == 1", -1, 0), ("[2] == 1 & [4] == 0", -3, 2)])
def test_shift_below_zero_is_refused(text, shift, low):
    ps = lc.PostSelect(text)
    message = f"Cannot shift modes: min is {low}, offset is {shift} (would result in a negative value)"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ps.shift_modes(shift)
    assert ps == lc.PostSelect(text)


def test_shift_follows_the_state():
    # Prepending k empty modes to a state moves its photons k modes up, as shift_modes(k) moves the conditions.
    for tree, text in random_trees(20, seed=SEED + 3):
        ps = lc.PostSelect(text)
        shifted = copy.copy(ps)
        shifted.shift_modes(2)
        for counts in ALL_STATES[::7]:
            assert shifted(lc.FockState([0, 0] + counts)) == ps(lc.FockState(counts))


@pytest.mark.parametrize(
    "text, perm, first, printed",
    [
        ("[0] == 1 & [2] > 1", [1, 0], 0, "([1] == 1 & [2] > 1)"),
        ("[0,2] == 1", [1, 0], 1, "[0, 1] == 1"),
        ("[2,5] == 1", [1, 0], 2, "[3, 5] == 1"),
        ("[0] == 1 | [1] == 2 | [2] == 0", [2, 0, 1], 0, "([2] == 1 | [0] == 2 | [1] == 0)"),
    ],
)
def test_apply_permutation(text, perm, first, printed):
    ps = lc.PostSelect(text)
    if first == 0:
        ps.apply_permutation(perm)
    else:
        ps.apply_permutation(perm, first_mode=first)
    assert str(ps) == printed


@pytest.mark.parametrize(
    "perm, first, message",
    [
        ([0, 2], 0, "In applyPermutation: [0, 2] is not a permutation"),
        ([1, 1], 0, "In applyPermutation: [1, 1] is not a permutation"),
        ([-1, 0], 0, "In applyPermutation: [-1, 0] is not a permutation"),
        ([1, 0], -1, "In applyPermutation: first mode can't be negative (here is -1)"),
    ],
)
def test_apply_permutation_errors(perm, first, message):
    ps = lc.PostSelect("[0] == 1 & [2] > 1")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ps.apply_permutation(perm, first)
    assert str(ps) == "([0] == 1 & [2] > 1)"


def test_permutation_follows_the_state():
    # Moving the photons of mode first + k to mode first + perm[k] keeps the answer of the permuted conditions.
    rng = random.Random(SEED)
    for tree, text in random_trees(20, seed=SEED + 4):
        ps = lc.PostSelect(text)
        first = rng.randint(0, 2)
        perm = rng.sample(range(MODES - first), MODES - first)
        permuted = copy.copy(ps)
        permuted.apply_permutation(perm, first)
        for counts in ALL_STATES[::5]:
            moved = list(counts)
            for k, p in enumerate(perm):
                moved[first + p] = counts[first + k]
            assert permuted(lc.FockState(moved)) == ps(lc.FockState(counts)), (text, perm, first)


def test_merge_is_an_and():
    trees = random_trees(10, seed=SEED + 5)
    for (ta, a), (tb, b) in itertools.combinations(trees, 2):
        merged = lc.PostSelect(a)
        merged.merge(lc.PostSelect(b))
        assert merged.modes == lc.PostSelect(a).modes | lc.PostSelect(b).modes
        for counts in ALL_STATES[::11]:
            assert merged(lc.FockState(counts)) == (truth(ta, counts) and truth(tb, counts))


def test_merge_with_empty_sides():
    ps = lc.PostSelect()
    ps.merge(lc.PostSelect("[0] == 1"))
    assert ps == lc.PostSelect("[0] == 1") and ps.has_condition
    ps.merge(lc.PostSelect())
    assert ps == lc.PostSelect("[0] == 1")
    ps.merge(lc.PostSelect("[1] < 2"))
    assert str(ps) == "([0] == 1 & [1] < 2)"
    # Merging an AND root with itself finds every child already there.
    ps.merge(ps)
    assert str(ps) == "([0] == 1 & [1] < 2)"
    single = lc.PostSelect("[0] == 1")
    single.merge(single)
    assert str(single) == "([0] == 1 & [0] == 1)"


@pytest.mark.parametrize(
    "modes, expected", [([0, 1], True), ([1, 0], True), ([1, 2], False), ([3], True), ([0, 3], False), ([], True)]
)
def test_can_compose_with(modes, expected):
    assert lc.PostSelect("[0, 1] == 1 & [2] > 1").can_compose_with(modes) is expected


@pytest.mark.parametrize(
    "a, b, expected",
    [("[0] == 1", "[1] > 0", True), ("[0] == 1", "[0,1] < 2", False), ("[0] == 1 & [2] == 0", "[1] == 1", True)],
)
def test_is_independent_with(a, b, expected):
    assert lc.PostSelect(a).is_independent_with(lc.PostSelect(b)) is expected
    assert lc.PostSelect(b).is_independent_with(lc.PostSelect(a)) is expected


def test_rewriting_argument_types():
    ps = lc.PostSelect("[0] == 1")
    with pytest.raises(TypeError):
        ps.shift_modes(1.0)
    with pytest.raises(TypeError):
        ps.apply_permutation("10")
    with pytest.raises(TypeError):
        ps.merge("[1] == 1")
    with pytest.raises(TypeError):
        ps.is_independent_with(None)
    assert ps.can_compose_with((1, 2)) is True  # any sequence of int


def test_docstrings():
    assert "[0,1] == 1 & [2] > 1" in lc.PostSelect.__doc__
    assert "Clear all existing conditions" in lc.PostSelect.clear.__doc__
    assert lc.PostSelect.has_condition.__doc__ == "Returns True if at least one condition is defined"


@pytest.mark.parametrize("shift", [2147483647, 2147483643])
def test_shift_past_the_mode_range_is_refused_unchanged(shift):
    ps = lc.PostSelect("[5] == 1 & [0, 2] < 2")
    message = f"Cannot shift modes: max is 5, offset is {shift} (would result in a value above 2147483647)"
    with pytest.raises(ValueError, match=re.escape(message)):
        ps.shift_modes(shift)
    assert str(ps) == "([5] == 1 & [0, 2] < 2)"
    ps.shift_modes(2147483642)
    assert ps.modes == {2147483642, 2147483644, 2147483647}
    assert lc.PostSelect(str(ps)) == ps


def test_permutation_past_the_mode_range_is_refused_unchanged():
    ps = lc.PostSelect("[2147483646] == 1")
    with pytest.raises(ValueError, match=re.escape("In applyPermutation: mode 2147483646 would become 2147483648")):
        ps.apply_permutation([2, 1, 0], 2147483646)
    assert str(ps) == "[2147483646] == 1"
    ps.apply_permutation([1, 0], 2147483646)
    assert str(ps) == "[2147483647] == 1"


def test_non_utf8_expression_is_quoted_escaped():
    with pytest.raises(RuntimeError, match=re.escape("Couldn't parse post selection expression: [0] == 1 \\xff")):
        lc.PostSelect(b"[0] == 1 \xff")


TOO_DEEP = "Couldn't parse post selection expression, nested deeper than the limit of 200 levels of parentheses and NOTs: "


@pytest.mark.parametrize("text", ["!" * 500 + "[0]==1", "(" * 201 + "[0]==1" + ")" * 201])
def test_nesting_past_the_limit_says_so(text):
    with pytest.raises(RuntimeError, match=re.escape(TOO_DEEP + text)):
        lc.PostSelect(text)


def chain(levels):
    return "(![0]==1 ^ " * levels + "[1]<2" + ")" * levels


def test_partial_state_test_of_nested_xors_is_quick():
    # Asking each holding child both ways took 2.5 times longer per level: seconds at 24 levels.
    ps = lc.PostSelect(chain(66))
    assert ps(lc.FockState([1, 0]), 3) is True
    assert ps(lc.FockState([1, 0]), 1) is True
    assert ps(lc.FockState([0, 2])) is ps(lc.FockState([0, 2]), 2)


@pytest.mark.parametrize("text, accepted", [
    # The text form writes "! (" for the outer level and "(! (" for each inner one: 3 L - 1 deep.
    (chain(67), True),
    (chain(68), False),
    # A NOT inside a list is written in parentheses of its own.
    ("[0]==1 & !" * 66 + "[1]==1", True),
    ("[0]==1 & !" * 67 + "[1]==1", False),
    # The text may leave out the parentheses of the outer list; its text form may not.
    ("[0]==1 & (" * 199 + "[1]==1 | [2]==1" + ")" * 199, True),
    ("[0]==1 & (" * 200 + "[1]==1 | [2]==1" + ")" * 200, False),
])
def test_the_limit_counts_depth_as_the_text_form_writes_it(text, accepted):
    if not accepted:
        with pytest.raises(RuntimeError, match=re.escape(TOO_DEEP)):
            lc.PostSelect(text)
        return
    ps = lc.PostSelect(text)
    assert lc.PostSelect(str(ps)) == ps


def test_merge_refuses_a_result_nested_too_deep():
    # 199 NOTs print 199 deep alone, 201 deep as a child of the merged AND.
    deep = lc.PostSelect("!" * 199 + "[1]==1")
    other = lc.PostSelect("[0] == 1")
    message = "Cannot merge post selection expressions: the result would nest deeper than the limit of 200 levels"
    for target, source in ((other, deep), (deep, other)):
        before = str(target)
        with pytest.raises(RuntimeError, match=re.escape(message)):
            target.merge(source)
        assert str(target) == before
    shallower = lc.PostSelect("!" * 197 + "[1]==1")
    other.merge(shallower)
    assert lc.PostSelect(str(other)) == other
