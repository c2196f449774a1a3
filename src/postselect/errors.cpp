/*
 * Builds the message of each post-selection failure with fmt and throws it, as a
 * std::runtime_error or a std::invalid_argument depending on the function. The header declares
 * every function [[noreturn]], so a caller can throw from inside a switch case or an if without a
 * following break or return. Mode lists print inside brackets with fmt::join, separated by ", ".
 * Bounds in the overflow messages come from std::numeric_limits<int> and are not written into the
 * text.
 */
#include "postselect/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <stdexcept>

namespace post_selection::errors {

void throw_not_a_set(const std::vector<int>& modes) {
  // Example: modes {2, 2} give the message "[2, 2] should be a set.".
  throw std::runtime_error(fmt::format("[{}] should be a set.", fmt::join(modes, ", ")));
}

void throw_negative_mode(const std::vector<int>& modes) {
  throw std::runtime_error(fmt::format("[{}] should contains only positive value.", fmt::join(modes, ", ")));
}

void throw_negative_count(int count) {
  throw std::runtime_error(
      fmt::format("Expected photon number must be greater or equal to zero, instead is {}.", count));
}

void throw_not_with_several_nodes() { throw std::runtime_error("Not node can have only one node."); }

void throw_not_construction() { throw std::runtime_error("Can't create a not node with more than one node"); }

void throw_missing_child(const char* node_name) {
  throw std::invalid_argument(fmt::format("{} node without child cannot be evaluated", node_name));
}

// Example: mode 5 with a 3-mode state gives "Post-selection mode 5 is out of range for a state of
// 3 modes".
void throw_mode_out_of_range(long long mode, std::size_t mode_count) {
  throw std::invalid_argument(
      fmt::format("Post-selection mode {} is out of range for a state of {} modes", mode, mode_count));
}

void throw_parse_error(const std::string& text) {
  throw std::runtime_error(fmt::format("Couldn't parse post selection expression: {}", text));
}

void throw_too_deep(const std::string& text, int limit) {
  throw std::runtime_error(fmt::format(
      "Couldn't parse post selection expression, nested deeper than the limit of {} levels of parentheses and NOTs: {}",
      limit, text));
}

void throw_merge_too_deep(int limit) {
  throw std::runtime_error(fmt::format(
      "Cannot merge post selection expressions: the result would nest deeper than the limit of {} levels", limit));
}

void throw_negative_shift(int min_mode, int offset) {
  throw std::runtime_error(fmt::format(
      "Cannot shift modes: min is {}, offset is {} (would result in a negative value)", min_mode, offset));
}

// The bound printed after "above" is std::numeric_limits<int>::max(), filled in when the message
// is formatted.
void throw_shift_overflow(int max_mode, int offset) {
  throw std::invalid_argument(fmt::format(
      "Cannot shift modes: max is {}, offset is {} (would result in a value above {})", max_mode, offset,
      std::numeric_limits<int>::max()));
}

// `target` is a long long because it is first_mode plus a permutation entry, a sum that can exceed
// the int range it is reported against.
void throw_permutation_overflow(int mode, long long target) {
  throw std::invalid_argument(fmt::format("In applyPermutation: mode {} would become {}, above {}", mode, target,
                                          std::numeric_limits<int>::max()));
}

void throw_negative_first_mode(int first_mode) {
  throw std::runtime_error(fmt::format("In applyPermutation: first mode can't be negative (here is {})", first_mode));
}

void throw_not_a_permutation(const std::vector<int>& perm) {
  throw std::runtime_error(fmt::format("In applyPermutation: [{}] is not a permutation", fmt::join(perm, ", ")));
}

}  // namespace post_selection::errors
