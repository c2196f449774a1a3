#pragma once

#include "states/code_buffer.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

class ParsedBasicState;

/// Perfect basic state: `m` modes holding `n` photons, stored as the sorted list of the modes of
/// the photons (the code, one byte per photon). Up to 8 photons need no allocation.
class FockState {
 public:
  /// Buffer type of the photon code.
  using code_buffer_t = CodeBuffer_t<unsigned char, true>;
  /// Largest mode count and photon count accepted by the checking constructors.
  static constexpr int max_modes = 256;
  static constexpr int max_photons = 256;

  /// 0 modes, no photons.
  FockState() noexcept = default;
  /// Vacuum of `m` modes.
  explicit FockState(int m);
  /// First state in natural order: all `n` photons in mode 0.
  FockState(int m, int n);
  /// Takes `code` over as it is (inline, owned or view), without any check.
  FockState(int m, code_buffer_t&& code) noexcept : code_(std::move(code)), m_(m) {}
  /// From per-mode photon counts.
  explicit FockState(const std::vector<int>& counts);
  /// From a parsed basic-state text; refuses noisy or annotated texts.
  explicit FockState(const ParsedBasicState& parsed);
  /// From a basic-state text such as "|1,0,2>".
  explicit FockState(const char* text);

  FockState(const FockState&) = default;
  FockState(FockState&&) noexcept = default;
  FockState& operator=(const FockState&) = default;
  FockState& operator=(FockState&&) noexcept = default;

  /// Number of modes.
  int m() const noexcept { return m_; }
  /// Number of photons.
  int n() const noexcept { return static_cast<int>(code_.size()); }
  /// The photon code: mode of each photon, non-decreasing.
  const code_buffer_t& code() const noexcept { return code_; }

  /// Same mode count, photon count and code.
  bool operator==(const FockState& other) const noexcept;
  /// Sign of the comparison by mode count, then photon count, then code bytes (natural order).
  int spaceship(const FockState& other) const noexcept;
  friend bool operator<(const FockState& a, const FockState& b) noexcept { return a.spaceship(b) < 0; }
  friend bool operator<=(const FockState& a, const FockState& b) noexcept { return a.spaceship(b) <= 0; }
  friend bool operator>(const FockState& a, const FockState& b) noexcept { return a.spaceship(b) > 0; }
  friend bool operator>=(const FockState& a, const FockState& b) noexcept { return a.spaceship(b) >= 0; }

  /// Photon count of `mode`.
  int operator[](int mode) const;
  /// Mode of photon `photon` (its code byte).
  int photon2mode(int photon) const;
  /// Code position of the first photon of `mode`, or -1 when the mode is empty.
  int mode2photon(int mode) const;
  /// Per-mode photon counts.
  std::vector<int> to_vect() const;
  /// Per-mode photon counts written into `counts` (resized to `m`).
  void to_vect(std::vector<int>& counts) const;
  /// Product over the modes of count! (double).
  double prodnfact() const;
  /// hash_combine of m, n and hash_bytes(code) from seed 0 (Boost's scheme).
  std::uint64_t hash() const noexcept;
  /// Text form "|c0,c1,...>".
  std::string to_str() const;

  /// Tensor product in place: `other`'s modes follow this state's.
  FockState& operator*=(const FockState& other);
  /// Tensor product.
  friend FockState operator*(const FockState& a, const FockState& b) {
    FockState r(a);
    r *= b;
    return r;
  }
  /// This state tensored with itself `k` times.
  FockState pow(unsigned k) const;
  /// Photons of both states in the same modes.
  FockState merge(const FockState& other) const;
  /// As merge(other), but an empty state yields `other` itself, moved, without checking `m`.
  FockState merge(FockState&& other) const;
  /// Advances to the next state in natural order; false when wrapping round to the first.
  bool increment();
  /// Every non-empty mode keeps one photon.
  FockState threshold_detection() const;
  /// Every mode keeps at most `k` photons.
  FockState threshold_detection(int k) const;
  /// Modes start, start+step, ... before end.
  FockState slice(int start, int end, int step = 1) const;
  /// Copy in which modes start to end-1 are replaced by the modes of `other`.
  FockState set_slice(const FockState& other, int start, int end) const;
  /// The state without the listed modes.
  FockState remove_modes(const std::vector<unsigned char>& modes) const;
  /// Normalises `start` and `end` in place; outputs the slice's mode count and kept photons.
  void _check_slice(int& start, int& end, int step, int& modes_out, int& photons_out) const;

 private:
  code_buffer_t code_;
  std::int32_t m_ = 0;
};

/// Writes the text form.
std::ostream& operator<<(std::ostream& os, const FockState& state);

/// Hash functor of maps keyed by FockState.
template <>
struct std::hash<FockState> {
  std::size_t operator()(const FockState& s) const noexcept { return s.hash(); }
};

#if defined(__GLIBCXX__)
// libstdc++ stores hash codes in map nodes only for hashes it deems slow. Storing them spares a
// rehash from hashing every key again, and a lookup from reading a key whose hash differs (keys
// above 8 photons live on the heap); iteration order does not change.
template <>
struct std::__is_fast_hash<std::hash<FockState>> : std::false_type {};
#endif

/// Reads the format spec of the richer state kinds up to its closing brace: `hide` is set by "h"
/// (by any run of "h" when `repeated`) and cleared by an empty spec; anything else raises fmt's
/// format error "invalid format for FockState " followed by the rest of the format string.
template <typename ParseContext>
constexpr auto parse_hide_spec(ParseContext& ctx, bool& hide, bool repeated = false) -> decltype(ctx.begin()) {
  const auto it = ctx.begin();
  auto options_end = it;
  while (options_end != ctx.end() && *options_end != '}') ++options_end;
  bool valid = repeated || options_end - it <= 1;
  for (auto p = it; valid && p != options_end; ++p) valid = *p == 'h';
  if (!valid) throw fmt::format_error("invalid format for FockState " + std::string(it, ctx.end()));
  hide = it != options_end;
  return options_end;
}

/// Text form through fmt; takes no format spec.
template <>
struct fmt::formatter<FockState> {
  // Consumes nothing, so any spec makes fmt raise "unknown format specifier".
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const FockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
    auto out = ctx.out();
    *out++ = '|';
    const unsigned char* c = s.code().data();
    const int n = s.n();
    int p = 0;
    for (int mode = 0; mode < s.m(); ++mode) {
      int count = 0;
      while (p < n && c[p] == mode) ++p, ++count;
      if (mode) *out++ = ',';
      // Most counts have one digit: written as it is, a state's text costs a tenth of a call to fmt per mode.
      if (count < 10)
        *out++ = static_cast<char>('0' + count);
      else
        out = fmt::format_to(out, "{}", count);
    }
    *out++ = '>';
    return out;
  }
};
