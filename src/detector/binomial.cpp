#include "detector/binomial.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "runtime/combinatorics.hpp"

namespace Detector {

double binomial(int n, int k) {
  if (k < 0 || k > n) return 0.0;
  // Below 62 the integer loop never leaves 64 bits.
  if (n < 62) return static_cast<double>(MathUtils::comb(static_cast<std::uint32_t>(n),
                                                         static_cast<std::uint32_t>(k)));
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  int const last = std::min(k, n - k);
  // r = C(n, i - 1) before step i, so r * (n - i + 1) is divisible by i.
  std::uint64_t r = 1;
  int i = 1;
  for (; i <= last; ++i) {
    unsigned __int128 const next = static_cast<unsigned __int128>(r) * static_cast<unsigned>(n - i + 1) /
                                   static_cast<unsigned>(i);
    if (next > max) break;
    r = static_cast<std::uint64_t>(next);
  }
  double value = static_cast<double>(r);
  for (; i <= last; ++i) value = value * (n - i + 1) / i;
  return value;
}

}  // namespace Detector
