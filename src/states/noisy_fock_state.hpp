#pragma once

#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ParsedBasicState;

/// Basic state whose photons carry a noise tag (0 to 255): photons with equal tags are
/// indistinguishable, photons with different tags are not. Tags follow the photon code and are
/// ascending within each mode.
class NoisyFockState {
 public:
  /// Owned array of one tag per photon.
  using tags_t = std::unique_ptr<unsigned char[]>;

  /// 0 modes, no photons.
  NoisyFockState() noexcept = default;
  /// Same photons, every tag 0.
  explicit NoisyFockState(const FockState& state);
  explicit NoisyFockState(FockState&& state);
  /// Takes `tags` over unchecked: the caller guarantees n tags, ascending within each mode.
  NoisyFockState(FockState state, tags_t tags) noexcept : state_(std::move(state)), tags_(std::move(tags)) {}
  /// One tag per photon in code order; unless `sorted`, each mode's tags are sorted ascending.
  NoisyFockState(FockState state, const std::vector<unsigned char>& tags, bool sorted);
  /// From parsed text: untagged photons of a mode get tag 0.
  explicit NoisyFockState(const ParsedBasicState& parsed);
  /// From the text form, e.g. "|{0}{1},2{3}>".
  explicit NoisyFockState(const char* text);

  NoisyFockState(const NoisyFockState& other);
  NoisyFockState(NoisyFockState&& other) noexcept = default;
  NoisyFockState& operator=(const NoisyFockState& other);
  NoisyFockState& operator=(NoisyFockState&& other) noexcept = default;

  /// The photons without their tags.
  const FockState& state() const noexcept { return state_; }
  /// Number of modes.
  int m() const noexcept { return state_.m(); }
  /// Number of photons.
  int n() const noexcept { return state_.n(); }
  /// Tag of each photon in code order (null when there are no photons).
  const unsigned char* tags() const noexcept { return tags_.get(); }

  /// Photon count of `mode`.
  int operator[](int mode) const { return state_[mode]; }
  /// Mode of photon `photon`.
  int photon2mode(int photon) const { return state_.photon2mode(photon); }
  /// Code position of the first photon of `mode`, or -1.
  int mode2photon(int mode) const { return state_.mode2photon(mode); }
  /// Tags of the photons in `mode`, ascending; empty for an empty or absent mode.
  std::vector<int> get_mode_annotations(unsigned char mode) const;
  /// Tag of photon `photon`.
  int get_photon_annotation(unsigned char photon) const;
  /// One perfect state per distinct tag, ascending by tag; a vacuum gives one vacuum state.
  std::vector<FockState> separate_state() const;
  /// Perfect state of each distinct tag; a vacuum gives an empty map.
  std::map<int, FockState> split_state() const;
  /// Boost's byte-range hash of the tags, seeded by the FockState hash.
  std::uint64_t hash() const noexcept;
  /// Same photons and same tags.
  bool operator==(const NoisyFockState& other) const noexcept;
  /// Text form; tags shown when `show_tags`, else the FockState text.
  std::string to_str(bool show_tags = true) const;

  /// Tensor product in place: `other`'s modes and tags follow this state's.
  NoisyFockState& operator*=(const NoisyFockState& other);
  /// Tensor product.
  friend NoisyFockState operator*(const NoisyFockState& a, const NoisyFockState& b) {
    NoisyFockState r(a);
    r *= b;
    return r;
  }
  /// This state tensored with itself `k` times.
  NoisyFockState pow(unsigned k) const;
  /// Photons of both states in the same modes; between equal tags this state's come first.
  NoisyFockState merge(const NoisyFockState& other) const;
  /// Modes start, start+step, ... before end (step >= 1), with their tags.
  NoisyFockState slice(int start, int end, int step = 1) const;
  /// Copy in which modes start to end-1 are replaced by `other`'s modes and tags.
  NoisyFockState set_slice(const NoisyFockState& other, int start, int end) const;
  /// The state without the listed modes.
  NoisyFockState remove_modes(std::vector<unsigned char> modes) const;
  /// Normalises slice bounds in place: negatives count from the end, then clipped to [0, m] (start only from below).
  void check_slice(int& start, int& end) const noexcept;

 private:
  // Sorts the tags of each run of photons in one mode.
  void sort_noise() noexcept;

  FockState state_;
  tags_t tags_;
};

/// Writes the text form with tags.
std::ostream& operator<<(std::ostream& os, const NoisyFockState& state);

/// Hash functor of maps keyed by NoisyFockState.
template <>
struct std::hash<NoisyFockState> {
  std::size_t operator()(const NoisyFockState& s) const noexcept { return s.hash(); }
};

/// Text form through fmt: "{}" shows the tags ("|{0},0,2{1}>"), "{:h}" (or "hh"...) hides them.
template <>
struct fmt::formatter<NoisyFockState> {
  bool hide_tags = false;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    return parse_hide_spec(ctx, hide_tags, true);
  }

  template <typename FormatContext>
  auto format(const NoisyFockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
    if (hide_tags) return fmt::format_to(ctx.out(), "{}", s.state());
    auto out = fmt::format_to(ctx.out(), "|");
    const unsigned char* code = s.state().code().data();
    const unsigned char* tags = s.tags();
    const int n = s.n();
    int p = 0;
    for (int mode = 0; mode < s.m(); ++mode) {
      if (mode) *out++ = ',';
      if (p == n || code[p] != mode) {
        *out++ = '0';
        continue;
      }
      while (p < n && code[p] == mode) {
        int run = 1;
        while (p + run < n && code[p + run] == mode && tags[p + run] == tags[p]) ++run;
        out = run > 1 ? fmt::format_to(out, "{}{{{}}}", run, int{tags[p]})
                      : fmt::format_to(out, "{{{}}}", int{tags[p]});
        p += run;
      }
    }
    return fmt::format_to(out, ">");
  }
};
