#pragma once

#include <cmath>
#include <vector>

/// Multinomial weights of large photon counts: n! stops being a finite double at n = 171, so the
/// event tables switch to logarithms there (below it they keep their exact double arithmetic).
namespace source_detail {

/// Largest n whose n! is a finite double.
inline constexpr int max_finite_factorial = 170;

/// log k! for k = 0..n, summed in extended precision.
inline std::vector<double> log_factorials(int n) {
  std::vector<double> table(static_cast<std::size_t>(n) + 1, 0.0);
  long double sum = 0;
  for (int k = 2; k <= n; ++k) {
    sum += std::log(static_cast<long double>(k));
    table[k] = static_cast<double>(sum);
  }
  return table;
}

/// count log p, and 0 for a count of 0 whatever p (so that 0^0 = 1).
inline double log_power(int count, double p) { return count == 0 ? 0.0 : count * std::log(p); }

}  // namespace source_detail
