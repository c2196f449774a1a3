#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"
#include "states/basic_state_distribution.hpp"

namespace Detector {

/// Photons pass `bs_layers` layers of two-way beam splitters of reflectivity R
/// onto 2^layers threshold detectors; the count is the number of wires that
/// received a photon. No photon is lost. Behaviour code 3.
class BSLayeredDetector : public ADetector {
public:
  /// Most layers: 2^8 wires is the largest state a Fock state holds.
  static constexpr int max_layers = 8;

  /// std::invalid_argument unless bs_layers <= 8 and reflectivity is in [0, 1];
  /// zero or fewer layers make a plain threshold detector.
  BSLayeredDetector(int bs_layers, double reflectivity, std::string name);

  /// True for n < 2.
  bool is_deterministic(int n) const override { return n < 2; }
  /// n when n < 2, else a draw from `detect(n)`.
  int sample(int n) const override;
  void accept(IDetectorVisitor& visitor) const override;
  /// 1: the detector loses no photon.
  double efficiency() const override { return 1.0; }
  std::unique_ptr<ADetector> clone() const override;
  /// The law of the number of wires hit by n photons (at most 256) spread over every layer.
  std::vector<double> _inner_detect(int n) const override;

  /// The distribution after one more layer: mode k splits into modes 2k and 2k+1,
  /// c photons into (j, c-j) with probability C(c, j) R^j (1-R)^(c-j).
  BasicStateDistribution _get_next_layer(BasicStateDistribution const& distribution) const;

private:
  int _bs_layers;
  double _reflectivity;
};

}  // namespace Detector
