/*
 * Tests count_layers, which returns per-layer counts for m modes and 0..n photons: full states,
 * states an optional mask accepts incompletely, live states that lead up to an accepted top state,
 * and links into each layer. A brute-force walk over every state recomputes all four, and each
 * mask case must match it exactly, with masked FsArray counts equal to the matching counts.
 * Separate tests check the unmasked binomial totals, the whole-space bound used for several
 * conditions, and double saturation on huge spaces.
 */
#include "states/layer_counts.hpp"

#include "states/fs_array.hpp"
#include "states/fs_mask.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/// Every state of m modes and k photons.
std::vector<FockState> layer(int m, int k) {
  std::vector<FockState> states;
  // The states come from FockState(m, k), stepped by increment until it returns false.
  FockState s(m, k);
  do states.push_back(s);
  while (s.increment());
  return states;
}

/// The counts of count_layers, found by walking every state: matching by the mask's own test,
/// live by climbing down from the matching top states, links by the occupied modes of live states.
LayerCounts walked(int m, int n, const std::optional<FsMask>& mask) {
  LayerCounts c;
  std::vector<std::set<FockState>> live(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    double matching = 0;
    for (const FockState& t : layer(m, k)) {
      const bool match = !mask || mask->match(t, true);
      matching += match;
      // Only the top layer is seeded; lower layers gain live states only by reaching one above.
      if (k == n && match) live.back().insert(t);
    }
    c.full.push_back(static_cast<double>(layer(m, k).size()));
    c.matching.push_back(matching);
  }
  // Layers are walked downward because live[k] depends on live[k + 1] being complete.
  for (int k = n - 1; k >= 0; --k)
    for (const FockState& s : layer(m, k)) {
      std::vector<int> counts = s.to_vect();
      for (int j = 0; j < m; ++j) {
        ++counts[static_cast<std::size_t>(j)];
        // Adding a photon to each mode in turn and restoring it afterwards tests every one-photon
        // successor of s.
        if (live[static_cast<std::size_t>(k) + 1].count(FockState(counts))) live[static_cast<std::size_t>(k)].insert(s);
        --counts[static_cast<std::size_t>(j)];
      }
    }
  c.links.assign(static_cast<std::size_t>(n), 0.0);
  for (int k = 0; k <= n; ++k) {
    c.live.push_back(static_cast<double>(live[static_cast<std::size_t>(k)].size()));
    if (k == 0) continue;
    for (const FockState& t : live[static_cast<std::size_t>(k)])
      for (const int count : t.to_vect()) c.links[static_cast<std::size_t>(k) - 1] += count > 0;
  }
  return c;
}

struct MaskCase {
  const char* name;
  int m;
  int n;
  int s;                      // the photon count the mask completes to
  const char* condition;      // null for no mask
  std::vector<int> minimum;   // modes whose demand is a minimum

  friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

std::optional<FsMask> mask_of(const MaskCase& c) {
  if (c.condition == nullptr) return std::nullopt;
  // The four-argument constructor is used even when minimum is empty.
  return FsMask(c.m, c.s, std::list<std::string>{c.condition}, c.minimum);
}

class LayerCountsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LayerCountsTest, AgreeWithEveryStateWalked) {
  const MaskCase& c = GetParam();
  const std::optional<FsMask> mask = mask_of(c);
  // The optional is passed as a pointer, with nullptr meaning no mask.
  const LayerCounts counted = count_layers(c.m, c.n, mask ? &*mask : nullptr);
  const LayerCounts expected = walked(c.m, c.n, mask);
  EXPECT_EQ(counted.full, expected.full);
  EXPECT_EQ(counted.matching, expected.matching);
  EXPECT_EQ(counted.live, expected.live);
  EXPECT_EQ(counted.links, expected.links);
  // The masked arrays of the first SLOS generation hold the matching states.
  for (int k = 0; k <= c.n; ++k)
    EXPECT_EQ(static_cast<double>(FsArray(c.m, k, mask).count()), counted.matching[static_cast<std::size_t>(k)]) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, LayerCountsTest,
    ::testing::Values(MaskCase{"none", 4, 3, 3, nullptr, {}},
                      MaskCase{"exact", 4, 3, 3, "  1 ", {}},
                      MaskCase{"group_short_of_the_selection", 5, 2, 4, " 12  ", {}},
                      MaskCase{"zero_demand", 4, 3, 3, "0   ", {}},
                      MaskCase{"minimum", 4, 3, 3, " 2  ", {1}},
                      MaskCase{"minimum_and_exact", 5, 4, 5, "21   ", {0}},
                      MaskCase{"every_mode_exact", 3, 3, 3, "111", {}},
                      MaskCase{"every_mode_exact_with_budget", 3, 2, 3, "111", {}},
                      MaskCase{"selection_below_the_photons", 3, 3, 2, "   ", {}},
                      MaskCase{"demand_beyond_the_photons", 3, 2, 2, "3  ", {}},
                      MaskCase{"no_condition_past_31", 3, 2, 2, "P  ", {}},
                      MaskCase{"no_photons", 3, 0, 0, " 0 ", {}},
                      MaskCase{"one_mode", 1, 3, 3, " ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayerCounts, UnmaskedLayersAreBinomials) {
  // C(m + k - 1, k) states, each reached from layer k - 1 once per occupied mode: m C(m + k - 2, k - 1).
  const LayerCounts c = count_layers(22, 11, nullptr);
  EXPECT_EQ(c.full.back(), 129024480.0);
  EXPECT_EQ(c.live.back(), 129024480.0);
  double links = 0;
  for (const double l : c.links) links += l;
  EXPECT_EQ(links, 22 * 64512240.0);  // 22 C(32, 10)
}

TEST(LayerCounts, SeveralConditionsAreBoundedByTheWholeSpace) {
  const FsMask mask(4, 3, std::list<std::string>{"1   ", " 1  "});
  const LayerCounts c = count_layers(4, 3, &mask);
  const LayerCounts all = count_layers(4, 3, nullptr);
  const LayerCounts exact = walked(4, 3, mask);
  // With two conditions, live and links equal the unmasked counts, which bound the exact walk from
  // above.
  EXPECT_EQ(c.live, all.live);
  EXPECT_EQ(c.links, all.links);
  for (int k = 0; k <= 3; ++k) EXPECT_GE(c.live[static_cast<std::size_t>(k)], exact.live[static_cast<std::size_t>(k)]);
}

TEST(LayerCounts, LargeSpacesSaturateInsteadOfWrapping) {
  // Counts beyond 1e150 are held as doubles and stay finite.
  const LayerCounts c = count_layers(256, 256, nullptr);
  EXPECT_GT(c.full.back(), 1e150);
  EXPECT_TRUE(std::isfinite(c.links.back()));
}

}  // namespace
