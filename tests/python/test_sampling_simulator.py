import collections
import gc
import math
import os
import re
import time

import numpy as np
import pytest

import lucerna as lc
from oracles import assert_follows, haar_unitary
from messages import long_superposition, shown
from detector_messages import PERFECT, SATURATING, THRESHOLD, lossy

pytestmark = pytest.mark.threads  # samples on worker threads

FS = lc.FockState
NFS = lc.NoisyFockState
SV = lc.StateVector
BEAM_SPLITTER = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
PERFECT_SOURCE = lc.Source(1.0, 0.0, 1.0, 0.0, False)
NOISY_SOURCE = lc.Source(0.9, 0.05, 0.8, 0.1, False)  # emission, g2, indistinguishability, losses
# No multi-photon emission: two photons at most per draw, which no draw checks the interruption flag for.
TWO_PHOTON_SOURCE = lc.Source(0.9, 0.0, 0.8, 0.1, False)


@pytest.fixture(autouse=True)
def restore_config():
    saved = lc.Config.compute_max_thread_count
    yield
    lc.Config.compute_max_thread_count = saved


def clifford(u=BEAM_SPLITTER):
    b = lc.Clifford2017()
    b.set_unitary(np.asarray(u, dtype=complex))
    return b


def simulator(u=BEAM_SPLITTER):
    return lc.SamplingSimulator(clifford(u))


def svd(entries):
    d = lc.SVDistribution()
    for state, p in entries.items():
        d[state if isinstance(state, SV) else SV(state)] = p
    return d


def strong_twin(sim, u):
    """A StrongSimulator with the same unitary and selection settings as `sim`."""
    backend = lc.SLOS_V3()
    backend.set_unitary(np.asarray(u, dtype=complex))
    strong = lc.StrongSimulator(backend)
    strong.min_photons_filter = sim.min_photons_filter
    strong.heralds = sim.heralds
    strong.keep_heralds = sim.keep_heralds
    strong.differentiate_perf = sim.differentiate_perf
    strong.postselect = sim.postselect
    return strong


def recorder(log, answer=False):
    def callback(fraction, text):
        log.append((fraction, text))
        return answer

    return callback


# --- the object and its settings ---


def test_new_simulator_reads_start_values():
    sim = simulator()
    assert sim.min_photons_filter == 0
    assert sim.keep_heralds is True
    assert sim.heralds == {}
    assert sim.differentiate_perf is False
    assert sim.progress_callback is None
    assert sim.callback_interval == 1.0
    assert str(sim.postselect) == ""
    assert sim.get_physical_perf() == 1.0
    assert sim.get_logical_perf() == 1.0
    assert "sampling_backend" in lc.SamplingSimulator.__doc__


@pytest.mark.parametrize("backend", [None, lc.SLOS_V3(), "Clifford2017"], ids=["none", "strong_backend", "text"])
def test_constructor_takes_a_clifford2017_only(backend):
    with pytest.raises(TypeError):
        lc.SamplingSimulator(backend)


def test_settings_are_copied_in_and_out():
    sim = simulator()
    sim.heralds = {3: 1, 0: 2}
    assert list(sim.heralds.items()) == [(0, 2), (3, 1)]
    sim.heralds[5] = 1
    assert 5 not in sim.heralds
    with pytest.raises(TypeError, match=re.escape("heralds: the expected count 256 of mode 0 is not an int from 0 to 255")):
        sim.heralds = {0: 256}
    sim.callback_interval = 0.0015
    assert sim.callback_interval == 0.001
    written = lc.PostSelect("[0] == 1")
    sim.postselect = written
    written.clear()
    assert str(sim.postselect) != ""
    sim.postselect.clear()
    assert str(sim.postselect) == ""


def test_simulator_outlives_its_backend_object_and_follows_its_unitary():
    b = clifford(np.eye(2))
    sim = lc.SamplingSimulator(b)
    noisy = svd({NFS("|{1}{2},0>"): 1})  # two groups: the noisy road
    assert set(map(tuple, sim.samples(noisy, 10))) == {(2, 0)}
    b.set_unitary(np.array([[0, 1], [1, 0]], dtype=complex))
    assert set(map(tuple, sim.samples(noisy, 10))) == {(0, 2)}
    del b
    gc.collect()
    assert set(map(tuple, sim.samples(noisy, 10))) == {(0, 2)}


# --- limits and roads ---


def test_samples_returns_bssamples_and_sets_the_figures():
    sim = simulator()
    sim.min_photons_filter = 2
    out = sim.samples(NOISY_SOURCE, FS([1, 1]), 200, None)
    assert isinstance(out, lc.BSSamples)
    assert len(out) == 200
    assert all(s.n >= 2 for s in out)
    assert sim.get_physical_perf() == pytest.approx(NOISY_SOURCE.create_sampler(FS([1, 1]), 2).physical_perf)
    assert sim.get_logical_perf() == 1.0


def test_perfect_road_draws_with_the_backend_and_leaves_it_the_callback():
    b = clifford()
    sim = lc.SamplingSimulator(b)
    log = []
    sim.progress_callback = recorder(log)
    sim.min_photons_filter = 5  # not a selection: the road stays perfect
    out = sim.samples(svd({FS([1, 1]): 0.3}), 50, 20)  # the entry's probability is not looked at
    assert len(out) == 20
    assert all(tuple(s) in {(2, 0), (0, 2)} for s in out)
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 1.0)
    assert len(sim.samples(PERFECT_SOURCE, FS([1, 1]), 30, None)) == 30
    log.clear()
    b.samples(3)  # the backend keeps the simulator's callback
    assert log[0] == (0.0, "Sampling...") and log[-1] == (1.0, "Sampling...")


def test_a_noisy_single_entry_takes_the_noisy_road():
    b = clifford()
    sim = lc.SamplingSimulator(b)
    log = []
    sim.progress_callback = recorder(log)
    out = sim.samples(svd({NFS("|{1},{2}>"): 1}), 2000)
    # Distinguishable photons: no Hong-Ou-Mandel dip.
    assert collections.Counter(tuple(s) for s in out)[(1, 1)] > 700
    log.clear()
    # The noisy road hands nothing to the backend: neither its input state nor the callback.
    with pytest.raises(RuntimeError, match=re.escape("No input state was set; call set_input_state first")):
        b.samples(3)
    b.set_input_state(FS([1, 1]))
    b.samples(3)
    assert log == []


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.samples(svd({FS([1, 1]): 0.5, FS([2, 0]): 0.5}), 0, None),
        lambda sim: sim.samples(svd({FS([1, 1]): 0.5, FS([2, 0]): 0.5}), 10, 0),
        lambda sim: sim.samples(NOISY_SOURCE, FS([1, 1]), 0, 10),
        lambda sim: sim.samples(NOISY_SOURCE, FS([1, 1]), 10, 0),
    ],
    ids=["svd_no_samples", "svd_no_shots", "source_no_samples", "source_no_shots"],
)
def test_a_zero_limit_returns_nothing_and_keeps_the_figures(call):
    sim = simulator()
    sim.min_photons_filter = 2
    sim.heralds = {0: 1}
    sim.samples(NOISY_SOURCE, FS([1, 1]), 100, None)
    figures = (sim.get_physical_perf(), sim.get_logical_perf())
    assert figures[0] < 1 and figures[1] < 1
    assert len(call(sim)) == 0
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == figures


@pytest.mark.parametrize(
    "max_samples, max_shots, message",
    [(-1, None, "max_samples must be positive or zero, got -1"), (10, -5, "max_shots must be positive or zero, got -5")],
    ids=["samples", "shots"],
)
def test_negative_limits_are_refused(max_samples, max_shots, message):
    sim = simulator()
    with pytest.raises(ValueError, match=re.escape(message)):
        sim.samples(svd({FS([1, 1]): 1}), max_samples, max_shots)
    with pytest.raises(ValueError, match=re.escape(message)):
        sim.samples(NOISY_SOURCE, FS([1, 1]), max_samples, max_shots)


def test_source_overload_takes_positional_arguments_and_no_shot_limit_by_default():
    sim = simulator()
    with pytest.raises(TypeError):
        sim.samples(NOISY_SOURCE, FS([1, 1]), max_samples=10, max_shots=None)
    lc.set_seed(3)
    unlimited = sim.samples(NOISY_SOURCE, FS([1, 1]), 40, None)
    lc.set_seed(3)
    assert list(sim.samples(NOISY_SOURCE, FS([1, 1]), 40)) == list(unlimited)
    assert len(unlimited) == 40
    assert len(sim.samples(svd({FS([1, 1]): 1}), max_samples=7)) == 7


def test_exactly_the_shot_limit_is_spent_over_many_workers():
    lc.Config.compute_max_thread_count = 8
    sim = simulator(haar_unitary(3))
    sim.heralds = {2: 0}  # outputs with a photon in mode 2 are rejected, every shot is kept or rejected
    out = sim.samples(svd({FS([1, 1, 0]): 1}), 1_000_000, 1000)
    assert sim.get_physical_perf() == 1.0
    assert 0 < len(out) < 1000
    assert len(out) / sim.get_logical_perf() == pytest.approx(1000, abs=1e-9)
    assert all(len(s) == 3 and s[2] == 0 for s in out)


def test_shot_limit_with_losses_gives_the_product_of_the_figures():
    lc.Config.compute_max_thread_count = 4
    sim = simulator(haar_unitary(3))
    sim.min_photons_filter = 1
    sim.set_detectors([lossy(0.7)] * 3)
    sim.heralds = {2: 0}
    out = sim.samples(NOISY_SOURCE, FS([1, 1, 0]), 1_000_000, 2000)
    mass = NOISY_SOURCE.create_sampler(FS([1, 1, 0]), 1).physical_perf
    # physical * logical = mass * kept / shots, with exactly 2000 shots.
    assert sim.get_physical_perf() * sim.get_logical_perf() == pytest.approx(mass * len(out) / 2000, rel=1e-12)


def test_a_shot_limit_scaled_to_zero_makes_no_shot():
    sim = simulator()
    sim.min_photons_filter = 2
    sampler = NOISY_SOURCE.create_sampler(FS([1, 1]), 2)
    assert sampler.physical_perf / (1 - sampler.zpp) < 1  # one shot scales to none
    assert len(sim.samples(NOISY_SOURCE, FS([1, 1]), 10, 1)) == 0
    assert sim.get_physical_perf() == pytest.approx(sampler.physical_perf)
    assert sim.get_logical_perf() == 1.0
    # The same on the distribution road: trunc(1 * 0.5 / 0.75) = 0.
    assert len(sim.samples(svd({FS([2, 0]): 0.5, FS([1, 0]): 0.25, FS([0, 0]): 0.25}), 10, 1)) == 0
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.5, 1.0)


@pytest.mark.parametrize("road", ["svd", "source"])
def test_inputs_all_short_of_photons_make_no_shot_under_a_limit_scaled_to_zero(road):
    sim = simulator()
    sim.min_photons_filter = 3
    if road == "svd":
        out = sim.samples(svd({FS([2, 0]): 0.5, FS([1, 0]): 0.5}), 10, 100)
    else:
        out = sim.samples(TWO_PHOTON_SOURCE, FS([1, 1]), 10, 100)
    assert len(out) == 0
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.0, 1.0)
    # Without a shot limit the run could never end.
    with pytest.raises(RuntimeError, match=re.escape("Unable to sample from empty distribution")):
        if road == "svd":
            sim.samples(svd({FS([2, 0]): 0.5, FS([1, 0]): 0.5}), 10)
        else:
            sim.samples(TWO_PHOTON_SOURCE, FS([1, 1]), 10, None)


def test_entries_short_of_photons_or_unlikely_leave_the_input():
    # max_samples 100: threshold 0.5 / 100; the vacuum lowers the mass, the rare entry is dropped.
    sim = simulator(np.eye(2))
    sim.min_photons_filter = 1
    d = svd({FS([2, 0]): 0.5, FS([1, 1]): 0.00390625, FS([0, 0]): 0.49609375})
    out = sim.samples(d, 100)
    assert set(map(tuple, out)) == {(2, 0)}
    assert sim.get_physical_perf() == 0.50390625


def test_the_shot_limit_counts_shots_with_photons():
    # min_photons_filter 2 and 1000 shots: trunc(1000 * 0.5 / (1 - 0.25)) = 666 draws, all kept.
    sim = simulator(np.eye(2))
    sim.min_photons_filter = 2
    d = svd({FS([2, 0]): 0.5, FS([1, 0]): 0.25, FS([0, 0]): 0.25})
    out = sim.samples(d, 1_000_000, 1000)
    assert len(out) == 666
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.5, 1.0)


# --- refused inputs ---


def superposed(vector):
    d = svd({vector: 1})
    return d, f"Noisy sampling does not support superposed states, got {shown(str(next(iter(d.keys()))))}"


def long_negative():
    d = svd({long_superposition(): -0.5})
    return d, f"svd probabilities must be finite and non-negative, got -0.5 for {shown(str(long_superposition()))}"


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: superposed(SV(FS([1, 0])) + SV(FS([0, 1]))), ValueError, None),
        (lambda: superposed(long_superposition()), ValueError, None),
        (lambda: (svd({lc.AnnotatedFockState("|{P:H},0>"): 1}), None), ValueError,
         "AnnotatedFockStates can't be simulated"),
        (lambda: (svd({SV(): 1}), None), ValueError, "Received empty state vector"),
        (lambda: (svd({FS([1, 1]): 0.0, FS([2, 0]): 0.0}), None), RuntimeError,
         "Unable to sample from an input distribution whose probabilities sum to 0"),
        (lambda: (svd({FS([1, 0]): 0.5, FS([0, 1]): 0.5}), None), RuntimeError, "Unable to sample from empty distribution"),
        (lambda: (lc.SVDistribution(), None), RuntimeError, "Unable to sample from empty distribution"),
        (lambda: (svd({FS([1, 1]): -0.5, FS([2, 0]): 1.5}), None), ValueError,
         "svd probabilities must be finite and non-negative, got -0.5 for |1,1>"),
        (lambda: (svd({FS([1, 1]): math.nan, FS([2, 0]): 0.5}), None), ValueError,
         "svd probabilities must be finite and non-negative, got nan for |1,1>"),
        (lambda: (svd({FS([1, 1]): math.inf}), None), ValueError,
         "svd probabilities must be finite and non-negative, got inf for |1,1>"),
        (long_negative, ValueError, None),
    ],
    ids=["superposed", "long_superposed", "annotated", "empty_vector", "zero_weights", "all_short_of_photons", "empty_input",
         "negative", "nan", "inf", "long_negative"],
)
def test_refused_distributions(make, error, message):
    sim = simulator()
    sim.min_photons_filter = 2
    d, text = make()
    # Refused even where the road would be perfect or no photon is asked for.
    with pytest.raises(error, match=re.escape(message or text)):
        sim.samples(d, 10)


@pytest.mark.parametrize("minimum, heralds", [(2**31 - 1, {0: 1}), (2**31 - 5, {0: 3, 1: 3}), (2**31 - 2, {0: 1})],
                         ids=["max", "max-5", "max-1"])
@pytest.mark.parametrize("road", ["svd", "source"])
def test_photon_minimum_and_heralds_add_up_without_wrapping(road, minimum, heralds):
    # Summed in 32 bits, the first two wrapped to a negative minimum: every input was drawn, with
    # physical_perf 1, and without a shot limit the run never ended.
    sim = simulator(np.eye(3))
    sim.min_photons_filter = minimum
    sim.heralds = heralds
    draw = {"svd": lambda shots: sim.samples(svd({NFS("|{0},{1},{0}>"): 1.0}), 10, shots),
            "source": lambda shots: sim.samples(NOISY_SOURCE, FS([3, 3, 1]), 10, shots)}[road]
    assert len(draw(100)) == 0
    assert sim.get_physical_perf() == 0.0
    with pytest.raises(RuntimeError, match=re.escape("Unable to sample from empty distribution")):
        draw(None)


def test_negative_photon_minimum_is_no_minimum():
    # Half the input is the vacuum, which cannot meet the herald: with a minimum of 0 it stays out of
    # the draws (physical_perf 0.5), and so it does with -1.
    for minimum in (0, -1):
        sim = simulator(np.eye(3))
        sim.heralds = {0: 1}
        sim.min_photons_filter = minimum
        assert len(sim.samples(svd({NFS("|{0},{1},0>"): 0.5, FS([0, 0, 0]): 0.5}), 20)) == 20
        assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.5, 1.0)


def test_a_herald_makes_a_zero_photon_minimum_refuse_the_vacuum_in_both_simulators():
    # Half the shots emit nothing, a physical loss although the minimum is 0; the beam splitter sends
    # half of the photons that do come past the herald, a logical loss.
    source = lc.Source(emission_probability=0.5)
    sim = simulator()
    sim.heralds = {1: 1}
    strong = strong_twin(sim, BEAM_SPLITTER)
    strong.probs_svd(source, FS([1, 0]))
    assert strong.get_physical_perf() == pytest.approx(0.5)
    assert strong.get_logical_perf() == pytest.approx(0.5)
    lc.set_seed(11)
    sim.samples(source, FS([1, 0]), 4000, None)
    assert sim.get_physical_perf() == pytest.approx(0.5)
    assert sim.get_logical_perf() == pytest.approx(0.5, abs=0.04)


@pytest.mark.parametrize("road", ["svd", "source"])
def test_with_no_photon_asked_for_an_empty_draw_is_a_shot(road):
    # Half the draws hold no photon: they count against the 1000 shots and fail the post-selection.
    sim = simulator(np.eye(2))
    sim.postselect = lc.PostSelect("[0] == 1")
    draw = {"svd": lambda: sim.samples(svd({FS([1, 0]): 0.5, FS([0, 0]): 0.5}), 1_000_000, 1000),
            "source": lambda: sim.samples(lc.Source(emission_probability=0.5), FS([1, 0]), 1_000_000, 1000)}[road]
    lc.set_seed(5)
    kept = len(draw())
    assert 400 < kept < 600
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, kept / 1000)


def test_detector_count_must_match_the_states_on_both_roads():
    sim = simulator(haar_unitary(4))
    sim.set_detectors([PERFECT] * 3)
    with pytest.raises(ValueError, match=re.escape("State length (4) and detector count (3) do not match")):
        sim.samples(svd({FS([1, 1, 0, 0]): 1}), 10)
    with pytest.raises(ValueError, match=re.escape("State length (4) and detector count (3) do not match")):
        sim.samples(NOISY_SOURCE, FS([1, 1, 0, 0]), 10, None)


@pytest.mark.parametrize("road", ["svd", "source"])
@pytest.mark.parametrize(
    "configure, error, message",
    [
        (lambda sim, b: setattr(sim, "heralds", {3: 0}), ValueError,
         "Herald on mode 3 is outside the 3 modes of the simulated states"),
        (lambda sim, b: setattr(sim, "postselect", lc.PostSelect("[4] == 1")), ValueError,
         "Post-selection mode 4 is out of range for a state of 3 modes"),
        (lambda sim, b: b.set_unitary(haar_unitary(4)), RuntimeError, "Matrix/input state sizes mismatch"),
    ],
    ids=["herald_mode", "postselect_mode", "unitary_size"],
)
def test_runs_that_would_read_past_the_modes_are_refused_before_they_start(road, configure, error, message):
    b = clifford(haar_unitary(3))
    sim = lc.SamplingSimulator(b)
    configure(sim, b)
    with pytest.raises(error, match=re.escape(message)):
        if road == "svd":
            sim.samples(svd({NFS("|{1},{2},0>"): 1}), 10)
        else:
            sim.samples(NOISY_SOURCE, FS([1, 1, 0]), 10, None)


@pytest.mark.parametrize(
    "run",
    [
        lambda sim: sim.samples(svd({FS([1, 1]): 1}), 10),
        lambda sim: sim.samples(svd({NFS("|{1},{2}>"): 1}), 10),
        lambda sim: sim.samples(PERFECT_SOURCE, FS([1, 1]), 10),
        lambda sim: sim.samples(NOISY_SOURCE, FS([1, 1]), 10),
    ],
    ids=["svd_perfect", "svd_noisy", "source_perfect", "source_noisy"],
)
def test_a_backend_never_given_a_unitary_is_named(run):
    sim = lc.SamplingSimulator(lc.Clifford2017())
    message = "Matrix/input state sizes mismatch: no unitary was set; call set_unitary first"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        run(sim)


# --- detection, heralds and post-selection on one known output ---


@pytest.mark.parametrize(
    "detector, heralds, differentiate, input_, outputs, physical, logical",
    [
        # Two photons on a threshold detector read one, which meets the herald.
        (THRESHOLD, {0: 1}, False, [2, 0, 0], {(1, 0, 0)}, 1.0, 1.0),
        # (1, 1, 0) reads (1, 1, 0): enough photons for the herald's 2, but the exact test rejects it.
        (THRESHOLD, {0: 2}, False, [1, 1, 0], set(), 1.0, 0.0),
        # A click where the herald expects none: a physical loss, or a rejection when told apart.
        (THRESHOLD, {0: 0}, False, [1, 1, 0], set(), 0.0, 1.0),
        (THRESHOLD, {0: 0}, True, [1, 1, 0], set(), 1.0, 0.0),
        # A saturating detector reads two of three photons: seen at detection, or at the exact test.
        (SATURATING, {0: 3}, False, [3, 0, 1], set(), 0.0, 1.0),
        (SATURATING, {0: 3}, True, [3, 0, 1], set(), 1.0, 0.0),
        (SATURATING, {0: 2}, False, [3, 0, 1], {(2, 0, 1)}, 1.0, 1.0),
        # Perfect detectors and a herald: no detection step, only the exact test.
        (PERFECT, {1: 1}, False, [0, 1, 2], {(0, 1, 2)}, 1.0, 1.0),
        (PERFECT, {1: 0}, False, [0, 1, 2], set(), 1.0, 0.0),
    ],
    ids=["threshold_meets", "threshold_exact_rejects", "threshold_zero_lost", "threshold_zero_rejected",
         "saturating_lost", "saturating_rejected", "saturating_meets", "perfect_meets", "perfect_rejects"],
)
def test_detection_and_heralds_of_a_known_output(detector, heralds, differentiate, input_, outputs, physical, logical):
    sim = simulator(np.eye(3))  # the output is the input
    sim.set_detectors([detector] * 3)
    sim.heralds = heralds
    sim.differentiate_perf = differentiate
    out = sim.samples(svd({FS(input_): 1}), 50, 50)
    assert set(map(tuple, out)) == outputs
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (physical, logical)


def test_heralded_modes_can_be_left_out():
    sim = simulator(np.eye(3))
    sim.heralds = {1: 1}
    sim.keep_heralds = False
    assert set(map(tuple, sim.samples(svd({FS([0, 1, 2]): 1}), 5))) == {(0, 2)}


def test_threshold_detectors_need_enough_clicks():
    sim = simulator(np.eye(3))
    sim.set_detectors([THRESHOLD] * 3)
    sim.min_photons_filter = 2
    out = sim.samples(svd({FS([2, 0, 0]): 0.5, FS([1, 1, 0]): 0.5}), 10_000, 400)
    assert set(map(tuple, out)) == {(1, 1, 0)}
    assert sim.get_physical_perf() == pytest.approx(len(out) / 400)
    assert sim.get_logical_perf() == 1.0


def test_postselection_rejects_into_the_logical_perf():
    sim = simulator(np.eye(3))
    sim.postselect = lc.PostSelect("[1] == 1")
    out = sim.samples(svd({FS([1, 1, 0]): 0.5, FS([1, 0, 1]): 0.5}), 10_000, 400)
    assert set(map(tuple, out)) == {(1, 1, 0)}
    assert sim.get_physical_perf() == 1.0
    assert sim.get_logical_perf() == pytest.approx(len(out) / 400)


# --- the laws of the samples ---


def test_noisy_hong_ou_mandel_coincidences_match_the_strong_simulator():
    lc.Config.compute_max_thread_count = 1  # one worker: the seed fixes the run
    lc.set_seed(11)
    sim = simulator()
    sim.min_photons_filter = 2
    out = sim.samples(NOISY_SOURCE, FS([1, 1]), 40_000, None)
    strong = strong_twin(sim, BEAM_SPLITTER)
    exact = {tuple(s): p for s, p in strong.probs_svd(NOISY_SOURCE, FS([1, 1])).items()}
    p = exact[(1, 1)]
    assert 0.05 < p < 0.2  # a dip, not a full one: the photons are partly distinguishable
    coincidences = sum(1 for s in out if tuple(s) == (1, 1))
    sigma = math.sqrt(p * (1 - p) / len(out))
    assert abs(coincidences / len(out) - p) < 3 * sigma
    assert_follows(out, exact)
    assert sim.get_physical_perf() == pytest.approx(strong.get_physical_perf(), rel=1e-9)


@pytest.mark.parametrize("workers", [1, 8])
def test_one_and_many_workers_follow_the_same_law(workers):
    lc.Config.compute_max_thread_count = workers
    lc.set_seed(5)
    u = haar_unitary(4, seed=3)
    sim = simulator(u)
    out = sim.samples(NOISY_SOURCE, FS([1, 1, 1, 0]), 30_000, None)
    exact = {tuple(s): p for s, p in strong_twin(sim, u).probs_svd(NOISY_SOURCE, FS([1, 1, 1, 0])).items()}
    assert_follows(out, exact)


@pytest.mark.parametrize(
    "detectors, heralds, keep_heralds, postselect",
    [
        ([THRESHOLD] * 4, {3: 0}, True, "[0] == 1"),
        ([lossy(0.8)] * 4, {3: 1}, False, "[0,1] > 0"),
        ([SATURATING, THRESHOLD, lossy(0.9), PERFECT], {2: 1}, True, ""),
    ],
    ids=["threshold", "lossy", "mixed"],
)
@pytest.mark.parametrize("differentiate", [False, True])
def test_heralded_runs_match_the_strong_simulator(detectors, heralds, keep_heralds, postselect, differentiate):
    lc.Config.compute_max_thread_count = 4
    lc.set_seed(7)
    u = haar_unitary(4, seed=9)
    expected_input = FS([1, 1, 1, 0])
    sim = simulator(u)
    sim.set_detectors(detectors)
    sim.heralds = heralds
    sim.keep_heralds = keep_heralds
    sim.postselect = lc.PostSelect(postselect)
    sim.min_photons_filter = 1
    sim.differentiate_perf = differentiate
    shots = 40_000
    out = sim.samples(NOISY_SOURCE, expected_input, 10**8, shots)

    strong = strong_twin(sim, u)
    strong.set_detectors(detectors)
    exact = {tuple(s): p for s, p in strong.probs_svd(NOISY_SOURCE, expected_input).items()}
    assert_follows(out, exact)
    # The product of the figures is the chance that a shot gives a sample.
    mass = NOISY_SOURCE.create_sampler(expected_input, sim.min_photons_filter + sum(heralds.values())).physical_perf
    product = strong.get_physical_perf() * strong.get_logical_perf()
    q = product / mass
    sigma = mass * math.sqrt(q * (1 - q) / shots)
    assert abs(sim.get_physical_perf() * sim.get_logical_perf() - product) < 4 * sigma
    if differentiate:
        # The sampled figure is kept / (kept + rejected), a proportion over the shots that passed
        # the physical selection, of which there are len(out) / that figure.
        logical = strong.get_logical_perf()
        passed = len(out) / sim.get_logical_perf()
        assert abs(sim.get_logical_perf() - logical) < 4 * math.sqrt(logical * (1 - logical) / passed)


# --- progress, cancellation and errors of the callback ---


def test_progress_goes_from_zero_to_one():
    sim = simulator(haar_unitary(3))
    sim.heralds = {2: 0}
    log = []
    sim.progress_callback = recorder(log)
    sim.callback_interval = 0.0  # reports without pause
    sim.samples(NOISY_SOURCE, FS([1, 1, 0]), 20_000, None)
    fractions = [f for f, _ in log]
    assert fractions[0] == 0.0 and fractions[-1] == 1.0
    assert all(0.0 <= f <= 1.0 for f in fractions)
    assert {t for _, t in log} == {"Sampling..."}


# Two photons draw without a sub-permanent pass; three and more stop inside one. Three perfect
# photons go through a pass at every shot, where a worker spends about half its time: the stop
# finds one of 16 workers inside a draw, running or not, but for a chance of about 2^-16.
STOPPED_RUNS = {
    2: (TWO_PHOTON_SOURCE, 3),
    3: (PERFECT_SOURCE, 4),
    5: (lc.Source(1.0, 0.0, 0.5, 0.0, False), 10),  # partly distinguishable photons
}


@pytest.mark.in_child  # a stop that the run never hears draws for minutes, in C++
@pytest.mark.stops
@pytest.mark.parametrize("n", sorted(STOPPED_RUNS))
def test_a_callback_returning_true_stops_the_run_and_keeps_what_was_drawn(n):
    lc.Config.compute_max_thread_count = 16
    source, m = STOPPED_RUNS[n]
    sim = simulator(haar_unitary(m, n))
    sim.heralds = {m - 1: 0}
    log = []
    sim.progress_callback = recorder(log, answer=True)
    sim.callback_interval = 0.1  # long enough for draws under a sanitizer too
    count = 100_000_000
    out = sim.samples(source, FS([1] * n + [0] * (m - n)), count, None)
    assert 0 < len(out) < count
    assert all(s[m - 1] == 0 for s in out)
    fractions = [f for f, _ in log]
    assert fractions == [0.0, fractions[1], len(out) / count]  # stopped at its first periodic report
    assert 0 < sim.get_logical_perf() <= 1
    # Nothing is left set that cuts the next call short.
    sim.progress_callback = None
    assert len(sim.samples(source, FS([1] * n + [0] * (m - n)), 100, None)) == 100


@pytest.mark.in_child  # a stop that the run never hears draws for minutes, in C++
@pytest.mark.stops
def test_a_stop_is_heard_when_no_output_is_ever_accepted():
    lc.Config.compute_max_thread_count = 8
    sim = simulator()
    sim.postselect = lc.PostSelect("[0] == 2")  # |1,0> never gives two photons in mode 0
    log = []
    sim.progress_callback = recorder(log, answer=True)
    sim.callback_interval = 0.1
    assert len(sim.samples(svd({FS([1, 0]): 1.0}), 1, None)) == 0
    assert len(log) == 3 and log[0][0] == 0.0  # the start, the stop, the end


@pytest.mark.in_child  # a fault would free the callback while it runs
def test_a_callback_that_removes_itself_leaves_the_run_whole():
    sim = simulator(haar_unitary(4))
    sim.heralds = {3: 0}
    calls = []

    def callback(fraction, text):
        calls.append(fraction)
        sim.progress_callback = None
        sim.heralds = {3: 1}  # a setting changed meanwhile waits for the next run
        return False

    sim.progress_callback = callback
    sim.callback_interval = 0.001
    out = sim.samples(NOISY_SOURCE, FS([1, 1, 1, 0]), 200_000, None)
    assert len(out) == 200_000 and all(s[3] == 0 for s in out)
    assert calls[0] == 0.0 and calls[-1] == 1.0
    assert sim.progress_callback is None and sim.heralds == {3: 1}


U6 = haar_unitary(6, 2)


@pytest.mark.in_child  # a fault would deadlock the nested draw or free what the run draws with
def test_a_callback_that_retargets_and_reuses_the_backend_leaves_the_run_whole():
    c = clifford(U6)
    sim = lc.SamplingSimulator(c)
    nested = []

    def callback(p, msg):
        if 0 < p < 1:
            c.set_unitary(np.eye(8))
            c.set_input_state(FS([3] + [0] * 7))
            nested.append(c.samples(50))
        return False

    sim.progress_callback = callback
    sim.callback_interval = 0.01
    for source in (lc.Source(), NOISY_SOURCE):  # the perfect road, then the noisy one
        c.set_unitary(U6)
        out = sim.samples(source, FS([1, 1, 1, 0, 0, 0]), 1_000_000, None)
        assert len(out) == 1_000_000
        assert all(s.m == 6 for s in out)
        if source is not NOISY_SOURCE:
            assert all(s.n == 3 for s in out)
    assert nested and all(list(n) == [FS([3] + [0] * 7)] * 50 for n in nested)


@pytest.mark.in_child  # a fault would free what a run draws with
def test_threads_sharing_a_backend_that_a_fourth_retargets():
    import threading

    c = clifford(U6)
    results, errors = [], []

    def run(source):
        sim = lc.SamplingSimulator(c)
        sim.progress_callback = lambda p, t: time.sleep(0.002) or False  # hands the interpreter lock over
        sim.callback_interval = 0.001
        done = 0
        for _ in range(200):  # a run that starts while the backend holds the 8-mode unitary is tried again
            try:
                results.append((source, list(sim.samples(source, FS([1, 1, 1, 0, 0, 0]), 20_000, None))))
                done += 1
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
                time.sleep(0.001)  # lets the fourth thread put the 6-mode unitary back
            if done == 2:
                break

    stop = threading.Event()

    def meddle():
        while not stop.is_set():
            c.set_unitary(np.eye(8))
            c.set_input_state(FS([2] + [0] * 7))
            c.samples(20)
            c.set_unitary(U6)
            time.sleep(0.001)

    runners = [threading.Thread(target=run, args=(src,)) for src in (lc.Source(), NOISY_SOURCE, NOISY_SOURCE)]
    meddler = threading.Thread(target=meddle)
    meddler.start()
    for t in runners:
        t.start()
    for t in runners:
        t.join()
    stop.set()
    meddler.join()
    # A run that started while the backend held the 8-mode unitary is refused with the size
    # mismatch; every run that drew, drew all its samples from its own 6-mode unitary and input.
    assert all("sizes mismatch" in str(e) for e in errors)
    assert len(results) == 6
    for source, out in results:
        assert len(out) == 20_000
        assert all(s.m == 6 for s in out)
        if source is not NOISY_SOURCE:
            assert all(s.n == 3 for s in out)


@pytest.mark.in_child  # a stop that the run never hears draws for minutes, in C++
@pytest.mark.stops
def test_a_callbacks_stop_leaves_a_run_in_another_thread_untouched():
    import threading

    lc.Config.compute_max_thread_count = 2
    running = threading.Event()
    other = {}

    def long_run():
        sim = simulator(haar_unitary(4, 1))
        sim.heralds = {3: 0}

        def callback(p, t):
            running.set()
            time.sleep(0.005)
            return False

        sim.progress_callback = callback
        sim.callback_interval = 0.001
        other["out"] = sim.samples(TWO_PHOTON_SOURCE, FS([1, 1, 0, 0]), 400_000, None)

    thread = threading.Thread(target=long_run)
    thread.start()
    assert running.wait(30)
    sim = simulator(haar_unitary(3))
    sim.progress_callback = lambda p, t: p > 0  # stops at its first periodic report
    sim.callback_interval = 0.001
    assert len(sim.samples(TWO_PHOTON_SOURCE, FS([1, 1, 0]), 100_000_000, None)) < 100_000_000
    thread.join()
    assert len(other["out"]) == 400_000


@pytest.mark.parametrize("road", ["source", "svd"])
def test_the_seed_fixes_the_samples_and_figures_on_any_number_of_threads(road):
    sim = simulator(haar_unitary(4, 6))
    sim.heralds = {3: 0}
    sim.set_detectors([lossy(0.8)] * 4)
    noisy = NFS("|{0}{1},1,0,0>")  # two distinguishable groups
    calls = {
        "source": lambda limit: sim.samples(NOISY_SOURCE, FS([1, 1, 1, 0]), 5000, limit),
        "svd": lambda limit: sim.samples(svd({FS([1, 1, 1, 0]): 0.5, noisy: 0.5}), 5000, limit),
    }
    for limit in (None, 3000):
        runs = []
        for threads in (1, 3, 8):
            lc.Config.compute_max_thread_count = threads
            lc.set_seed(99)
            runs.append((list(calls[road](limit)), sim.get_physical_perf(), sim.get_logical_perf()))
        assert runs[1] == runs[0] and runs[2] == runs[0]
        assert len(runs[0][0]) == 5000 if limit is None else 0 < len(runs[0][0]) <= 3000


@pytest.mark.parametrize("count", [1, 5, 64])
@pytest.mark.parametrize("caller", ["Clifford2017", "SamplingSimulator"])
def test_a_small_sampling_draws_what_a_run_on_workers_draws_twice_in_a_row(caller, count):
    # A sampling of one small block is drawn on the calling thread, which starts no worker for it:
    # its samples are the first ones of the same seed's run on workers. The calling thread's
    # generator is left as that run leaves it, so the sampling after it draws the same as well;
    # left reseeded by the block it drew, the second small sampling drew other samples.
    b = clifford(haar_unitary(5, seed=4))
    b.set_input_state(FS([1, 1, 1, 0, 0]))
    sim = lc.SamplingSimulator(b)
    draw = {"Clifford2017": lambda n: list(b.samples(n)),
            "SamplingSimulator": lambda n: list(sim.samples(NOISY_SOURCE, FS([1, 1, 1, 0, 0]), n, None))}[caller]
    lc.Config.compute_max_thread_count = 4
    lc.set_seed(21)
    small = [draw(count) for _ in range(2)]
    lc.set_seed(21)
    on_workers = [draw(1000)[:count] for _ in range(2)]
    assert small == on_workers


def thread_count():
    return len(os.listdir("/proc/self/task"))


# 64 shots a block, every output kept without a selection: one worker per block the samples need.
@pytest.mark.parametrize("max_samples, blocks", [(3, 1), (100, 2)])
def test_a_thread_count_beyond_the_work_starts_no_idle_thread(max_samples, blocks):
    lc.Config.compute_max_thread_count = 1000
    sim = simulator(haar_unitary(4, 1))
    seen = []
    sim.progress_callback = lambda p, t: seen.append(thread_count()) and False
    sim.callback_interval = 0.001
    before = thread_count()
    assert len(sim.samples(lc.Source(0.9), FS([1, 1, 0, 0]), max_samples, None)) == max_samples
    assert seen and max(seen) <= before + blocks


@pytest.mark.parametrize(
    "callback, error, message",
    [
        (lambda p, t: (_ for _ in ()).throw(ValueError("from the callback")), ValueError, "from the callback"),
        (lambda p, t: "stop", RuntimeError, None),
    ],
    ids=["raises", "not_a_bool"],
)
def test_a_failing_callback_fails_the_run(callback, error, message):
    sim = simulator(haar_unitary(3))
    sim.heralds = {2: 0}
    sim.progress_callback = callback
    with pytest.raises(error, match=re.escape(message) if message else None):
        sim.samples(NOISY_SOURCE, FS([1, 1, 0]), 100_000_000, None)


# A progress callback that forks at its first six reports, and whose children return into the
# run: each child prints how its run ended, the parent its samples and how its children ended. A
# child forked at the final report, once the workers have ended, gets the samples.
FORKING_CALLBACK = """
    import os, signal
    import lucerna as lc
    from oracles import haar_unitary
    b = lc.Clifford2017()
    b.set_unitary(haar_unitary(10, seed=2))
    sim = lc.SamplingSimulator(b)
    sim.callback_interval = 0
    parent, children = os.getpid(), []
    def forking(p, m):
        if os.getpid() == parent and len(children) < 6:
            pid = os.fork()
            if pid == 0:
                signal.alarm({alarm})  # a child that hangs ends, and says so by its status
                return False
            children.append(pid)
        return False
    sim.progress_callback = forking
    try:
        ended = len(sim.samples({source}, lc.FockState([1] * 4 + [0] * 6), 400000))
    except Exception as e:
        ended = f"{{type(e).__name__}}: {{e}}"
    if os.getpid() != parent:
        os.write(1, f"child {{ended}}\\n".encode())  # one write: the children share the pipe
        os._exit(0)
    print("parent", ended, [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children], flush=True)
"""
FORKED = "child RuntimeError: A fork's child cannot go on with the run it forked in: its worker threads stayed in " \
         "the parent process"
# glibc's allocator filling each freed block with a pattern and keeping none in its per-thread cache: a child
# that frees what a worker of the parent had freed or was changing at the fork fails at once, not now and then.
PERTURBED_MALLOC = "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0"


@pytest.mark.skipif(os.environ.get("LUCERNA_SANITIZER") == "thread",
                    reason="ThreadSanitizer's allocator can stay locked in the child of a threaded fork")
@pytest.mark.parametrize("malloc", ["default", "perturbed"])
@pytest.mark.parametrize("source", ["lc.Source()", "lc.Source(0.9, 0.02, 0.9, 0.1)"], ids=["perfect", "noisy"])
def test_a_forks_child_that_returns_into_the_run_raises_instead_of_waiting_for_its_workers(child, monkeypatch,
                                                                                            source, malloc):
    # The run's workers did not follow the fork: the child waited for them for ever. Then it
    # unwound through the samplers, runners and blocks that those workers were changing, or had
    # just freed, as it forked, and now and then died freeing them again.
    if malloc == "perturbed":
        monkeypatch.setenv("GLIBC_TUNABLES", PERTURBED_MALLOC)
    alarm = 40 if os.environ.get("LUCERNA_SANITIZER") else 10  # as the child's own limit
    out = child(FORKING_CALLBACK.format(source=source, alarm=alarm)).stdout.splitlines()
    children = [line for line in out if line.startswith("child")]
    assert out[-1] == f"parent 400000 {[0] * len(children)}", out
    assert FORKED in children and set(children) <= {FORKED, "child 400000"}, out


def test_ctrl_c_keeps_what_was_drawn(child):
    # In a child: a Ctrl-C that came after the call would end this session.
    out = child("""
        import os, subprocess
        import lucerna as lc
        from oracles import haar_unitary
        b = lc.Clifford2017()
        b.set_unitary(haar_unitary(8))
        sim = lc.SamplingSimulator(b)
        sim.heralds = {7: 0}
        count = 100_000_000  # far beyond what a second of drawing gives
        # The interpreter lock stays held during sampling, so the signal comes from another process.
        sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        out = sim.samples(lc.Source(0.9, 0.0, 0.8, 0.1, False), lc.FockState([1, 1, 0, 0, 0, 0, 0, 0]), count, None)
        sender.wait()
        print(0 < len(out) < count, 0 < sim.get_logical_perf() < 1)
    """).stdout.split()
    assert out == ["True", "True"]


@pytest.mark.parametrize("road", ["source", "svd"])
def test_limits_that_cannot_be_held_are_refused_before_drawing(road, capped_run):
    # In a 4 GiB address space, whatever this machine's memory: 2^31 - 1 samples are refused before
    # the first shot, and a shot limit bounds what is kept.
    lines = capped_run(f"""
        import numpy as np, lucerna as lc
        b = lc.Clifford2017()
        b.set_unitary(np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2))
        sim = lc.SamplingSimulator(b)
        sim.heralds = {{1: 0}}
        svd = lc.SVDistribution()
        svd[lc.StateVector(lc.FockState([1, 1]))] = 1.0
        call = {{
            "source": lambda n, shots: sim.samples(lc.Source(0.9, 0.05, 0.8, 0.1, False), lc.FockState([1, 1]), n, shots),
            "svd": lambda n, shots: sim.samples(svd, n, shots),
        }}[{road!r}]
        try:
            call(2**31 - 1, None)
        except MemoryError as e:
            print(e)
        print(len(call(2**31 - 1, 1000)))
    """)
    assert re.match(r"^Not enough memory for the samples: [0-9.]+ GiB needed \(2147483647 states\), "
                    r"[0-9.]+ GiB on this machine \(address-space limit\)$", lines[0]), lines
    assert 0 < int(lines[1]) <= 1000
