/*
 * Tests the predicate tree directly. It covers pushing negations down to the leaves, filterState
 * (which decides whether a partial state can still pass as more photons arrive), the composition
 * check, order-free structural equality and AND-merging. A reference filterState, written straight
 * from its definition, is compared with the real one on seeded random trees and their negations,
 * and on deep XOR chains. Trees come either from the tree helper, which parses text, or from
 * random generators.
 */
#include "postselect/ast.hpp"

#include "test_util.hpp"
#include "tree_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/ranges.h>

namespace {

using namespace post_selection::ast;
using post_selection::test::tree;
using LeafNodes::Equal;
using OperatorNodes::And;
using OperatorNodes::Not;
using OperatorNodes::Or;
using OperatorNodes::Xor;

// ---- negation push-down ----

struct NotCase {
  std::string text;
  std::string pushed;
};

void PrintTo(const NotCase& c, std::ostream* os) { *os << c.text; }

class AstPropagateNot : public ::testing::TestWithParam<NotCase> {};

TEST_P(AstPropagateNot, LeavesNoNot) {
  const auto original = tree(GetParam().text);
  const std::string before = original.toString();
  // propagateNot returns a new tree; printing the original before and after shows it is unchanged.
  EXPECT_EQ(original.propagateNot().toString(), GetParam().pushed);
  EXPECT_EQ(original.toString(), before);
}

// Each comparison flips to its complement and AND and OR swap places. For an XOR only the first
// child is negated, since flipping one operand flips the result.
INSTANTIATE_TEST_SUITE_P(
    Texts, AstPropagateNot,
    ::testing::Values(NotCase{"! ([0] == 1 & [1] > 0)", "([0] != 1 | [1] <= 0)"},
                      NotCase{"! ([0] == 1 ^ [1] == 1)", "([0] != 1 ^ [1] == 1)"},
                      NotCase{"! ! [0] < 2", "[0] < 2"},
                      NotCase{"! ([0] < 2 | ! [1] >= 1)", "([0] >= 2 & [1] >= 1)"},
                      NotCase{"! [0] != 1", "[0] == 1"}, NotCase{"! [0] >= 1", "[0] < 1"},
                      NotCase{"! [0] <= 1", "[0] > 1"}, NotCase{"! [0] > 1", "[0] <= 1"},
                      NotCase{"[0] == 1 & ! [1] < 1", "([0] == 1 & [1] >= 1)"}),
    testutil::named_by([](const NotCase& c) { return c.text; }, true));

TEST(AstPropagateNot, AgreesWithEvaluationOnEveryState) {
  // The pushed-down tree must be equivalent: compare on all counts 0..2 over 3 modes.
  for (const char* text : {"! ([0] == 1 & [1] > 0)", "! ([0,1] == 1 ^ [2] == 1 ^ [1] < 1)",
                           "! ([0] < 2 | ! ([1] >= 1 & [2] != 0))", "[0] == 1 ^ ! ([1] == 1 | [2] == 2)"}) {
    const auto original = tree(text);
    const auto pushed = original.propagateNot();
    for (int code = 0; code < 27; ++code) {
      // code is read as three base-3 digits, so 14 gives {2, 1, 1}, and all 27 states with up to
      // two photons per mode are tried.
      const std::vector<int> counts{code % 3, code / 3 % 3, code / 9};
      EXPECT_EQ(original.evaluate(counts), pushed.evaluate(counts)) << text << " at " << code;
    }
  }
}

TEST(AstPropagateNot, OppositeOperatorNodes) {
  const auto conj = tree("[0] == 1 & [1] == 1");
  // Swaps the operator and wraps each child in a NOT without pushing it further, so going there
  // and back leaves double NOTs. On a NOT it returns the child.
  const Or disj = OperatorNodes::getOppositeOperatorNode<And, Or>(boost::get<And>(conj.get()));
  EXPECT_EQ(GenericNode(disj).toString(), "((! [0] == 1) | (! [1] == 1))");
  const And back = OperatorNodes::getOppositeOperatorNode<Or, And>(disj);
  EXPECT_EQ(GenericNode(back).toString(), "((! ! [0] == 1) & (! ! [1] == 1))");
  EXPECT_TRUE(OperatorNodes::getOppositeOperatorNode(Xor()).nodes.empty());
  EXPECT_EQ(OperatorNodes::getOppositeOperatorNode(Not(GenericNode(Equal({0}, 1)))).toString(), "[0] == 1");
}

// ---- partial-state test ----

struct FilterCase {
  std::string text;
  std::vector<int> counts;
  int remaining;
  bool passes;
};

std::string describe(const FilterCase& c) {
  return fmt::format("{} at {} remaining {}", c.text, fmt::join(c.counts, " "), c.remaining);
}
void PrintTo(const FilterCase& c, std::ostream* os) { *os << describe(c); }

bool passes(const GenericNode& root, const std::vector<int>& counts, int remaining) {
  const auto [rejected, needed] = root.filterState(counts, remaining);
  // A positive needed means the state can still pass if at least that many photons remain;
  // otherwise the rejected flag alone decides.
  return needed > 0 ? remaining >= needed : !rejected;
}

class AstFilterState : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AstFilterState, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(passes(tree(c.text), c.counts, c.remaining), c.passes) << c.text << " remaining " << c.remaining;
}

// Photons only add up, so [0] == 1 already holding 2, or [0] < 2 at 2, fails whatever is left,
// while [0] != 1 at 1 passes once one more photon may come. Leaves that share mode 1 share a
// photon, so that AND needs only 1. An XOR whose two children both hold needs one photon to break
// one of them.
INSTANTIATE_TEST_SUITE_P(
    Texts, AstFilterState,
    ::testing::Values(FilterCase{"[0] == 2", {1, 0}, 1, true}, FilterCase{"[0] == 2", {1, 0}, 0, false},
                      FilterCase{"[0] == 1", {2, 0}, 0, false}, FilterCase{"[0] == 1", {2, 0}, 5, false},
                      FilterCase{"[0] < 2", {2, 0}, 0, false}, FilterCase{"[0] < 2", {2, 0}, 3, false},
                      FilterCase{"[0] < 2", {1, 0}, 0, true}, FilterCase{"[0] <= 1", {2, 0}, 0, false},
                      FilterCase{"[0] != 1", {1, 0}, 0, false}, FilterCase{"[0] != 1", {1, 0}, 1, true},
                      FilterCase{"[0] != 1", {0, 0}, 0, true}, FilterCase{"[0] > 1", {0, 0}, 1, false},
                      FilterCase{"[0] > 1", {0, 0}, 2, true}, FilterCase{"[0] >= 1", {0, 0}, 1, true},
                      FilterCase{"[0] >= 1", {0, 0}, 0, false},
                      FilterCase{"[0] == 1 & [1] == 1", {0, 0}, 1, false},
                      FilterCase{"[0] == 1 & [1] == 1", {0, 0}, 2, true},
                      FilterCase{"[0, 1] == 1 & [1] == 1", {0, 0}, 1, true},
                      FilterCase{"[0] == 2 | [1] == 1", {0, 0}, 1, true},
                      FilterCase{"[0] == 2 | [1] == 1", {0, 0}, 0, false},
                      FilterCase{"[0] == 1 ^ [1] == 1", {1, 1}, 0, false},
                      FilterCase{"[0] == 1 ^ [1] == 1", {1, 1}, 1, true},
                      FilterCase{"[0] == 1 ^ [1] == 1", {1, 0}, 0, true},
                      FilterCase{"! [0] == 1", {1, 0}, 0, false}, FilterCase{"! [0] == 1", {1, 0}, 1, true}),
    testutil::named_by([](const FilterCase& c) { return describe(c); }, true));

TEST(AstFilterState, NeededPhotons) {
  // Disjoint AND children add their needs, 1 + 1 = 2, while an OR takes the smaller of 2 and 1.
  EXPECT_EQ(tree("[0] == 1 & [1] == 1").filterState({0, 0}, 2), (FilterResult{false, 2}));
  EXPECT_EQ(tree("[0] == 2 | [1] == 1").filterState({0, 0}, 1), (FilterResult{false, 1}));
}

TEST(AstFilterState, OperatorsWithoutChildren) {
  // With no children, an AND holds, while an OR or XOR has no child that could hold and fails.
  EXPECT_TRUE(passes(GenericNode(And()), {0}, 0));
  EXPECT_FALSE(passes(GenericNode(Or()), {0}, 3));
  EXPECT_FALSE(passes(GenericNode(Xor()), {0}, 3));
}

TEST(AstFilterState, CompleteStatesAgreeWithEvaluation) {
  // With no photon left to come the test must be exactly the evaluation.
  for (const char* text : {"[0,1] == 1 & [2] > 1", "([0,1] == 1 & [2] > 1) | [2] == 0",
                           "[0] == 1 ^ [1] != 1 ^ [2] <= 1", "! ([0] >= 1 & [1] < 2)"}) {
    const auto root = tree(text);
    for (int code = 0; code < 27; ++code) {
      const std::vector<int> counts{code % 3, code / 3 % 3, code / 9};
      EXPECT_EQ(passes(root, counts, 0), root.evaluate(counts)) << text << " at " << code;
    }
  }
}

// ---- composition ----

TEST(AstCanComposeWith, SubsetOrDisjointForEveryLeaf) {
  const auto root = tree("[0, 1] == 1 & [2] > 1");
  EXPECT_TRUE(root.canComposeWith({0, 1}));
  EXPECT_FALSE(root.canComposeWith({1, 2}));
  EXPECT_TRUE(root.canComposeWith({3}));
  EXPECT_TRUE(root.canComposeWith({}));
  // [0, 1] against {3, 0} shares only mode 0 and fails; the empty set overlaps no leaf.
  EXPECT_FALSE(root.canComposeWith({3, 0}));
}

// ---- structural equality ----

TEST(AstEquality, ChildOrderIsFree) {
  EXPECT_TRUE(tree("[0] == 1 & [1] == 1") == tree("[1] == 1 & [0] == 1"));
  EXPECT_FALSE(tree("[0] == 1") == tree("[0] >= 1"));
  EXPECT_FALSE(tree("[0] == 1 & [1] == 1") == tree("[0] == 1 | [1] == 1"));
  EXPECT_FALSE(tree("[0] == 1 & [1] == 1") == tree("[0] == 1 & [1] == 1 & [1] == 1"));
  // Leaf mode lists compare as sets.
  EXPECT_TRUE(tree("[1, 0] == 1") == tree("[0,1] == 1"));
}

TEST(AstEquality, ChildrenAreMatchedOneToOne) {
  const auto twice = tree("[0] == 1 & [0] == 1");
  const auto both = tree("[0] == 1 & [1] == 1");
  EXPECT_FALSE(twice == both);
  EXPECT_FALSE(both == twice);
  // Children are paired one to one, so two copies of a child need two matching copies on the other
  // side.
  EXPECT_TRUE(tree("[0] == 1 & [0] == 1 & [1] == 1") == tree("[1] == 1 & [0] == 1 & [0] == 1"));
  EXPECT_FALSE(tree("[0] == 1 & [0] == 1 & [1] == 1") == tree("[1] == 1 & [1] == 1 & [0] == 1"));
}

GenericNode randomTree(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 9);
  // Depth 0 forces a leaf through pick % 6. Otherwise kinds 0 to 5 give a leaf, 6 an OR, 7 an AND,
  // 8 an XOR and 9 a NOT. Leaves are Equal over mode 0 or 1 with count 0 or 1, four in all.
  const int kind = depth == 0 ? pick(rng) % 6 : pick(rng);
  if (kind < 6) {
    // Few distinct leaves, so that equal subtrees turn up often.
    std::vector<int> modes{std::uniform_int_distribution<int>(0, 1)(rng)};
    return GenericNode(Equal(modes, std::uniform_int_distribution<int>(0, 1)(rng)));
  }
  if (kind == 9) return Not(randomTree(rng, depth - 1));
  std::vector<GenericNode> children;
  const int n = std::uniform_int_distribution<int>(2, 3)(rng);
  for (int i = 0; i < n; ++i) children.push_back(randomTree(rng, depth - 1));
  if (kind == 6) return Or(std::move(children));
  if (kind == 7) return And(std::move(children));
  return Xor(std::move(children));
}

/// The same tree with the children of every operator in reverse order.
GenericNode reversed(GenericNode node) {
  // Only types that derive from ANode have children to reverse; other nodes pass through
  // unchanged. Each child is reversed before the list is flipped, so the change reaches every
  // level.
  node.visit([](auto& n) {
    if constexpr (std::is_base_of_v<OperatorNodes::ANode, std::decay_t<decltype(n)>>) {
      for (auto& c : n.nodes) c = reversed(c);
      std::reverse(n.nodes.begin(), n.nodes.end());
    }
  });
  return node;
}

TEST(AstEquality, SymmetricAndOrderFreeOnRandomTrees) {
  std::mt19937 rng(137);
  int equal_pairs = 0;
  for (int i = 0; i < 3000; ++i) {
    const Predicate a(randomTree(rng, 2));
    const Predicate b(randomTree(rng, 2));
    ASSERT_EQ(a == b, b == a) << a.toString() << " vs " << b.toString();
    equal_pairs += a == b;
    const Predicate r(reversed(a));
    EXPECT_TRUE(a == r && r == a) << a.toString();
  }
  EXPECT_GT(equal_pairs, 0);  // the generator does produce equal pairs to compare
}

TEST(AstEquality, VisitorComparesWithItsReference) {
  const auto ref = tree("[0] == 1 & [1] == 1");
  const Visitors::Equal same(ref);
  EXPECT_TRUE(same(tree("[1] == 1 & [0] == 1")));
  EXPECT_FALSE(same(tree("[1] == 1 | [0] == 1")));
}

// ---- AND-composition ----

TEST(AstMerge, ExtendsAnAndRoot) {
  // Merging an AND appends only those of its children that match none of the root's children, so
  // [1] == 1 is dropped the second time. A lone leaf is appended even when it is already present.
  Predicate root = tree("[0] == 1");
  root.merge(tree("[1] == 1"));
  EXPECT_EQ(root.toString(), "([0] == 1 & [1] == 1)");
  root.merge(tree("[1] == 1 & [2] == 0"));
  EXPECT_EQ(root.toString(), "([0] == 1 & [1] == 1 & [2] == 0)");
  root.merge(tree("[0] == 1"));
  EXPECT_EQ(root.toString(), "([0] == 1 & [1] == 1 & [2] == 0 & [0] == 1)");
}

TEST(AstMerge, LeafRootWithAnAnd) {
  Predicate root = tree("[0] == 1");
  // A leaf root becomes an AND, and the repeated [0] == 1 is kept.
  root.merge(tree("[0] == 1 & [1] == 1"));
  EXPECT_EQ(root.toString(), "([0] == 1 & [0] == 1 & [1] == 1)");
}

TEST(AstMerge, RepeatsOfTheOtherAreComparedWithTheOldChildrenOnly) {
  Predicate root = tree("[0] == 1 & [1] == 1");
  // The other tree's children are checked only against the old children, so both copies of [2] ==
  // 1 stay while [0] == 1 is dropped.
  root.merge(tree("[2] == 1 & [2] == 1 & [0] == 1"));
  EXPECT_EQ(root.toString(), "([0] == 1 & [1] == 1 & [2] == 1 & [2] == 1)");
}

TEST(AstMerge, WithItself) {
  Predicate conj = tree("[0] == 1 & [1] == 1");
  // Every child of the conjunction matches itself, so nothing is added, while the leaf root
  // becomes an AND of two copies.
  conj.merge(conj);
  EXPECT_EQ(conj.toString(), "([0] == 1 & [1] == 1)");
  Predicate leaf = tree("[0] == 1");
  leaf.merge(leaf);
  EXPECT_EQ(leaf.toString(), "([0] == 1 & [0] == 1)");
}

}  // namespace

// ---- the partial-state test against its definition ----

namespace reference {

/// The partial-state test as defined: a NOT is pushed down into a new tree that is then asked,
/// and an XOR asks a holding child again through the pushed-down negation of a copy.
FilterResult filter(const GenericNode& node, const std::vector<int>& counts, int remaining) {
  if (node.isLeaf()) return node.filterState(counts, remaining);  // the leaf formulas alone
  const auto& children = node.op().nodes;
  switch (node.kind()) {
    // A NOT is answered through its pushed-down tree, which holds no NOT.
    case NodeKind::Not: return filter(node.propagateNot(), counts, remaining);
    case NodeKind::Or: {
      // An OR passes at once when any child holds outright; otherwise it needs the smallest need
      // among its children, and it is rejected when none can still hold.
      bool any_need = false;
      int need = 0;
      for (const auto& c : children) {
        const auto [rejected, needed] = filter(c, counts, remaining);
        if (needed > 0) {
          need = any_need ? std::min(need, needed) : needed;
          any_need = true;
        } else if (!rejected) {
          return {false, 0};
        }
      }
      return any_need ? FilterResult{false, need} : FilterResult{true, 0};
    }
    case NodeKind::And: {
      // A child whose modes miss the reserved ones gets only the photons left after the
      // reservations, and its need is added. An overlapping child may reuse reserved photons, so
      // the larger need is kept. For [0] == 1 & [1] == 1 at {0, 0} with 2 left, the first child
      // needs 1, the second sees 2 - 1 = 1 and needs 1, for a total of 2.
      std::set<int> reserved_modes;
      int reserved = 0;
      for (const auto& c : children) {
        std::set<int> modes;
        c.getModes(modes);
        const bool overlaps =
            std::any_of(modes.begin(), modes.end(), [&](int m) { return reserved_modes.count(m) != 0; });
        const auto [rejected, needed] = filter(c, counts, overlaps ? remaining : remaining - reserved);
        if (needed > 0) {
          reserved_modes.insert(modes.begin(), modes.end());
          reserved = overlaps ? std::max(reserved, needed) : reserved + needed;
          if (remaining < reserved) return {true, 0};
        } else if (rejected) {
          return {true, 0};
        }
      }
      return {false, reserved};
    }
    default: {
      // even tracks whether an even number of children hold now. A holding child could also be
      // broken; the photons needed for that come from its pushed-down negation.
      bool even = true;
      bool any_need = false;
      int need = 0;
      const auto add = [&](int n) {
        need = any_need ? std::min(need, n) : n;
        any_need = true;
      };
      for (const auto& c : children) {
        const auto [rejected, needed] = filter(c, counts, remaining);
        if (needed > 0) {
          add(needed);
        } else if (!rejected) {
          even = !even;
          const int to_break = filter(GenericNode(Not(c)).propagateNot(), counts, remaining).second;
          if (to_break > 0) add(to_break);
        }
      }
      // An odd number of holding children already passes. Otherwise the cheapest single change,
      // making one child hold or breaking one, sets the need: for [0] == 1 ^ [1] == 1 at {1, 1},
      // each child breaks with 1 photon, so the need is 1.
      if (!even) return {false, 0};
      return any_need ? FilterResult{false, need} : FilterResult{true, 0};
    }
  }
}

}  // namespace reference

TEST(AstFilterState, AgreesWithTheDefinitionOnRandomTrees) {
  std::mt19937 rng(137);
  std::vector<int> counts(300, 0);
  for (int i = 0; i < 3000; ++i) {
    const GenericNode node = post_selection::test::randomTree(rng, 1 + i % 5);
    // Only the first 11 modes get random counts from 0 to 2; the rest stay zero. Budgets include
    // -1.
    for (int m = 0; m < 11; ++m) counts[m] = static_cast<int>(rng() % 3);
    for (int remaining : {-1, 0, 1, 2, 3, 5}) {
      EXPECT_EQ(node.filterState(counts, remaining), reference::filter(node, counts, remaining))
          << node.toString() << " remaining " << remaining;
      // The negated tree also sends both versions through their NOT handling.
      const GenericNode negated = Not(node);
      EXPECT_EQ(negated.filterState(counts, remaining), reference::filter(negated, counts, remaining))
          << negated.toString() << " remaining " << remaining;
    }
  }
}

TEST(AstFilterState, NestedXorsAreAskedOncePerBudget) {
  // Each level asks its holding child both ways: 2^levels steps when every question is worked
  // anew, as the definition does (still quick at 14 levels, hopeless at 60).
  const auto nested = [](int levels) {
    GenericNode node = tree("[1] < 2");
    for (int level = 0; level < levels; ++level) node = Not(Xor({tree("[0] == 1"), node}));
    return node;
  };
  // With counts {1, 0}, [0] == 1 holds, so each layer Not(Xor(true, x)) gives back x. Every depth
  // must therefore agree with [1] < 2, which lets the 60-level answer be checked against the
  // 14-level one.
  const std::vector<int> counts{1, 0};
  for (int remaining : {0, 1, 2}) {
    const GenericNode small = nested(14);
    EXPECT_EQ(small.filterState(counts, remaining), reference::filter(small, counts, remaining));
    EXPECT_EQ(nested(60).filterState(counts, remaining), small.filterState(counts, remaining));
  }
}
