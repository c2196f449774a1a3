#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"

namespace Detector {

/// Pseudo photon-number-resolving detector: each photon is detected with the
/// wire efficiency e; with w > 0 wires each detected photon lands on a wire
/// chosen uniformly and the count is the number of distinct wires hit; a
/// non-zero `max_detections` caps the count (the last bin collects the rest).
class PPNRDetector : public ADetector {
public:
  /// std::invalid_argument unless n_wires >= 0, max_detections >= 0 and wire_efficiency is in [0, 1].
  PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string name);

  /// Always-deterministic codes, no photon, or one photon with e = 1.
  bool is_deterministic(int n) const override;
  /// The capped count when deterministic, else a draw from `detect(n)`.
  int sample(int n) const override;
  void accept(IDetectorVisitor& visitor) const override;
  /// The wire efficiency.
  double efficiency() const override { return _wire_efficiency; }
  std::unique_ptr<ADetector> clone() const override;
  /// P(0..cap-1, n) where above 1e-16, and the remaining mass in the cap's bin.
  std::vector<double> _inner_detect(int n) const override;

  /// P(i, n), the probability of detecting i photons out of n:
  ///   w = 0:  C(n, i) e^i (1-e)^(n-i);
  ///   w > 0:  P(0, n) = (1-e)^n, P(i > n) = 0,
  ///           P(i, n) = (i e / w + 1 - e) P(i, n-1) + (w - i + 1) P(i-1, n-1) e / w.
  double conditional_probability(int i, int n) const;

private:
  /// max_detections when it is set and reached by n, else n.
  int cap(int n) const;
  /// P(i, n) for i = 0 .. count-1; the wire recursion is run as a table over n.
  std::vector<double> conditional_probabilities(int n, int count) const;

  int _n_wires;
  int _max_detections;
  double _wire_efficiency;
};

}  // namespace Detector
