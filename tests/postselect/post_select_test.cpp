/*
 * Exercises the PostSelect wrapper: building it from text and the messages it throws, calling it
 * on Fock states or count vectors with an optional photon total, filtering lists and count maps,
 * and the operations that change it. An empty condition accepts every state tried. Several tests
 * check that a refused change leaves the condition as it was, and that changes move the mode bound
 * used to refuse states that are too short.
 */
#include "postselect/post_select.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace {

FockState fs(std::vector<int> counts) { return FockState(counts); }

// ---- construction ----

TEST(PostSelectConstruction, EmptyForms) {
  const PostSelect by_default;
  // Only spaces count as blank here: a tab or newline alone is refused with a parse error, as the
  // Texts suite below shows.
  for (const PostSelect& ps : {PostSelect(), PostSelect(""), PostSelect("    ")}) {
    EXPECT_TRUE(ps.empty());
    EXPECT_EQ(ps.toString(), "");
    EXPECT_TRUE(ps.getModes().empty());
    EXPECT_TRUE(ps(fs({3, 0})));
    EXPECT_TRUE(ps(fs({}), 0));
    EXPECT_TRUE(ps(std::vector<int>{}, -5));
    EXPECT_TRUE(ps == by_default);
    // The formatter shows the default root whatever the state.
    EXPECT_EQ(fmt::format("{}", ps), "[] == 0");
  }
}

struct BadText {
  std::string text;
  std::string message;
};

void PrintTo(const BadText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PostSelectRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(PostSelectRefuses, WithTheMessage) {
  EXPECT_THROW_MSG(PostSelect{GetParam().text}, std::runtime_error, GetParam().message);
}

// Set and range errors list the modes sorted, so [2, 0, 2] is reported as [0, 2, 2]. A mode or
// count of 4294967295 wraps to -1 before the check, and leaves under a NOT are checked too.
INSTANTIATE_TEST_SUITE_P(
    Texts, PostSelectRefuses,
    ::testing::Values(
        BadText{"\t", "Couldn't parse post selection expression: \t"},
        BadText{"\n  ", "Couldn't parse post selection expression: \n  "},
        BadText{"[0,1] == 1 & [2] > 1)", "Couldn't parse post selection expression: [0,1] == 1 & [2] > 1)"},
        BadText{" [0] == 1 & [1] == 1 | [2] == 1 ",
                "Couldn't parse post selection expression:  [0] == 1 & [1] == 1 | [2] == 1 "},
        BadText{"[2, 0, 2] == 1", "[0, 2, 2] should be a set."},
        BadText{"[3, 4294967295] == 1", "[-1, 3] should contains only positive value."},
        BadText{"[0] == 4294967295", "Expected photon number must be greater or equal to zero, instead is -1."},
        BadText{"[0] == 1 & ![1, 1] == 0", "[1, 1] should be a set."}),
    testutil::named_by([](const BadText& c) { return c.text; }, true));

TEST(PostSelectConstruction, TrailingBlanksAccepted) {
  const PostSelect ps("[0,1] == 1 & [2] > 1\n   ");
  EXPECT_EQ(ps.toString(), "([0, 1] == 1 & [2] > 1)");
  EXPECT_FALSE(ps.empty());
}

// ---- evaluation ----

TEST(PostSelectCall, States) {
  // A multi-mode leaf compares the sum of its modes. In {0, 1, 2}, modes 0 and 1 hold 0 + 1 = 1
  // and mode 2 holds 2 > 1, so the state passes; in {1, 1, 2} the sum is 2, so it fails.
  const PostSelect ps("[0,1] == 1 & [2] > 1");
  EXPECT_TRUE(ps(fs({0, 1, 2})));
  EXPECT_TRUE(ps(fs({1, 0, 3})));
  EXPECT_FALSE(ps(fs({0, 1, 0})));
  EXPECT_FALSE(ps(fs({1, 1, 2})));
  EXPECT_TRUE(ps(std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(ps(std::vector<int>{1, 1, 2}));
}

// The second argument is the total photon count, so the photons still to come are that total minus
// those already in the state. With {0} and a total of 1, the missing photon can still land in mode
// 0.
TEST(PostSelectCall, PhotonBudget) {
  const PostSelect one("[0] == 1");
  EXPECT_TRUE(one(fs({0}), 1));
  EXPECT_FALSE(one(fs({0}), 0));
  EXPECT_FALSE(one(fs({0}), -3));  // negative budget
  EXPECT_TRUE(one(fs({1}), 1));
  EXPECT_FALSE(one(fs({1}), 0));  // fewer photons than the state holds already
  const PostSelect two("[0] == 1 & [1] == 1");
  // Two disjoint leaves need one photon each, so a total of 1 falls short and 2 is enough.
  EXPECT_FALSE(two(fs({0, 0}), 1));
  EXPECT_TRUE(two(fs({0, 0}), 2));
  EXPECT_TRUE(two(std::vector<int>{1, 0}, 2));
  // The largest bound cannot be reached by any budget that fits an int.
  const PostSelect most("[0] > 2147483647");
  EXPECT_FALSE(most(fs({1}), 2147483647));
  EXPECT_FALSE(most(fs({0}), 2147483647));
}

// The largest mode named is 5, so a state needs six modes; three-mode states and an empty vector
// are refused.
TEST(PostSelectCall, StatesShorterThanTheExpressionAreRefused) {
  const PostSelect ps("[0] == 1 & [5] == 1");
  // Refused even where And would stop at its first child before reaching mode 5.
  EXPECT_THROW_MSG(ps(fs({0, 0, 0})), std::invalid_argument,
                   "Post-selection mode 5 is out of range for a state of 3 modes");
  EXPECT_THROW(ps(fs({1, 0, 0}), 2), std::invalid_argument);
  EXPECT_THROW(ps(std::vector<int>{}), std::invalid_argument);
  EXPECT_TRUE(ps(fs({1, 0, 0, 0, 0, 1})));
}

// shiftModes(3) moves mode 0 to 3. The permutation over modes 3 and 4 then moves it to 4, and the
// merged [6] < 1 raises the need to seven modes.
TEST(PostSelectCall, ModeBoundFollowsChanges) {
  PostSelect ps("[0] == 1");
  ps.shiftModes(3);
  EXPECT_THROW(ps(fs({0, 0, 0})), std::invalid_argument);
  EXPECT_TRUE(ps(fs({0, 0, 0, 1})));
  ps.applyPermutation({1, 0}, 3);
  ps.merge(PostSelect("[6] < 1"));
  EXPECT_THROW(ps(fs({0, 0, 0, 0, 1})), std::invalid_argument);
  EXPECT_TRUE(ps(fs({0, 0, 0, 0, 1, 0, 0})));
  ps.clear();
  EXPECT_TRUE(ps(fs({})));
}

// Each thread writes only its own slot of wrong, so only the calls on ps are shared. {0, 1, 1}
// fails both sides because mode 2 holds 1, while {0, 1, 0} passes through [2] == 0.
TEST(PostSelectCall, ConcurrentEvaluation) {
  const PostSelect ps("([0,1] == 1 & [2] > 1) | [2] == 0");
  const std::vector<FockState> states{fs({0, 1, 1}), fs({0, 1, 0}), fs({1, 1, 2}), fs({1, 0, 2})};
  const std::vector<bool> expected{false, true, false, true};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        for (std::size_t s = 0; s < states.size(); ++s) wrong[t] += ps(states[s]) != expected[s];
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- filters ----

TEST(PostSelectFilter, KeepsOrderAndRepeats) {
  // Passing states keep their input order and their repeats; an empty condition returns the list
  // as given.
  const PostSelect ps("[0] > 0");
  const std::vector<FockState> states{fs({1, 0}), fs({0, 1}), fs({2, 0}), fs({1, 0})};
  EXPECT_EQ(ps.filter(states), (std::vector<FockState>{fs({1, 0}), fs({2, 0}), fs({1, 0})}));
  EXPECT_EQ(PostSelect().filter(states), states);
}

TEST(PostSelectFilter, CountMaps) {
  const PostSelect ps("[0] > 0");
  const std::unordered_map<FockState, unsigned long> counts{{fs({1, 0}), 5}, {fs({0, 1}), 7}, {fs({2, 0}), 1}};
  const auto kept = ps.filter(counts);
  EXPECT_EQ(kept, (std::unordered_map<FockState, unsigned long>{{fs({1, 0}), 5}, {fs({2, 0}), 1}}));
  EXPECT_EQ(PostSelect().filter(counts), counts);
}

// ---- composition ----

TEST(PostSelectMerge, WithEmptySides) {
  // Merging into an empty condition takes the other side as is, and merging in an empty one
  // changes nothing.
  PostSelect ps;
  ps.merge(PostSelect("[0] == 1"));
  EXPECT_TRUE(ps == PostSelect("[0] == 1"));
  EXPECT_FALSE(ps.empty());
  ps.merge(PostSelect());
  EXPECT_TRUE(ps == PostSelect("[0] == 1"));
  ps.merge(PostSelect("[1] < 2"));
  EXPECT_EQ(ps.toString(), "([0] == 1 & [1] < 2)");
}

TEST(PostSelectMerge, CopiesAreIndependent) {
  const PostSelect original("[0] == 1");
  PostSelect copy = original;
  copy.merge(PostSelect("[1] == 1"));
  copy.shiftModes(2);
  EXPECT_EQ(original.toString(), "[0] == 1");
  EXPECT_EQ(copy.toString(), "([2] == 1 & [3] == 1)");
  copy.clear();
  EXPECT_TRUE(copy == PostSelect());
  EXPECT_FALSE(original == PostSelect());
}

// Child order is ignored but repeats are not: two copies of [0] == 1 do not match [0] == 1 and [1]
// == 1.
TEST(PostSelectEquality, EmptinessAndStructure) {
  EXPECT_TRUE(PostSelect("[0] == 1 & [1] == 1") == PostSelect("[1] == 1 AND [0] == 1"));
  EXPECT_FALSE(PostSelect("[0] == 1 & [0] == 1") == PostSelect("[0] == 1 & [1] == 1"));
  EXPECT_FALSE(PostSelect("[0] == 1 & [1] == 1") == PostSelect("[0] == 1 & [0] == 1"));
  PostSelect cleared("[0] == 1");
  cleared.clear();
  EXPECT_TRUE(cleared == PostSelect(""));
}

TEST(PostSelectModes, IndependenceAndComposition) {
  const PostSelect ps("[0] == 1");
  EXPECT_TRUE(ps.isIndependentWith(PostSelect("[1] > 0")));
  EXPECT_FALSE(ps.isIndependentWith(PostSelect("[0,1] < 2")));
  EXPECT_TRUE(ps.isIndependentWith(PostSelect()));
  EXPECT_TRUE(PostSelect().isIndependentWith(ps));
  const PostSelect pair("[0, 1] == 1 & [2] > 1");
  // The check fails when a leaf's modes only partly overlap the set: [0, 1] against {1, 2} shares
  // only mode 1.
  EXPECT_TRUE(pair.isAllSubsetOrIndependent({0, 1}));
  EXPECT_FALSE(pair.isAllSubsetOrIndependent({1, 2}));
  EXPECT_TRUE(pair.isAllSubsetOrIndependent({3}));
  EXPECT_TRUE(PostSelect().isAllSubsetOrIndependent({1, 2}));
  EXPECT_EQ(pair.getModes(), (std::set<int>{0, 1, 2}));
}

// ---- renumbering ----

TEST(PostSelectShift, RefusesNegativeModes) {
  // A shift that would push the smallest mode below zero throws and leaves the modes as they were.
  // An empty condition has no modes and takes any offset.
  PostSelect ps("[1] == 1");
  EXPECT_THROW_MSG(ps.shiftModes(-2), std::runtime_error,
                   "Cannot shift modes: min is 1, offset is -2 (would result in a negative value)");
  EXPECT_EQ(ps.toString(), "[1] == 1");
  ps.shiftModes(-1);
  EXPECT_TRUE(ps == PostSelect("[0] == 1"));
  EXPECT_THROW_MSG(ps.shiftModes(-1), std::runtime_error,
                   "Cannot shift modes: min is 0, offset is -1 (would result in a negative value)");
  EXPECT_NO_THROW(ps.shiftModes(0));
  PostSelect empty;
  EXPECT_NO_THROW(empty.shiftModes(-7));
  EXPECT_TRUE(empty == PostSelect());
}

TEST(PostSelectPermutation, WindowAndChecks) {
  PostSelect ps("[2,5] == 1");
  // The permutation acts on the window of modes starting at 2, so it swaps 2 and 3 only: [2, 5]
  // becomes [3, 5]. The refused calls below leave this result unchanged.
  ps.applyPermutation({1, 0}, 2);
  EXPECT_EQ(ps.getModes(), (std::set<int>{3, 5}));
  EXPECT_THROW_MSG(ps.applyPermutation({0, 2}, 0), std::runtime_error,
                   "In applyPermutation: [0, 2] is not a permutation");
  EXPECT_THROW_MSG(ps.applyPermutation({1, 1}, 0), std::runtime_error,
                   "In applyPermutation: [1, 1] is not a permutation");
  EXPECT_THROW_MSG(ps.applyPermutation({-1, 0}, 0), std::runtime_error,
                   "In applyPermutation: [-1, 0] is not a permutation");
  EXPECT_THROW_MSG(ps.applyPermutation({1, 0}, -1), std::runtime_error,
                   "In applyPermutation: first mode can't be negative (here is -1)");
  // An empty list names no permutation.
  EXPECT_THROW_MSG(ps.applyPermutation({}, 0), std::runtime_error, "In applyPermutation: [] is not a permutation");
  EXPECT_EQ(ps.toString(), "[3, 5] == 1");
  PostSelect empty;
  // An empty condition does not check its arguments at all.
  EXPECT_NO_THROW(empty.applyPermutation({}, -1));
}

TEST(PostSelectPermutation, RenumbersConsistentlyWithTheStates) {
  // Moving the photons of mode first + k to mode first + perm[k] keeps the answer of the renumbered condition.
  const PostSelect original("([0] == 1 & [1, 2] > 0) ^ [3, 4] == 1");
  PostSelect renumbered = original;
  const std::vector<int> perm{2, 0, 1};
  const int first = 1;
  renumbered.applyPermutation(perm, first);
  // Covers all 32 states with 0 or 1 photon in each of five modes, taken from the bits of code.
  // With first 1 and perm {2, 0, 1}, mode 1 moves to 3, mode 2 to 1 and mode 3 to 2.
  for (int code = 0; code < 32; ++code) {
    std::vector<int> counts(5), moved(5);
    for (int m = 0; m < 5; ++m) counts[m] = code >> m & 1;
    moved = counts;
    for (int k = 0; k < 3; ++k) moved[first + perm[k]] = counts[first + k];
    EXPECT_EQ(renumbered(moved), original(counts)) << code;
  }
}

}  // namespace
