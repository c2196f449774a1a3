#pragma once

#include <range/v3/view/iota.hpp>

#include <cstdint>
#include <vector>

class FockState;

namespace MathUtils {

/// Binomial coefficient C(n, k) = n! / (k! (n-k)!), exact; 0 when k > n.
/// std::overflow_error when the value does not fit in 64 signed bits.
std::int64_t comb(std::uint32_t n, std::uint32_t k);

/// Partitions of n into parts of size at most k: p(n, k) = sum_j p(n - j k, k - 1), p(n, 1) = 1,
/// 0 for k <= 0 or n < 0.
int partitions(int n, int k);

}  // namespace MathUtils

namespace Utils {

/// One group of elements, one way of cutting the elements into groups, and the list of them.
using Group = std::vector<int>;
using Grouping = std::vector<Group>;
using Groupings = std::vector<Grouping>;

/// Every way to take groups of `sizes[0]`, `sizes[1]`, ... elements from the ascending `elements`,
/// in lexicographic order of the first group, then the second, ...; `groups_so_far` is the
/// recursion's stack and prefixes every grouping.
Groupings get_combinations(ranges::iota_view<int, int> elements, const std::vector<int>& sizes,
                           Grouping& groups_so_far);
Groupings get_combinations(const std::vector<int>& elements, const std::vector<int>& sizes, Grouping& groups_so_far);

/// Each distinct split of the photons of `state` into states of `sizes` photons, in hash-set order.
std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes);

}  // namespace Utils
