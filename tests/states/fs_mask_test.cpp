#include "states/fs_mask.hpp"

#include "states/fock_state.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <fmt/ranges.h>

namespace {

FockState fs(const std::vector<int>& counts) { return FockState(counts); }

struct MaskCase {
  std::list<std::string> conditions;
  std::vector<int> unbounded;  // empty: built without an unbounded-mode list
  int n;                       // the mask's photon count
  std::vector<int> state;
  bool exact;
  bool incomplete;
};

std::string describe(const MaskCase& c) {
  return fmt::format("{} n{} unbounded {} state {}", fmt::join(c.conditions, " or "), c.n, fmt::join(c.unbounded, " "),
                     fmt::join(c.state, " "));
}
void PrintTo(const MaskCase& c, std::ostream* os) { *os << describe(c); }

FsMask make_mask(const MaskCase& c) {
  const int m = static_cast<int>(c.state.size());
  return c.unbounded.empty() ? FsMask(m, c.n, c.conditions) : FsMask(m, c.n, c.conditions, c.unbounded);
}

class FsMaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FsMaskTable, ExactAndIncompleteTests) {
  const MaskCase& c = GetParam();
  const FsMask mask = make_mask(c);
  const FockState state(c.state);
  EXPECT_EQ(mask.match(state, false), c.exact);
  EXPECT_EQ(mask.match(state, true), c.incomplete);
  // The count-list entry points answer the same.
  EXPECT_EQ(mask.inner_match_exact(c.state), c.exact);
  EXPECT_EQ(mask.inner_match_incomplete_state(c.state, state.n()), c.incomplete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FsMaskTable,
    ::testing::Values(
        // "101" with 2 photons expected: complete, one missing, budget too small
        MaskCase{{"101"}, {}, 2, {1, 0, 1}, true, true},
        MaskCase{{"101"}, {}, 2, {1, 0, 0}, false, true},
        MaskCase{{"101"}, {}, 1, {1, 0, 0}, false, false},
        // exact matching ignores the mask's photon count; the incomplete test does not
        MaskCase{{"1**"}, {}, 3, {1, 5, 7}, true, false},
        // excess on a bounded mode fails both, on an unbounded one passes both
        MaskCase{{"1*"}, {}, 2, {2, 0}, false, false},
        MaskCase{{"1*"}, {0}, 2, {2, 0}, true, true},
        // an unbounded excess is free, but a shortfall elsewhere still costs budget
        MaskCase{{"12"}, {0}, 3, {2, 1}, false, false},
        MaskCase{{"12"}, {0}, 4, {2, 1}, false, true},
        // conditions are alternatives
        MaskCase{{"101", "10*"}, {}, 2, {1, 0, 4}, true, false},
        MaskCase{{"101", "10*"}, {}, 5, {1, 0, 4}, true, true},
        MaskCase{{"101", "10*"}, {}, 2, {0, 0, 1}, false, true},
        MaskCase{{"101", "10*"}, {}, 2, {0, 0, 2}, false, false},
        // ':' demands 10, 'O' demands 31; 'P' and lower-case letters set no condition
        MaskCase{{":"}, {}, 10, {10}, true, true},
        MaskCase{{":"}, {}, 10, {9}, false, true},
        MaskCase{{"O"}, {}, 31, {31}, true, true},
        MaskCase{{"Pa"}, {}, 0, {40, 3}, true, false},
        MaskCase{{"Pa"}, {}, 43, {40, 3}, true, true},
        // a mask of 0 modes passes every state exactly, and incompletely up to its photon count
        MaskCase{{""}, {}, 0, {}, true, true},
        MaskCase{{""}, {}, -1, {}, true, false}),
    testutil::named_by([](const MaskCase& c) { return describe(c); }));

TEST(FsMask, SingleStringConstructorsMatchListOnes) {
  EXPECT_EQ(FsMask(3, 2, std::string("1**")), FsMask(3, 2, std::list<std::string>{"1**"}));
  EXPECT_EQ(FsMask(2, 2, std::string("1*"), {1}), FsMask(2, 2, std::list<std::string>{"1*"}, {1}));
  EXPECT_FALSE(FsMask(2, 2, std::string("1*"), {1}) == FsMask(2, 2, std::list<std::string>{"1*"}, {0}));
}

TEST(FsMask, UnboundedModesOutsideTheModesMarkNothing) {
  // A negative mode would address a flag before the first one.
  const FsMask mask(2, 2, std::list<std::string>{"1*"}, {-1, 2, -1000});
  EXPECT_EQ(mask.unbounded_modes, (std::vector<bool>{false, false}));
  EXPECT_FALSE(mask.match(fs({2, 0}), false));

  FsMask again(3, 2, std::string("1**"), {1, 1});
  EXPECT_EQ(again.unbounded_modes, (std::vector<bool>{false, true, false}));
  again.parse_limits({3});  // replaces the flags; mode m marks nothing
  EXPECT_EQ(again.unbounded_modes, (std::vector<bool>{false, false, false}));
}

TEST(FsMask, RejectsMalformedConditions) {
  EXPECT_THROW_MSG(FsMask(3, 2, std::list<std::string>{}), std::invalid_argument, "FsMask: empty condition list");
  EXPECT_THROW_MSG(FsMask(3, 2, std::list<std::string>{}, {0}), std::invalid_argument,
                   "FsMask: empty condition list");
  EXPECT_THROW_MSG(FsMask(3, 2, std::list<std::string>{"101", "10"}), std::invalid_argument,
                   "Inconsistent condition length");
  EXPECT_THROW_MSG(FsMask(3, 2, std::string("1010")), std::invalid_argument, "Inconsistent condition length");
  EXPECT_THROW_MSG(FsMask(-1, 2, std::string("")), std::invalid_argument, "Inconsistent condition length");
}

TEST(FsMask, RejectsStatesOfAnotherModeCount) {
  const FsMask mask(3, 2, std::string("101"));
  EXPECT_THROW_MSG(mask.match(fs({1, 0}), true), std::runtime_error,
                   "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 2");
  EXPECT_THROW_MSG(mask.inner_match_exact({1, 0, 1, 0}), std::runtime_error,
                   "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 4");
  EXPECT_THROW_MSG(mask.inner_match_incomplete_state({}, 0), std::runtime_error,
                   "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 0");
}

}  // namespace
