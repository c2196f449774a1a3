#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace simulators {

/// Fewest photons an input or output needs: the user's minimum plus the heralded photons. A
/// negative minimum means no minimum (the heralds still count), and the sum saturates at the
/// largest int instead of wrapping round to a negative minimum that lets everything through.
inline int min_photons_with_heralds(int min_photons_filter, std::int64_t herald_photons) {
  const std::int64_t sum = std::max(min_photons_filter, 0) + std::max<std::int64_t>(herald_photons, 0);
  return static_cast<int>(std::min<std::int64_t>(sum, std::numeric_limits<int>::max()));
}

}  // namespace simulators
