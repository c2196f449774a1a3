import importlib
import os
import re
import signal
import sys
import time

import numpy as np
import pytest

import lucerna as lc
from messages import long_superposition, shown


def test_version_and_doc():
    assert lc.__version__ == "1.3.1"
    assert isinstance(lc.__doc__, str) and "\n" not in lc.__doc__


def test_second_import_gives_same_module():
    first = sys.modules.pop("lucerna")
    try:
        again = importlib.import_module("lucerna")
        assert again is first
    finally:
        sys.modules["lucerna"] = first


@pytest.mark.parametrize("seed", [0, 1, 137, 4294967295, True, np.uint32(7), np.int64(9)])
def test_set_seed_accepts(seed):
    assert lc.set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, 2**32, 1.0, "1", None])
def test_set_seed_refuses(seed):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lc.set_seed(seed)


def test_set_seed_signature_and_doc():
    assert lc.set_seed.__doc__.startswith("set_seed(seed: typing.SupportsInt) -> None\n")
    doc = lc.set_seed.__doc__
    assert "\n\nFix a seed in the random number generator through the whole library.\n" in doc
    assert "whatever ``Config.compute_max_thread_count`` is" in doc
    assert doc.endswith("\n\n:param seed: The seed value\n\n")


def test_import_leaves_ctrl_c_to_python():
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(200):  # the interpreter raises at its next check
            time.sleep(0.01)


# The module's public names in registration order; names of areas that are
# not built yet are simply absent, never out of place.
REGISTRATION_ORDER = [
    "permanent_in", "permanent_fl", "permanent_cx", "estimate_permanent_fl", "estimate_permanent_cx",
    "sub_permanents_fl", "sub_permanents_cx",
    "Annotation", "ParsedBasicState", "AnnotatedFockState", "ModeIterator", "FockState", "NoisyFockState",
    "StateVector", "npos", "FSMask", "FSArray", "FSMap", "PostSelect",
    "CircuitOptimizer", "RectangularDecomposer",
    "all_prob_normalize_output", "SLOS_V2", "SLOS_V3", "SLOS",
    "ConfiguratorMap", "SLAP", "SLAPSampler", "Clifford2017", "logging", "Config", "set_seed",
    "BSCount", "KeysView", "ValuesView", "ItemsView", "BSSamples", "BSDistribution", "SVDistribution",
    "SourceSampler", "SimpleSourceIterator", "Source", "SamplingSimulator", "StrongSimulator",
]


def test_public_names_follow_registration_order():
    public = [name for name in vars(lc) if not name.startswith("_")]
    assert set(public) <= set(REGISTRATION_ORDER)
    assert public == [name for name in REGISTRATION_ORDER if name in public]
    # Everything the foundation promises is there.
    for name in ("FockState", "StateVector", "BSDistribution", "SLOS_V3", "PostSelect", "permanent_cx", "set_seed"):
        assert name in public


def test_set_seed_true_is_one_and_reproduces():
    d = lc.BSDistribution({lc.FockState([1, 0]): 0.3, lc.FockState([0, 1]): 0.7})

    def draws(seed):
        lc.set_seed(seed)
        return [str(s) for s in d.sample(20)]

    assert draws(True) == draws(1)
    assert draws(137) == draws(137)
    assert draws(137) != draws(138)


def signatures():
    """(qualified name, signature line) of every function, method and property accessor."""
    for name, obj in vars(lc).items():
        members = vars(obj).items() if isinstance(obj, type) else [("", obj)]
        for member, value in members:
            target = value.fget if isinstance(value, property) else value
            doc = getattr(target, "__doc__", None) if callable(target) else None
            for line in (doc or "").splitlines():
                if re.match(r"\s*(\d+\. )?\w+\(.*\) ->", line):
                    yield f"{name}.{member}".rstrip("."), line.strip()


def test_signatures_name_python_types_only():
    # Classes registered after a function that returns them must still show their Python names.
    cpp = [(name, line) for name, line in signatures() if re.search(r"std::|BasicStateDistribution|<", line)]
    assert cpp == []
    found = dict(signatures())
    assert found["Clifford2017.samples"].endswith("-> lucerna.BSSamples")
    assert found["SLAP.distribution"].endswith("-> lucerna.BSDistribution")
    assert found["Source.__eq__"] == "__eq__(self: lucerna.Source, other: lucerna.Source) -> bool"
    assert found["Source.__deepcopy__"] == "__deepcopy__(self: lucerna.Source, memo: dict) -> lucerna.Source"


# --- the texts of the arguments in the message of a call that matches no overload ---------------

FS = lc.FockState


def long_distribution():
    fsa = lc.FSArray(4, 3)  # 20 states: a text of some 400 characters
    return lc.BSDistribution(fsa=fsa, probs=[1 / fsa.count()] * fsa.count())


# (name, arguments made, the call, the arguments as pybind11 lists them): the message lists each
# argument's text as a message shows a long one.
MISTYPED_CALLS = [
    ("BSDistribution", lambda: [long_distribution()], lambda d: d[0], lambda d: [d, 0]),
    ("SVDistribution", lambda: [lc.SVDistribution(long_distribution())], lambda d: d[0], lambda d: [d, 0]),
    ("BSCount", lambda: [lc.BSCount({s: 1 for s in long_distribution()})], lambda c: c["x"], lambda c: [c, "x"]),
    ("BSSamples", lambda: [long_distribution().sample(40)], lambda s: s["x"], lambda s: [s, "x"]),
    ("StateVector", lambda: [long_superposition()], lambda v: lc.BSDistribution(v), lambda v: [v]),
    ("text_of_203", lambda: [FS([0] * 101)], lambda s: lc.BSDistribution(s, "x"), lambda s: [s, "x"]),
    ("text_of_204", lambda: [FS([0] * 100 + [10])], lambda s: lc.BSDistribution(s, "x"), lambda s: [s, "x"]),
    ("NoisyFockState", lambda: [lc.NoisyFockState(FS([1] * 120), [0] * 120)], lambda s: lc.BSDistribution(s),
     lambda s: [s]),
    ("AnnotatedFockState", lambda: [lc.AnnotatedFockState("|" + ",".join(["{P:H}"] * 60) + ">")],
     lambda s: lc.BSDistribution(s), lambda s: [s]),
    ("PostSelect", lambda: [lc.PostSelect(" & ".join(f"[{i}] == 0" for i in range(30)))], lambda p: p(p),
     lambda p: [p, p]),
    ("two_long_ones", lambda: [long_distribution(), long_superposition()], lambda d, v: d.get(v), lambda d, v: [d, v]),
]


def mistyped_call_message(call, args):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments") as info:
        call(*args)
    return str(info.value)


@pytest.mark.parametrize("make, call, listed", [c[1:] for c in MISTYPED_CALLS], ids=[c[0] for c in MISTYPED_CALLS])
def test_a_mistyped_call_lists_an_argument_text_past_203_characters_cut(make, call, listed):
    args = make()
    message = mistyped_call_message(call, args)
    assert message.endswith("\nInvoked with: " + ", ".join(shown(repr(a)) for a in listed(*args))), message


def test_a_mistyped_call_lists_a_keyword_argument_text_cut():
    d = long_distribution()
    with pytest.raises(TypeError) as info:
        d.get(fs=d)
    assert str(info.value).endswith(f"\nInvoked with: {shown(repr(d))}; kwargs: fs={shown(repr(d))}")


def test_a_refused_herald_shows_a_long_state_cut():
    s = FS([0] * 110)
    sim = lc.StrongSimulator(lc.SLOS())
    with pytest.raises(TypeError) as info:
        sim.heralds = {s: 1}
    assert str(info.value) == f"heralds: mode {shown(repr(s))} is not an int from 0 to 255"


def test_texts_asked_for_by_python_code_during_a_call_are_whole():
    # A progress callback runs within the run's call: its own texts are whole, and the message of a
    # call that it mistypes is cut.
    d = long_distribution()
    backend = lc.SLOS()
    backend.set_unitary(np.eye(2, dtype=complex))
    sim = lc.StrongSimulator(backend)
    sim.callback_interval = 0
    seen = []

    def callback(fraction, text):
        seen.append((repr(d), str(d), mistyped_call_message(lambda: d[0], [])))

    sim.progress_callback = callback
    sim.probs_svd(lc.SVDistribution({lc.NoisyFockState("|{0},{1}>"): 0.5, lc.NoisyFockState("|{0},{0}>"): 0.5}))
    assert seen and len(repr(d)) > 203
    expected_message_end = f"\nInvoked with: {shown(repr(d))}, 0"
    assert all(r == repr(d) and s == str(d) and m.endswith(expected_message_end) for r, s, m in seen), seen[0]
