/*
 * Stores a feed-forward configurator and answers lookups: the constructor rejects a reversed
 * measured range and any pattern whose length differs from the number of measured modes, and a
 * pattern absent from the map yields the default unitary.
 */
#include "backend/slap/configurator_map.hpp"

#include "backend/slap/errors.hpp"

#include <utility>

ConfiguratorMap::ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode, Map map,
                                 ComplexMatrix default_unitary)
    : first_measured_mode_(first_measured_mode),
      last_measured_mode_(last_measured_mode),
      first_configured_mode_(first_configured_mode),
      map_(std::move(map)),
      default_unitary_(std::move(default_unitary)) {
  if (last_measured_mode_ < first_measured_mode_) Backend::slap_errors::throw_measured_range();
  // In 64 bits: the difference of two extreme ints does not fit in an int.
  const long long length = static_cast<long long>(last_measured_mode_) - first_measured_mode_ + 1;
  // Example: measured modes 2..4 give length 3, so the pattern {0, 1, 0} passes and {1, 0} throws
  // std::invalid_argument.
  for (const auto& [pattern, unitary] : map_)
    if (static_cast<long long>(pattern.size()) != length) Backend::slap_errors::throw_measure_size();
}

bool ConfiguratorMap::is_default(const std::vector<int>& detection) const { return !map_.contains(detection); }

const ComplexMatrix& ConfiguratorMap::operator[](const std::vector<int>& detection) const {
  const auto it = map_.find(detection);
  return it == map_.end() ? default_unitary_ : it->second;
}
