#pragma once

#include <string>
#include <string_view>

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` with every byte that is not part of a well-formed UTF-8 sequence written as "\xHH"
/// (lower-case hex), so that a message quoting arbitrary input stays decodable.
std::string escape_invalid_utf8(std::string_view text);
