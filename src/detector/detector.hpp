#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector_visitor.hpp"

namespace Detector {

/// A detector at one output mode: for n photons reaching it, the probabilities
/// of detecting 0..n of them, and random draws from that law.
///
/// Behaviour codes: 0 perfect number resolving (detects n), 1 threshold
/// (min(n, 1)), 2 saturating number resolving (min(n, max_detections)),
/// 3 general (drawn from `detect(n)`). Codes 0 to 2 are deterministic for every n.
class ADetector {
public:
  virtual ~ADetector() = default;

  /// True when `n` photons always give the same detected count.
  virtual bool is_deterministic(int n) const = 0;
  /// One detected count for `n` photons, drawn from `detect(n)` on the calling thread's generator.
  virtual int sample(int n) const;
  /// Calls the visitor's `process` for the concrete model.
  virtual void accept(IDetectorVisitor& visitor) const = 0;
  /// Probability that one photon is detected.
  virtual double efficiency() const = 0;
  /// A copy of the same model, cache included.
  virtual std::unique_ptr<ADetector> clone() const = 0;
  /// The n + 1 probabilities of detected counts 0..n, computed without the cache.
  virtual std::vector<double> _inner_detect(int n) const = 0;

  /// The behaviour code (0 to 3).
  int behaviour() const { return _behaviour; }
  /// True for codes 0 to 2.
  bool is_always_deterministic() const { return _behaviour <= 2; }
  /// The name given at construction.
  std::string const& get_name() const { return _name; }
  /// `_inner_detect(n)`, computed once per n; the reference stays valid for the detector's life.
  std::vector<double> const& detect(int n) const;

protected:
  ADetector(int behaviour, std::string name);
  // Copies only through the concrete models, so that nothing is sliced.
  ADetector(ADetector const&) = default;
  ADetector& operator=(ADetector const&) = default;

  /// std::invalid_argument for a negative photon count.
  static void check_photon_count(int n);

private:
  int _behaviour;
  std::string _name;
  // A deque: growing it never moves the distributions already handed out.
  mutable std::deque<std::vector<double>> _cache;
};

}  // namespace Detector
