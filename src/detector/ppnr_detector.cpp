/*
 * Builds the count distribution of a pseudo photon-number-resolving detector for n incoming
 * photons. The constructor validates its arguments and hands the base a behaviour code chosen from
 * them. `sample` and `_inner_detect` both check n and reduce the deterministic cases to the capped
 * count. Otherwise they use `conditional_probabilities`, which gives P(i, n) for the bins below
 * the cap, and the capped bin takes whatever probability remains.
 */
#include "detector/ppnr_detector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "detector/binomial.hpp"

namespace Detector {

namespace {

// The base is built first, so this sees the raw arguments before `checked` validates them; e.g. e
// = 0.9 gives 3, w = 0 with no cap gives 0, a cap of 1 gives 1, and w = 0 with cap 4 gives 2.
int behaviourOf(int n_wires, int max_detections, double wire_efficiency) {
  if (wire_efficiency != 1.0) return 3;
  if (n_wires == 0 && max_detections == 0) return 0;
  if (max_detections == 1) return 1;
  if (n_wires != 0) return 3;
  return 2;
}

int checked(int value, char const* what) {
  if (value < 0) throw std::invalid_argument(fmt::format("Invalid detector {}: {}", what, value));
  return value;
}

double checkedEfficiency(double value) {
  // Written so that NaN fails too.
  if (!(value >= 0.0 && value <= 1.0))
    throw std::invalid_argument(fmt::format("Invalid detector wire efficiency: {}", value));
  return value;
}

}  // namespace

PPNRDetector::PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string name)
    : ADetector(behaviourOf(n_wires, max_detections, wire_efficiency), std::move(name)),
      _n_wires(checked(n_wires, "wire count")),
      _max_detections(checked(max_detections, "maximum detections")),
      _wire_efficiency(checkedEfficiency(wire_efficiency)) {}

int PPNRDetector::cap(int n) const {
  // E.g. cap 2 with n = 5 gives 2, cap 3 with n = 2 gives 2, and cap 0 (none) gives n.
  return _max_detections != 0 && _max_detections <= n ? _max_detections : n;
}

bool PPNRDetector::is_deterministic(int n) const {
  return is_always_deterministic() || n == 0 || (n == 1 && _wire_efficiency == 1.0);
}

int PPNRDetector::sample(int n) const {
  check_photon_count(n);
  if (is_deterministic(n)) return cap(n);
  return ADetector::sample(n);
}

void PPNRDetector::accept(IDetectorVisitor& visitor) const { visitor.process(*this); }

std::unique_ptr<ADetector> PPNRDetector::clone() const { return std::make_unique<PPNRDetector>(*this); }

std::vector<double> PPNRDetector::conditional_probabilities(int n, int count) const {
  std::vector<double> p(static_cast<std::size_t>(std::max(count, 0)), 0.0);
  if (count <= 0) return p;
  double const e = _wire_efficiency;
  int const w = _n_wires;
  if (w == 0) {
    p[0] = std::pow(1 - e, n);
    // Bins above n stay 0, since no more photons can be detected than arrive.
    for (int i = 1; i < count && i <= n; ++i)
      p[static_cast<std::size_t>(i)] = binomial(n, i) * std::pow(e, i) * std::pow(1 - e, n - i);
    return p;
  }
  // Row k holds P(., k). Descending i reads P(i-1, k-1) before it is overwritten;
  // P(k, k-1) = 0 is still in place from the start.
  p[0] = 1.0;
  for (int k = 1; k <= n; ++k) {
    for (int i = std::min(count - 1, k); i >= 1; --i) {
      auto const at = static_cast<std::size_t>(i);
      // Example w = 2, e = 1: row 1 makes P(1,1) = 1; row 2 makes P(2,2) = 0.5 and P(1,2) = 0.5,
      // as two photons share a wire half the time.
      p[at] = ((i * e / w) + (1 - e)) * p[at] + ((w - i + 1) * p[at - 1] * e / w);
    }
    // Set only after the row's loop, because i = 1 still reads the previous row's P(0, k-1).
    p[0] = std::pow(1 - e, k);
  }
  return p;
}

double PPNRDetector::conditional_probability(int i, int n) const {
  if (i == 0) return std::pow(1 - _wire_efficiency, n);
  if (i < 0 || i > n) return 0.0;
  return conditional_probabilities(n, i + 1)[static_cast<std::size_t>(i)];
}

std::vector<double> PPNRDetector::_inner_detect(int n) const {
  check_photon_count(n);
  std::vector<double> v(static_cast<std::size_t>(n) + 1, 0.0);
  int const c = cap(n);
  if (is_deterministic(n)) {
    v[static_cast<std::size_t>(c)] = 1.0;
    return v;
  }
  // Only bins 0 .. c-1 are computed; e.g. w = 2, e = 1, n = 2 with no cap gives P(0) = 0 and P(1)
  // = 0.5, so bin 2 receives the remaining 0.5.
  auto const p = conditional_probabilities(n, c);
  double rest = 1.0;
  for (int i = 0; i < c; ++i) {
    double const pi = p[static_cast<std::size_t>(i)];
    // Dust below 1e-16 is dropped from its bin but still leaves the rest.
    if (pi > 1e-16) v[static_cast<std::size_t>(i)] = pi;
    rest -= pi;
  }
  if (rest > 1e-16) v[static_cast<std::size_t>(c)] = rest;
  return v;
}

}  // namespace Detector
