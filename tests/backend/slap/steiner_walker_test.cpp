// The Steiner walk: its shape tables, the exact cover of the output space and the amplitudes it gives.
#include "backend/slap/steiner_walker.hpp"

#include "backend/slap/slap.hpp"
#include "runtime/combinatorics.hpp"
#include "states/fs_array.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;
using Shape = std::vector<int>;  // parts, largest first

/// The shape of a block and its levels.
std::pair<Shape, std::vector<int>> decode(const std::vector<int>& block, int n) {
  // Entries 1 .. n count the parts of each size, read from size n downwards so the parts come out
  // largest first. Everything after entry n is the levels. For n = 4, the block 2, 1, 1, 0, 0, 2
  // gives parts {2, 1} and levels {2}.
  Shape parts;
  for (int k = n; k >= 1; --k)
    for (int c = 0; c < block[static_cast<std::size_t>(k)]; ++c) parts.push_back(k);
  return {parts, std::vector<int>(block.begin() + n + 1, block.end())};
}

std::map<Shape, std::vector<int>> table_of(int n) {
  std::map<Shape, std::vector<int>> table;
  // Table n sits at index n - 2.
  for (const std::vector<int>& block : Backend::data_steiner.at(static_cast<std::size_t>(n - 2))) {
    // A block must carry at least one level after its n + 1 shape entries.
    EXPECT_EQ(block.size() > static_cast<std::size_t>(n + 1), true);
    auto [parts, levels] = decode(block, n);
    // Entry 0 must be n minus the number of parts, for example 4 - 2 = 2 for shape (2, 1).
    EXPECT_EQ(block[0], n - static_cast<int>(parts.size()));
    // emplace fails on a repeated shape, so each shape may appear only once.
    EXPECT_TRUE(table.emplace(parts, levels).second) << "shape listed twice";
  }
  return table;
}

/// The shape with one part of `level` - 1 photons grown by one (a new part for level 1); empty when none.
std::optional<Shape> grow(Shape shape, int level) {
  // Level 1 adds a new part of one photon.
  if (level == 1) {
    shape.push_back(1);
    return shape;
  }
  // For higher levels the first part equal to level - 1 grows by one and the parts are re-sorted.
  // With {2, 1}, level 2 gives {2, 2}, level 3 gives {3, 1}, and level 4 finds no part.
  const auto it = std::find(shape.begin(), shape.end(), level - 1);
  if (it == shape.end()) return std::nullopt;
  ++*it;
  std::sort(shape.begin(), shape.end(), std::greater<>());
  return shape;
}

// Appends each partition of n with non-increasing parts no larger than `largest`, largest-first.
// For n = 3 that is {3}, {2, 1}, {1, 1, 1}.
void partitions_of(int n, int largest, Shape& prefix, std::vector<Shape>& out) {
  if (n == 0) {
    out.push_back(prefix);
    return;
  }
  for (int k = std::min(n, largest); k >= 1; --k) {
    prefix.push_back(k);
    partitions_of(n - k, k, prefix, out);
    prefix.pop_back();
  }
}

TEST(SteinerTable, FirstEntriesAreTheListedOnes) {
  using Rows = std::map<Shape, std::vector<int>>;
  EXPECT_EQ(table_of(2), (Rows{{{}, {1}}, {{1}, {1, 2}}}));
  EXPECT_EQ(table_of(3), (Rows{{{}, {1}}, {{1}, {1, 2}}, {{1, 1}, {1, 2}}, {{2}, {3}}}));
  EXPECT_EQ(table_of(4), (Rows{{{}, {1}}, {{1}, {1, 2}}, {{1, 1}, {1}}, {{2}, {1, 3}}, {{2, 1}, {2}},
                               {{3}, {1, 4}}, {{1, 1, 1}, {1, 2}}}));
  EXPECT_EQ(table_of(5), (Rows{{{}, {1}}, {{1}, {1, 2}}, {{1, 1}, {1}}, {{2}, {3}}, {{3}, {1, 4}},
                               {{1, 1, 1}, {1, 2}}, {{3, 1}, {1, 2}}, {{4}, {1, 5}}, {{2, 1, 1}, {2}},
                               {{1, 1, 1, 1}, {1, 2}}}));
  // In the block encoding the n = 4 row of (2, 1) is 2, 1, 1, 0, 0, 2.
  const auto& blocks = Backend::data_steiner[2];
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), std::vector<int>{2, 1, 1, 0, 0, 2}), blocks.end());
}

// From the empty shape, every partition of n is reached by exactly one chain of listed shapes, every listed
// shape is reached, and no chain passes through a shape the table does not list.
TEST(SteinerTable, EachPartitionIsReachedOnce) {
  // Thirteen tables, for n = 2 to 14.
  ASSERT_EQ(Backend::data_steiner.size(), 13u);
  for (int n = 2; n <= 14; ++n) {
    const std::map<Shape, std::vector<int>> table = table_of(n);
    ASSERT_EQ(table.at({}), std::vector<int>{1}) << n;
    std::map<Shape, int> reached;
    // A depth-first walk that counts visits per shape. Full shapes stop without a table lookup;
    // any other shape must be listed, and each of its levels must grow some part.
    std::function<void(const Shape&)> visit = [&](const Shape& shape) {
      ++reached[shape];
      int photons = 0;
      for (int p : shape) photons += p;
      if (photons == n) return;
      const auto row = table.find(shape);
      ASSERT_NE(row, table.end()) << n << ": a chain passes through an unlisted shape";
      for (int level : row->second) {
        ASSERT_GE(level, 1);
        ASSERT_LE(level, n);
        const std::optional<Shape> child = grow(shape, level);
        ASSERT_TRUE(child.has_value()) << n << ": level " << level << " grows no part";
        visit(*child);
      }
    };
    visit({});
    std::vector<Shape> all;
    Shape prefix;
    partitions_of(n, n, prefix, all);
    // Each partition reached exactly once means the chains end in every full shape without
    // overlap.
    for (const Shape& p : all) EXPECT_EQ(reached[p], 1) << n;
    // Each listed shape reached once means no row is unreachable.
    for (const auto& [shape, levels] : table) EXPECT_EQ(reached[shape], 1) << n;
  }
}

TEST(SteinerWalker, CompatiblePhotonCounts) {
  // Of the counts tried, only those inside the tabled range 2 to 14 are accepted.
  for (int n : {0, 1, 15, 31}) EXPECT_FALSE(Backend::isSteinerCompatible(n)) << n;
  for (int n : {2, 5, 14}) EXPECT_TRUE(Backend::isSteinerCompatible(n)) << n;
}

/// Walks to completion: the leaves' counts and indices, and the number of nodes visited.
struct Walk {
  // With keep_nodes false this only serves for its size: the count of visited nodes.
  std::vector<std::vector<int>> nodes;
  std::vector<std::pair<std::vector<int>, std::uint64_t>> leaves;
};

// Walks an m-mode, n-photon Steiner walker to completion. path[d - 1] keeps the last node handed
// over at depth d, so each node can be checked as its parent plus one photon in getMode().
Walk walk(int m, int n, bool keep_nodes) {
  Walk w;
  Backend::SLAPSteinerWalker walker(m, n);
  std::vector<std::vector<int>> path;
  std::size_t count = 0;
  while (!walker.complete()) {
    const int d = walker.getDegree();
    // At depth 1 the parent is the empty state.
    std::vector<int> parent =
        d == 1 ? std::vector<int>(static_cast<std::size_t>(m), 0) : path.at(static_cast<std::size_t>(d - 2));
    ++parent.at(static_cast<std::size_t>(walker.getMode()));
    EXPECT_EQ(parent, walker.getState());  // each node extends the last one handed over a level up
    path.resize(static_cast<std::size_t>(d));
    path.back() = walker.getState();
    ++count;
    if (keep_nodes) w.nodes.push_back(walker.getState());
    if (walker.isOnLeaf()) w.leaves.emplace_back(walker.getState(), walker.getResultIndex());
    walker.computeNextNode();
  }
  EXPECT_EQ(walker.getDegree(), 0);
  // Once complete, the walker is back at the root: depth 0, with no photons placed.
  EXPECT_EQ(walker.getState(), std::vector<int>(static_cast<std::size_t>(m), 0));
  if (!keep_nodes) w.nodes.resize(count);
  return w;
}

TEST(SteinerWalker, EveryStateIsOneLeafWithItsNaturalIndex) {
  for (int n = 2; n <= 14; ++n) {
    std::vector<int> modes = {1, 2, 3, 4, 6};
    // Square cases m = n are added only up to n = 8.
    if (n <= 8) modes.push_back(n);
    for (int m : modes) {
      const Walk w = walk(m, n, false);
      const FsArray array(m, n);
      // Matching leaf count, indices equal to find_idx, and no index seen twice together show the
      // leaves cover the space exactly once, in natural indexing.
      ASSERT_EQ(w.leaves.size(), array.count()) << m << " " << n;
      std::vector<char> seen(array.count(), 0);
      for (const auto& [counts, index] : w.leaves) {
        ASSERT_LT(index, array.count());
        EXPECT_EQ(index, array.find_idx(FockState(counts))) << m << " " << n;
        EXPECT_EQ(seen[index]++, 0) << m << " " << n;
      }
    }
  }
}

TEST(SteinerWalker, VisitsFewerNodesThanThePrefixWalk) {
  // Prefix walk: C(m + n, n) - 1 nodes, leaves included.
  const auto prefix = [](int m, int n) {
    // C(m + n, n) - 1 counts every nonempty state with at most n photons over m modes.
    return MathUtils::comb(static_cast<std::uint32_t>(m + n), static_cast<std::uint32_t>(n)) - 1;
  };
  // For 5 photons on 5 modes the Steiner walk visits 221 nodes against 251 for the prefix walk.
  EXPECT_EQ(static_cast<std::int64_t>(walk(5, 5, false).nodes.size()), 221);
  EXPECT_EQ(prefix(5, 5), 251);
  EXPECT_EQ(static_cast<std::int64_t>(walk(8, 8, false).nodes.size()), 9033);
  EXPECT_LT(static_cast<std::int64_t>(walk(4, 14, false).nodes.size()), prefix(4, 14));
  // Up to four photons on as many modes, the two walks visit the same number of nodes.
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(static_cast<std::int64_t>(walk(n, n, false).nodes.size()), prefix(n, n));
}

TEST(SteinerWalker, OrderOfTwoPhotonsOnTwoModes) {
  const Walk w = walk(2, 2, true);
  // Five nodes, which is C(4, 2) - 1, so this case matches the prefix count.
  EXPECT_EQ(w.nodes, (std::vector<std::vector<int>>{{1, 0}, {2, 0}, {1, 1}, {0, 1}, {0, 2}}));
}

TEST(SteinerWalker, OneModeTakesEveryPhoton) {
  for (int n = 2; n <= 14; ++n) {
    const Walk w = walk(1, n, false);
    ASSERT_EQ(w.leaves.size(), 1u);
    EXPECT_EQ(w.leaves[0].first, std::vector<int>{n});
    // One mode gives a single chain of n nodes, one per depth, ending in the one leaf.
    EXPECT_EQ(w.nodes.size(), static_cast<std::size_t>(n));
  }
}

TEST(SteinerWalker, GivesTheNaiveWalksAmplitudes) {
  std::mt19937 gen(137);
  for (int m : {3, 5}) {
    const ComplexMatrix u = haar_unitary(m, gen);
    for (int n = 2; n <= 7; ++n) {
      std::vector<int> counts(static_cast<std::size_t>(m), 0);
      // Photon k goes to mode (2k) mod m; for m = 3, n = 4 this gives counts {2, 1, 1}.
      for (int k = 0; k < n; ++k) ++counts[static_cast<std::size_t>((k * 2) % m)];
      Backend::SLAP naive, steiner;
      // Steiner mode is switched on before the unitary and input are set. No walk is called here:
      // the amplitudes are read straight from getAmplitudes and compared at 1e-13.
      steiner.setSteiner(true);
      for (Backend::SLAP* slap : {&naive, &steiner}) {
        slap->setUnitary(u);
        slap->setInputState(FockState(counts));
      }
      const std::vector<cd>& a = naive.getAmplitudes();
      const std::vector<cd>& b = steiner.getAmplitudes();
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LT(std::abs(a[i] - b[i]), 1e-13) << m << " " << n << " " << i;
    }
  }
}

}  // namespace
