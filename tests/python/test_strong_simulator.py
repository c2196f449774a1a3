import itertools
import math
import os
import re
import signal
import threading
import time
import types

import numpy as np
import pytest

import lucerna as lc
from detector_messages import PERFECT, SATURATING, THRESHOLD, layered, lossy
from messages import long_superposition, shown
from oracles import expected_amplitude, fock_space, haar_unitary

FS = lc.FockState
NFS = lc.NoisyFockState
SV = lc.StateVector
BACKENDS = [lc.SLOS, lc.SLOS_V2, lc.SLOS_V3, lc.SLAP]
BEAM_SPLITTER = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
ANNOTATED = "Got an annotated fock state, which can't be simulated"
CANCEL = "Cancel requested."


def as_dict(bsd):
    return {tuple(s): p for s, p in bsd.items()}


def assert_distribution(bsd, expected, tol=1e-12):
    got = as_dict(bsd)
    expected = {s: p for s, p in expected.items() if p > tol}
    assert set(got) == set(expected), (got, expected)
    for s, p in expected.items():
        assert got[s] == pytest.approx(p, abs=tol), s


def simulator(backend_class=lc.SLOS_V3, u=BEAM_SPLITTER):
    backend = backend_class()
    backend.set_unitary(np.asarray(u, dtype=complex))
    return lc.StrongSimulator(backend)


def svd(entries):
    d = lc.SVDistribution()
    for state, p in entries.items():
        d[state if isinstance(state, SV) else SV(state)] = p
    return d


# The source b = 1, g = 0, indistinguishability 0.81 on |1,1>: each photon is distinguishable
# (fresh tag) with probability 1 - sqrt(0.81) = 0.1.
NOISY_HOM = {NFS("|{0},{0}>"): 0.81, NFS("|{1},{0}>"): 0.09, NFS("|{0},{2}>"): 0.09, NFS("|{1},{2}>"): 0.01}


@pytest.fixture(params=BACKENDS, ids=lambda b: b.__name__)
def backend_class(request):
    return request.param


@pytest.fixture(params=[False, True], ids=["map_cache", "vector_cache"])
def vector_cache(request):
    return request.param


# --- construction and settings ---


def test_new_simulator_reads_start_values(backend_class):
    sim = simulator(backend_class)
    assert sim.min_photons_filter == 0
    assert sim.keep_heralds is True
    assert sim.heralds == {}
    assert str(sim.postselect) == ""
    assert sim.differentiate_perf is False
    assert sim.rel_precision == 1e-6
    assert sim.use_vector_cache is False
    assert sim.progress_callback is None
    assert sim.callback_interval == 1.0
    assert sim.get_physical_perf() == 1.0
    assert sim.get_logical_perf() == 1.0


@pytest.mark.parametrize(
    "backend", [None, 3, lc.BSDistribution(), "SLOS", lc.SLAPSampler()], ids=["none", "int", "bsd", "str", "sampler"]
)
def test_constructor_refuses_anything_but_a_strong_backend(backend):
    with pytest.raises(TypeError):
        lc.StrongSimulator(backend)


def test_simulator_outlives_its_backend_object_and_follows_its_unitary():
    backend = lc.SLOS_V3()
    backend.set_unitary(np.eye(2, dtype=complex))
    sim = lc.StrongSimulator(backend)
    input_ = svd({FS([1, 1]): 1.0})
    assert_distribution(sim.probs_svd(input_), {(1, 1): 1.0})
    backend.set_unitary(BEAM_SPLITTER)
    assert_distribution(sim.probs_svd(input_), {(2, 0): 0.5, (0, 2): 0.5})
    del backend
    assert_distribution(sim.probs_svd(input_), {(2, 0): 0.5, (0, 2): 0.5})


@pytest.mark.parametrize("backend_class", [lc.SLOS_V2, lc.SLOS_V3], ids=lambda b: b.__name__)
def test_a_mask_left_on_the_backend_is_removed(backend_class):
    backend = backend_class()
    backend.set_unitary(BEAM_SPLITTER)
    backend.set_mask(lc.FSMask(2, 2, ["2 "]))
    sim = lc.StrongSimulator(backend)
    assert_distribution(sim.probs_svd(svd({FS([1, 1]): 1.0})), {(2, 0): 0.5, (0, 2): 0.5})
    backend.set_post_select(lc.PostSelect("[0] == 2"))
    assert_distribution(sim.probs_svd(svd({FS([1, 1]): 1.0})), {(2, 0): 0.5, (0, 2): 0.5})


def test_callback_interval_is_stored_in_whole_milliseconds():
    sim = simulator()
    sim.callback_interval = 0.0015
    assert sim.callback_interval == 0.001
    sim.callback_interval = 2
    assert sim.callback_interval == 2.0
    sim.callback_interval = -0.0009
    assert sim.callback_interval == 0.0
    sim.callback_interval = float("nan")
    assert sim.callback_interval == 0.0


def test_docstrings_match_what_the_class_does():
    sim = simulator()
    assert f"Default ``{sim.keep_heralds}``." in lc.StrongSimulator.keep_heralds.__doc__
    # The figures are read after the run method that this class has.
    for getter in (lc.StrongSimulator.get_physical_perf, lc.StrongSimulator.get_logical_perf):
        assert hasattr(lc.StrongSimulator, re.search(r"call to the ``(\w+)`` method", getter.__doc__).group(1))
    # Every backend that the class docstring names is one the class takes.
    named = re.search(r":param sampling_backend:([^:]*)", lc.StrongSimulator.__doc__).group(1)
    backends = [getattr(lc, n) for n in re.findall(r"\w+", named) if isinstance(getattr(lc, n, None), type)]
    assert set(backends) == set(BACKENDS)
    # probs_svd returns the distribution its docstring describes, not a dict.
    assert ":return: The post-selected output state distribution, a BSDistribution." in lc.StrongSimulator.probs_svd.__doc__
    assert isinstance(sim.probs_svd(svd({FS([1, 1]): 1.0})), lc.BSDistribution)


def test_heralds_are_copied_in_and_out():
    sim = simulator()
    sim.heralds = {3: 1, 0: 2}
    assert sim.heralds == {0: 2, 3: 1}
    assert list(sim.heralds) == [0, 3]
    sim.heralds[5] = 1
    assert sim.heralds == {0: 2, 3: 1}


@pytest.mark.parametrize(
    "heralds, message",
    [
        ({2: 1, 0: 256}, "heralds: the expected count 256 of mode 0 is not an int from 0 to 255"),
        ({-1: 0}, "heralds: mode -1 is not an int from 0 to 255"),
        ({300: 0}, "heralds: mode 300 is not an int from 0 to 255"),
        ({0: 1.5}, "heralds: the expected count 1.5 of mode 0 is not an int from 0 to 255"),
        ({0.0: 1}, "heralds: mode 0.0 is not an int from 0 to 255"),
        ([(0, 1)], "heralds must be a dict {mode: expected count} of ints from 0 to 255, got a list"),
    ],
    ids=["256", "negative", "300", "float", "key", "list"],
)
def test_bad_heralds_are_refused_and_leave_the_map(heralds, message):
    sim = simulator()
    sim.heralds = {1: 1}
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        sim.heralds = heralds
    assert sim.heralds == {1: 1}


def test_heralds_take_any_mapping_of_integers():
    sim = simulator()
    sim.heralds = types.MappingProxyType({np.int64(4): np.uint8(2), True: 0})
    assert sim.heralds == {1: 0, 4: 2}


def test_postselect_is_copied_in_and_read_as_a_view():
    sim = simulator()
    ps = lc.PostSelect("[0] == 1")
    sim.postselect = ps
    ps.clear()
    assert str(sim.postselect) == "[0] == 1"
    view = sim.postselect
    del sim  # the view keeps the simulator alive
    assert str(view) == "[0] == 1"

    sim = simulator()
    sim.postselect = lc.PostSelect("[0] == 1")
    sim.postselect.clear()
    assert str(sim.postselect) == ""
    with pytest.raises(TypeError):
        sim.postselect = None


def test_bool_and_number_settings():
    sim = simulator()
    sim.keep_heralds = np.bool_(False)
    sim.differentiate_perf = True
    sim.use_vector_cache = None
    sim.rel_precision = 1
    sim.min_photons_filter = -3
    assert (sim.keep_heralds, sim.differentiate_perf, sim.use_vector_cache) == (False, True, False)
    assert sim.rel_precision == 1.0
    assert sim.min_photons_filter == -3
    with pytest.raises(TypeError):
        sim.min_photons_filter = 1.5
    with pytest.raises(TypeError):
        sim.keep_heralds = "yes"


# HOM on the beam splitter gives |2,0> and |0,2>, 0.5 each. Two photons on a detector of two
# layers of 50:50 splitters click once with probability 0.25, twice with 0.75; on a detector of
# efficiency 0.5 they give 0, 1, 2 detections with 0.25, 0.5, 0.25. Entry i acts on mode i.
@pytest.mark.parametrize(
    "detectors, expected",
    [
        ([], {(2, 0): 0.5, (0, 2): 0.5}),
        (["", PERFECT], {(2, 0): 0.5, (0, 2): 0.5}),
        ([THRESHOLD, THRESHOLD], {(1, 0): 0.5, (0, 1): 0.5}),
        ([layered(2, 0.5), lossy(0.5)],
         {(1, 0): 0.125, (2, 0): 0.375, (0, 0): 0.125, (0, 1): 0.25, (0, 2): 0.125}),
        ([lossy(0.5), layered(2, 0.5)],
         {(0, 1): 0.125, (0, 2): 0.375, (0, 0): 0.125, (1, 0): 0.25, (2, 0): 0.125}),
    ],
    ids=["none", "perfect", "threshold", "layered_lossy", "lossy_layered"],
)
def test_set_detectors_reads_serialized_detectors(detectors, expected):
    sim = simulator()
    sim.set_detectors([THRESHOLD, THRESHOLD])  # replaced whole by the call under test
    sim.set_detectors(detectors)
    assert_distribution(sim.probs_svd(svd({FS([1, 1]): 1.0})), expected)
    assert sim.get_physical_perf() == pytest.approx(1.0)


@pytest.mark.parametrize(
    "entries, message",
    [
        ([b"", b"\xff"], "Could not parse serialized content"),
        ([b"\x18\x01"], "Component type not supported by serialization"),
    ],
    ids=["truncated", "no_detector"],
)
def test_bad_detector_keeps_the_previous_list(entries, message):
    sim = simulator()
    sim.set_detectors([lossy(0.5), lossy(0.5)])
    with pytest.raises(RuntimeError, match=re.escape(message)):
        sim.set_detectors(entries)
    # The lossy detectors are still in place.
    expected = {(1, 0): 0.25, (0, 1): 0.25, (0, 0): 0.5}
    assert_distribution(sim.probs_svd(svd({FS([1, 0]): 1.0})), expected)
    assert sim.get_physical_perf() == pytest.approx(1.0)


def test_progress_callback_reads_back_as_a_new_function():
    sim = simulator()

    def callback(p, text):
        return 7

    sim.progress_callback = callback
    read = sim.progress_callback
    assert read is not callback
    assert read(0.5, "x") is True
    sim.progress_callback = None
    assert sim.progress_callback is None
    with pytest.raises(TypeError):
        sim.progress_callback = 3


# --- runs: distribution road ---


def test_probs_svd_returns_a_bsdistribution_and_sets_the_figures():
    sim = simulator()
    result = sim.probs_svd(svd({FS([1, 1]): 1.0}))
    assert isinstance(result, lc.BSDistribution)
    assert sim.get_physical_perf() == pytest.approx(1.0)
    assert sim.get_logical_perf() == pytest.approx(1.0)


@pytest.mark.parametrize("input_", [(1, 1, 0), (2, 0, 1), (1, 1, 1)], ids=str)
def test_perfect_input_matches_the_permanent_formula(backend_class, vector_cache, input_):
    u = haar_unitary(3)
    sim = simulator(backend_class, u)
    sim.use_vector_cache = vector_cache
    result = sim.probs_svd(svd({FS(list(input_)): 1.0}))
    expected = {t: abs(expected_amplitude(u, input_, t)) ** 2 for t in fock_space(3, sum(input_))}
    assert sum(expected.values()) == pytest.approx(1.0)
    assert_distribution(result, expected)


def test_noisy_hong_ou_mandel(backend_class, vector_cache):
    sim = simulator(backend_class)
    sim.use_vector_cache = vector_cache
    result = sim.probs_svd(svd(NOISY_HOM))
    assert_distribution(result, {(2, 0): 0.4525, (1, 1): 0.095, (0, 2): 0.4525})
    assert sim.get_physical_perf() == 1.0
    assert sim.get_logical_perf() == pytest.approx(1.0)


def test_two_tags_in_one_mode_are_simulated_as_distinguishable_photons(backend_class, vector_cache):
    sim = simulator(backend_class)
    sim.use_vector_cache = vector_cache
    # Two distinguishable photons through a beam splitter: no bunching interference.
    result = sim.probs_svd(svd({NFS("|{1}{2},0>"): 1.0}))
    assert_distribution(result, {(2, 0): 0.25, (1, 1): 0.5, (0, 2): 0.25})


def test_mixture_of_perfect_inputs_is_weighted(vector_cache):
    u = haar_unitary(3, seed=5)
    sim = simulator(lc.SLOS_V2, u)
    sim.use_vector_cache = vector_cache
    inputs = {(1, 1, 0): 0.6, (0, 1, 1): 0.3, (1, 0, 1): 0.1}
    result = sim.probs_svd(svd({FS(list(s)): p for s, p in inputs.items()}))
    expected = {}
    for s, p in inputs.items():
        for t in fock_space(3, 2):
            expected[t] = expected.get(t, 0) + p * abs(expected_amplitude(u, s, t)) ** 2
    assert_distribution(result, expected)
    assert sim.get_logical_perf() == pytest.approx(1.0)


def test_superposition_interferes_on_a_beam_splitter(backend_class):
    sim = simulator(backend_class)
    plus = SV(FS([1, 0])) + SV(FS([0, 1]))
    assert_distribution(sim.probs_svd(svd({plus: 1.0})), {(1, 0): 1.0})
    minus = SV(FS([1, 0])) - SV(FS([0, 1]))
    assert_distribution(sim.probs_svd(svd({minus: 1.0})), {(0, 1): 1.0})
    assert sim.get_logical_perf() == pytest.approx(1.0)


def test_bunched_superposition_gives_normalised_amplitudes_with_every_backend(backend_class):
    # (|2,0> + |0,2>)/sqrt(2) is mapped onto itself: the |1,1> terms cancel. Raw SLOS path sums
    # (unnormalised amplitudes) would leave |1,1> in.
    u = haar_unitary(2, seed=11)
    sim = simulator(backend_class, u)
    state = SV(FS([2, 0])) + SV(FS([0, 2]))
    result = sim.probs_svd(svd({state: 1.0}))
    out = {
        t: (expected_amplitude(u, (2, 0), t) + expected_amplitude(u, (0, 2), t)) / math.sqrt(2) for t in fock_space(2, 2)
    }
    assert_distribution(result, {t: abs(a) ** 2 for t, a in out.items()})


def test_heralded_superposition_agrees_with_the_permanents(backend_class):
    u = haar_unitary(3, seed=3)
    components = {(2, 0, 1): 1.0, (0, 2, 1): 1j, (1, 1, 1): 1.0}
    state = SV()
    for counts, a in components.items():
        state += SV(FS(list(counts))) * a
    sim = simulator(backend_class, u)
    sim.heralds = {2: 1}
    result = sim.probs_svd(svd({state: 1.0}))
    norm = math.sqrt(sum(abs(a) ** 2 for a in components.values()))
    out = {t: sum(a * expected_amplitude(u, s, t) for s, a in components.items()) / norm for t in fock_space(3, 3)}
    kept = {t: abs(a) ** 2 for t, a in out.items() if t[2] == 1}
    assert_distribution(result, {t: q / sum(kept.values()) for t, q in kept.items()})
    assert sim.get_logical_perf() == pytest.approx(sum(kept.values()))


def test_superposition_of_noisy_components():
    # |{1},{2}> and |{2},{1}> differ by which photon carries which tag: after the beam splitter
    # only the outputs with matching tags interfere.
    sim = simulator()
    state = SV(NFS("|{1},{2}>")) + SV(NFS("|{2},{1}>"))
    result = sim.probs_svd(svd({state: 1.0}))
    assert_distribution(result, {(2, 0): 0.5, (0, 2): 0.5})
    # A noisy vacuum has no tag at all; on the superposed road it still goes through.
    plus = SV(FS([1, 0])) + SV(FS([0, 1]))
    result = sim.probs_svd(svd({plus: 0.5, NFS("|0,0>"): 0.5}))
    assert_distribution(result, {(1, 0): 0.5, (0, 0): 0.5})


def test_superposed_and_separable_entries_together():
    sim = simulator()
    plus = SV(FS([1, 0])) + SV(FS([0, 1]))
    result = sim.probs_svd(svd({plus: 0.5, FS([0, 1]): 0.5}))
    assert_distribution(result, {(1, 0): 0.75, (0, 1): 0.25})


def test_entries_short_of_photons_go_into_physical_perf():
    sim = simulator()
    sim.min_photons_filter = 2
    result = sim.probs_svd(svd({FS([1, 0]): 0.3, FS([1, 1]): 0.7}))
    assert_distribution(result, {(2, 0): 0.5, (0, 2): 0.5})
    assert sim.get_physical_perf() == pytest.approx(0.7)
    assert sim.get_logical_perf() == pytest.approx(1.0)

    result = sim.probs_svd(svd({FS([1, 0]): 0.4}))
    assert len(result) == 0
    assert sim.get_physical_perf() == pytest.approx(0.6)
    assert sim.get_logical_perf() == 0.0


def test_empty_input():
    sim = simulator()
    assert len(sim.probs_svd(lc.SVDistribution())) == 0
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 0.0)
    sim.set_detectors([PERFECT, PERFECT])
    with pytest.raises(ValueError, match=re.escape("State length (-1) and detector count (2) do not match")):
        sim.probs_svd(lc.SVDistribution())


def test_entries_at_or_below_the_relative_threshold_are_dropped():
    sim = simulator(u=np.eye(2))
    result = sim.probs_svd(svd({FS([1, 0]): 0.9, FS([0, 1]): 1e-7}))
    assert_distribution(result, {(1, 0): 1.0})
    assert sim.get_logical_perf() == pytest.approx(0.9)
    sim.rel_precision = 0.5
    result = sim.probs_svd(svd({FS([1, 0]): 0.6, FS([0, 1]): 0.3}))
    assert_distribution(result, {(1, 0): 1.0})


@pytest.mark.parametrize(
    "input_",
    [
        {lc.AnnotatedFockState("|{P:H},0>"): 1.0},
        {SV(lc.AnnotatedFockState("|{P:H},0>")) + SV(FS([0, 1])): 1.0},
        {SV(FS([1, 0])) + SV(FS([0, 1])): 0.5, lc.AnnotatedFockState("|{P:H},0>"): 0.5},
    ],
    ids=["separable", "superposed", "single_among_superposed"],
)
def test_annotated_states_are_refused_on_both_roads(input_):
    sim = simulator()
    with pytest.raises(ValueError, match=re.escape(ANNOTATED)):
        sim.probs_svd(svd(input_))


def test_empty_state_vector_is_refused():
    sim = simulator()
    with pytest.raises(ValueError, match=re.escape("Received empty state vector")):
        sim.probs_svd(svd({SV(): 1.0}))


@pytest.mark.parametrize(
    "run",
    [
        lambda sim: sim.probs_svd(svd({FS([1, 1]): 1.0})),
        lambda sim: sim.probs_svd(svd({FS([1, 1]): 0.5, FS([2, 0]): 0.5})),
        lambda sim: sim.probs_svd(svd({SV(FS([1, 1])) + SV(FS([2, 0])): 1.0})),
        lambda sim: sim.probs_svd(lc.Source(0.9, 0.1, 0.8, 0.2), FS([1, 1])),
    ],
    ids=["single", "separable", "superposed", "source"],
)
def test_a_backend_never_given_a_unitary_is_named(backend_class, run):
    sim = lc.StrongSimulator(backend_class())
    message = "Matrix/input state sizes mismatch: no unitary was set; call set_unitary first"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        run(sim)


def test_detector_count_must_match_the_states():
    sim = simulator(u=np.eye(4))
    sim.set_detectors([PERFECT] * 3)
    with pytest.raises(ValueError, match=re.escape("State length (4) and detector count (3) do not match")):
        sim.probs_svd(svd({FS([1, 0, 0, 0]): 1.0}))


# --- heralds and post-selection ---


def herald_input():
    return svd({FS([1, 0, 1]): 0.5, FS([0, 1, 0]): 0.5})


@pytest.mark.parametrize(
    "keep, expected", [(False, {(1, 0): 1.0}), (True, {(1, 0, 1): 1.0})], ids=["removed", "kept"]
)
def test_herald_selects_and_halves_logical_perf(keep, expected, vector_cache):
    sim = simulator(u=np.eye(3))
    sim.use_vector_cache = vector_cache
    sim.heralds = {2: 1}
    sim.keep_heralds = keep
    assert_distribution(sim.probs_svd(herald_input()), expected)
    assert sim.get_physical_perf() == pytest.approx(1.0)
    assert sim.get_logical_perf() == pytest.approx(0.5)


def test_postselect_alone_keeps_every_mode():
    sim = simulator(u=np.eye(3))
    sim.postselect = lc.PostSelect("[1] == 1")
    sim.keep_heralds = False
    assert_distribution(sim.probs_svd(herald_input()), {(0, 1, 0): 1.0})
    assert sim.get_logical_perf() == pytest.approx(0.5)


def test_herald_and_postselect_together():
    u = haar_unitary(3, seed=3)
    sim = simulator(lc.SLOS_V2, u)
    sim.heralds = {0: 1}
    sim.postselect = lc.PostSelect("[1] == 1")
    sim.keep_heralds = False
    input_ = (1, 1, 0)
    result = sim.probs_svd(svd({FS(list(input_)): 1.0}))
    probability = {t: abs(expected_amplitude(u, input_, t)) ** 2 for t in fock_space(3, 2)}
    accepted = probability[(1, 1, 0)]
    assert_distribution(result, {(1, 0): 1.0})
    assert sim.get_logical_perf() == pytest.approx(accepted)


def test_every_mode_heralded_gives_the_zero_mode_state():
    sim = simulator(u=np.eye(2))
    sim.heralds = {0: 1, 1: 0}
    sim.keep_heralds = False
    result = sim.probs_svd(svd({FS([1, 0]): 1.0}))
    assert as_dict(result) == {(): 1.0}


def test_logical_perf_is_exactly_zero_when_nothing_passes():
    sim = simulator(u=haar_unitary(3, seed=8))
    sim.postselect = lc.PostSelect("[0] == 3")
    assert len(sim.probs_svd(svd({FS([1, 1, 0]): 1.0}))) == 0
    assert sim.get_logical_perf() == 0.0


def test_herald_outside_the_states_is_refused():
    sim = simulator()
    sim.heralds = {2: 0}
    with pytest.raises(ValueError, match=re.escape("Herald on mode 2 is outside the 2 modes of the simulated states")):
        sim.probs_svd(svd({FS([1, 1]): 1.0}))


def test_herald_above_32_photons_is_refused_at_the_run():
    sim = simulator(u=np.eye(2))
    sim.heralds = {0: 33}
    assert sim.heralds == {0: 33}
    with pytest.raises(ValueError, match=re.escape("Cannot simulate an herald expecting more than 32 detected photons")):
        sim.probs_svd(svd({FS([34, 0]): 1.0}))


# --- Counts and values given by the user ----------------------------------------------------------


NOISY_SOURCE = lc.Source(0.9, 0.1, 0.8, 0.2)


def both_roads(sim):
    """The source road and the distribution road, on inputs that include states short of photons."""
    return [lambda: sim.probs_svd(NOISY_SOURCE, FS([1, 1, 1])),
            lambda: sim.probs_svd(svd({FS([1, 1, 1]): 0.5, FS([1, 0, 0]): 0.3, FS([0, 0, 0]): 0.2}))]


@pytest.mark.parametrize("minimum, heralds", [(2**31 - 1, {0: 1}), (2**31 - 5, {0: 3, 1: 3}), (2**31 - 2, {0: 1})],
                         ids=["max", "max-5", "max-1"])
def test_photon_minimum_and_heralds_add_up_without_wrapping(minimum, heralds):
    # Summed in 32 bits, the first two wrapped to a negative minimum that let every state through.
    sim = simulator(u=haar_unitary(3, seed=5))
    sim.min_photons_filter = minimum
    sim.heralds = heralds
    for road in both_roads(sim):
        assert len(road()) == 0
        assert sim.get_physical_perf() == 0.0


@pytest.mark.parametrize("heralds", [{0: 1}, {}], ids=["herald", "no-herald"])
def test_negative_photon_minimum_is_no_minimum(heralds, vector_cache):
    runs = []
    for minimum in (-1, 0):
        sim = simulator(u=haar_unitary(3, seed=5))
        sim.heralds = heralds
        sim.min_photons_filter = minimum
        sim.use_vector_cache = vector_cache
        runs.append([(as_dict(road()), sim.get_physical_perf(), sim.get_logical_perf()) for road in both_roads(sim)])
    assert runs[0] == runs[1]


@pytest.mark.parametrize("p, text, key", [(-0.5, "-0.5", FS([1, 0])), (math.nan, "nan", FS([1, 0])),
                                          (math.inf, "inf", FS([1, 0])), (-0.5, "-0.5", long_superposition())],
                         ids=["negative", "nan", "inf", "long_key"])
def test_input_probabilities_must_be_finite_and_non_negative(p, text, key):
    sim = simulator()
    sim.probs_svd(svd({FS([1, 0]): 0.5, FS([0, 1]): 0.5}))
    before = (sim.get_physical_perf(), sim.get_logical_perf())
    sim.min_photons_filter = 1
    shown_key = shown(str(key if isinstance(key, SV) else SV(key)))
    with pytest.raises(ValueError, match=re.escape(f"svd probabilities must be finite and non-negative, got {text} for {shown_key}")):
        sim.probs_svd(svd({key: p, FS([0, 1]): 0.5, FS([0, 0]): 0.25}))
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == before


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_rel_precision_must_be_finite(value):
    sim = simulator()
    sim.rel_precision = value
    for road in (lambda: sim.probs_svd(NOISY_SOURCE, FS([1, 1])), lambda: sim.probs_svd(svd({FS([1, 1]): 1.0}))):
        with pytest.raises(ValueError, match=re.escape(f"rel_precision must be a finite number, got {value}")):
            road()
    sim.rel_precision = 1e-6
    assert sum(sim.probs_svd(NOISY_SOURCE, FS([1, 1])).values()) == pytest.approx(1)


def test_source_outputs_beyond_memory_are_refused_before_the_walk(capped_run):
    # The main group of 15 photons in 30 modes has C(44, 15) outputs; the smaller groups computed
    # first used to fill the memory until a bare std::bad_alloc.
    lines = capped_run("""
        import numpy as np, lucerna as lc
        b = lc.SLOS_V3()
        b.set_unitary(np.eye(30))
        sim = lc.StrongSimulator(b)
        try:
            sim.probs_svd(lc.Source(0.9, 0.1, 0.8, 0.1), lc.FockState([1] * 15 + [0] * 15))
        except MemoryError as e:
            print(e)
        print(sum(sim.probs_svd(lc.Source(0.9, 0.1, 0.8, 0.1), lc.FockState([1] * 2 + [0] * 28)).values()))
    """)
    assert re.match(r"^Not enough memory for the outputs of 15 photons in 30 modes: [0-9.]+ GiB needed "
                    r"\(229911617056 output states\), [0-9.]+ GiB on this machine \(address-space limit\)$",
                    lines[0]), lines
    assert float(lines[1]) == pytest.approx(1)


# 11 photons in 22 modes: C(32, 11) output states, 22 C(32, 10) links between the layers.
ISSUE_OUTPUTS = math.comb(32, 11)
ISSUE_LINKS = 22 * math.comb(32, 10)
GIB = 1 << 30
REST = " of 22 modes and 11 photons with the rest of the run"
MAP_SIZES = f"{ISSUE_OUTPUTS} output states, {ISSUE_LINKS} links"
V2_SIZES = f"two layers of {ISSUE_OUTPUTS} states"
SLOS_SIZES = f"{math.comb(33, 11) - 1} states, {ISSUE_LINKS} links"
SLAP_SIZES = f"{ISSUE_OUTPUTS} output states, 2^11 coefficients"
MAP_LEAST = (9 * ISSUE_LINKS + 35 * ISSUE_OUTPUTS) / GIB
# Over the separable road, the last group's outputs listed beside the amplitudes, the probabilities,
# their room in the cache and the cache's index: 88 bytes per output state.
CACHED_OUTPUTS = 88 * ISSUE_OUTPUTS / GIB
# (backend, input, GiB of address space left to the run, what the refusal names, its sizes, the GiB
# that this alone takes)
REFUSED_RUNS = [
    ("SLOS_V3", "source", 5.5, "the SLOS link map" + REST, MAP_SIZES, MAP_LEAST),
    ("SLOS_V2", "source", 5.5, "the SLOS_V2 work vectors" + REST, V2_SIZES, 32 * ISSUE_OUTPUTS / GIB),
    ("SLOS", "source", 5.5, "the SLOS layers" + REST, SLOS_SIZES, 16 * math.comb(33, 11) / GIB),
    ("SLAP", "source", 5.5, "the SLAP amplitudes" + REST, SLAP_SIZES, 16 * ISSUE_OUTPUTS / GIB),
    # A lossy source over every other mode, in what a 14 GiB cap leaves beside an interpreter: the
    # output lists that the map cache replaces, and the codes they leave amid the heap, counted too.
    ("SLOS_V2", "lossy source", 13.5, "the SLOS_V2 work vectors" + REST, V2_SIZES, CACHED_OUTPUTS),
    ("SLOS", "lossy source", 13.5, "the SLOS layers" + REST, SLOS_SIZES, CACHED_OUTPUTS),
    ("SLAP", "lossy source", 13.5, "the SLAP amplitudes" + REST, SLAP_SIZES, CACHED_OUTPUTS),
    # Beside the map, the one input's output distribution, counted before it computes.
    ("SLOS_V3", "perfect", 5.5, "the SLOS link map" + REST, MAP_SIZES, MAP_LEAST),
    ("SLOS_V3", "superposed", 5.5, "the SLOS link map" + REST, MAP_SIZES, MAP_LEAST),
]


@pytest.mark.parametrize("backend, road, cap, what, sizes, least", REFUSED_RUNS,
                         ids=[f"{r[0]}-{r[1]}" for r in REFUSED_RUNS])
def test_runs_beyond_memory_are_refused_before_they_start(capped_run, backend, road, cap, what, sizes, least):
    # With a few GiB of address space left, the whole run is counted before its first computation
    # (the largest photon count's structures, the outputs kept for the smaller groups): refused at
    # once with next to nothing allocated, where it used to build for seconds or minutes first.
    lines = capped_run(f"""
        import resource
        import numpy as np, lucerna as lc
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int({cap} * {GIB}), resource.RLIM_INFINITY))
        rng = np.random.default_rng(7)
        z = rng.normal(size=(22, 22)) + 1j * rng.normal(size=(22, 22))
        q, r = np.linalg.qr(z)
        b = lc.{backend}()
        b.set_unitary(q * (np.diag(r) / abs(np.diag(r))))
        sim = lc.StrongSimulator(b)
        state = lc.FockState([1] * 11 + [0] * 11)
        other = lc.FockState([0] + [1] * 11 + [0] * 10)
        inputs = {{"source": (lc.Source(indistinguishability=0.9), state),
                   "perfect": (lc.SVDistribution(state),),
                   "superposed": (lc.SVDistribution(lc.StateVector(state) + lc.StateVector(other)),),
                   "lossy source": (lc.Source(emission_probability=0.9, multiphoton_component=0.02,
                                              indistinguishability=0.9, losses=0.1), lc.FockState([1, 0] * 11))}}
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            sim.probs_svd(*inputs["{road}"])
            print("not refused")
        except MemoryError as e:
            print(e)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
        b.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
        print(sum(sim.probs_svd(lc.Source(indistinguishability=0.9), lc.FockState([1, 1])).values()))
    """, address_space=None)
    match = re.match(rf"^Not enough memory for {re.escape(what)}: ([0-9.]+) GiB needed \({re.escape(sizes)}\), "
                     r"[0-9.]+ [MG]iB on this machine( \(address-space limit\))?$", lines[0])
    assert match, lines
    assert float(match.group(1)) >= round(least, 1)
    assert float(lines[1]) < 256  # MiB of resident memory taken by the refused run
    assert float(lines[2]) == pytest.approx(1)


# The runs near or beyond a cap below take their children seconds of computing, which stretch to
# five minutes and more beside two dozen busy processes on a machine already at a load of 40. Their
# limit is there for a hang: a sampling that crawls shows by what it does, not by the time it takes.
capped_runs = pytest.mark.timeout(900)

# A child that measures its own address space, with no thread stacks or arenas in it.
MEASURED_CHILD = """
    import resource
    import numpy as np, lucerna as lc
    lc.Config.compute_max_thread_count = 1
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
"""
# The run near its memory need: each of 8 photons meets vacuum on a balanced beam splitter of its
# own (modes i and i + 8), so that it leaves by either port with probability 1/2 whatever the
# source makes it distinguishable from the others: 256 outputs of 1/256 each.
NEAR_LIMIT_SETUP = MEASURED_CHILD + """
    u = np.zeros((16, 16))
    for i in range(8):
        u[i, i] = u[i + 8, i] = u[i, i + 8] = 1 / np.sqrt(2)
        u[i + 8, i + 8] = -1 / np.sqrt(2)
    b = lc.{backend}()
    b.set_unitary(u.astype(complex))
    sim = lc.StrongSimulator(b)
    sim.use_vector_cache = {vector_cache}
    sim.heralds = {heralds}
    run = lambda: sim.probs_svd(lc.Source(indistinguishability=0.9), lc.FockState([1] * 8 + [0] * 8))
"""


@capped_runs
@pytest.mark.parametrize("backend, vector_cache, heralds", [
    ("SLOS_V3", False, {}), ("SLOS_V3", True, {}), ("SLOS_V3", False, {14: 1}),
    ("SLOS_V2", False, {}), ("SLOS", False, {}), ("SLAP", False, {}),
], ids=["SLOS_V3", "SLOS_V3-vector", "SLOS_V3-herald", "SLOS_V2", "SLOS", "SLAP"])
def test_a_run_near_its_memory_need_is_not_refused(child, backend, vector_cache, heralds):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    setup = NEAR_LIMIT_SETUP.format(backend=backend, vector_cache=vector_cache, heralds=heralds)
    # What the run takes at its largest, measured: the growth of the address space's high-water mark.
    measured = child(setup + """
    size = status("VmSize")
    peak = status("VmPeak")
    run()
    assert status("VmPeak") > peak
    print(status("VmPeak") - size)
    """).stdout.split()
    need = int(measured[0])
    # A fifth less is refused before the run holds anything; a tenth more lets it through whole.
    # Run again with half more, what the first run left held is not counted twice: counted twice,
    # it would not fit beside the heap that the first run left mapped.
    lines = child(setup + f"""
    mapped = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + {int(0.8 * need)}, resource.RLIM_INFINITY))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        run()
        print("not refused")
    except MemoryError as e:
        print(e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
    for more in (1.1, 1.5):
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int(more * {need}), resource.RLIM_INFINITY))
        d = run()
        print(len(d), min(d.values()), max(d.values()), sum(d.values()), sim.get_logical_perf())
    """).stdout.splitlines()
    assert re.match(r"^Not enough memory for the .* of 16 modes and 8 photons with the rest of the run: ",
                    lines[0]), lines
    assert int(lines[1]) < need / 4
    # Half of the outputs leave the herald's photon on mode 14: the herald keeps those, renormalised.
    # The source's input events below the precision are not simulated: their 4e-4 are missing.
    outputs, logical = (128, 0.5) if heralds else (256, 1.0)
    assert len(lines) == 4
    for line in lines[2:]:
        count, low, high, total, perf = line.split()
        assert int(count) == outputs
        assert float(low) == pytest.approx(1 / outputs, abs=1e-12)
        assert float(high) == pytest.approx(1 / outputs, abs=1e-12)
        assert float(total) == pytest.approx(1, abs=1e-12)
        assert float(perf) == pytest.approx(logical, abs=1e-3)


# A noisy run of 7 photons in 18 modes that keeps every group's outputs.
REPEATED_SETUP = MEASURED_CHILD + """
    from oracles import haar_unitary
    b = lc.SLOS_V3()
    b.set_unitary(haar_unitary(18, seed=5))
    sim = lc.StrongSimulator(b)
    sim.use_vector_cache = True
    source = lc.Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.1)
    run = lambda: sim.probs_svd(source, lc.FockState([1] * 7 + [0] * 11))
"""


@capped_runs
def test_a_run_that_fit_fits_again(child):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    # What the same run made three times in one process takes at its largest, measured without a cap.
    need, outputs = map(int, child(REPEATED_SETUP + """
    size = status("VmSize")
    for _ in range(3):
        d = run()
    print(status("VmPeak") - size, len(d))
    """).stdout.split())
    # Under a cap a little above that, what a run frees and the allocator keeps mapped is there
    # for the next: each run is let through and gives the whole distribution.
    lines = child(REPEATED_SETUP + f"""
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + {need} + (8 << 20), resource.RLIM_INFINITY))
    for _ in range(3):
        try:
            d = run()
            print(len(d), sum(d.values()))
        except MemoryError as e:
            print(e)
    """).stdout.splitlines()
    assert len(lines) == 3
    for line in lines:
        count, total = line.split(" ", 1)
        assert count == str(outputs), lines
        assert float(total) == pytest.approx(1, abs=1e-12)


CAPPED_REFUSAL = r"^Not enough memory for .*: [0-9.]+ [MG]iB needed \(.*\), [0-9.]+ [MG]iB on this machine \(address-space limit\)$"


@capped_runs
def test_a_run_that_does_not_fit_again_is_refused_before_it_starts(child):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    # The same run again, with 5 MiB left beside what the first one left mapped: the heap that the
    # first run freed holds neither the structures of the second nor the outputs that it does not
    # count, so the second is refused before it starts, and the process computes on.
    lines = child(REPEATED_SETUP + """
    run()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (5 << 20), resource.RLIM_INFINITY))
    try:
        run()
        print("not refused")
    except MemoryError as e:
        print(e)
    print(lc.permanent_fl(np.ones((4, 4))))
    """).stdout.splitlines()
    assert re.match(CAPPED_REFUSAL, lines[0]), lines
    assert lines[1] == "24.0"


# (backend, GiB left beside the interpreter): 8 photons of a source in 18 modes, run twice.
SIZED_FAILURES = [("SLOS_V2", 0.1), ("SLAP", 0.1), ("SLOS_V2", 0.3), ("SLAP", 0.3)]


@capped_runs
@pytest.mark.parametrize("backend, room", SIZED_FAILURES, ids=[f"{b}-{r}GiB" for b, r in SIZED_FAILURES])
def test_runs_that_do_not_fit_fail_with_what_ran_out(child, backend, room):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    # A run that fits gives its distribution; one that does not fails with the sizes of what ran
    # out, never with a bare std::bad_alloc, and the process computes on.
    lines = child(MEASURED_CHILD + f"""
    from oracles import haar_unitary
    b = lc.{backend}()
    b.set_unitary(haar_unitary(18, seed=5))
    sim = lc.StrongSimulator(b)
    state = lc.FockState([1] * 8 + [0] * 10)
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + int({room} * (1 << 30)), resource.RLIM_INFINITY))
    for _ in range(2):
        try:
            print(len(sim.probs_svd(lc.Source(indistinguishability=0.9), state)))
        except MemoryError as e:
            print(e)
    print(lc.permanent_fl(np.ones((4, 4))))
    """).stdout.splitlines()
    assert len(lines) == 3, lines
    for line in lines[:2]:
        assert line == "884134" or re.match(CAPPED_REFUSAL, line), lines
    assert lines[2] == "24.0"


@capped_runs
@pytest.mark.parametrize("room", [140, 180], ids=lambda r: f"{r}MiB")
def test_sampling_after_a_run_that_did_not_fit(child, room):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    # A run over SLOS_V2 leaves its freed heap mapped; a larger run over SLOS_V3 that this heap
    # cannot serve, under a cap of `room` MiB beside it, used to start and fail, and the sampling
    # after it then drew its samples on a worker that found no room for a heap of its own, mapping
    # a page for every block it allocated: minutes for a second's work, or a RuntimeError. The run
    # is refused, and the sampling draws its million samples with its usual page faults, tens of
    # thousands (or is refused with what it lacks): a worker that maps a page for each of its blocks
    # faults millions of times, which shows whatever the machine's load.
    done = child(MEASURED_CHILD + f"""
    from oracles import haar_unitary
    u = haar_unitary(18, seed=5)
    state = lc.FockState([1] * 8 + [0] * 10)
    first = lc.SLOS_V2()
    first.set_unitary(u)
    lc.StrongSimulator(first).probs_svd(lc.Source(indistinguishability=0.9), state)
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + ({room} << 20), resource.RLIM_INFINITY))
    b = lc.SLOS_V3()
    b.set_unitary(u)
    source = lc.Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.1)
    clifford = lc.Clifford2017()
    clifford.set_unitary(haar_unitary(6, seed=1))
    clifford.set_input_state(lc.FockState([1, 1, 1, 0, 0, 0]))
    faults = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    def sample():
        before = faults()
        drawn = {{s.n for s in clifford.samples(1_000_000)}}
        return f"{{drawn}} {{faults() - before}}"
    for call in (lambda: len(lc.StrongSimulator(b).probs_svd(source, state)), sample):
        try:
            print(call())
        except MemoryError as e:
            print(e)
    print(lc.permanent_fl(np.ones((4, 4))))
    """, check=False)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and len(lines) == 3, (lines, done.stderr)
    assert lines[0] == "1362219" or re.match(CAPPED_REFUSAL, lines[0]), lines
    if not re.match(CAPPED_REFUSAL, lines[1]):
        drawn, faults = lines[1].rsplit(" ", 1)
        assert drawn == "{3}" and int(faults) < 200_000, lines
    assert lines[2] == "24.0"


def test_worker_threads_that_cannot_start_leave_the_process_computing(child):
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    # Eight threads under a cap 100 MiB above the interpreter: the threads that failed to start
    # raised RuntimeError "Resource temporarily unavailable", and every later call did the same,
    # down to a 3x3 permanent. Runs now compute on the workers that fit, or fail with what they
    # lack, and the later calls compute.
    lines = child(MEASURED_CHILD + """
    from oracles import haar_unitary
    lc.Config.compute_max_thread_count = 8
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (100 << 20), resource.RLIM_INFINITY))
    b = lc.SLOS_V2()
    b.set_unitary(haar_unitary(18, seed=5))
    sim = lc.StrongSimulator(b)
    clifford = lc.Clifford2017()
    clifford.set_unitary(haar_unitary(6, seed=1))
    clifford.set_input_state(lc.FockState([1, 1, 1, 0, 0, 0]))
    for call in (lambda: len(sim.probs_svd(lc.SVDistribution(lc.FockState([1] * 8 + [0] * 10)))),
                 lambda: len(sim.probs_svd(lc.SVDistribution(lc.FockState([1] * 8 + [0] * 10)))),
                 lambda: lc.permanent_cx(np.ones((3, 3))),
                 lambda: len(clifford.samples(1000))):
        try:
            print(call())
        except MemoryError as e:
            print(e)
    """).stdout.splitlines()
    assert len(lines) == 4, lines
    for line in lines[:2]:
        assert line == "1081575" or re.match(CAPPED_REFUSAL, line), lines
    assert lines[2] == "(6+0j)"
    assert lines[3] == "1000" or re.match(CAPPED_REFUSAL, lines[3]), lines


def test_heralded_runs_agree_across_backends_and_caches(backend_class, vector_cache):
    u = haar_unitary(4, seed=21)
    sim = simulator(backend_class, u)
    sim.use_vector_cache = vector_cache
    sim.heralds = {3: 1}
    sim.keep_heralds = False
    input_ = {NFS("|{0},{0},{1},0>"): 0.7, NFS("|{0},{0},{0},0>"): 0.3}
    result = sim.probs_svd(svd(input_))
    reference = simulator(lc.SLOS_V3, u)
    reference.use_vector_cache = True
    reference.heralds = {3: 1}
    reference.keep_heralds = False
    expected = as_dict(reference.probs_svd(svd(input_)))
    assert_distribution(result, expected)
    assert sim.get_logical_perf() == pytest.approx(reference.get_logical_perf())
    # Against the physics: the main group's output merged with the distinguishable photon's.
    full = {}
    for (s, p) in [((1, 1, 0, 0), 0.7), ((1, 1, 1, 0), 0.3)]:
        groups = [s, (0, 0, 1, 0)] if p == 0.7 else [s]
        dists = [{t: abs(expected_amplitude(u, g, t)) ** 2 for t in fock_space(4, sum(g))} for g in groups]
        for combo in itertools.product(*[d.items() for d in dists]):
            t = tuple(map(sum, zip(*[c[0] for c in combo])))
            full[t] = full.get(t, 0) + p * math.prod(c[1] for c in combo)
    kept = {t[:3]: q for t, q in full.items() if t[3] == 1}
    total = sum(kept.values())
    assert_distribution(result, {t: q / total for t, q in kept.items()}, tol=1e-10)
    assert sim.get_logical_perf() == pytest.approx(total)


# --- detectors ---


def test_lossy_detectors_on_hong_ou_mandel():
    eta = 0.8
    sim = simulator()
    sim.set_detectors([lossy(eta), lossy(eta)])
    result = sim.probs_svd(svd({FS([1, 1]): 1.0}))
    expected = {
        (2, 0): 0.5 * eta**2,
        (0, 2): 0.5 * eta**2,
        (1, 0): eta * (1 - eta),
        (0, 1): eta * (1 - eta),
        (0, 0): (1 - eta) ** 2,
    }
    assert_distribution(result, expected)
    assert sim.get_physical_perf() == pytest.approx(1.0)


def test_threshold_detectors_drop_states_short_of_clicks():
    sim = simulator(u=np.eye(2))
    sim.set_detectors([THRESHOLD, THRESHOLD])
    sim.min_photons_filter = 2
    result = sim.probs_svd(svd({FS([2, 0]): 0.5, FS([1, 1]): 0.5}))
    assert_distribution(result, {(1, 1): 1.0})
    assert sim.get_physical_perf() == pytest.approx(0.5)


@pytest.mark.parametrize("differentiate", [False, True], ids=["masked", "differentiated"])
def test_threshold_detectors_with_a_zero_herald(differentiate):
    # Masked, the backend never yields |1,1>; differentiated, the heralding step rejects it.
    physical, logical = 1.0, 0.5
    sim = simulator(u=np.eye(2))
    sim.set_detectors([THRESHOLD, THRESHOLD])
    sim.heralds = {0: 0}
    sim.differentiate_perf = differentiate
    result = sim.probs_svd(svd({FS([1, 1]): 0.5, FS([0, 2]): 0.5}))
    assert_distribution(result, {(0, 1): 1.0})
    assert sim.get_physical_perf() == pytest.approx(physical)
    assert sim.get_logical_perf() == pytest.approx(logical)


def test_probabilistic_detector_on_a_heralded_mode():
    sim = simulator(u=np.eye(2))
    sim.set_detectors([lossy(0.9), PERFECT])
    sim.heralds = {0: 1}
    sim.keep_heralds = False
    result = sim.probs_svd(svd({FS([1, 1]): 1.0}))
    assert_distribution(result, {(1,): 1.0})
    assert sim.get_physical_perf() == pytest.approx(0.9)
    assert sim.get_logical_perf() == pytest.approx(1.0)


def test_deterministic_detector_that_cannot_meet_its_herald():
    sim = simulator(u=np.eye(2))
    sim.set_detectors([THRESHOLD, PERFECT])
    sim.heralds = {0: 2}
    assert len(sim.probs_svd(svd({FS([2, 0]): 1.0}))) == 0
    assert sim.get_physical_perf() == 0.0


def test_saturating_detectors():
    sim = simulator()
    sim.set_detectors([SATURATING, SATURATING])
    result = sim.probs_svd(svd({FS([3, 0]): 1.0}))
    # 3 photons on a 50:50 splitter: binomial 1/8, 3/8, 3/8, 1/8; counts saturate at 2.
    assert_distribution(result, {(2, 0): 1 / 8, (2, 1): 3 / 8, (1, 2): 3 / 8, (0, 2): 1 / 8})


def test_performance_product_does_not_depend_on_differentiate_perf(backend_class):
    u = haar_unitary(3, seed=4)
    figures = []
    for differentiate in (False, True):
        sim = simulator(backend_class, u)
        sim.set_detectors([lossy(0.8), lossy(0.7), layered(1, 0.5)])
        sim.heralds = {2: 0}
        sim.min_photons_filter = 1
        sim.differentiate_perf = differentiate
        result = sim.probs_svd(svd(NOISY_HOM_3))
        figures.append((as_dict(result), sim.get_physical_perf() * sim.get_logical_perf()))
    (d0, overall0), (d1, overall1) = figures
    assert overall0 == pytest.approx(overall1, rel=1e-9)
    assert set(d0) == set(d1)
    for s in d0:
        assert d0[s] == pytest.approx(d1[s], rel=1e-9)


NOISY_HOM_3 = {NFS("|{0},{0},0>"): 0.81, NFS("|{1},{0},0>"): 0.09, NFS("|{0},{2},0>"): 0.09, NFS("|{1},{2},0>"): 0.01}


# --- progress, cancellation, interruption ---


def test_progress_reports_cover_both_phases():
    sim = simulator()
    sim.callback_interval = 0
    calls = []
    sim.progress_callback = lambda p, text: calls.append((p, text))
    sim.probs_svd(svd(NOISY_HOM))
    texts = [t for _, t in calls]
    assert texts[0] == "Computing probability distributions..."
    assert texts[-1] == "Recombining distributions..."
    assert calls[0][0] == 0.0
    assert calls[-1][0] == pytest.approx(1.0)
    fractions = [p for p, _ in calls]
    assert fractions == sorted(fractions)


def test_progress_reports_with_detectors_end_in_the_detector_phase():
    sim = simulator()
    sim.callback_interval = 0
    calls = []
    sim.progress_callback = lambda p, text: calls.append((p, text))
    sim.set_detectors([lossy(0.9), lossy(0.9)])
    sim.probs_svd(svd(NOISY_HOM))
    recombined = [p for p, t in calls if t == "Recombining distributions..."]
    detected = [p for p, t in calls if t == "Simulating detectors..."]
    assert recombined[-1] == pytest.approx(0.9)
    assert min(detected) >= 0.9 and max(detected) < 1.0


def test_superposed_road_reports_its_own_texts():
    sim = simulator()
    sim.callback_interval = 0
    calls = []
    sim.progress_callback = lambda p, text: calls.append((p, text))
    sim.probs_svd(svd({SV(FS([1, 0])) + SV(FS([0, 1])): 1.0}))
    assert [t for _, t in calls] == ["Computing probs...", "Computing probs...", "Recombining distributions..."]
    assert [p for p, _ in calls] == pytest.approx([0.25, 0.5, 1.0])


@pytest.mark.stops
def test_cancelling_callback_raises_keyboard_interrupt():
    sim = simulator()
    sim.callback_interval = 0
    sim.progress_callback = lambda p, text: True
    with pytest.raises(KeyboardInterrupt, match=re.escape(CANCEL)):
        sim.probs_svd(svd(NOISY_HOM))


@pytest.mark.stops
def test_default_interval_holds_back_reports_of_a_quick_run():
    sim = simulator()
    calls = []
    sim.progress_callback = lambda p, text: calls.append(p) or True
    sim.probs_svd(svd(NOISY_HOM))
    assert calls == []


@pytest.mark.parametrize(
    "answer, error", [(None, None), ("stop", RuntimeError), (ValueError("mine"), ValueError)], ids=str
)
def test_callback_results_and_errors(answer, error):
    sim = simulator()
    sim.callback_interval = 0

    def callback(p, text):
        if isinstance(answer, Exception):
            raise answer
        return answer

    sim.progress_callback = callback
    if error is None:
        assert len(sim.probs_svd(svd(NOISY_HOM))) == 3
    else:
        with pytest.raises(error):
            sim.probs_svd(svd(NOISY_HOM))


def no_truth():
    raise ValueError("no truth here")


@pytest.mark.parametrize(
    "truth, error",
    [(lambda: False, None), (no_truth, ValueError), (lambda: 0, TypeError)],
    ids=["false", "raises", "not-a-bool"],
)
def test_a_callback_answer_is_asked_for_its_truth_once(truth, error):
    # The error is the one that the answer's __bool__ gave, not one of the binding's own.
    asked = []

    class Answer:
        def __bool__(self):
            asked.append(self)
            return truth()

    sim = simulator()
    sim.callback_interval = 0
    calls = []
    sim.progress_callback = lambda p, text: calls.append(p) or Answer()
    if error is None:
        assert len(sim.probs_svd(svd(NOISY_HOM))) == 3
    else:
        with pytest.raises(error):
            sim.probs_svd(svd(NOISY_HOM))
    assert len(asked) == len(calls) > 0


@pytest.mark.stops
@pytest.mark.parametrize("road", ["svd", "source"])
def test_ctrl_c_during_a_run_cancels_it_and_restores_the_handler(installed_sigint_handler, road):
    # The run's reporter hears it, and says what it says for a callback that asks to stop.
    python_handler = installed_sigint_handler()
    sim = simulator()
    sim.callback_interval = 0
    armed = []

    def callback(p, text):
        armed.append(installed_sigint_handler() != python_handler)
        os.kill(os.getpid(), signal.SIGINT)
        return False

    sim.progress_callback = callback
    with pytest.raises(KeyboardInterrupt, match="^" + re.escape(CANCEL) + "$"):
        if road == "svd":
            sim.probs_svd(svd(NOISY_HOM))
        else:
            sim.probs_svd(lc.Source(0.9, 0.0, 0.9, 0.1), FS([1, 1]))
    assert armed == [True]
    assert installed_sigint_handler() == python_handler
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The next run clears the flag.
    sim.progress_callback = None
    assert len(sim.probs_svd(svd(NOISY_HOM))) == 3


def test_ctrl_c_after_the_last_report_is_still_reported():
    sim = simulator()
    sim.callback_interval = 0

    def callback(p, text):
        if p == 1.0:
            os.kill(os.getpid(), signal.SIGINT)
        return False

    sim.progress_callback = callback
    with pytest.raises(KeyboardInterrupt, match=re.escape("Process interrupted by user.")):
        sim.probs_svd(svd(NOISY_HOM))


# --- source road ---


def test_noisy_hong_ou_mandel_from_a_source(backend_class, vector_cache):
    sim = simulator(backend_class)
    sim.use_vector_cache = vector_cache
    source = lc.Source(1.0, 0.0, 0.81, 0.0)
    result = sim.probs_svd(source, FS([1, 1]))
    assert isinstance(result, lc.BSDistribution)
    assert_distribution(result, {(2, 0): 0.4525, (1, 1): 0.095, (0, 2): 0.4525})
    assert sim.get_physical_perf() == pytest.approx(1.0)
    assert sim.get_logical_perf() == pytest.approx(1.0)


@pytest.mark.parametrize(
    "source, setup",
    [
        (lc.Source(0.9, 0.05, 0.85, 0.2, True), {}),
        (lc.Source(0.95, 0.1, 0.9, 0.1, False), {"min_photons_filter": 2}),
        (lc.Source(1.0, 0.0, 0.8, 0.3), {"heralds": {3: 0}, "keep_heralds": False}),
        (lc.Source(0.9, 0.05, 0.9, 0.1), {"detectors": [lossy(0.7), THRESHOLD, PERFECT, lossy(0.9)]}),
    ],
    ids=["g2_distinguishable", "filter", "herald", "detectors"],
)
def test_source_road_equals_distribution_road(source, setup, vector_cache):
    u = haar_unitary(4, seed=17)
    expected_input = FS([1, 1, 1, 0])
    figures = []
    for road in ("source", "distribution"):
        sim = simulator(lc.SLOS_V3, u)
        sim.use_vector_cache = vector_cache
        sim.rel_precision = 1e-14
        for name, value in setup.items():
            if name == "detectors":
                sim.set_detectors(value)
            else:
                setattr(sim, name, value)
        if road == "source":
            result = sim.probs_svd(source, expected_input)
        else:
            result = sim.probs_svd(source.generate_distribution(expected_input))
        figures.append((as_dict(result), sim.get_physical_perf(), sim.get_logical_perf()))
    (by_source, phys_s, log_s), (by_distribution, phys_d, log_d) = figures
    assert sum(by_source.values()) == pytest.approx(1.0)
    for state in set(by_source) | set(by_distribution):
        assert by_source.get(state, 0.0) == pytest.approx(by_distribution.get(state, 0.0), abs=1e-12), state
    assert phys_s == pytest.approx(phys_d, rel=1e-9)
    assert log_s == pytest.approx(log_d, rel=1e-9)


def test_source_road_of_a_lossy_single_photon():
    sim = simulator()
    sim.min_photons_filter = 1
    result = sim.probs_svd(lc.Source(1.0, 0.0, 1.0, 0.25), FS([1, 0]))
    assert_distribution(result, {(1, 0): 0.5, (0, 1): 0.5})
    assert sim.get_physical_perf() == pytest.approx(0.75)
    assert sim.get_logical_perf() == pytest.approx(1.0)


def test_source_overload_needs_both_arguments_and_checks_the_detectors():
    sim = simulator()
    source = lc.Source()
    with pytest.raises(TypeError):
        sim.probs_svd(source)
    sim.set_detectors([PERFECT] * 3)
    with pytest.raises(ValueError, match=re.escape("State length (2) and detector count (3) do not match")):
        sim.probs_svd(source, FS([1, 1]))
    sim.set_detectors([])
    sim.heralds = {2: 1}
    with pytest.raises(ValueError, match=re.escape("Herald on mode 2 is outside the 2 modes of the simulated states")):
        sim.probs_svd(source, FS([1, 1]))


@pytest.mark.stops
def test_source_road_can_be_cancelled():
    sim = simulator()
    sim.callback_interval = 0
    sim.progress_callback = lambda p, text: True
    with pytest.raises(KeyboardInterrupt, match=re.escape(CANCEL)):
        sim.probs_svd(lc.Source(0.9, 0.0, 0.9, 0.1), FS([1, 1]))



# --- changes and calls made while a run is under way ---
# Python code runs in the middle of a run: the progress callback, and other threads while the
# callback lets go of the interpreter. A run keeps to the settings, the callback, the unitary and
# the input that it started with.

U3 = haar_unitary(3, seed=137)
NOISY_SOURCE = lc.Source(0.9, 0.05, 0.85, 0.1)
# The three roads of a run, each reporting several times on the way.
ROADS = {
    "separable": lambda sim: sim.probs_svd(NOISY_SOURCE.generate_distribution(FS([1, 1, 0]))),
    "superposed": lambda sim: sim.probs_svd(
        svd({SV(NFS("|{1},{2},0>")) + SV(NFS("|{2},0,{1}>")) + 0.5j * SV(FS([0, 1, 1])): 0.8, FS([1, 0, 1]): 0.2})
    ),
    "source": lambda sim: sim.probs_svd(NOISY_SOURCE, FS([1, 1, 0])),
}


@pytest.fixture(params=ROADS, ids=str)
def road(request):
    return ROADS[request.param]


def figures(sim, result):
    return as_dict(result), sim.get_physical_perf(), sim.get_logical_perf()


def assert_same_figures(got, expected):
    assert_distribution(got[0], expected[0])
    assert got[1:] == pytest.approx(expected[1:], rel=1e-12)


def first_report_does(action):
    """A callback that runs `action()` at its first report, and the list of its reports."""
    calls = []

    def callback(p, text):
        if not calls:
            action()
        calls.append(p)
        return False

    return callback, calls


def reporting(sim, callback):
    sim.callback_interval = 0
    sim.progress_callback = callback
    return sim


# Setting changes that a callback may make: each takes effect at the next run.
SETTING_CHANGES = {
    "heralds": lambda sim: setattr(sim, "heralds", {2: 0}),
    "postselect": lambda sim: setattr(sim, "postselect", lc.PostSelect("[0] == 1")),
    "postselect in place": lambda sim: sim.postselect.merge(lc.PostSelect("[1] < 2")),
    "min_photons_filter": lambda sim: setattr(sim, "min_photons_filter", 2),
    "keep_heralds": lambda sim: (setattr(sim, "heralds", {1: 1}), setattr(sim, "keep_heralds", False)),
    "detectors": lambda sim: sim.set_detectors([THRESHOLD, lossy(0.5), PERFECT]),
    "differentiate_perf": lambda sim: (
        sim.set_detectors([lossy(0.5)] * 3),
        setattr(sim, "heralds", {2: 0}),
        setattr(sim, "differentiate_perf", True),
    ),
    "rel_precision": lambda sim: setattr(sim, "rel_precision", 0.3),
    "use_vector_cache": lambda sim: setattr(sim, "use_vector_cache", True),
    "callback removed": lambda sim: setattr(sim, "progress_callback", None),
    "callback replaced": lambda sim: setattr(sim, "progress_callback", lambda p, text: pytest.fail("called")),
    "callback_interval": lambda sim: setattr(sim, "callback_interval", 1000.0),
}


@pytest.mark.parametrize("change", SETTING_CHANGES, ids=str)
def test_settings_changed_by_the_callback_apply_from_the_next_run(backend_class, road, change):
    undisturbed, reports = first_report_does(lambda: None)
    sim = reporting(simulator(backend_class, U3), undisturbed)
    expected = figures(sim, road(sim))
    changed = simulator(backend_class, U3)
    SETTING_CHANGES[change](changed)
    changed.progress_callback = None
    expected_next = figures(changed, road(changed))

    sim = simulator(backend_class, U3)
    callback, calls = first_report_does(lambda: SETTING_CHANGES[change](sim))
    assert_same_figures(figures(sim, road(reporting(sim, callback))), expected)
    # The run went on to its end with the callback and interval it started with.
    assert len(calls) == len(reports)
    sim.progress_callback = None
    assert_same_figures(figures(sim, road(sim)), expected_next)


def test_input_changed_by_the_callback_does_not_reach_the_run():
    def noisy_input():
        return NOISY_SOURCE.generate_distribution(FS([1, 1, 0]))

    expected = figures(sim := simulator(u=U3), sim.probs_svd(noisy_input()))
    given = noisy_input()

    def change():
        nonlocal given
        given *= SV(FS([1]))  # every entry gets a fourth mode, in place
        given[SV(FS([0, 0, 1, 1]))] = 1.0

    callback, _ = first_report_does(change)
    sim = reporting(simulator(u=U3), callback)
    assert_same_figures(figures(sim, sim.probs_svd(given)), expected)


def in_use(backend):
    return f"{type(backend).__name__} is in use by a running simulation"


# Calls on the simulator's backend that a callback may make, per backend class.
COMMON_CALLS = {
    "set_unitary": lambda b: b.set_unitary(np.eye(3, dtype=complex)),
    "set_input_state": lambda b: b.set_input_state(FS([0, 0, 2])),
    "set_mask": lambda b: b.set_mask(lc.FSMask(3, 2, ["2  "])),
    "all_amplitudes": lambda b: b.all_amplitudes(),
    "all_probabilities": lambda b: b.all_probabilities(),
    "distribution": lambda b: b.distribution(),
    "run of another simulator": lambda b: lc.StrongSimulator(b).probs_svd(svd({FS([0, 2, 0]): 1.0})),
}
LAYERED_CALLS = {
    "set_post_select": lambda b: b.set_post_select(lc.PostSelect("[0] == 0")),
    "set_backward": lambda b: b.set_backward(True),
    "get_index": lambda b: b.get_index(FS([1, 1, 0])),
    "get_states": lambda b: b.get_states(),
}
SLAP_CALLS = {
    "add_feed_forward_config": lambda b: b.add_feed_forward_config((np.eye(1, dtype=complex), 0)),
    "reset_feed_forward": lambda b: b.reset_feed_forward(),
}
EXTRA_CALLS = {lc.SLOS_V2: LAYERED_CALLS, lc.SLOS_V3: LAYERED_CALLS, lc.SLAP: SLAP_CALLS}
BACKEND_CALLS = [
    pytest.param(b, call, id=f"{b.__name__}-{name}")
    for b in BACKENDS
    for name, call in {**COMMON_CALLS, **EXTRA_CALLS.get(b, {})}.items()
]


@pytest.mark.parametrize("backend_class, call", BACKEND_CALLS)
def test_the_backend_refuses_calls_made_during_its_run(backend_class, call, road):
    expected = figures(sim := simulator(backend_class, U3), road(sim))
    backend = backend_class()
    backend.set_unitary(U3)
    errors = []

    def attempt():
        try:
            call(backend)
        except RuntimeError as error:
            errors.append(str(error))

    callback, _ = first_report_does(attempt)
    sim = reporting(lc.StrongSimulator(backend), callback)
    assert_same_figures(figures(sim, road(sim)), expected)
    assert errors == [in_use(backend)]
    call(backend)  # free again once the run is over


def test_nested_runs(backend_class, road):
    expected = figures(sim := simulator(backend_class, U3), road(sim))
    other = simulator(lc.SLAP if backend_class is not lc.SLAP else lc.SLOS, U3)
    outcomes = []

    def nested():
        # On the same simulator: its backend is busy with the outer run.
        with pytest.raises(RuntimeError, match=re.escape(in_use(backend_class()))):
            road(sim)
        # On a simulator of its own: a run like any other, that leaves the outer one alone.
        outcomes.append(figures(other, road(other)))

    callback, _ = first_report_does(nested)
    sim = reporting(simulator(backend_class, U3), callback)
    assert_same_figures(figures(sim, road(sim)), expected)
    assert_same_figures(outcomes[0], expected)


@pytest.mark.threads
def test_other_threads_wait_for_the_run(backend_class):
    run = ROADS["separable"]
    expected = figures(sim := simulator(backend_class, U3), run(sim))
    expected_after = figures(sim := simulator(backend_class, np.eye(3)), run(sim))
    backend = backend_class()
    backend.set_unitary(U3)
    sim = lc.StrongSimulator(backend)
    started = threading.Event()
    after = []

    def other_thread():
        started.wait()
        # Each call waits for the run: the backend and the simulator are the run's until it ends.
        backend.set_unitary(np.eye(3, dtype=complex))
        after.append(figures(sim, run(sim)))

    def callback(p, text):
        if not started.is_set():
            started.set()
            time.sleep(0.2)  # lets the other thread reach its calls while the run is under way
        return False

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        # The figures are compared after the thread's run, which rewrites them.
        result = as_dict(run(reporting(sim, callback)))
    finally:
        started.set()
        thread.join()
    assert_same_figures((result, 1.0, 1.0), expected)
    assert_same_figures(after[0], expected_after)


@pytest.mark.threads
def test_a_waiting_call_comes_before_the_next_run_of_a_busy_thread():
    # A thread runs again and again, its callback letting the interpreter lock go between reports:
    # a call that waits for the backend meanwhile gets it when the run under way ends.
    backend = lc.SLOS()
    backend.set_unitary(np.eye(6))
    sim = lc.StrongSimulator(backend)
    sim.callback_interval = 0.0
    sim.progress_callback = lambda p, text: time.sleep(0.005)
    runs, running = [0], threading.Event()

    def loop():
        for _ in range(40):
            sim.probs_svd(lc.Source(0.9), FS([1, 1, 1, 0, 0, 0]))
            runs[0] += 1
            running.set()

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        running.wait(60)
        before = runs[0]
        probabilities = backend.all_probabilities()  # of the loop's input
        served_after = runs[0] - before
    finally:
        thread.join()
    assert sum(probabilities) == pytest.approx(1) and len(probabilities) == 56
    assert served_after <= 2  # the run under way, and one that began as the call was made
