#pragma once

#include "postselect/ast.hpp"
#include "postselect/grammar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace post_selection::test {

/// The verified tree of `text`; fails the test when it does not parse.
inline ast::Predicate tree(const std::string& text) {
  ast::GenericNode node;
  EXPECT_EQ(parse(text, node), post_selection::ParseOutcome::parsed) << text;
  node.verify();
  return ast::Predicate(std::move(node));
}

}  // namespace post_selection::test
