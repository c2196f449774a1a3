import collections
import copy
import gc
import math
import os
import re
import textwrap

import pytest

import lucerna as lc

FS = lc.FockState
NFS = lc.NoisyFockState


# --- helpers ------------------------------------------------------------------------------------


def groups_of(state):
    """The mutually distinguishable groups of a perfect or noisy state."""
    return state.separate_state() if isinstance(state, NFS) else [state]


def event_key(groups):
    """What a simulation can tell apart: the multiset of non-empty groups (a main group of one
    photon is the same as a photon alone)."""
    return tuple(sorted(str(g) for g in groups if g.n > 0))


def photons(groups):
    return sum(g.n for g in groups)


def grouped_distribution(source, expected_input, min_photons=0):
    """generate_distribution summed by event key, restricted to at least `min_photons` photons."""
    out = collections.defaultdict(float)
    for sv, p in source.generate_distribution(expected_input).items():
        ((state, _),) = sv.unnormalized_iterator()
        groups = groups_of(state)
        if photons(groups) >= min_photons:
            out[event_key(groups)] += p
    return out


def grouped_walk(iterator):
    out = collections.defaultdict(float)
    for groups, p in iterator:
        out[event_key(groups)] += p
    return out


def chi_square_passes(observed, expected, draws):
    """Pearson's test of observed counts against expected probabilities, bins below 5 expected
    draws pooled, at p ~ 1e-6 (Wilson-Hilferty quantile)."""
    assert set(observed) <= set(expected), set(observed) - set(expected)
    stat, rest_obs, rest_exp, bins = 0.0, 0, 0.0, 0
    for key, p in expected.items():
        e = p * draws
        if e < 5:
            rest_obs, rest_exp = rest_obs + observed.get(key, 0), rest_exp + e
            continue
        stat += (observed.get(key, 0) - e) ** 2 / e
        bins += 1
    if rest_exp > 0:
        stat += (rest_obs - rest_exp) ** 2 / max(rest_exp, 1e-300)
        bins += 1
    dof = bins - 1
    z = 4.75
    critical = dof * (1 - 2 / (9 * dof) + z * math.sqrt(2 / (9 * dof))) ** 3
    return stat < critical, (stat, critical, dof)


SOURCES = {
    "partial_g2_alone": lc.Source(0.9, 0.1, 0.81, 0.2),
    "partial_g2_main": lc.Source(0.9, 0.1, 0.81, 0.2, g2_distinguishable=False),
    "distinguishable": lc.Source(0.8, 0.15, 0.0, 0.3),
    "indistinguishable_g2_alone": lc.Source(0.95, 0.2, 1.0, 0.1),
    "indistinguishable_g2_main": lc.Source(0.95, 0.2, 1.0, 0.1, False),
}


# --- Source: construction, comparison, copies ---------------------------------------------------


def test_default_source_is_perfect():
    s = lc.Source()
    assert s.is_perfect and not s.partially_distinguishable
    assert (s.emission_probability, s.multiphoton_component, s.indistinguishability, s.losses) == (1, 0, 1, 0)
    assert s.is_g2_distinguishable is True
    d = s.generate_distribution(FS([1, 0, 1]))
    assert len(d) == 1 and d[FS([1, 0, 1])] == 1.0


@pytest.mark.parametrize(
    "args, message",
    [
        ((0,), "emission_probability must be in (0;1]"),
        ((1.5, 2.0, 2.0, 2.0), "emission_probability must be in (0;1]"),
        ((1.0, 1.5, 2.0, 2.0), "multiphoton_component must be in [0,1]"),
        ((1.0, -0.1), "multiphoton_component must be in [0,1]"),
        ((0.6, 0.9, 2.0, 2.0), "emission_probability * g2 higher than 0.5 can not be computed"),
        ((1.0, 0.0, 1.1, 2.0), "indistinguishability must be in [0,1]"),
        ((1.0, 0.0, 1.0, 1.0), "losses must be in [0,1)"),
        ((1.0, 0.0, 1.0, -0.5), "losses must be in [0,1)"),
        ((float("nan"),), "emission_probability must be in (0;1]"),
        ((1.0, 0.0, 1.0, float("nan")), "losses must be in [0,1)"),
    ],
)
def test_parameter_errors_in_order(args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        lc.Source(*args)


def test_boundaries_are_accepted():
    assert lc.Source(1, 0.5, 1, 0).multiphoton_component == 0.5
    assert lc.Source(0.01, 1, 0, 0.999).losses == 0.999


@pytest.mark.parametrize(
    "kwargs, partial",
    [
        (dict(multiphoton_component=0.1, g2_distinguishable=False), False),
        (dict(multiphoton_component=0.1, g2_distinguishable=True), True),
        (dict(multiphoton_component=0.0, g2_distinguishable=True), False),
        (dict(indistinguishability=0.9, g2_distinguishable=False), True),
        (dict(indistinguishability=0.9, g2_distinguishable=True), True),
    ],
)
def test_partially_distinguishable(kwargs, partial):
    assert lc.Source(**kwargs).partially_distinguishable is partial


def test_equality_hash_and_copies():
    a = lc.Source(0.9, 0.1, 0.8, 0.2, False)
    b = lc.Source(emission_probability=0.9, losses=0.2, indistinguishability=0.8, multiphoton_component=0.1,
                  g2_distinguishable=False)
    assert a == b and not a != b
    assert a != lc.Source(0.9, 0.1, 0.8, 0.2, True)
    assert not (lc.Source() == 1) and lc.Source() != "source"
    with pytest.raises(TypeError):
        hash(lc.Source())
    for c in (copy.copy(a), copy.deepcopy(a)):
        assert c == a and c is not a
    assert a.__deepcopy__([]) is NotImplemented


def test_properties_are_read_only():
    s = lc.Source()
    for name in ("emission_probability", "multiphoton_component", "indistinguishability", "losses",
                 "is_g2_distinguishable", "is_perfect", "partially_distinguishable"):
        with pytest.raises(AttributeError):
            setattr(s, name, getattr(s, name))


@pytest.mark.parametrize(
    "call",
    [
        lambda: lc.Source("0.9"),
        lambda: lc.Source().generate_distribution(NFS(FS([1, 0]))),
        lambda: lc.Source().generate_distribution("|1,0>"),
        lambda: lc.Source().create_sampler(FS([1]), 1.0),
        lambda: lc.Source().create_simple_iterator(lc.AnnotatedFockState("|{_:0}>")),
        lambda: lc.SourceSampler(),
        lambda: lc.SimpleSourceIterator(),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


# --- generate_distribution ----------------------------------------------------------------------


def test_distribution_of_two_positions():
    d = lc.Source(1, 0, 0.81, 0, g2_distinguishable=False).generate_distribution(FS([1, 1]))
    values = {str(sv): p for sv, p in d.items()}
    assert values.keys() == {"|{0},{0}>", "|{0},{2}>", "|{1},{0}>", "|{1},{2}>"}
    for state, p in [("|{0},{0}>", 0.81), ("|{0},{2}>", 0.09), ("|{1},{0}>", 0.09), ("|{1},{2}>", 0.01)]:
        assert values[state] == pytest.approx(p, abs=1e-15)
    assert d.n_max == 2


def test_fresh_tags_run_on_across_modes():
    # With the g2 flag each position takes two tags: the second mode's photons carry 3 and 4.
    d = lc.Source(0.9, 0.1, 0.81, 0.2).generate_distribution(FS([1, 1]))
    tags = set()
    for sv in d:
        ((state, _),) = sv.unnormalized_iterator()
        if isinstance(state, NFS):
            tags.update((mode, t) for mode in range(2) for t in state.get_mode_annotations(mode))
    assert tags == {(0, 0), (0, 1), (0, 2), (1, 0), (1, 3), (1, 4)}
    assert sum(d.values()) == pytest.approx(1, abs=1e-15)


def test_distribution_edge_inputs():
    s = lc.Source(0.9, 0.1, 0.81, 0.2)
    vacuum = s.generate_distribution(FS([0, 0, 0]))
    assert len(vacuum) == 1 and vacuum[FS([0, 0, 0])] == 1.0
    assert len(s.generate_distribution(FS([]))) == 0
    # An entry equal to the threshold is dropped when the position's table is built.
    half = lc.Source(1, 0, 1, 0.5)  # |0> and |1> with 0.5 each
    assert len(half.generate_distribution(FS([1]), 0.4999)) == 2
    assert len(half.generate_distribution(FS([1]), 0.5)) == 0


def test_threshold_that_empties_a_position():
    s = lc.Source(0.9, 0.1, 0.81, 0.2)
    text = "prob_threshold (1) removes every state that a single source position can emit"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        s.generate_distribution(FS([2]), 1.0)


@pytest.mark.parametrize("g2_distinguishable, positions", [(True, 128), (False, 256)])
def test_noise_tags_never_wrap(g2_distinguishable, positions):
    s = lc.Source(0.9, 0.1, 0.81, 0.2, g2_distinguishable)
    text = "Noise tags exhausted: a state can hold at most 255 distinguishable photons"
    with pytest.raises(OverflowError, match=re.escape(text)):
        s.generate_distribution(FS([1] * positions))


def test_negative_threshold_is_no_threshold():
    # Below 0 the entries of probability 0 would be kept too: 3 of the 5 of this source's
    # positions carry nothing (indistinguishability 1), and a negative threshold kept their products.
    s = lc.Source(0.9, 0.2, 1.0, 0.5, True)
    at_zero = s.generate_distribution(FS([4, 0]))
    for threshold in (-1.0, -math.inf):
        below = s.generate_distribution(FS([4, 0]), threshold)
        assert dict(below) == dict(at_zero)
    assert min(at_zero.values()) > 0
    assert sum(at_zero.values()) == pytest.approx(1, abs=1e-14)


def test_nan_threshold_is_refused():
    with pytest.raises(ValueError, match=re.escape("prob_threshold must be a number, got nan")):
        lc.Source(0.9, 0.1, 0.8, 0.1).generate_distribution(FS([1, 1]), math.nan)


def test_tables_beyond_memory_are_refused_before_they_are_built(capped_run):
    # 5^14 input states, and 255 photons whose event table grows as n^4: both refused at once, and
    # the source still serves what fits.
    lines = capped_run("""
        import lucerna as lc
        s = lc.Source(0.9, 0.1, 0.8, 0.1)
        for call in (lambda: s.generate_distribution(lc.FockState([1] * 14)),
                     lambda: lc.Source(0.2, 0.05, 0.8, 0).create_simple_iterator(lc.FockState([255, 0, 0]))):
            try:
                call()
            except MemoryError as e:
                print(e)
        print(len(s.generate_distribution(lc.FockState([1] * 4))))
    """)
    tail = r" GiB needed \(({})\), [0-9.]+ GiB on this machine \(address-space limit\)$"
    assert re.match(r"^Not enough memory for the source distribution of 14 photons in 14 modes: [0-9.]+"
                    + tail.format("6103515625 states"), lines[0]), lines
    assert re.match(r"^Not enough memory for the source events of 255 photons: [0-9.]+"
                    + tail.format("183116096 events"), lines[1]), lines
    assert lines[2] == str(5**4)


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
def test_thresholded_table_is_watched_as_it_grows(child):
    # Above threshold 0 the size is only bounded (5^10 states here): the table is built, and refused
    # once it could no longer double, 256 MiB above what the process had mapped.
    script = textwrap.dedent("""
        import resource, lucerna as lc
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
        s = lc.Source(0.9, 0.1, 0.8, 0.1)
        try:
            s.generate_distribution(lc.FockState([1] * 10), 1e-12)
        except MemoryError as e:
            print(e)
        print(len(s.generate_distribution(lc.FockState([1] * 3), 1e-12)))
    """)
    done = child(script, check=False)
    lines = done.stdout.splitlines()
    assert re.match(r"^Not enough memory for the source distribution of 10 modes: [0-9.]+ [MG]iB needed "
                    r"\([0-9]+ states so far\), [0-9.]+ MiB on this machine \(address-space limit\)$", lines[0]), done
    assert lines[1] == str(5**3)


# --- SourceSampler ------------------------------------------------------------------------------


def test_perfect_sampler_copies_the_input():
    sampler = lc.Source().create_sampler(FS([1, 0, 1]))
    samples = sampler.generate_samples(3)
    assert type(samples) is list and len(samples) == 3
    assert all(isinstance(s, NFS) and s == NFS(FS([1, 0, 1])) for s in samples)
    separated = sampler.generate_separated_samples(2)
    assert [type(s) for s in separated] == [lc.BSSamples] * 2
    assert [list(s) for s in separated] == [[FS([1, 0, 1])]] * 2
    assert sampler.generate_samples(0) == []
    assert sampler.zpp == 0 and sampler.physical_perf == 1
    assert lc.Source().create_sampler(FS([0, 0])).zpp == 1
    # The filter does not apply to a perfect source.
    assert lc.Source().create_sampler(FS([1]), 2).generate_samples(1) == [NFS(FS([1]))]


def test_sampler_properties():
    sampler = lc.Source(1, 0, 1, 0.5).create_sampler(FS([2]), 1)
    assert sampler.zpp == 0.25 and sampler.physical_perf == 0.75
    assert sampler.min_photons_filter == 1.0 and type(sampler.min_photons_filter) is float
    assert sampler.expected_input == FS([2])
    for name in ("zpp", "physical_perf", "min_photons_filter", "expected_input"):
        with pytest.raises(AttributeError):
            setattr(sampler, name, 0)
    assert lc.Source(1, 0, 1, 0.5).create_sampler(FS([2])).physical_perf == 1


def test_fully_distinguishable_photons_get_their_own_tags():
    sampler = lc.Source(1, 0, 0, 0).create_sampler(FS([1, 1]))
    assert [str(s) for s in sampler.generate_samples(3)] == ["|{1},{2}>"] * 3
    assert [list(s) for s in sampler.generate_separated_samples(2)] == [[FS([1, 0]), FS([0, 1])]] * 2


def test_indistinguishable_samples_carry_only_tag_zero():
    lc.set_seed(3)
    sampler = lc.Source(0.7, 0.2, 1.0, 0.3, False).create_sampler(FS([2, 1, 1]))
    for s in sampler.generate_samples(200):
        assert all(t == 0 for mode in range(s.m) for t in s.get_mode_annotations(mode))
    assert all(len(s) == 1 for s in sampler.generate_separated_samples(200))


def test_vacuum_can_be_sampled_without_filter():
    sampler = lc.Source(0.5, 0, 1, 0.5).create_sampler(FS([1, 0]))
    lc.set_seed(1)
    assert NFS(FS([0, 0])) in sampler.generate_samples(100)
    assert [FS([0, 0])] in [list(s) for s in sampler.generate_separated_samples(100)]


def test_sampler_errors():
    sampler = lc.Source(0.8, 0.1, 0.9, 0.1).create_sampler(FS([1, 1]), 5)  # at most 4 photons
    assert sampler.physical_perf == 0
    with pytest.raises(IndexError):
        sampler.generate_samples(1)
    with pytest.raises(IndexError):
        sampler.generate_separated_samples(1)
    with pytest.raises(ValueError):
        sampler.generate_samples(-1)
    with pytest.raises(TypeError):
        sampler.generate_samples(1.0)


def test_sampler_tags_never_wrap():
    sampler = lc.Source(1, 0, 0, 0).create_sampler(FS([255]))
    (state,) = sampler.generate_samples(1)
    assert state.get_mode_annotations(0) == list(range(1, 256))
    too_many = lc.Source(1, 0, 0, 0).create_sampler(FS([256]))
    assert too_many.physical_perf == 1  # 256! handled in log space
    with pytest.raises(OverflowError, match="Noise tags exhausted"):
        too_many.generate_samples(1)
    (groups,) = too_many.generate_separated_samples(1)
    assert len(groups) == 256 and all(g == FS([1]) for g in groups)


@pytest.mark.parametrize("name", SOURCES)
@pytest.mark.parametrize("separated", [False, True], ids=["noisy", "separated"])
@pytest.mark.parametrize("min_photons", [0, 2])
def test_sampled_events_follow_the_distribution(name, separated, min_photons):
    source, expected_input, draws = SOURCES[name], FS([2, 1]), 8000
    sampler = source.create_sampler(expected_input, min_photons)
    expected = grouped_distribution(source, expected_input, min_photons)
    assert sampler.physical_perf == pytest.approx(sum(expected.values()), abs=1e-12)
    assert sampler.zpp == pytest.approx(source.generate_distribution(FS([3]))[FS([0])], abs=1e-12)
    expected = {k: p / sampler.physical_perf for k, p in expected.items()}
    lc.set_seed(2024)
    if separated:
        observed = collections.Counter(event_key(s) for s in sampler.generate_separated_samples(draws))
    else:
        observed = collections.Counter(event_key(groups_of(s)) for s in sampler.generate_samples(draws))
    ok, details = chi_square_passes(observed, expected, draws)
    assert ok, details


def test_sampler_outlives_its_source():
    source = lc.Source(0.9, 0.1, 0.8, 0.1)
    sampler = source.create_sampler(FS([1, 1]), 1)
    perf = sampler.physical_perf
    del source
    gc.collect()
    lc.Source(0.5, 0.2, 0.3, 0.4)
    assert sampler.physical_perf == perf and len(sampler.generate_samples(10)) == 10
    clone = copy.deepcopy(sampler)
    assert clone is not sampler and clone.physical_perf == perf
    assert sampler.__deepcopy__(None) is NotImplemented


# --- SimpleSourceIterator -----------------------------------------------------------------------


@pytest.mark.parametrize("name", SOURCES)
@pytest.mark.parametrize("counts", [[1, 1], [2, 1], [0, 3, 0], [1, 0, 1, 1]])
def test_walk_matches_the_distribution(name, counts):
    source, expected_input = SOURCES[name], FS(counts)
    walk = grouped_walk(source.create_simple_iterator(expected_input))
    expected = grouped_distribution(source, expected_input)
    assert walk.keys() == {k for k, p in expected.items() if p > 0}
    for key, p in expected.items():
        assert walk.get(key, 0.0) == pytest.approx(p, abs=1e-12), key


@pytest.mark.parametrize("name", SOURCES)
@pytest.mark.parametrize("min_photons", [0, 1, 3])
def test_walk_sums_to_physical_perf(name, min_photons):
    source, expected_input = SOURCES[name], FS([2, 0, 1, 1])
    it = source.create_simple_iterator(expected_input, min_photons)
    events = list(it)
    assert sum(p for _, p in events) == pytest.approx(it.physical_perf, abs=1e-12)
    mass = sum(grouped_distribution(source, expected_input, min_photons).values())
    assert it.physical_perf == pytest.approx(mass, abs=1e-12)
    assert all(photons(groups) >= min_photons for groups, _ in events)
    assert it.max_p == pytest.approx(max(p for _, p in events), abs=0)


def test_walk_with_half_loss():
    it = lc.Source(1, 0, 1, 0.5).create_simple_iterator(FS([1, 1]))
    assert [(list(g), p) for g, p in it] == [
        ([FS([1, 1])], 0.25),
        ([FS([0, 0])], 0.25),
        ([FS([1, 0]), FS([0, 0])], 0.25),
        ([FS([0, 1]), FS([0, 0])], 0.25),
    ]
    assert it.max_p == 0.25 and it.physical_perf == 1
    assert it.min_photons_filter == 0.0 and type(it.min_photons_filter) is float
    assert it.expected_input == FS([1, 1])


def test_iterator_protocol():
    it = lc.Source(0.9, 0.1, 0.8, 0.2).create_simple_iterator(FS([1, 1]))
    first, second = iter(it), iter(it)
    assert list(first) == list(second)
    with pytest.raises(StopIteration):
        next(first)
    with pytest.raises(StopIteration):
        next(first)
    groups, p = next(iter(it))
    assert type(groups) is lc.BSSamples and type(p) is float


def test_walk_keeps_its_object_alive():
    it = lc.Source(0.9, 0.1, 0.8, 0.2).create_simple_iterator(FS([1, 2]))
    expected = list(it)
    walk = iter(it)
    del it
    gc.collect()
    lc.Source(0.5, 0.2, 0.3, 0.4).create_simple_iterator(FS([3, 3]))  # reuse the freed memory if any
    assert list(walk) == expected


def test_threshold():
    it = lc.Source(1, 0, 0.81, 0).create_simple_iterator(FS([1, 1]))
    assert it.prob_threshold == 0.0
    events = list(it)
    it.prob_threshold = events[-1][1]  # an entry equal to the threshold is yielded
    assert list(it) == events
    it.prob_threshold = it.max_p + 1e-9
    assert list(it) == []
    with pytest.raises(AttributeError):
        it.max_p = 1.0
    with pytest.raises(TypeError):
        it.prob_threshold = "high"


def test_threshold_applies_during_a_walk():
    it = lc.Source(1, 0, 1, 0.5).create_simple_iterator(FS([1, 1]))
    walk = iter(it)
    next(walk)
    it.prob_threshold = 0.5
    assert list(walk) == []


def test_copies_have_their_own_threshold():
    it = lc.Source(1, 0, 0.81, 0).create_simple_iterator(FS([1, 1]))
    it.prob_threshold = 0.5
    for clone in (copy.copy(it), copy.deepcopy(it)):
        assert clone.prob_threshold == 0.5
        clone.prob_threshold = 0.0
        assert it.prob_threshold == 0.5 and len(list(clone)) == 2 and len(list(it)) == 1
    assert it.__deepcopy__(0) is NotImplemented


def test_iterator_empty_and_vacuum_inputs():
    s = lc.Source(0.8, 0.1, 0.9, 0.2)
    assert [(list(g), p) for g, p in s.create_simple_iterator(FS([0, 0]))] == [([FS([0, 0])], 1.0)]
    empty = s.create_simple_iterator(FS([0, 0]), 1)
    assert list(empty) == [] and empty.physical_perf == 0 and empty.max_p == 0


def test_large_photon_counts_stay_finite():
    # 200! overflows a double: the tables switch to logarithms and keep the binomial tail exact.
    source, n, minimum = lc.Source(0.9, 0, 0.81, 0.1), 200, 150
    it = source.create_simple_iterator(FS([n]), minimum)
    sampler = source.create_sampler(FS([n]), minimum)
    p1 = 0.9 * 0.9
    tail = sum(math.comb(n, k) * p1**k * (1 - p1) ** (n - k) for k in range(minimum, n + 1))
    assert it.physical_perf == pytest.approx(tail, rel=1e-12)
    assert sampler.physical_perf == pytest.approx(tail, rel=1e-12)
    assert math.isfinite(it.max_p) and it.max_p > 0
