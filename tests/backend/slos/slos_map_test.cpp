/*
 * Builds SLOS link maps for m modes and n photons and checks their structure. A map holds layers
 * of k-photon states: layer_sizes counts them, and links[k] records each step from layer k to
 * layer k+1 (src, dst), with the added photon's mode in the parallel modes[k]. The map is a
 * variant whose alternative, seen through index(), is the narrowest unsigned type that can hold
 * its indices. A predicate prunes states and renumbers the layers, and the backward flag changes
 * only the order of the links. count_layers and slos_map_bytes predict the sizes without building,
 * and a build that throws leaves the previous map in place.
 */
#include "backend/slos/slos_map.hpp"

#include "backend/slos/prob_backend.hpp"
#include "states/fs_mask.hpp"

#include <algorithm>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

namespace {

using slos_testing::fs;
using slos_testing::natural_order;

/// (src, dst, mode) of every link of layer k, in stored order.
using Triple = std::tuple<unsigned long, unsigned long, int>;

// A link's mode lives in modes[k] at the link's own position, so the two arrays are zipped by
// index.
template <typename T>
std::vector<Triple> triples(const SlosMap_t<T>& map, int k) {
  std::vector<Triple> out;
  const auto& links = map.links[static_cast<std::size_t>(k)];
  for (std::size_t l = 0; l < links.size(); ++l)
    out.emplace_back(links[l].src, links[l].dst, map.modes[static_cast<std::size_t>(k)][l]);
  return out;
}

SlosMap built(int m, int n, FockStatePredicate predicate = {}, bool backward = false) {
  SlosMap map;
  map.build(m, n, std::move(predicate), backward);
  return map;
}

/// Binomial coefficient, small arguments.
unsigned long binomial(int n, int k) {
  unsigned long c = 1;
  // Each step stays a whole number, because a product of i consecutive integers is divisible by
  // i!. For binomial(4,2): 1·3/1 = 3, then 3·4/2 = 6.
  for (int i = 1; i <= k; ++i) c = c * static_cast<unsigned long>(n - k + i) / static_cast<unsigned long>(i);
  return c;
}

struct WidthCase {
  int m;
  int n;
  std::size_t alternative;  // 0 none, 1 8-bit, 2 16-bit, 3 32-bit
};

std::string describe(const WidthCase& c) { return fmt::format("m{}_n{}", c.m, c.n); }
void PrintTo(const WidthCase& c, std::ostream* os) { *os << describe(c); }

class SlosMapWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(SlosMapWidth, NarrowestIndexHoldingEveryState) {
  const WidthCase c = GetParam();
  const SlosMap map = built(c.m, c.n);
  EXPECT_EQ(map.index(), c.alternative);
  EXPECT_EQ(map.m(), c.m);
  EXPECT_EQ(map.n(), c.n);
  // A full space of n photons in m modes holds C(m+n-1, n) states.
  EXPECT_EQ(map.states().size(), binomial(c.m + c.n - 1, c.n));
  std::visit(
      [](const auto& alternative) {
        // Only the alternatives with photons have layers; the vacuum alternative is skipped.
        if constexpr (requires { alternative.layer_sizes; }) {
          for (int k = 0; k < alternative.n; ++k)
            for (const auto& link : alternative.links[static_cast<std::size_t>(k)]) {
              // Every source index lies within layer k and every destination within layer k+1, so
              // the chosen type holds them.
              ASSERT_LT(link.src, alternative.layer_sizes[static_cast<std::size_t>(k)]);
              ASSERT_LT(link.dst, alternative.layer_sizes[static_cast<std::size_t>(k) + 1]);
            }
        }
      },
      static_cast<const SlosMap::variant&>(map));
}

// 255 modes with one photon fit 8 bits and 256 modes need 16. Two modes move to 16 bits at 22
// photons, and 40 modes with 4 photons (C(43,4) = 123410 states) need 32.
INSTANTIATE_TEST_SUITE_P(Table, SlosMapWidth,
                         ::testing::Values(WidthCase{0, 0, 0}, WidthCase{3, 0, 0}, WidthCase{255, 1, 1},
                                           WidthCase{256, 1, 2}, WidthCase{2, 21, 1}, WidthCase{2, 22, 2},
                                           WidthCase{40, 4, 3}),
    testutil::named_by([](const WidthCase& c) { return describe(c); }));

TEST(SlosMap, DefaultHoldsTheEmptyVacuum) {
  const SlosMap map;
  EXPECT_EQ(map.index(), 0U);
  EXPECT_EQ(map.m(), 0);
  EXPECT_EQ(map.n(), 0);
  // The default map is the one state with no modes and no photons.
  EXPECT_EQ(map.states(), std::vector<FockState>{FockState()});
}

TEST(SlosMap, NoPhotonsAlwaysGiveTheVacuum) {
  // Without photons the predicate cannot remove the vacuum.
  const SlosMap map = built(3, 0, [](const FockState&) { return false; });
  EXPECT_EQ(map.index(), 0U);
  EXPECT_EQ(map.states(), std::vector<FockState>{fs({0, 0, 0})});
}

TEST(SlosMap, FailedBuildKeepsThePreviousMap) {
  SlosMap map = built(2, 1);
  // Zero modes with a photon is rejected, and the two-mode one-photon map stays.
  EXPECT_THROW_MSG(map.build(0, 1, {}, false), std::invalid_argument, "Invalid FockSpace parameters (m=0 max_n=1)");
  EXPECT_EQ(map.m(), 2);
  EXPECT_EQ(map.states(), natural_order(2, 1));
  // A throwing predicate also leaves the earlier map unchanged.
  EXPECT_THROW_MSG(map.build(2, 2, [](const FockState&) -> bool { throw std::runtime_error("refused"); }, false),
                   std::runtime_error, "refused");
  EXPECT_EQ(map.n(), 1);
}

TEST(SlosMap, UnfilteredLayersAreComplete) {
  const SlosMap map = built(3, 3);
  const auto& t = std::get<SlosMap_t<unsigned char>>(map);
  EXPECT_EQ(t.states, natural_order(3, 3));
  // Layer k holds the C(k+2,k) states of k photons in 3 modes: 1, 3, 6 and 10.
  for (int k = 0; k <= 3; ++k) EXPECT_EQ(t.layer_sizes[static_cast<std::size_t>(k)], binomial(k + 2, k));
  // Every state links to the next layer once per mode, so layer k has 3·C(k+2,k) links.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(t.links[static_cast<std::size_t>(k)].size(), 3 * binomial(k + 2, k));
}

TEST(SlosMap, RejectingEveryOutputEmptiesEveryLayer) {
  for (bool backward : {false, true}) {
    const SlosMap map = built(3, 2, [](const FockState&) { return false; }, backward);
    const auto& t = std::get<SlosMap_t<unsigned char>>(map);
    EXPECT_TRUE(t.states.empty());
    // Pruning reaches back to layer 0, so all three layers of a two-photon map are empty.
    EXPECT_EQ(t.layer_sizes, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_TRUE(t.links[0].empty() && t.links[1].empty());
  }
}

TEST(SlosMap, OnlyOnePhotonPerModeOfTwo) {
  auto only_11 = [](const FockState& s) { return s == fs({1, 1}); };
  const SlosMap forward = built(2, 2, only_11, false);
  const SlosMap backward = built(2, 2, only_11, true);
  for (const SlosMap* map : {&forward, &backward}) {
    const auto& t = std::get<SlosMap_t<unsigned char>>(*map);
    EXPECT_EQ(t.states, std::vector<FockState>{fs({1, 1})});
    // |1,1> is reached from both |1,0> and |0,1>, so the middle layer keeps two states.
    EXPECT_EQ(t.layer_sizes, (std::vector<std::uint64_t>{1, 2, 1}));
    EXPECT_EQ(triples(t, 0), (std::vector<Triple>{{0, 0, 0}, {0, 1, 1}}));
  }
  // The forward map stores links by source: |1,0> gains a photon in mode 1, then |0,1> gains one
  // in mode 0.
  EXPECT_EQ(triples(std::get<1>(forward), 1), (std::vector<Triple>{{0, 0, 1}, {1, 0, 0}}));
  // The backward map holds the same two links in the opposite order.
  EXPECT_EQ(triples(std::get<1>(backward), 1), (std::vector<Triple>{{1, 0, 0}, {0, 0, 1}}));
}

TEST(SlosMap, OnlyAllPhotonsInModeZero) {
  const SlosMap map = built(4, 3, [](const FockState& s) { return s[0] == 3; });
  const auto& t = std::get<SlosMap_t<unsigned char>>(map);
  // Only the path that keeps every photon in mode 0 survives, one state per layer.
  EXPECT_EQ(t.layer_sizes, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(triples(t, k), (std::vector<Triple>{{0, 0, 0}}));
}

TEST(SlosMap, DirectionsDifferOnlyInLinkOrder) {
  // Pruned layers are renumbered; the two directions must agree on every layer and link.
  auto predicate = [](const FockState& s) { return s[1] == 1 || s[3] >= 2; };
  const SlosMap forward = built(7, 4, predicate, false);
  const SlosMap backward = built(7, 4, predicate, true);
  const auto& f = std::get<SlosMap_t<unsigned short>>(forward);
  const auto& b = std::get<SlosMap_t<unsigned short>>(backward);
  EXPECT_EQ(f.states, b.states);
  EXPECT_EQ(f.layer_sizes, b.layer_sizes);
  std::vector<FockState> expected;
  for (const FockState& s : natural_order(7, 4))
    if (predicate(s)) expected.push_back(s);
  EXPECT_EQ(f.states, expected);
  for (int k = 0; k < 4; ++k) {
    std::vector<Triple> tf = triples(f, k), tb = triples(b, k);
    // Forward links are stored sorted as triples.
    EXPECT_TRUE(std::is_sorted(tf.begin(), tf.end()));  // by source, then mode
    std::sort(tf.begin(), tf.end());
    std::sort(tb.begin(), tb.end());
    EXPECT_EQ(tf, tb);
  }
  const SlosMap again = built(7, 4, predicate, false);
  // A second forward build repeats the exact link order, so the build is deterministic.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(triples(std::get<2>(again), k), triples(f, k));
}

struct CountedMap {
  const char* name;
  int m;
  int n;
  // The mask is built from condition, selection and minimum only when condition is not null.
  const char* condition;  // null for no mask
  int selection;
  std::vector<int> minimum;

  friend void PrintTo(const CountedMap& c, std::ostream* os) { *os << c.name; }
};

class SlosMapCounted : public ::testing::TestWithParam<CountedMap> {};

TEST_P(SlosMapCounted, LayersLinksAndBytesAreCountedBeforeTheBuild) {
  // What the memory plan of a run counts is what the build makes.
  const CountedMap& c = GetParam();
  std::optional<FsMask> mask;
  if (c.condition) mask.emplace(c.m, c.selection, std::list<std::string>{c.condition}, c.minimum);
  // The counts come from the mask alone, before any map exists.
  const LayerCounts counts = count_layers(c.m, c.n, mask ? &*mask : nullptr);
  for (const bool backward : {false, true}) {
    // The built map applies the same mask turned into a predicate, in both directions.
    const SlosMap map = built(c.m, c.n, mask ? Backend::mask_predicate(*mask) : FockStatePredicate{}, backward);
    std::visit(
        [&](const auto& t) {
          if constexpr (requires { t.layer_sizes; }) {
            for (std::size_t k = 0; k <= static_cast<std::size_t>(c.n); ++k)
              EXPECT_EQ(static_cast<double>(t.layer_sizes[k]), counts.live[k]) << k;
            for (std::size_t k = 0; k < static_cast<std::size_t>(c.n); ++k)
              EXPECT_EQ(static_cast<double>(t.links[k].size()), counts.links[k]) << k;
          } else {
            // Every case here has photons, so reaching the vacuum alternative fails the test.
            ADD_FAILURE() << "no photons";
          }
        },
        static_cast<const SlosMap::variant&>(map));
    // The predicted byte total must equal what the built map reports.
    EXPECT_EQ(map.bytes(), slos_map_bytes(counts, c.m, c.n));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, SlosMapCounted,
    ::testing::Values(CountedMap{"whole_space_8_bit", 3, 3, nullptr, 3, {}},
                      CountedMap{"whole_space_16_bit", 7, 4, nullptr, 4, {}},
                      CountedMap{"long_codes", 3, 9, nullptr, 9, {}},
                      CountedMap{"herald", 7, 4, "   1   ", 4, {}},
                      CountedMap{"heralds_short_of_the_selection", 6, 3, "1    2", 5, {}},
                      CountedMap{"minimum", 6, 4, " 2    ", 4, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
