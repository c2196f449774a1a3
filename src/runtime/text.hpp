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
/// "✄✄✄". fmt writes the text into it (out()) by chunks, of which it keeps only what it shows: the
/// long text itself is never made. (fmt's buffer, as its own counting buffer does, so that a text
/// is written at fmt's speed.)
class ShownText final : public fmt::detail::buffer<char> {
 public:
  static constexpr std::size_t whole = 203;
  static constexpr std::size_t ends = 100;

  ShownText() noexcept : fmt::detail::buffer<char>(chunk_, 0, sizeof chunk_) {}
  ShownText(const ShownText&) = delete;
  ShownText& operator=(const ShownText&) = delete;

  /// Where fmt::format_to writes the text.
  fmt::appender out() noexcept { return fmt::appender(*this); }

  /// The text as the message shows it.
  std::string text();

  static bool starts_character(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

 protected:
  void grow(std::size_t) override { take(); }

 private:
  /// Counts the chunk's bytes in, keeping what is shown of them, and empties it.
  void take() noexcept;

  static constexpr std::size_t max_character_bytes = 4;
  char chunk_[256];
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
  fmt::format_to(shown.out(), "{}", value);
  return shown.text();
}
