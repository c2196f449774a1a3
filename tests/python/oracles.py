"""Physics the tests check the module against, computed independently of it: Haar-random
unitaries, permanents by brute force, Fock spaces, transition amplitudes, and a chi-square test
of samples against a distribution."""

import collections
import itertools
import math

import numpy as np


def haar_unitary(m, seed=137):
    """Q of a complex Gaussian matrix with the phases of R's diagonal taken out."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))


def permanent(a):
    """Sum over all permutations p of prod_i a[i, p(i)]; 1 for the empty matrix."""
    n = a.shape[0]
    if n == 0:
        return 1.0
    perms = np.array(list(itertools.permutations(range(n))))
    return a[np.arange(n), perms].prod(axis=1).sum()


def fock_space(m, n):
    """Every state of m modes and n photons in natural order (lexicographic order of the photon modes)."""
    return [tuple(code.count(k) for k in range(m)) for code in itertools.combinations_with_replacement(range(m), n)]


def prodfact(counts):
    return math.prod(math.factorial(c) for c in counts)


def expected_amplitude(u, s, t):
    """<t|U|s> = Per(U_{T,S}) / sqrt(prod s! prod t!): row j repeated t_j times, column i repeated s_i times."""
    rows = [j for j, c in enumerate(t) for _ in range(c)]
    cols = [i for i, c in enumerate(s) for _ in range(c)]
    return permanent(u[np.ix_(rows, cols)]) / math.sqrt(prodfact(s) * prodfact(t))


def chi_square_bound(df, z=3.72):
    """Wilson-Hilferty quantile of the chi-square law at p = 1e-4 (z = 3.72)."""
    return df * (1 - 2 / (9 * df) + z * math.sqrt(2 / (9 * df))) ** 3


def assert_follows(samples, probs):
    """Chi-square test of the samples' counts against probs, rare states pooled into one bin.
    States of probability 1e-12 or less count as impossible: none may be drawn."""
    counts = collections.Counter(tuple(s) for s in samples)
    possible = {t for t, p in probs.items() if p > 1e-12}
    assert set(counts) <= possible, set(counts) - possible
    total = len(samples)
    bins, pooled_obs, pooled_exp = [], 0, 0.0
    for t, p in probs.items():
        if p * total >= 5:
            bins.append((counts.get(t, 0), p * total))
        else:
            pooled_obs += counts.get(t, 0)
            pooled_exp += p * total
    if pooled_exp > 0:
        bins.append((pooled_obs, pooled_exp))
    stat = sum((o - e) ** 2 / e for o, e in bins)
    assert stat < chi_square_bound(max(len(bins) - 1, 1)), (stat, len(bins))
