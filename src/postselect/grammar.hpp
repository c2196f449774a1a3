#pragma once

#include "postselect/ast.hpp"

#include <string_view>

// Text syntax of post-selection expressions.
namespace post_selection {

/// Deepest nesting of parentheses and NOTs accepted, in the text and in the text form of the tree
/// (which writes every list in parentheses); deeper texts and trees are refused.
inline constexpr int max_nesting_depth = 200;

/// Outcome of a parse.
enum class ParseOutcome { parsed, malformed, too_deep };

/// Parses the whole `text` (blanks allowed after the expression) into `out`, without verifying it.
/// `too_deep` when the text, or the text form of its tree, nests deeper than max_nesting_depth;
/// `malformed` when the text does not parse or leaves text over.
ParseOutcome parse(std::string_view text, ast::GenericNode& out);

/// Nesting of parentheses and NOTs in the text form of `node` (0 for a comparison).
int nesting_depth(const ast::GenericNode& node);

}  // namespace post_selection
