#pragma once

#include "circuit/matrix.hpp"

#include <map>
#include <vector>

/// A feed-forward configurator: the unitary placed from `first_configured_mode` on is chosen by the photon
/// counts detected on the modes `first_measured_mode` .. `last_measured_mode` (the detection pattern).
/// Immutable once built.
class ConfiguratorMap {
 public:
  /// Detection pattern -> configured unitary, patterns in lexicographic order.
  using Map = std::map<std::vector<int>, ComplexMatrix>;

  /// Takes the map and the default over; std::invalid_argument when the last measured mode precedes the first,
  /// or a pattern does not hold one count per measured mode.
  ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode, Map map,
                  ComplexMatrix default_unitary);

  /// First mode of the measured range.
  int first_measured_mode() const noexcept { return first_measured_mode_; }
  /// Last mode of the measured range, inclusive.
  int last_measured_mode() const noexcept { return last_measured_mode_; }
  /// First mode on which the selected unitary acts.
  int first_configured_mode() const noexcept { return first_configured_mode_; }
  /// The configured unitaries.
  const Map& map() const noexcept { return map_; }
  /// The unitary of a pattern that has no entry.
  const ComplexMatrix& default_unitary() const noexcept { return default_unitary_; }

  /// True when `detection` has no entry.
  bool is_default(const std::vector<int>& detection) const;
  /// The unitary of `detection`, or the default one.
  const ComplexMatrix& operator[](const std::vector<int>& detection) const;

 private:
  int first_measured_mode_;
  int last_measured_mode_;
  int first_configured_mode_;
  Map map_;
  ComplexMatrix default_unitary_;
};
