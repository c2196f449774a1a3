/*
 * Helpers that build predicate trees for post-selection tests. `tree` parses text into a node,
 * verifies it and wraps it as a Predicate. `randomTree` recurses: it builds a leaf comparison at
 * depth zero, or by chance above it, and otherwise a Not, Or, And or Xor over shallower random
 * subtrees. Each leaf is verified as it is built.
 */
#pragma once

#include "postselect/ast.hpp"
#include "postselect/grammar.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace post_selection::test {

/// The verified tree of `text`; fails the test when it does not parse.
inline ast::Predicate tree(const std::string& text) {
  ast::GenericNode node;
  // EXPECT_EQ only records a failed parse, so the node is still verified and returned afterward.
  EXPECT_EQ(parse(text, node), post_selection::ParseOutcome::parsed) << text;
  node.verify();
  return ast::Predicate(std::move(node));
}

/// A random verified tree of at most `depth` operator levels, on modes 0 to 10 (and the odd
/// mode up to 299), with counts 0 to 3.
inline ast::GenericNode randomTree(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 9);
  // At depth zero, taking the pick modulo 6 leaves only the leaf kinds 0 to 5. Above zero, kinds 6
  // to 9 make an operator instead.
  const int kind = depth == 0 ? pick(rng) % 6 : pick(rng);
  if (kind < 6) {
    std::vector<int> modes;
    // For m from 0 to 5, the expression m * 7 % 11 gives modes 0, 7, 3, 10, 6 and 2. Each is kept
    // with a chance of one in three.
    for (int m = 0; m < 6; ++m)
      if (rng() % 3 == 0) modes.push_back(m * 7 % 11);
    // When no mode was kept, one mode from 0 to 299 is used, so a leaf never has an empty mode
    // list.
    if (modes.empty()) modes.push_back(static_cast<int>(rng() % 300));
    const int count = static_cast<int>(rng() % 4);
    std::vector<ast::GenericNode> one;
    switch (kind) {
      case 0: one.emplace_back(ast::LeafNodes::Equal(modes, count)); break;
      case 1: one.emplace_back(ast::LeafNodes::NotEqual(modes, count)); break;
      case 2: one.emplace_back(ast::LeafNodes::GreaterThan(modes, count)); break;
      case 3: one.emplace_back(ast::LeafNodes::GreaterOrEqual(modes, count)); break;
      case 4: one.emplace_back(ast::LeafNodes::LessThan(modes, count)); break;
      default: one.emplace_back(ast::LeafNodes::LessOrEqual(modes, count)); break;
    }
    one.front().verify();
    return one.front();
  }
  if (kind == 9) return ast::OperatorNodes::Not(randomTree(rng, depth - 1));
  std::vector<ast::GenericNode> children;
  // Or, And and Xor get two to four children, each built one level shallower.
  const int n = std::uniform_int_distribution<int>(2, 4)(rng);
  for (int i = 0; i < n; ++i) children.push_back(randomTree(rng, depth - 1));
  if (kind == 6) return ast::OperatorNodes::Or(std::move(children));
  if (kind == 7) return ast::OperatorNodes::And(std::move(children));
  return ast::OperatorNodes::Xor(std::move(children));
}

}  // namespace post_selection::test
