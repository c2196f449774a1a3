// Prefix walkers and the index helpers.
#include "backend/slap/walkers.hpp"

#include "runtime/combinatorics.hpp"
#include "states/fs_array.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using slos_testing::natural_order;

struct Leaf {
  std::vector<int> counts;
  std::uint64_t index;
};

/// Walks to completion; checks that each node extends the last node handed over one level up, and counts the
/// inner nodes with no leaf below them in `dead`.
template <typename W>
std::vector<Leaf> leaves_of(W walker, int n, int* dead = nullptr) {
  std::vector<Leaf> leaves;
  std::vector<std::vector<int>> path;  // counts of the nodes handed over, by depth
  std::vector<char> fruitful;          // whether a leaf came below them
  int dead_nodes = 0;
  while (!walker.complete()) {
    const int d = walker.getDegree();
    EXPECT_GE(d, 1);
    EXPECT_LE(d, n);
    std::vector<int> parent =
        d == 1 ? std::vector<int>(walker.getState().size(), 0) : path.at(static_cast<std::size_t>(d - 2));
    ++parent.at(static_cast<std::size_t>(walker.getMode()));
    EXPECT_EQ(parent, walker.getState());
    for (std::size_t k = static_cast<std::size_t>(d - 1); k < fruitful.size(); ++k) dead_nodes += !fruitful[k];
    path.resize(static_cast<std::size_t>(d));
    fruitful.resize(static_cast<std::size_t>(d));
    path.back() = walker.getState();
    fruitful.back() = 0;
    if (walker.isOnLeaf()) {
      leaves.push_back({walker.getState(), walker.getResultIndex()});
      std::fill(fruitful.begin(), fruitful.end(), 1);
    }
    walker.computeNextNode();
  }
  for (const char f : fruitful) dead_nodes += !f;
  if (dead) *dead = dead_nodes;
  return leaves;
}

std::vector<FockState> states_of(const std::vector<Leaf>& leaves) {
  std::vector<FockState> states;
  for (const Leaf& leaf : leaves) states.emplace_back(leaf.counts);
  return states;
}

TEST(NaiveWalker, LeavesComeInNaturalOrderWithTheirIndex) {
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{3, 2}, {1, 4}, {4, 1}, {4, 3}, {5, 5}}) {
    const std::vector<Leaf> leaves = leaves_of(Backend::SLAPWalkerNaive(m, n), n);
    EXPECT_EQ(states_of(leaves), natural_order(m, n)) << m << " " << n;
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i].index, i);
  }
  // m = 3, n = 2: |2,0,0>, |1,1,0>, |1,0,1>, |0,2,0>, |0,1,1>, |0,0,2>.
  const std::vector<Leaf> leaves = leaves_of(Backend::SLAPWalkerNaive(3, 2), 2);
  EXPECT_EQ(leaves[2].counts, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(leaves[3].counts, (std::vector<int>{0, 2, 0}));
}

TEST(FilteredWalker, LeavesAreTheMaskedArray) {
  // Exactly one photon in mode 0: |1,1,0> and |1,0,1>, at indices 0 and 1.
  Backend::SLAPWalkerFiltered one(3, 2, FsMask(3, 2, "1**"));
  const std::vector<Leaf> leaves = leaves_of(one, 2);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].counts, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(leaves[1].counts, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(leaves[1].index, 1u);

  const std::vector<FsMask> masks = {
      FsMask(5, 4, std::list<std::string>{"1****", "**2**"}),
      FsMask(5, 4, "*0*1*"),
      FsMask(5, 4, "**100"),
      FsMask(5, 4, "10***"),
      FsMask(5, 4, "1*1*1"),
      FsMask(5, 4, std::list<std::string>{"2***0", "0*1**"}, {0, 2}),
      FsMask(5, 4, std::list<std::string>{"**1*1", "0*2**"}, {4}),
      FsMask(5, 5, "1**0*"),  // a mask of another photon count: its own test only
  };
  for (const FsMask& mask : masks) {
    int dead = 0;
    const std::vector<Leaf> got = leaves_of(Backend::SLAPWalkerFiltered(5, 4, mask), 4, &dead);
    std::vector<FockState> expected;
    const FsArray array(5, 4, mask);
    for (auto it = array.begin(); it != array.end(); ++it) expected.push_back(FockState(*it));
    EXPECT_EQ(states_of(got), expected) << mask.conditions.front();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, i);
    // Modes below the last photon's are final: no inner node is handed over without an accepted leaf below.
    if (mask.n == 4) {
      EXPECT_EQ(dead, 0) << mask.conditions.front();
    }
  }
}

TEST(FilteredWalker, MaskRejectingEveryFirstPhotonCompletesAtOnce) {
  // Two photons in each of three modes cannot hold in 3 photons: no node at depth 1 can still match.
  Backend::SLAPWalkerFiltered walker(3, 3, FsMask(3, 3, "222"));
  EXPECT_TRUE(walker.complete());
  EXPECT_EQ(walker.getFinalSize(), 0u);
}

TEST(FilteredWalker, MaskOfAnotherModeCountFails) {
  EXPECT_THROW_MSG(Backend::SLAPWalkerFiltered(3, 2, FsMask(2, 2, "1*")), std::runtime_error,
                   "FsMask::match(): incoherent sizes: FsMask m = 2 / FockState m = 3");
}

TEST(IndexHelpers, IndexOfEveryStateIsItsNaturalPosition) {
  for (int m = 1; m <= 6; ++m)
    for (int n = 1; n <= 5; ++n) {
      const std::vector<std::int64_t> table = Backend::prepareCombinations(m, n);
      const std::vector<FockState> space = natural_order(m, n);
      for (std::size_t i = 0; i < space.size(); ++i)
        EXPECT_EQ(Backend::getIndexFromFockState(space[i].to_vect(), n, table), static_cast<std::int64_t>(i))
            << space[i];
    }
  const std::vector<std::int64_t> table = Backend::prepareCombinations(3, 2);
  EXPECT_EQ(Backend::getIndexFromFockState({0, 1, 1}, 2, table), 4);
  EXPECT_EQ(Backend::getIndexFromFockState({0, 0, 2}, 2, table), 5);
}

TEST(IndexHelpers, WideSpacesIndexWithoutOverflow) {
  // C(j, i) for every i < 60 and j < 70 passes 2^63, but an index of 10 photons reads none of those.
  const std::vector<std::int64_t> table = Backend::prepareCombinations(60, 10);
  std::vector<int> last(60, 0);
  last.back() = 10;
  EXPECT_EQ(Backend::getIndexFromFockState(last, 10, table), MathUtils::comb(69, 10) - 1);
  std::vector<int> first(60, 0);
  first.front() = 10;
  EXPECT_EQ(Backend::getIndexFromFockState(first, 10, table), 0);
  EXPECT_EQ(Backend::prepareCombinations(4, 3)[2 * 7 + 4], MathUtils::comb(4, 2));
}

TEST(IndexHelpers, PartialCardinalsArePartitionCounts) {
  const std::vector<int> table = Backend::computePartialCardinals();
  ASSERT_EQ(table.size(), 961u);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], 1);
  EXPECT_EQ(table[5 * 31 + 2], 3);
  for (int i = 0; i <= 30; ++i)
    for (int j = 0; j <= 30; ++j) EXPECT_EQ(table[static_cast<std::size_t>(i * 31 + j)], MathUtils::partitions(i, j));
}

}  // namespace
