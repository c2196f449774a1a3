/*
 * Checks the counting helpers of MathUtils and Utils against hand-worked values and an independent
 * oracle. It covers binomials that must match Pascal's triangle or throw overflow_error past
 * int64, bounded partition counts, ordered groupings of indices by given sizes, and the distinct
 * splits of a FockState's photons. The helpers combinations and as_set reshape results so they
 * compare directly.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "runtime/combinatorics.hpp"
#include "states/fock_state.hpp"
#include "test_util.hpp"

namespace {

TEST(Comb, Values) {
  EXPECT_EQ(MathUtils::comb(5, 2), 10);
  // When k exceeds n the answer is 0, not an exception.
  EXPECT_EQ(MathUtils::comb(2, 5), 0);
  EXPECT_EQ(MathUtils::comb(0, 0), 1);
  EXPECT_EQ(MathUtils::comb(60, 30), 118264581564861424LL);
  // These values are exact, so an intermediate product that wraps would show up as a wrong number
  // rather than a throw.
  EXPECT_EQ(MathUtils::comb(61, 30), 232714176627630544LL);
  // From n = 62 the product r * c passes 2^63 although the result fits.
  EXPECT_EQ(MathUtils::comb(62, 31), 465428353255261088LL);
  EXPECT_EQ(MathUtils::comb(62, 30), 450883717216034179LL);
  // C(66,33) is about 7.22e18, the largest central value below 2^63 - 1 (about 9.22e18).
  EXPECT_EQ(MathUtils::comb(66, 33), 7219428434016265740LL);
  // An n above 2^31 must come back unchanged for k = 1.
  EXPECT_EQ(MathUtils::comb(4000000000u, 1), 4000000000LL);
  // C(67,33) is about 1.42e19, past int64, so it must throw rather than wrap.
  EXPECT_THROW(MathUtils::comb(67, 33), std::overflow_error);
}

// Pascal's triangle in 128 bits is the oracle for every n up to 70.
TEST(Comb, MatchesPascalTriangle) {
  // The maximum is held in 128 bits so that comparing it with row entries up to C(70,35), about
  // 1.1e20, cannot wrap.
  constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  std::vector<unsigned __int128> row{1};
  for (std::uint32_t n = 0; n <= 70; ++n) {
    for (std::uint32_t k = 0; k <= n; ++k) {
      // Each entry is either compared exactly or must throw, so the exact k where overflow starts
      // is checked for every n.
      if (row[k] <= max)
        EXPECT_EQ(MathUtils::comb(n, k), static_cast<std::int64_t>(row[k])) << n << " " << k;
      else
        EXPECT_THROW(MathUtils::comb(n, k), std::overflow_error) << n << " " << k;
    }
    // Both ends start at 1 and each inner entry is the sum of the two above it, so {1,2,1} becomes
    // {1,3,3,1}.
    std::vector<unsigned __int128> next(row.size() + 1, 1);
    for (std::size_t k = 1; k < row.size(); ++k) next[k] = row[k - 1] + row[k];
    row = std::move(next);
  }
}

TEST(Partitions, Values) {
  EXPECT_EQ(MathUtils::partitions(5, 3), 5);
  EXPECT_EQ(MathUtils::partitions(0, 3), 1);
  // The empty partition of 0 counts only when k is positive.
  EXPECT_EQ(MathUtils::partitions(0, 0), 0);
  EXPECT_EQ(MathUtils::partitions(4, 0), 0);
  EXPECT_EQ(MathUtils::partitions(-1, 2), 0);
  EXPECT_EQ(MathUtils::partitions(7, 1), 1);
  EXPECT_EQ(MathUtils::partitions(10, 10), 42);  // p(10)
  EXPECT_EQ(MathUtils::partitions(20, 20), 627);  // p(20)
  // Here n = 5 gives 5, 4+1 and 3+2, which is 3 = 5/2 + 1.
  for (int n = 0; n < 12; ++n) EXPECT_EQ(MathUtils::partitions(n, 2), n / 2 + 1) << n;
}

using Utils::Grouping;
using Utils::Groupings;

Groupings combinations(std::vector<int> sizes, int elements = 3) {
  Grouping stack;
  // The stack is the prefix that each result starts with.
  return Utils::get_combinations(ranges::iota_view<int, int>(0, elements), sizes, stack);
}

TEST(GetCombinations, LexicographicOrder) {
  EXPECT_EQ(combinations({2}), (Groupings{{{0, 1}}, {{0, 2}}, {{1, 2}}}));
  // Group order matters, giving 6 ordered pairs, while each group's own elements stay ascending.
  EXPECT_EQ(combinations({1, 1}), (Groupings{{{0}, {1}}, {{0}, {2}}, {{1}, {0}}, {{1}, {2}}, {{2}, {0}}, {{2}, {1}}}));
  // With no sizes the result is one empty grouping, but a size of 0 on the next line gives none.
  EXPECT_EQ(combinations({}), (Groupings{Grouping{}}));
  EXPECT_TRUE(combinations({0}).empty());
  EXPECT_TRUE(combinations({2, 2}).empty());
  EXPECT_TRUE(combinations({4}).empty());
  EXPECT_THROW(combinations({-1}), std::length_error);
  // Multinomial count: 5! / (2! 1! 2!) for sizes that use every element.
  EXPECT_EQ(combinations({2, 1, 2}, 5).size(), 30u);
}

TEST(GetCombinations, ListFormAndStackPrefix) {
  Grouping stack{{9}};
  const Groupings from_list = Utils::get_combinations(std::vector<int>{3, 5, 8}, {1}, stack);
  EXPECT_EQ(from_list, (Groupings{{{9}, {3}}, {{9}, {5}}, {{9}, {8}}}));
  // The prefix is left as it was on entry.
  EXPECT_EQ(stack, (Grouping{{9}}));
}

// Each split becomes a vector of per-mode photon counts, and the set ignores the order of the
// splits but not of the parts within one.
std::set<std::vector<std::vector<int>>> as_set(const std::vector<std::vector<FockState>>& lists) {
  std::set<std::vector<std::vector<int>>> out;
  for (const auto& list : lists) {
    std::vector<std::vector<int>> counts;
    for (const FockState& s : list) counts.push_back(s.to_vect());
    out.insert(counts);
  }
  return out;
}

TEST(Partition, DistinctSplitsOfThePhotons) {
  const FockState state(std::vector<int>{2, 1});
  // Three photons split into groups of 1 and 2. Photons in the same mode are alike, so only the
  // mode of the single one matters: 2 splits, not 3.
  const auto result = Utils::partition(state, {1, 2});
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(as_set(result), (std::set<std::vector<std::vector<int>>>{{{1, 0}, {1, 1}}, {{0, 1}, {2, 0}}}));

  // All photons sit in one mode, so there is a single split.
  EXPECT_EQ(Utils::partition(FockState(std::vector<int>{0, 3}), {1, 2}).size(), 1u);
  EXPECT_TRUE(Utils::partition(state, {0}).empty());
  EXPECT_TRUE(Utils::partition(state, {2, 2}).empty());
  const auto no_sizes = Utils::partition(state, {});
  ASSERT_EQ(no_sizes.size(), 1u);
  EXPECT_TRUE(no_sizes[0].empty());
}

}  // namespace
