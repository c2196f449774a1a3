/*
 * Checks FockSpace, which lays out the Fock states of m modes layer by layer for every photon
 * count up to max_n, in a fixed order with per-layer counts, index lookup and neighbour ranges
 * that add or remove one photon. Each test builds a space and walks a layer through
 * FockStates(n).begin(), valid() and ++. Unfiltered spaces are compared with FsArray, which serves
 * as the reference ordering. When a predicate filters the top layer, the expected result is
 * rebuilt by brute force: a lower state is kept when it lies mode by mode below an accepted top
 * state. Error messages, the 64-bit overflow point and walks started mid-layer through state_at
 * are checked as well.
 */
#include "states/fock_space.hpp"

#include "states/fs_array.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

FockState fs(const std::vector<int>& counts) { return FockState(counts); }

using Neighbours = std::vector<std::pair<unsigned long, int>>;

// Drains any neighbour range into (index, mode) pairs. The index is the neighbour's position in
// the adjacent layer and the mode is the one changed. For example, adding to mode 1 of |0,1,0>
// gives |0,2,0>, which is pair {3, 1}.
template <typename Range>
Neighbours collect(const Range& range) {
  Neighbours out;
  for (auto it = range.begin(); it != range.end(); ++it) out.push_back(*it);
  return out;
}

/// Walks layer n of the space to the state `target` (which must be kept).
NPhotonStates::State position_of(const FockSpace& space, const FockState& target) {
  for (auto s = space.FockStates(target.n()).begin(); s.valid(); ++s)
    if (s.getFS() == target) return s;
  // A miss records a non-fatal failure and returns the layer start, so the calling test keeps
  // running instead of dereferencing nothing.
  ADD_FAILURE() << target.to_str() << " not walked";
  return space.FockStates(target.n()).begin();
}

// The counts go back through the FockState constructor, which rejects negative counts, so callers
// only subtract from a mode that holds a photon.
FockState with_photon(const FockState& s, int mode, int delta) {
  std::vector<int> counts = s.to_vect();
  counts[static_cast<std::size_t>(mode)] += delta;
  return FockState(counts);
}

/// s <= t mode by mode.
bool below(const FockState& s, const FockState& t) {
  // Both states must have the same number of modes; only s.m() is used for the bound.
  for (int j = 0; j < s.m(); ++j)
    if (s[j] > t[j]) return false;
  return true;
}

TEST(FockSpace, ThreeModesTwoPhotons) {
  const FockSpace space(3, 2);
  EXPECT_EQ(space.m(), 3);
  EXPECT_EQ(space.max_n(), 2);
  // Judging by the overflow test below, lookup(r, c) is C(c + m - r, c); with m=3, r=0 and c=1
  // that gives C(4,1)=4.
  const std::vector<unsigned long> rows{space.lookup(0, 0), space.lookup(0, 1), space.lookup(1, 0),
                                        space.lookup(1, 1), space.lookup(2, 0), space.lookup(2, 1)};
  EXPECT_EQ(rows, (std::vector<unsigned long>{1, 4, 1, 3, 1, 2}));
  // total() is 9 here, which is not the sum of the layer counts (1 + 3 + 6 = 10).
  EXPECT_EQ(space.total(), 9u);
  EXPECT_EQ(space.get_full_count(-1), 0u);
  EXPECT_EQ(space.get_full_count(0), 1u);
  EXPECT_EQ(space.get_full_count(1), 3u);
  EXPECT_EQ(space.get_full_count(2), 6u);
  EXPECT_EQ(space.get_count(2), 6u);
  // Layer 2 is walked as |2,0,0>, |1,1,0>, |1,0,1>, |0,2,0>, |0,1,1>, |0,0,2>, so |0,1,1> sits at
  // position 4.
  EXPECT_EQ(space.get_index(fs({0, 1, 1})), 4u);
  EXPECT_EQ(space.filling(), nullptr);
}

TEST(FockSpace, NeighbourRanges) {
  const FockSpace space(3, 2);
  const auto one = position_of(space, fs({0, 1, 0}));
  EXPECT_EQ(one.idx(), 1u);
  EXPECT_EQ(collect(space.AddOnePhoton(one)), (Neighbours{{1, 0}, {3, 1}, {4, 2}}));
  const auto two = position_of(space, fs({1, 0, 1}));
  EXPECT_EQ(two.idx(), 2u);
  // Only modes that hold a photon yield a neighbour: removing from mode 0 gives |0,0,1> (index 2),
  // and removing from mode 2 gives |1,0,0> (index 0).
  EXPECT_EQ(collect(space.RemoveOnePhoton(two)), (Neighbours{{2, 0}, {0, 2}}));
  const auto vacuum = space.FockStates(0).begin();
  // The vacuum has no photon to remove, so its range is empty.
  EXPECT_EQ(collect(space.RemoveOnePhoton(vacuum)), Neighbours{});
  EXPECT_EQ(collect(space.AddOnePhoton(vacuum)), (Neighbours{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(FockSpace, PredicatePrunesLowerLayers) {
  int calls = 0;
  // Only |1,1,0> is accepted at the top. Below it, layer 1 keeps |1,0,0> and |0,1,0>, and layer 0
  // keeps the vacuum.
  const FockSpace space(3, 2, [&](const FockState& s) {
    ++calls;
    return s == fs({1, 1, 0});
  });
  EXPECT_EQ(calls, 6);  // once per state of the top layer, never below
  EXPECT_EQ(space.get_count(2), 1u);
  EXPECT_EQ(space.get_count(1), 2u);
  EXPECT_EQ(space.get_count(0), 1u);
  // The full count ignores the filter, while get_count reports only the kept states.
  EXPECT_EQ(space.get_full_count(1), 3u);
  std::vector<std::pair<FockState, unsigned long>> layer1;
  for (const auto& s : space.FockStates(1)) layer1.emplace_back(s.getFS(), s.idx());
  // idx() stays the position in the unfiltered layer (|0,1,0> keeps 1).
  EXPECT_EQ(layer1, (std::vector<std::pair<FockState, unsigned long>>{{fs({1, 0, 0}), 0}, {fs({0, 1, 0}), 1}}));
  EXPECT_EQ(space.get_index(fs({0, 0, 1})), std::nullopt);
  EXPECT_EQ(space.get_index(fs({0, 1, 0})), 1u);
  // get_index returns the rank among kept states: |1,1,0> is at unfiltered position 1 but is the
  // only kept state, so its rank is 0.
  EXPECT_EQ(space.get_index(fs({1, 1, 0})), 0u);
  // Neighbours outside the adjacent layer's filter are skipped.
  EXPECT_EQ(collect(space.AddOnePhoton(position_of(space, fs({1, 0, 0})))), (Neighbours{{1, 1}}));
  // Neighbour pairs use unfiltered positions: |0,1,0> is 1 and |1,0,0> is 0.
  EXPECT_EQ(collect(space.RemoveOnePhoton(position_of(space, fs({1, 1, 0})))), (Neighbours{{1, 0}, {0, 1}}));
}

TEST(FockSpace, PredicateRejectingEverythingEmptiesEveryLayer) {
  // Even the vacuum is dropped, because no accepted top state exists for it to lie below.
  const FockSpace space(3, 2, [](const FockState&) { return false; });
  for (int k = 0; k <= 2; ++k) {
    EXPECT_EQ(space.get_count(k), 0u);
    EXPECT_FALSE(space.FockStates(k).begin().valid());
  }
}

TEST(FockSpace, ProductOfFactorials) {
  const FockSpace space(3, 3);
  // The value is 2!·0!·1! = 2.
  EXPECT_EQ(position_of(space, fs({2, 0, 1})).prodnfact(), 2.0);
  EXPECT_EQ(position_of(space, fs({3, 0, 0})).prodnfact(), 6.0);
  EXPECT_EQ(space.FockStates(0).begin().prodnfact(), 1.0);
  // 170! is finite in either multiplication order (the orders round differently).
  EXPECT_NEAR(FockSpace(1, 170).FockStates(170).begin().prodnfact() / FockState(1, 170).prodnfact(), 1.0, 1e-13);
  // 171! is beyond the double range, so the walk position raises the same overflow error as
  // FockState.
  EXPECT_THROW_MSG(FockSpace(1, 171).FockStates(171).begin().prodnfact(), std::overflow_error,
                   "overflow error in FockState::prodnfact()");
}

TEST(FockSpace, SmallAndDegenerateSpaces) {
  const FockSpace empty(0, 0);
  // A zero-mode space has total 0, yet its layer 0 still holds one state, the empty vacuum, and
  // the walk stops after it.
  EXPECT_EQ(empty.total(), 0u);
  EXPECT_EQ(empty.get_full_count(0), 1u);
  auto vacuum = empty.FockStates(0).begin();
  ASSERT_TRUE(vacuum.valid());
  EXPECT_EQ(vacuum.getFS(), FockState());
  EXPECT_FALSE((++vacuum).valid());

  const FockSpace single(1, 5);
  // With one mode there is exactly one state per layer, with all photons in mode 0.
  for (int k = 0; k <= 5; ++k) EXPECT_EQ(single.get_full_count(k), 1u);
  EXPECT_EQ(single.get_index(fs({5})), 0u);
}

TEST(FockSpace, RejectsBadParametersAndQueries) {
  // The parameters (0,1), (-1,0) and (2,-1) are rejected: photons with no mode, a negative mode
  // count and a negative photon count.
  for (auto [m, n] : {std::pair{0, 1}, {-1, 0}, {2, -1}})
    EXPECT_THROW_MSG(FockSpace(m, n), std::invalid_argument,
                     "Invalid FockSpace parameters (m=" + std::to_string(m) + " max_n=" + std::to_string(n) + ")");
  const FockSpace space(3, 2);
  // Mode count is checked before photon count; here {1,1} fails on modes even though its 2 photons
  // would fit.
  EXPECT_THROW_MSG(space.get_index(fs({1, 1})), std::invalid_argument, "Invalid FockSpace mode count (m=3 2)");
  EXPECT_THROW_MSG(space.get_index(fs({1, 1, 1})), std::invalid_argument,
                   "Invalid FockSpace photon count (max_n=2 3)");
  // Layers above max_n have no table entries.
  const char* above = "Invalid FockSpace photon count (max_n=2 3)";
  EXPECT_THROW_MSG(space.get_full_count(3), std::invalid_argument, above);
  EXPECT_THROW_MSG(space.get_count(3), std::invalid_argument, above);
  EXPECT_THROW_MSG(space.FockStates(3), std::invalid_argument, above);
  // The top layer has no layer above it, so adding a photon to its states fails like a query for
  // layer 3.
  EXPECT_THROW_MSG(space.AddOnePhoton(space.FockStates(2).begin()), std::invalid_argument, above);
  // 257 modes pass FockSpace's own checks but fail when the walk builds its first FockState.
  EXPECT_THROW_MSG(FockSpace(257, 1).FockStates(1).begin(), std::runtime_error, "Fock state size is capped from 0 to 256 modes");
}

TEST(FockSpace, OverflowNamesTheFirstFailingAddition) {
  // T[r][c] = C(c + m - r, c) filled for r = m-2 down to 0, c ascending; find the first cell
  // beyond 64 bits from the binomials themselves.
  const int m = 40, max_n = 40;
  // Pascal's triangle is built in 128 bits so binomials beyond 64 bits can be compared exactly.
  // Row c + m - r reaches at most 39 + 40 = 79, which fits in 81 rows.
  std::vector<std::vector<unsigned __int128>> pascal(81, std::vector<unsigned __int128>(81, 0));
  for (int a = 0; a <= 80; ++a) {
    pascal[a][0] = 1;
    for (int b = 1; b <= a; ++b) pascal[a][b] = pascal[a - 1][b - 1] + pascal[a - 1][b];
  }
  // The all-ones 64-bit value widened to 128 bits, i.e. 2^64 - 1.
  const unsigned __int128 limit = ~0ULL;
  std::string expected;
  for (int r = m - 2; r >= 0 && expected.empty(); --r)
    for (int c = 1; c < max_n && expected.empty(); ++c)
      if (pascal[c + m - r][c] > limit)
        expected = "Type m (m=40 max_n=40): cannot compute " +
                   std::to_string(static_cast<unsigned long>(pascal[c - 1 + m - r][c - 1])) + " + " +
                   std::to_string(static_cast<unsigned long>(pascal[c + m - r - 1][c]));
  // This guards against the test passing vacuously if no cell exceeded 64 bits.
  ASSERT_FALSE(expected.empty());
  EXPECT_THROW_MSG(FockSpace(40, 40), std::overflow_error, expected);
}

// Unfiltered layers against FsArray: order, raw indices, kept indices and every +-1 neighbour.
TEST(FockSpace, MatchesFsArrayForSmallSpaces) {
  for (int m = 0; m <= 6; ++m)
    for (int max_n = 0; max_n <= 5; ++max_n) {
      // A zero-mode space with photons is invalid, as RejectsBadParametersAndQueries shows.
      if (m == 0 && max_n > 0) continue;
      const FockSpace space(m, max_n);
      std::vector<FsArray> arrays;
      for (int k = 0; k <= max_n; ++k) arrays.emplace_back(m, k);
      for (int k = 0; k <= max_n; ++k) {
        const FsArray& a = arrays[static_cast<std::size_t>(k)];
        ASSERT_EQ(space.get_full_count(k), a.count()) << m << " " << k;
        ASSERT_EQ(space.get_count(k), a.count());
        unsigned long i = 0;
        for (const auto& s : space.FockStates(k)) {
          const FockState state = s.getFS();
          ASSERT_EQ(state, a[i]) << "m=" << m << " k=" << k << " i=" << i;
          ASSERT_EQ(s.idx(), i);
          ASSERT_EQ(space.get_index(state), i);
          EXPECT_EQ(s.prodnfact(), state.prodnfact());
          // The top layer has no add range (asking for one throws), so add neighbours are only
          // checked below max_n.
          if (k < max_n) {
            Neighbours expected;
            for (int j = 0; j < m; ++j)
              expected.emplace_back(arrays[static_cast<std::size_t>(k) + 1].find_idx(with_photon(state, j, +1)), j);
            ASSERT_EQ(collect(space.AddOnePhoton(s)), expected) << state.to_str();
          }
          Neighbours expected_less;
          for (int j = 0; j < m; ++j)
            if (state[j] > 0)
              expected_less.emplace_back(arrays[static_cast<std::size_t>(k) - 1].find_idx(with_photon(state, j, -1)), j);
          ASSERT_EQ(collect(space.RemoveOnePhoton(s)), expected_less) << state.to_str();
          ++i;
        }
        ASSERT_EQ(i, a.count());
      }
    }
}

// Filtered layers against reachability: a state is kept when some accepted top state lies above it.
TEST(FockSpace, FillingKeepsExactlyTheStatesThatReachAnAcceptedOutput) {
  const std::vector<std::pair<std::string, FockStatePredicate>> predicates{
      {"first mode even", [](const FockState& s) { return s[0] % 2 == 0; }},
      {"last mode full", [](const FockState& s) { return s[s.m() - 1] == s.n(); }},
      {"mask 1*0*", [mask = FsMask(4, 3, std::string("1*0*"))](const FockState& s) { return mask.match(s, true); }},
      {"bunched", [](const FockState& s) { return s.threshold_detection().n() == 1; }}};
  const int m = 4, max_n = 3;
  for (const auto& [name, predicate] : predicates) {
    const FockSpace space(m, max_n, predicate);
    std::vector<FockState> accepted;
    const FsArray top(m, max_n);
    for (unsigned long long i = 0; i < top.count(); ++i)
      if (predicate(top[i])) accepted.push_back(top[i]);
    // kept[k][i] is the brute-force answer for unfiltered position i of layer k: true when that
    // state lies below some accepted top state.
    std::vector<std::vector<bool>> kept(max_n + 1);
    for (int k = 0; k <= max_n; ++k) {
      const FsArray layer(m, k);
      for (unsigned long long i = 0; i < layer.count(); ++i) {
        bool reach = false;
        for (const FockState& t : accepted) reach = reach || below(layer[i], t);
        kept[static_cast<std::size_t>(k)].push_back(reach);
      }
    }
    for (int k = 0; k <= max_n; ++k) {
      const FsArray layer(m, k);
      std::vector<unsigned long> walked, expected;
      for (unsigned long i = 0; i < layer.count(); ++i)
        if (kept[static_cast<std::size_t>(k)][i]) expected.push_back(i);
      unsigned long rank = 0;
      for (const auto& s : space.FockStates(k)) {
        walked.push_back(s.idx());
        EXPECT_EQ(space.get_index(s.getFS()), rank++) << name;
        if (k < max_n) {
          Neighbours want;
          // The reference neighbours come from an unfiltered space of the same size and are cut
          // down by the adjacent layer's kept flags. Pairs carry unfiltered positions, so t
          // indexes kept directly.
          for (const auto& [t, j] : collect(FockSpace(m, max_n).AddOnePhoton(s)))
            if (kept[static_cast<std::size_t>(k) + 1][t]) want.emplace_back(t, j);
          EXPECT_EQ(collect(space.AddOnePhoton(s)), want) << name;
        }
        if (k > 0) {
          Neighbours want;
          for (const auto& [t, j] : collect(FockSpace(m, max_n).RemoveOnePhoton(s)))
            if (kept[static_cast<std::size_t>(k) - 1][t]) want.emplace_back(t, j);
          EXPECT_EQ(collect(space.RemoveOnePhoton(s)), want) << name;
        }
      }
      EXPECT_EQ(walked, expected) << name << " layer " << k;
      EXPECT_EQ(space.get_count(k), expected.size()) << name;
      for (unsigned long i = 0; i < layer.count(); ++i)
        if (!kept[static_cast<std::size_t>(k)][i]) {
          // Every dropped state must be unknown to get_index rather than given a rank.
          EXPECT_EQ(space.get_index(layer[i]), std::nullopt) << name;
        }
    }
  }
}

}  // namespace

namespace {

// A walk started at any kept position visits what the walk from the start visits from there on.
TEST(FockSpaceStateAt, StartsTheWalkAtAnyKeptPosition) {
  const auto keep_some = [](const FockState& s) { return s[0] != 1 && s[2] < 2; };
  // Runs once with an empty predicate (no filter) and once with keep_some, so both plain and
  // filtered layers are covered.
  for (const FockStatePredicate& predicate : {FockStatePredicate{}, FockStatePredicate(keep_some)}) {
    const FockSpace space(4, 5, predicate);
    for (int n = 0; n <= 5; ++n) {
      std::vector<std::pair<unsigned long, FockState>> walked;
      for (auto s = space.FockStates(n).begin(); s.valid(); ++s) walked.emplace_back(s.idx(), s.getFS());
      ASSERT_EQ(walked.size(), space.get_count(n));
      for (std::size_t k = 0; k < walked.size(); ++k) {
        // state_at(n, k) takes a rank among kept states, not an unfiltered position.
        auto s = space.state_at(n, k);
        for (std::size_t j = k; j < walked.size(); ++j, ++s) {
          ASSERT_TRUE(s.valid());
          ASSERT_EQ(s.idx(), walked[j].first);
          ASSERT_EQ(s.getFS(), walked[j].second);
        }
        // After the last kept state, the walk must end exactly where the full walk ends.
        EXPECT_FALSE(s.valid());
      }
    }
  }
}

}  // namespace
