#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` with every byte that is not part of a well-formed UTF-8 sequence written as "\xHH"
/// (lower-case hex), so that a message quoting arbitrary input stays decodable.
std::string escape_invalid_utf8(std::string_view text);

/// What a message shows of a text that can be long (a distribution's, a state vector's): the whole
/// text up to `whole` characters (code points), else its first and last `ends` characters joined by
/// "✄✄✄". Written to as a container of UTF-8 bytes (std::back_inserter, fmt::format_to), it keeps
/// only what it shows: the long text itself is never made.
class ShownText {
 public:
  static constexpr std::size_t whole = 203;
  static constexpr std::size_t ends = 100;
  using value_type = char;

  void push_back(char c) noexcept {
    characters_ += starts_character(c);
    if (characters_ <= whole && head_bytes_ < sizeof head_) head_[head_bytes_++] = c;
    tail_[bytes_ % sizeof tail_] = c;
    ++bytes_;
  }

  /// The text as the message shows it.
  std::string text() const;

  /// The characters written so far.
  std::size_t characters() const noexcept { return characters_; }

  static bool starts_character(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

 private:
  static constexpr std::size_t max_character_bytes = 4;
  char head_[whole * max_character_bytes];  // the bytes of the first `whole` characters
  std::size_t head_bytes_ = 0;
  char tail_[ends * max_character_bytes];  // the last bytes written, a ring
  std::size_t bytes_ = 0;
  std::size_t characters_ = 0;
};

/// What a message shows of the text of `value` with the format "{}".
template <class T>
std::string shown_text(const T& value) {
  ShownText shown;
  fmt::format_to(std::back_inserter(shown), "{}", value);
  return shown.text();
}
