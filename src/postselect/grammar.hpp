#pragma once

#include "postselect/ast.hpp"

#include <string_view>

// Text syntax of post-selection expressions.
namespace post_selection {

/// Deepest nesting of parentheses and NOTs accepted; deeper texts do not parse.
inline constexpr int max_nesting_depth = 200;

/// Parses the whole `text` (blanks allowed after the expression) into `out`, without verifying it;
/// false when the text does not parse, leaves text over or nests too deep.
bool parse(std::string_view text, ast::GenericNode& out);

}  // namespace post_selection
