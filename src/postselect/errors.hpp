#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Every failure of the post-selection language, with its text, in one place.
namespace post_selection::errors {

/// std::runtime_error "[{}] should be a set."
[[noreturn]] void throw_not_a_set(const std::vector<int>& modes);
/// std::runtime_error "[{}] should contains only positive value."
[[noreturn]] void throw_negative_mode(const std::vector<int>& modes);
/// std::runtime_error "Expected photon number must be greater or equal to zero, instead is {}."
[[noreturn]] void throw_negative_count(int count);
/// std::runtime_error "Not node can have only one node."
[[noreturn]] void throw_not_with_several_nodes();
/// std::runtime_error "Can't create a not node with more than one node"
[[noreturn]] void throw_not_construction();
/// std::invalid_argument: an Xor or a Not without children was asked for a result.
[[noreturn]] void throw_missing_child(const char* node_name);
/// std::invalid_argument: the state has no mode `mode`.
[[noreturn]] void throw_mode_out_of_range(long long mode, std::size_t mode_count);
/// std::runtime_error "Couldn't parse post selection expression: {}"
[[noreturn]] void throw_parse_error(const std::string& text);
/// std::runtime_error: the expression nests deeper than `limit` parentheses and NOTs.
[[noreturn]] void throw_too_deep(const std::string& text, int limit);
/// std::runtime_error: merging would nest the expression deeper than `limit`.
[[noreturn]] void throw_merge_too_deep(int limit);
/// std::runtime_error "Cannot shift modes: min is {}, offset is {} (would result in a negative value)"
[[noreturn]] void throw_negative_shift(int min_mode, int offset);
/// std::invalid_argument: the shift would take the largest mode past the 32-bit mode range.
[[noreturn]] void throw_shift_overflow(int max_mode, int offset);
/// std::invalid_argument: the permutation would move `mode` past the 32-bit mode range.
[[noreturn]] void throw_permutation_overflow(int mode, long long target);
/// std::runtime_error "In applyPermutation: first mode can't be negative (here is {})"
[[noreturn]] void throw_negative_first_mode(int first_mode);
/// std::runtime_error "In applyPermutation: [{}] is not a permutation"
[[noreturn]] void throw_not_a_permutation(const std::vector<int>& perm);

}  // namespace post_selection::errors
