#pragma once

// Closed forms the detector models are checked against, in double precision.

#include <cmath>
#include <vector>

namespace detector_oracles {

/// ln C(n, k) through the gamma function.
inline double logBinomial(int n, int k) {
  return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

/// Binomial law: C(n, i) e^i (1-e)^(n-i).
inline double binomialPmf(int n, int i, double e) {
  return std::exp(logBinomial(n, i) + i * std::log(e) + (n - i) * std::log1p(-e));
}

/// P(exactly k of w equally likely wires are hit by m photons), by inclusion-exclusion.
inline double occupancy(int m, int w, int k) {
  double sum = 0;
  for (int j = 0; j <= k; ++j)
    sum += (j % 2 ? -1 : 1) * std::exp(logBinomial(k, j)) * std::pow(double(k - j) / w, m);
  return std::exp(logBinomial(w, k)) * sum;
}

/// Distinct wires hit by n photons on w equally likely wires, photon by photon:
/// P(m+1, k) = P(m, k) k / w + P(m, k-1) (w - k + 1) / w.
inline std::vector<double> uniformOccupancy(int n, int w) {
  std::vector<double> p(n + 1, 0.0);
  p[0] = 1.0;
  for (int m = 0; m < n; ++m)
    for (int k = m + 1; k >= 0; --k) p[k] = p[k] * k / w + (k ? p[k - 1] * (w - k + 1) / w : 0.0);
  return p;
}

/// Distinct wires hit when each of n photons is lost with 1 - e or else lands on one of w wires.
inline std::vector<double> wireCounts(int n, int w, double e) {
  std::vector<double> p(n + 1, 0.0);
  for (int m = 0; m <= n; ++m) {
    double const detected = binomialPmf(n, m, e);
    for (int k = 0; k <= std::min(m, w); ++k) p[k] += detected * occupancy(m, w, k);
  }
  return p;
}

/// Distinct wires hit when each of n photons independently takes wire x with chance q[x]:
/// P(exactly S) = sum over T in S of (-1)^(|S|-|T|) q(T)^n, summed by |S|.
inline std::vector<double> occupiedWires(int n, std::vector<double> const& q) {
  int const wires = static_cast<int>(q.size());
  std::vector<double> p(n + 1, 0.0);
  for (unsigned s = 1; s < (1u << wires); ++s) {
    double exact = 0;
    for (unsigned t = s;; t = (t - 1) & s) {
      double mass = 0;
      for (int x = 0; x < wires; ++x)
        if (t >> x & 1) mass += q[x];
      int const sign = (__builtin_popcount(s) - __builtin_popcount(t)) % 2 ? -1 : 1;
      exact += sign * std::pow(mass, n);
      if (t == 0) break;
    }
    int const k = __builtin_popcount(s);
    if (k <= n) p[k] += exact;
  }
  return p;
}

/// The same by brute force over every assignment of the n photons to wires (W^n of them).
inline std::vector<double> bruteForceWires(int n, std::vector<double> const& q) {
  int const wires = static_cast<int>(q.size());
  std::vector<double> p(n + 1, 0.0);
  std::vector<int> at(n, 0);
  while (true) {
    double chance = 1;
    std::vector<bool> hit(wires, false);
    int distinct = 0;
    for (int w : at) {
      chance *= q[w];
      if (!hit[w]) hit[w] = true, ++distinct;
    }
    p[distinct] += chance;
    int i = 0;
    while (i < n && ++at[i] == wires) at[i++] = 0;
    if (i == n) break;
  }
  return p;
}

/// Wire chances after `layers` beam-splitter layers of reflectivity r: every reflection
/// (first output) multiplies by r, every transmission by 1 - r.
inline std::vector<double> layeredWireChances(int layers, double r) {
  std::vector<double> q{1.0};
  for (int l = 0; l < layers; ++l) {
    std::vector<double> next;
    for (double x : q) {
      next.push_back(x * r);
      next.push_back(x * (1 - r));
    }
    q = next;
  }
  return q;
}

}  // namespace detector_oracles
