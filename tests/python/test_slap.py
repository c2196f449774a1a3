import math
import re
import types

import numpy as np
import pytest

import lucerna as lc
from oracles import expected_amplitude, fock_space, haar_unitary

FS = lc.FockState
MISMATCH = "Matrix/input state sizes mismatch"
NOT_UNITARY = "Matrix is not unitary"
NO_MAIN = "The main unitary must be set before setting feed-forward"
TOO_BIG = "Matrix is too big for the given circuit"
NOT_SQUARE = "Feed-forward matrices must be square"
OUTSIDE = "Feed-forward modes must lie within the circuit"
CONFIGURED_FIRST = "Configured modes must follow the measured modes"
TOO_MANY_PHOTONS = "cannot create std::vector larger than max_size()"
BEAM_SPLITTER = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)


def embed(block, first, m):
    e = np.eye(m, dtype=complex)
    k = block.shape[0]
    e[first:first + k, first:first + k] = block
    return e


def slap(u, state, mask=None):
    b = lc.SLAP()
    b.set_unitary(u)
    b.set_input_state(FS(list(state)))
    b.set_mask(mask)
    return b


def spread(m, n):
    """n photons dealt over m modes, two modes apart."""
    counts = [0] * m
    for k in range(n):
        counts[(2 * k) % m] += 1
    return tuple(counts)


# --- Amplitudes ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("n", range(1, 8))  # up to 4 photons the unrolled kernels, from 5 the generic update
def test_amplitudes_are_permanents(n):
    u = haar_unitary(5, seed=10 + n)
    s = spread(5, n)
    space = fock_space(5, n)
    b = slap(u, s)
    np.testing.assert_allclose(b.all_amplitudes(), [expected_amplitude(u, s, t) for t in space], rtol=0, atol=1e-12)
    probs = b.all_probabilities()
    assert math.isclose(sum(probs), 1, abs_tol=1e-12)
    expected = {FS(list(t)): p for t, p in zip(space, probs) if p > 1e-16}
    assert dict(b.distribution().items()) == pytest.approx(expected, abs=1e-15)


MASKS = [None, (6, 4, ["1*****", "**0***"]), (6, 4, ["*2*0**"]), (6, 4, ["11****", "0*0*0*"], [1, 3])]


@pytest.mark.parametrize("mask_args", MASKS, ids=["no-mask", "two-conditions", "one-condition", "minimum-modes"])
@pytest.mark.parametrize("s", [(1, 1, 1, 1, 0, 0), (4, 0, 0, 0, 0, 0), (0, 2, 0, 1, 0, 1), (1, 0, 1, 0, 1, 1)])
def test_agrees_with_slos(s, mask_args):
    u = haar_unitary(6, seed=42)
    mask = lc.FSMask(*mask_args) if mask_args else None
    ref = lc.SLOS_V3()
    ref.set_unitary(u)
    ref.set_input_state(FS(list(s)))
    ref.set_mask(mask)
    b = slap(u, s, mask)
    np.testing.assert_allclose(b.all_amplitudes(), ref.all_amplitudes(), rtol=0, atol=1e-12)
    assert dict(b.distribution().items()) == pytest.approx(dict(ref.distribution().items()), abs=1e-15)


def test_agrees_with_slos_on_more_photons():
    u = haar_unitary(7, seed=3)
    s = (2, 0, 3, 0, 1, 1, 1)
    b = slap(u, s)
    ref = lc.SLOS_V3()
    ref.set_unitary(u)
    ref.set_input_state(FS(list(s)))
    np.testing.assert_allclose(b.all_amplitudes(), ref.all_amplitudes(), rtol=0, atol=1e-12)


def test_docstring_example():
    b = slap(np.array([[1, 1j], [1j, 1]]) * 0.7071068, (1, 1))
    assert str(b.all_amplitudes()) == "[0.707106818813453j, 0j, 0.707106818813453j]"
    assert "SLAP is a strong simulation back-end" in lc.SLAP.__doc__


def test_hong_ou_mandel_dip():
    b = slap(BEAM_SPLITTER, (1, 1))
    p20, p11, p02 = b.all_probabilities()
    assert p11 == pytest.approx(0, abs=1e-16) and p20 == pytest.approx(0.5) and p02 == pytest.approx(0.5)
    assert dict(b.distribution().items()) == pytest.approx({FS([2, 0]): 0.5, FS([0, 2]): 0.5})


def test_vacuum():
    b = slap(haar_unitary(3), (0, 0, 0))
    assert b.all_amplitudes() == [1]
    assert b.all_probabilities() == [1]
    assert dict(b.distribution().items()) == {FS([0, 0, 0]): 1}
    # The one amplitude stands under a mask that rejects the vacuum; the distribution is empty.
    b.set_mask(lc.FSMask(3, 0, ["1**"]))
    assert b.all_amplitudes() == [1]
    assert len(b.distribution()) == 0
    assert lc.SLAP().all_amplitudes() == [1]  # nothing set: the vacuum of no mode


def test_mask_restricts_and_none_restores():
    u = haar_unitary(4)
    s = (1, 0, 2, 0)
    space = fock_space(4, 3)
    full = [expected_amplitude(u, s, t) for t in space]
    mask = lc.FSMask(4, 3, ["1***", "*2**"])
    kept = [tuple(t) for t in lc.FSArray(4, 3, mask)]
    b = slap(u, s, mask)
    np.testing.assert_allclose(b.all_amplitudes(), [full[space.index(t)] for t in kept], atol=1e-12)
    b.set_mask(None)
    np.testing.assert_allclose(b.all_amplitudes(), full, atol=1e-12)


def test_mask_accepting_nothing():
    b = slap(haar_unitary(3), (1, 1, 1), lc.FSMask(3, 3, ["222"]))
    assert b.all_amplitudes() == []
    assert b.all_probabilities() == []
    assert len(b.distribution()) == 0


def test_probability_threshold():
    # A probability is kept when it is above 1e-16, and 1e-16 itself is not.
    outcomes = set()
    for c in (1e-8, *np.nextafter(1e-8, [0, 1]), 0.99999999e-8, 1.00000001e-8):
        u = np.array([[c, -math.sqrt(1 - c * c)], [math.sqrt(1 - c * c), c]])
        b = slap(u, (1, 0))
        p = b.all_probabilities()[0]
        assert p == c * c
        assert (FS([1, 0]) in b.distribution()) == (p > 1e-16)
        outcomes.add(p > 1e-16)
    assert outcomes == {True, False}


# --- Refusals ------------------------------------------------------------------------------------------------


MISMATCHES = [
    (haar_unitary(3), [1, 1]),  # fewer modes than the unitary
    (haar_unitary(2), [1, 0, 1]),  # more modes
    (haar_unitary(3)[:, :2], [1, 1]),  # 3x2 with orthonormal columns: 2 modes, but three output modes
    (np.zeros((0, 0)), [1]),  # no unitary and a photon
    ([0.6, 0.8j, 0], [1]),  # one dimension: a 3x1 unit column, one input mode and three output modes
]


@pytest.mark.parametrize("u,state", MISMATCHES, ids=["fewer-modes", "more-modes", "tall", "no-modes", "column"])
def test_shape_mismatch(u, state):
    b = lc.SLAP()
    b.set_unitary(u)
    b.set_input_state(FS(state))
    for compute in (b.all_amplitudes, b.all_probabilities, b.distribution):
        with pytest.raises(RuntimeError, match="^" + re.escape(MISMATCH) + "$"):
            compute()


def test_not_unitary_keeps_the_previous_matrix():
    b = slap(BEAM_SPLITTER, (1, 1))
    for bad in (np.ones((2, 2)), haar_unitary(3)[:2, :], np.zeros((2, 0)).T):
        with pytest.raises(RuntimeError, match=re.escape(NOT_UNITARY)):
            b.set_unitary(bad)
    assert b.all_probabilities()[1] == pytest.approx(0, abs=1e-16)


@pytest.fixture
def tolerance():
    saved = lc.Config.unitary_check_precision
    yield
    lc.Config.unitary_check_precision = saved


def test_unitarity_tolerance_is_the_configured_one(tolerance):
    u = BEAM_SPLITTER * (1 + 1e-4)
    with pytest.raises(RuntimeError, match=re.escape(NOT_UNITARY)):
        lc.SLAP().set_unitary(u)
    lc.Config.unitary_check_precision = 1e-3
    lc.SLAP().set_unitary(u)
    lc.SLAPSampler().set_unitary(u)


def test_thirty_one_photons_are_refused_before_allocating():
    b = slap(np.eye(1), (31,))
    with pytest.raises(ValueError, match=re.escape(TOO_MANY_PHOTONS)):
        b.all_amplitudes()
    s = lc.SLAPSampler()
    s.set_unitary(np.eye(1))
    with pytest.raises(ValueError, match=re.escape(TOO_MANY_PHOTONS)):
        s.sampling(FS([31]), 1)


def test_failed_computation_is_not_served_again():
    b = slap(np.eye(256), [16] + [0] * 255)  # C(271, 16) output states do not fit in 64 bits
    for _ in range(2):
        with pytest.raises(OverflowError):
            b.all_amplitudes()
    b.set_mask(lc.FSMask(3, 2, ["1**"]))  # a mask of another mode count fails inside the walk
    b.set_input_state(FS([2] + [0] * 255))
    for _ in range(2):
        with pytest.raises(RuntimeError, match=re.escape("FsMask::match(): incoherent sizes")):
            b.all_probabilities()


def test_bad_arguments():
    b = lc.SLAP()
    for call in (lambda: b.set_input_state([1, 0]), lambda: b.set_mask("1*"), lambda: b.set_unitary("abc")):
        with pytest.raises(TypeError):
            call()
    for none in (lambda: b.set_input_state(None), lambda: b.add_feed_forward_config(None)):
        with pytest.raises(TypeError):
            none()


# --- Feed-forward --------------------------------------------------------------------------------------------


def brute_force_feed_forward(u, s, select):
    """Amplitudes when the unitary applied to output state t is select(t) @ u."""
    n = sum(s)
    return [expected_amplitude(select(t) @ u, s, t) for t in fock_space(u.shape[0], n)]


def test_fixed_components_multiply_in_list_order():
    u, v, w = haar_unitary(5, 1), haar_unitary(2, 2), haar_unitary(3, 3)
    s = (1, 0, 1, 1, 0)
    b = slap(u, s)
    b.add_feed_forward_config((v, 1))
    b.add_feed_forward_config([w, 2])  # any two-item sequence
    total = embed(w, 2, 5) @ embed(v, 1, 5) @ u
    np.testing.assert_allclose(b.all_amplitudes(), slap(total, s).all_amplitudes(), atol=1e-12)
    b.reset_feed_forward()
    np.testing.assert_allclose(b.all_amplitudes(), slap(u, s).all_amplitudes(), atol=1e-12)


def two_pattern_configurator():
    """Measured modes 0 to 2; (1,0,0) and (0,1,0) configure modes 3 and 4 with their own unitaries."""
    a, c, d = haar_unitary(2, 20), haar_unitary(2, 21), haar_unitary(2, 22)
    return lc.ConfiguratorMap(0, 2, 3, {(1, 0, 0): a, (0, 1, 0): c}, d), {(1, 0, 0): a, (0, 1, 0): c}, d


def select_of(cfgs, m):
    """select(t): the product of every configurator's unitary for t's pattern, list order."""
    def select(t):
        total = np.eye(m, dtype=complex)
        for first, last, configured, table, default in cfgs:
            total = embed(table.get(tuple(t[first:last + 1]), default), configured, m) @ total
        return total
    return select


@pytest.mark.parametrize("s", [(1, 0, 0, 1, 0), (0, 1, 1, 0, 0), (1, 1, 0, 0, 1), (2, 0, 0, 0, 1)])
def test_two_pattern_configurator_against_brute_force(s):
    u = haar_unitary(5, 4)
    cfg, table, default = two_pattern_configurator()
    b = slap(u, s)
    b.add_feed_forward_config(cfg)
    expected = brute_force_feed_forward(u, s, select_of([(0, 2, 3, table, default)], 5))
    np.testing.assert_allclose(b.all_amplitudes(), expected, atol=1e-12)


def test_configurators_sharing_their_last_measured_mode():
    u = haar_unitary(6, 5)
    a, d1 = haar_unitary(2, 30), haar_unitary(2, 31)
    c, d2 = haar_unitary(3, 32), haar_unitary(3, 33)
    b = slap(u, (1, 1, 0, 1, 0, 0))
    b.add_feed_forward_config(lc.ConfiguratorMap(1, 1, 2, {(1,): a}, d1))
    b.add_feed_forward_config((haar_unitary(2, 34), 4))
    b.add_feed_forward_config(lc.ConfiguratorMap(0, 1, 3, {(1, 0): c, (0, 2): c.T}, d2))
    select = select_of([(1, 1, 2, {(1,): a}, d1)], 6)
    fixed = embed(haar_unitary(2, 34), 4, 6)
    second = select_of([(0, 1, 3, {(1, 0): c, (0, 2): c.T}, d2)], 6)
    expected = brute_force_feed_forward(u, (1, 1, 0, 1, 0, 0), lambda t: second(t) @ fixed @ select(t))
    np.testing.assert_allclose(b.all_amplitudes(), expected, atol=1e-12)


@pytest.mark.parametrize("mask", [["*0***"], ["*0***", "**0**"], ["1*0**"]])
def test_configurator_under_a_mask_that_skips_the_next_mode(mask):
    # Mode 1 is never occupied, so the first photon beyond the measured mode 0 lands in a later mode.
    u = haar_unitary(5, 6)
    cfg = lc.ConfiguratorMap(0, 0, 2, {(1,): haar_unitary(3, 40), (2,): haar_unitary(3, 41)}, haar_unitary(3, 42))
    s = (1, 1, 1, 0, 0)
    b = slap(u, s, lc.FSMask(5, 3, mask))
    b.add_feed_forward_config(cfg)
    select = select_of([(0, 0, 2, {(1,): haar_unitary(3, 40), (2,): haar_unitary(3, 41)}, haar_unitary(3, 42))], 5)
    full = dict(zip(fock_space(5, 3), brute_force_feed_forward(u, s, select)))
    kept = [tuple(t) for t in lc.FSArray(5, 3, lc.FSMask(5, 3, mask))]
    np.testing.assert_allclose(b.all_amplitudes(), [full[t] for t in kept], atol=1e-12)


def test_feed_forward_changes_show_at_once():
    u = haar_unitary(4, 7)
    b = slap(u, (1, 1, 0, 0))
    plain = b.all_amplitudes()
    b.add_feed_forward_config((BEAM_SPLITTER, 2))
    with_bs = b.all_amplitudes()
    np.testing.assert_allclose(with_bs, slap(embed(BEAM_SPLITTER, 2, 4) @ u, (1, 1, 0, 0)).all_amplitudes(), atol=1e-12)
    b.reset_feed_forward()
    np.testing.assert_allclose(b.all_amplitudes(), plain, atol=1e-12)
    b.add_feed_forward_config(lc.ConfiguratorMap(0, 0, 2, {}, BEAM_SPLITTER))
    np.testing.assert_allclose(b.all_amplitudes(), with_bs, atol=1e-12)


def test_feed_forward_refusals_in_order():
    b = lc.SLAP()
    for entry in ((np.ones((2, 2)), 0), (BEAM_SPLITTER, 0), lc.ConfiguratorMap(0, 0, 1, {}, BEAM_SPLITTER)):
        with pytest.raises(RuntimeError, match=re.escape(NO_MAIN)):
            b.add_feed_forward_config(entry)
    b.set_unitary(haar_unitary(4))
    b.add_feed_forward_config((BEAM_SPLITTER, 2))
    b.add_feed_forward_config(lc.ConfiguratorMap(0, 1, 2, {(0, 1): BEAM_SPLITTER}, BEAM_SPLITTER))
    refused = [
        ((np.ones((2, 2)) * 2, 3), NOT_UNITARY),  # unitarity before size
        ((BEAM_SPLITTER, 3), TOO_BIG),
        ((BEAM_SPLITTER, -1), OUTSIDE),
        ((haar_unitary(3)[:, :2], 0), NOT_SQUARE),
        ((haar_unitary(3)[:, :2], 3), TOO_BIG),  # past the last mode, whatever the shape
        (lc.ConfiguratorMap(0, 0, 3, {}, BEAM_SPLITTER), TOO_BIG),
        (lc.ConfiguratorMap(0, 0, 1, {(1,): haar_unitary(4)}, BEAM_SPLITTER), TOO_BIG),
        (lc.ConfiguratorMap(0, 0, 1, {(1,): np.ones((2, 3))}, BEAM_SPLITTER), NOT_SQUARE),
        (lc.ConfiguratorMap(0, 0, 1, {}, np.ones((2, 1))), NOT_SQUARE),
        (lc.ConfiguratorMap(-1, 0, 1, {}, BEAM_SPLITTER), OUTSIDE),
        (lc.ConfiguratorMap(2, 4, 2, {}, np.zeros((0, 0))), OUTSIDE),
        (lc.ConfiguratorMap(1, 2, 2, {}, BEAM_SPLITTER), CONFIGURED_FIRST),
        (lc.ConfiguratorMap(2, 2, 0, {}, BEAM_SPLITTER), CONFIGURED_FIRST),
    ]
    for entry, message in refused:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            b.add_feed_forward_config(entry)
    b.set_input_state(FS([1, 0, 0, 1]))
    assert sum(b.all_probabilities()) == pytest.approx(1)
    # A smaller unitary set afterwards no longer holds the entries.
    b.set_unitary(haar_unitary(3))
    b.set_input_state(FS([1, 0, 1]))
    with pytest.raises(RuntimeError, match=re.escape(TOO_BIG)):
        b.all_amplitudes()
    with pytest.raises(TypeError):
        b.add_feed_forward_config((BEAM_SPLITTER, 0, 1))


@pytest.mark.parametrize("cfg, message", [
    (lc.ConfiguratorMap(0, 0, 1, {(1,): np.array([[1, 1], [0, 1]])}, BEAM_SPLITTER),
     "cfg_map matrices must be unitary: the one for detection (1) is not"),
    (lc.ConfiguratorMap(0, 1, 2, {(0, 1): BEAM_SPLITTER, (1, 0): BEAM_SPLITTER * 1.01}, BEAM_SPLITTER),
     "cfg_map matrices must be unitary: the one for detection (1, 0) is not"),
    (lc.ConfiguratorMap(0, 0, 1, {(1,): BEAM_SPLITTER}, np.full((2, 2), np.nan)),
     "cfg_map matrices must be unitary: the default unitary is not"),
], ids=["pattern", "second-pattern", "nan-default"])
def test_configurator_matrices_must_be_unitary(cfg, message):
    # Unchecked, such a map turned the amplitudes into "probabilities" summing to 5 or NaN.
    b = slap(haar_unitary(4, 3), (1, 1, 0, 0))
    with pytest.raises(ValueError, match=re.escape(message)):
        b.add_feed_forward_config(cfg)
    assert sum(b.all_probabilities()) == pytest.approx(1)


def test_output_space_beyond_memory_is_refused_before_allocating(capped_run):
    # C(44, 15) output states of 16 bytes: refused at once, directly and under a strong simulator,
    # and the backend still serves an input that fits.
    lines = capped_run("""
        import numpy as np, lucerna as lc
        b = lc.SLAP()
        b.set_unitary(np.eye(30))
        state = lc.FockState([1] * 15 + [0] * 15)
        b.set_input_state(state)
        for call in (b.all_probabilities, lambda: lc.StrongSimulator(b).probs_svd(lc.SVDistribution(state))):
            try:
                call()
            except MemoryError as e:
                print(e)
        b.set_input_state(lc.FockState([1, 1] + [0] * 28))
        print(sum(b.all_probabilities()))
    """)
    # Under the simulator, the one input's output distribution is counted beside the amplitudes.
    expected = (r"^Not enough memory for the SLAP amplitudes of 30 modes and 15 photons{}: [0-9.]+ GiB needed "
                r"\(229911617056 output states, 2\^15 coefficients\), [0-9.]+ GiB on this machine "
                r"\(address-space limit\)$")
    assert re.match(expected.format(""), lines[0]) and re.match(expected.format(" with the rest of the run"),
                                                                 lines[1]), lines
    assert float(lines[2]) == pytest.approx(1)


# --- ConfiguratorMap -----------------------------------------------------------------------------------------


def test_configurator_map_members():
    d = haar_unitary(2, 50)
    a = haar_unitary(2, 51)
    cfg = lc.ConfiguratorMap(1, 2, 3, types.MappingProxyType({(0, 1): a}), d)
    assert (cfg.first_measured_mode, cfg.last_measured_mode, cfg.first_configured_mode) == (1, 2, 3)
    assert not cfg.is_default((0, 1)) and not cfg.is_default([0, 1])
    assert cfg.is_default((1, 0)) and cfg.is_default((0, 1, 0))
    np.testing.assert_array_equal(cfg[(0, 1)], a)
    np.testing.assert_array_equal(cfg[(5,)], d)
    copy = cfg[(0, 1)]
    copy[0, 0] = 7
    np.testing.assert_array_equal(cfg[(0, 1)], a)
    view = cfg.default_unitary
    with pytest.raises(ValueError):
        view[0, 0] = 1
    del cfg
    np.testing.assert_array_equal(view, d)
    with pytest.raises(AttributeError):
        lc.ConfiguratorMap(0, 0, 0, {}, d).first_measured_mode = 1


def test_empty_configurator_map_is_all_default():
    d = np.eye(2)
    cfg = lc.ConfiguratorMap(0, 0, 0, {}, d)
    assert cfg.is_default((1,)) and cfg.is_default(())
    np.testing.assert_array_equal(cfg[(1,)], d)


def test_configurator_map_validation():
    with pytest.raises(ValueError, match=re.escape(
            "The last configured mode must be greater or equal to the first measured mode")):
        lc.ConfiguratorMap(2, 1, 3, {}, np.eye(2))
    with pytest.raises(ValueError, match=re.escape("All measures must have a size of the number of modes")):
        lc.ConfiguratorMap(0, 1, 3, {(0,): np.eye(2)}, np.eye(2))
    with pytest.raises(TypeError):
        lc.ConfiguratorMap(0, 1, 3, {(0, 1): "x"}, np.eye(2))
    with pytest.raises(TypeError):
        lc.ConfiguratorMap(0.0, 1, 3, {}, np.eye(2))


# --- Sampler -------------------------------------------------------------------------------------------------


def chi_square_bound(dof):
    """Quantile of chi-square at p = 1e-6 (Wilson-Hilferty)."""
    z = 4.753
    return dof * (1 - 2 / (9 * dof) + z * math.sqrt(2 / (9 * dof))) ** 3


def assert_follows(counts, probabilities):
    counts = np.array(counts, dtype=float)
    total = counts.sum()
    expected = np.array(probabilities) * total
    assert np.all(counts[expected < 1e-12] == 0)
    big = expected >= 5
    observed = list(counts[big]) + [counts[~big].sum()]
    wanted = list(expected[big]) + [expected[~big].sum()]
    chi2 = sum((o - e) ** 2 / e for o, e in zip(observed, wanted) if e > 0)
    assert chi2 < chi_square_bound(len(observed) - 1)


@pytest.mark.parametrize("m,s,n_samples", [
    (4, (1, 0, 1, 1), 20000),  # many samples per node: binomial chains
    (5, (1, 1, 1, 1, 1), 30000),  # five photons: the generic update
    (6, (2, 0, 1, 0, 0, 0), 3),  # fewer samples than modes: one categorical draw each
    (3, (0, 1, 0), 5000),  # one photon
])
def test_sampler_follows_the_output_distribution(m, s, n_samples):
    lc.set_seed(137)
    u = haar_unitary(m, seed=m)
    sampler = lc.SLAPSampler()
    sampler.set_unitary(u)
    counts = sampler.sampling(FS(list(s)), n_samples)
    assert len(counts) == math.comb(m + sum(s) - 1, sum(s))
    assert sum(counts) == n_samples and min(counts) >= 0
    if n_samples >= 1000:
        assert_follows(counts, slap(u, s).all_probabilities())


def test_sampler_runs_many_small_draws():
    lc.set_seed(5)
    u = haar_unitary(6, seed=8)
    s = (1, 0, 1, 0, 1, 0)
    sampler = lc.SLAPSampler()
    sampler.set_unitary(u)
    total = np.zeros(math.comb(8, 3))
    for _ in range(3000):
        total += sampler.sampling(FS(list(s)), 2)  # each call's counts start from zero
    assert total.sum() == 6000
    assert_follows(total, slap(u, s).all_probabilities())


def test_sampler_reproducible_with_a_seed():
    sampler = lc.SLAPSampler()
    sampler.set_unitary(haar_unitary(4))
    runs = []
    for _ in range(2):
        lc.set_seed(99)
        runs.append(sampler.sampling(FS([1, 1, 1, 0]), 500))
    assert runs[0] == runs[1]


def test_sampler_edge_cases():
    sampler = lc.SLAPSampler()
    sampler.set_unitary(np.eye(3))
    assert sampler.sampling(FS([1, 0, 2]), 100)[fock_space(3, 3).index((1, 0, 2))] == 100
    assert sampler.sampling(FS([1, 0, 2]), 0) == [0] * 10
    assert sampler.sampling(FS([0, 0, 0]), 7) == [7]
    assert sampler.sampling(FS([0, 1, 0]), 9) == [0, 9, 0]
    sampler.set_unitary(BEAM_SPLITTER)
    lc.set_seed(3)
    p20, p11, p02 = sampler.sampling(FS([1, 1]), 1000)
    assert p11 == 0 and p20 + p02 == 1000 and 400 < p20 < 600


def test_sampler_refusals():
    sampler = lc.SLAPSampler()
    with pytest.raises(RuntimeError, match=re.escape(MISMATCH + ": no unitary was set; call set_unitary first")):
        sampler.sampling(FS([1, 1]), 10)
    with pytest.raises(RuntimeError, match=re.escape(NOT_UNITARY)):
        sampler.set_unitary(np.ones((2, 2)))
    sampler.set_unitary(haar_unitary(3))
    with pytest.raises(RuntimeError, match="^" + re.escape(MISMATCH) + "$"):
        sampler.sampling(FS([1, 1]), 10)
    sampler.set_unitary([0.6, 0.8j, 0])  # a 3x1 unit column: orthonormal, but not square
    with pytest.raises(RuntimeError, match="^" + re.escape(MISMATCH) + "$"):
        sampler.sampling(FS([1]), 10)
    with pytest.raises(ValueError, match=re.escape("The number of samples must be non-negative")):
        sampler.sampling(FS([1, 1, 0]), -1)
    sampler.set_unitary(np.eye(64))
    with pytest.raises(ValueError, match=re.escape(TOO_MANY_PHOTONS)):  # 64 * 2^26 table entries
        sampler.sampling(FS([26] + [0] * 63), 1)
    with pytest.raises(TypeError):
        sampler.sampling(FS([1] + [0] * 63), 1.5)
