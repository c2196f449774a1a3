/*
 * Tests for the post-selection syntax tree. They cover evaluation against per-mode photon counts,
 * including the errors for missing children and out-of-range modes. Verification sorts each leaf's
 * modes in place and reports faults with fixed texts. The text form puts nested operators in
 * parentheses and parses back, and mode sets, permutations and shifts are checked too. Copies must
 * be deep, and kind indices must follow a fixed order. tree(...) builds a node from its text form,
 * and most checks compare the results through toString.
 */
#include "postselect/ast.hpp"

#include "test_util.hpp"
#include "tree_util.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/ranges.h>

namespace {

using namespace post_selection::ast;
using post_selection::test::tree;
using LeafNodes::Equal;
using LeafNodes::GreaterThan;
using OperatorNodes::And;
using OperatorNodes::Not;
using OperatorNodes::Or;
using OperatorNodes::Xor;

// ---- evaluation ----

struct EvalCase {
  // Expression text, the photon count of each mode and the expected result.
  std::string text;
  std::vector<int> counts;
  bool expected;
};

// Also serves as the parameterised test's name and, through PrintTo, as what googletest prints for
// a failing case.
std::string describe(const EvalCase& c) { return fmt::format("{} at {}", c.text, fmt::join(c.counts, " ")); }
void PrintTo(const EvalCase& c, std::ostream* os) { *os << describe(c); }

class AstEvaluate : public ::testing::TestWithParam<EvalCase> {};

TEST_P(AstEvaluate, MatchesTruthTable) {
  const auto& c = GetParam();
  EXPECT_EQ(tree(c.text).evaluate(c.counts), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AstEvaluate,
    ::testing::Values(EvalCase{"[0,1] == 1 & [2] > 1", {0, 1, 2}, true},
                      EvalCase{"[0,1] == 1 & [2] > 1", {0, 1, 0}, false},
                      EvalCase{"[0,1] == 1 & [2] > 1", {1, 1, 2}, false},
                      EvalCase{"([0,1] == 1 & [2] > 1) | [2] == 0", {0, 1, 1}, false},
                      EvalCase{"([0,1] == 1 & [2] > 1) | [2] == 0", {0, 1, 0}, true},
                      // The sum is always on the left of the comparison.
                      EvalCase{"[0] > 1", {2}, true}, EvalCase{"[0] > 1", {1}, false},
                      EvalCase{"[0] >= 1", {1}, true}, EvalCase{"[0] < 1", {0}, true},
                      EvalCase{"[0] < 1", {1}, false}, EvalCase{"[0] <= 1", {1}, true},
                      EvalCase{"[0] != 1", {1}, false}, EvalCase{"[0] != 1", {2}, true},
                      EvalCase{"[0] == 1 ^ [1] == 1 ^ [2] == 1", {1, 1, 1}, true},
                      EvalCase{"[0] == 1 ^ [1] == 1 ^ [2] == 1", {1, 1, 0}, false},
                      EvalCase{"[0] == 1 ^ [1] == 1 ^ [2] == 1", {1, 0, 0}, true},
                      EvalCase{"! [0] == 1", {1}, false}, EvalCase{"! ! [0] == 1", {1}, true}),
    testutil::named_by([](const EvalCase& c) { return describe(c); }, true));

TEST(AstEvaluate, OperatorsWithoutChildren) {
  const std::vector<int> counts{1, 2};
  // An And with no children is true and an Or with no children is false, as for an empty
  // conjunction and an empty disjunction.
  EXPECT_TRUE(GenericNode(And()).evaluate(counts));
  EXPECT_FALSE(GenericNode(Or()).evaluate(counts));
}

TEST(AstEvaluate, DefaultNodeIsTrueAndPrintsEmptyLeaf) {
  const GenericNode node;
  // A default node is an Equal leaf over no modes against 0; the empty sum is 0, so it holds for
  // any counts.
  EXPECT_EQ(node.kind(), NodeKind::Equal);
  EXPECT_TRUE(node.evaluate({}));
  EXPECT_TRUE(node.evaluate({3, 1, 4}));
  EXPECT_EQ(node.toString(), "[] == 0");
  EXPECT_EQ(fmt::format("{}", node), "[] == 0");
}

TEST(AstEvaluate, RefusesCountsShorterThanTheModes) {
  // Each leaf checks its modes, so a tree evaluated directly never reads past the counts.
  EXPECT_THROW_MSG(tree("[0, 3] == 1").evaluate({1, 0, 0}), std::invalid_argument,
                   "Post-selection mode 3 is out of range for a state of 3 modes");
  EXPECT_THROW(tree("[5] < 1").filterState({0}, 1), std::invalid_argument);
  // An unverified negative mode is refused the same way.
  EXPECT_THROW(GenericNode(Equal({-1}, 0)).evaluate({0, 0}), std::invalid_argument);
}

TEST(AstEvaluate, RefusesXorAndNotWithoutChildren) {
  // Unlike And and Or, a childless Xor has no value and throws.
  EXPECT_THROW_MSG(GenericNode(Xor()).evaluate({0}), std::invalid_argument,
                   "Xor node without child cannot be evaluated");
  Not bare(GenericNode(Equal({0}, 1)));
  // The children are cleared after construction, since the constructor itself refuses an empty
  // Not.
  bare.nodes.clear();
  const GenericNode node(bare);
  EXPECT_THROW_MSG(node.evaluate({0}), std::invalid_argument, "Not node without child cannot be evaluated");
  EXPECT_THROW(node.filterState({0}, 1), std::invalid_argument);
  EXPECT_THROW(node.propagateNot(), std::invalid_argument);
  EXPECT_THROW(node.toString(), std::invalid_argument);
  EXPECT_THROW(OperatorNodes::getOppositeOperatorNode(bare), std::invalid_argument);
}

TEST(AstEvaluate, NotIsBuiltFromExactlyOneNode) {
  // The same message is given for zero children as for two.
  EXPECT_THROW_MSG(Not(std::vector<GenericNode>{}), std::runtime_error,
                   "Can't create a not node with more than one node");
  EXPECT_THROW_MSG(Not(std::vector<GenericNode>{Equal({0}, 1), Equal({1}, 1)}), std::runtime_error,
                   "Can't create a not node with more than one node");
  EXPECT_NO_THROW(Not(std::vector<GenericNode>{Equal({0}, 1)}));
}

// ---- verification ----

TEST(AstVerify, SortsModesAndKeepsTheOrder) {
  GenericNode node(Equal({1, 0}, 1));
  node.verify();
  // verify sorts the leaf's modes in place, and the text form then shows the sorted list.
  EXPECT_EQ(node.leaf().modes, (std::vector<int>{0, 1}));
  EXPECT_EQ(node.toString(), "[0, 1] == 1");
  EXPECT_NO_THROW(GenericNode(Equal({0}, 0)).verify());
  // A leaf over an empty mode list passes verification.
  EXPECT_NO_THROW(GenericNode(Equal({}, 0)).verify());
}

TEST(AstVerify, ReportsFaultsWithTheirTexts) {
  // Messages show the list already sorted, so sorting happens before the checks: 2, 0, 2 is
  // reported as [0, 2, 2].
  EXPECT_THROW_MSG(GenericNode(Equal({2, 0, 2}, 1)).verify(), std::runtime_error, "[0, 2, 2] should be a set.");
  EXPECT_THROW_MSG(GenericNode(Equal({3, -1}, 1)).verify(), std::runtime_error,
                   "[-1, 3] should contains only positive value.");
  EXPECT_THROW_MSG(GenericNode(Equal({0}, -1)).verify(), std::runtime_error,
                   "Expected photon number must be greater or equal to zero, instead is -1.");
  // A repeat is reported before a negative mode.
  EXPECT_THROW_MSG(GenericNode(Equal({-1, -1}, -1)).verify(), std::runtime_error, "[-1, -1] should be a set.");
}

TEST(AstVerify, NotWithTwoChildrenRootOrChild) {
  Not two(GenericNode(Equal({0}, 1)));
  two.nodes.emplace_back(Equal({1}, 1));
  // A Not with two children is caught both at the root and nested inside an And.
  EXPECT_THROW_MSG(GenericNode(two).verify(), std::runtime_error, "Not node can have only one node.");
  EXPECT_THROW_MSG(GenericNode(And({Equal({2}, 0), two})).verify(), std::runtime_error,
                   "Not node can have only one node.");
}

TEST(AstVerify, StopsAtTheFirstFaultLeavingEarlierLeavesSorted) {
  GenericNode node(And({Equal({3, 1}, 1), Equal({2, 2}, 1), Equal({5, 4}, 1)}));
  EXPECT_THROW(node.verify(), std::runtime_error);
  // The first leaf was sorted before the second failed on its repeated 2, and the third was never
  // reached, so it keeps its order 5, 4.
  EXPECT_EQ(node.op().nodes[0].leaf().modes, (std::vector<int>{1, 3}));
  EXPECT_EQ(node.op().nodes[2].leaf().modes, (std::vector<int>{5, 4}));
}

// ---- text form ----

TEST(AstTextForm, WritesEveryLevelInParentheses) {
  // Every operator level is wrapped in parentheses, while a Not at the root is not.
  EXPECT_EQ(tree("[0,1] == 1 & [2] > 1").toString(), "([0, 1] == 1 & [2] > 1)");
  EXPECT_EQ(tree("([0] == 1 ^ [1] == 1) | [2] == 0").toString(), "(([0] == 1 ^ [1] == 1) | [2] == 0)");
  EXPECT_EQ(tree("! [0] == 1").toString(), "! [0] == 1");
  EXPECT_EQ(tree("! ([0] == 1 | [1] == 1)").toString(), "! ([0] == 1 | [1] == 1)");
  EXPECT_EQ(tree("[2] >= 0 & [3] <= 4 & [4] < 1 & [5] != 2").toString(),
            "([2] >= 0 & [3] <= 4 & [4] < 1 & [5] != 2)");
}

TEST(AstTextForm, NotInsideAListIsParenthesizedAndReadsBack) {
  const GenericNode node(And({Not(GenericNode(Equal({0}, 1))), Equal({1}, 1)}));
  EXPECT_EQ(node.toString(), "((! [0] == 1) & [1] == 1)");
  // Reading the text back gives a node equal to the original, so the parentheses around a nested
  // Not are enough.
  EXPECT_TRUE(sameNode(tree(node.toString()), node));
}

// ---- modes ----

TEST(AstModes, UnionOfTheLeaves) {
  std::set<int> modes;
  // The set collects every mode named by any leaf, each once.
  tree("[0, 2] == 1 & [1, 2] > 0").getModes(modes);
  EXPECT_EQ(modes, (std::set<int>{0, 1, 2}));
}

TEST(AstModes, PermutationWindow) {
  GenericNode a(Equal({0, 2, 3}, 1));
  // The permutation acts only on modes from the start (2 here) onward, for as many modes as it has
  // entries: modes 2 and 3 swap, mode 0 is untouched, and the sorted result is again 0, 2, 3.
  a.applyPermutation({1, 0}, 2);
  EXPECT_EQ(a.leaf().modes, (std::vector<int>{0, 2, 3}));
  GenericNode b(Equal({2, 5}, 1));
  b.applyPermutation({1, 0}, 2);
  // 2 becomes 3 and 5 lies outside the window, so the modes become 3, 5.
  EXPECT_EQ(b.leaf().modes, (std::vector<int>{3, 5}));
  auto c = tree("[0, 1] == 1 & ! [2] > 0");
  c.applyPermutation({2, 0, 1}, 0);
  // Entry i is the new mode of mode i: 0 goes to 2, 1 to 0 and 2 to 1, and each leaf is sorted
  // again, so [0, 1] becomes [0, 2].
  EXPECT_EQ(c.toString(), "([0, 2] == 1 & (! [1] > 0))");
}

TEST(AstModes, Shift) {
  auto node = tree("[0, 1] == 1");
  node.shiftModes(3);
  EXPECT_EQ(node.toString(), "[3, 4] == 1");
  auto nested = tree("[0] == 1 | ! [1] == 0");
  nested.shiftModes(2);
  // The shift reaches leaves under Not as well as under Or.
  EXPECT_EQ(nested.toString(), "([2] == 1 | (! [3] == 0))");
}

// ---- value semantics ----

TEST(AstValueSemantics, CopiesAreDeep) {
  auto original = tree("[0] == 1 & ([1] == 1 | [2] == 0)");
  GenericNode copy = original;
  copy.shiftModes(5);
  // Shifting the copy by 5 leaves every leaf of the original, nested ones included, as it was.
  EXPECT_EQ(original.toString(), "([0] == 1 & ([1] == 1 | [2] == 0))");
  EXPECT_EQ(copy.toString(), "([5] == 1 & ([6] == 1 | [7] == 0))");
  copy = GenericNode(GreaterThan({1}, 2));
  EXPECT_EQ(copy.kind(), NodeKind::GreaterThan);
  EXPECT_EQ(original.kind(), NodeKind::And);
}

TEST(AstValueSemantics, KindIndicesFollowTheVariantOrder) {
  EXPECT_EQ(tree("[0] == 1").kind(), NodeKind::Equal);
  EXPECT_EQ(tree("[0] != 1").kind(), NodeKind::NotEqual);
  EXPECT_EQ(tree("[0] > 1").kind(), NodeKind::GreaterThan);
  EXPECT_EQ(tree("[0] >= 1").kind(), NodeKind::GreaterOrEqual);
  EXPECT_EQ(tree("[0] < 1").kind(), NodeKind::LessThan);
  EXPECT_EQ(tree("[0] <= 1").kind(), NodeKind::LessOrEqual);
  EXPECT_EQ(tree("[0] <= 1 | [1] == 0").kind(), NodeKind::Or);
  EXPECT_EQ(tree("[0] <= 1 & [1] == 0").kind(), NodeKind::And);
  EXPECT_EQ(tree("[0] <= 1 ^ [1] == 0").kind(), NodeKind::Xor);
  EXPECT_EQ(tree("! [0] <= 1").kind(), NodeKind::Not);
  // Leaves come first, then Or, And and Xor, which puts Not at index 9.
  EXPECT_EQ(static_cast<int>(NodeKind::Not), 9);
}

}  // namespace
