#include "runtime/text.hpp"

#include <cstddef>

namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string escape_invalid_utf8(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

void ShownText::take() noexcept {
  for (const char c : *this) {
    characters_ += starts_character(c);
    if (characters_ <= whole && head_bytes_ < sizeof head_) head_[head_bytes_++] = c;
    tail_[bytes_ % sizeof tail_] = c;
    ++bytes_;
  }
  clear();
}

std::string ShownText::text() {
  take();
  if (characters_ <= whole) return std::string(head_, head_bytes_);
  // The first `ends` characters: the bytes before the first byte of the next one.
  std::size_t first = 0;
  for (std::size_t seen = 0; first < head_bytes_; ++first) {
    if (starts_character(head_[first]) && seen++ == ends) break;
  }
  // The last `ends` characters, which the ring holds whole (at most 4 bytes each).
  const std::size_t kept = bytes_ < sizeof tail_ ? bytes_ : sizeof tail_;
  std::string last(kept, '\0');
  for (std::size_t i = 0; i < kept; ++i) last[i] = tail_[(bytes_ - kept + i) % sizeof tail_];
  std::size_t from = kept;
  for (std::size_t seen = 0; from > 0 && seen < ends;) seen += starts_character(last[--from]);
  return std::string(head_, first) + "✄✄✄" + last.substr(from);
}
