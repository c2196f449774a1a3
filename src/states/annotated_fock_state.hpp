#pragma once

#include "states/annotation.hpp"
#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class NoisyFockState;
class ParsedBasicState;

/// Basic state whose photons may carry an Annotation (polarization "P" or any named property).
/// Each annotated mode keeps runs (photon count, annotation): the first run annotates the mode's
/// first photons, the next run the following ones; photons beyond the runs carry no annotation.
class AnnotatedFockState {
 public:
  /// One run: how many photons of the mode carry the annotation.
  using Run = std::pair<std::int32_t, Annotation>;
  /// Runs of each annotated mode.
  using table_t = std::unordered_map<std::uint64_t, std::vector<Run>>;

  /// 0 modes, no photons.
  AnnotatedFockState() noexcept = default;
  /// Vacuum of `m` modes.
  explicit AnnotatedFockState(int m) : state_(m) {}
  /// All `n` photons in mode 0, no annotations.
  AnnotatedFockState(int m, int n) : state_(m, n) {}
  /// Same photons, no annotations.
  explicit AnnotatedFockState(const FockState& state) : state_(state) {}
  explicit AnnotatedFockState(FockState&& state) noexcept : state_(std::move(state)) {}
  /// From per-mode photon counts, no annotations.
  explicit AnnotatedFockState(const std::vector<int>& counts) : state_(counts) {}
  /// From per-mode counts and, per mode, the texts of its photons' annotations.
  AnnotatedFockState(const std::vector<int>& counts, const std::map<int, std::vector<std::string>>& annotations);
  /// From parsed text; refuses texts with noise tags, or with photons and no annotation.
  explicit AnnotatedFockState(const ParsedBasicState& parsed);
  /// From the text form, e.g. "|{P:H},2{P:V}1>".
  explicit AnnotatedFockState(const char* text);
  explicit AnnotatedFockState(const std::string& text) : AnnotatedFockState(text.c_str()) {}
  /// Same photons; each noise tag t becomes the annotation "_:t".
  explicit AnnotatedFockState(const NoisyFockState& noisy);

  AnnotatedFockState(const AnnotatedFockState& other);
  AnnotatedFockState(AnnotatedFockState&& other) noexcept = default;
  AnnotatedFockState& operator=(const AnnotatedFockState& other);
  AnnotatedFockState& operator=(AnnotatedFockState&& other) noexcept = default;

  /// The photons without their annotations.
  const FockState& state() const noexcept { return state_; }
  /// Number of modes.
  int m() const noexcept { return state_.m(); }
  /// Number of photons.
  int n() const noexcept { return state_.n(); }
  /// Runs of `mode`, or null when the mode has no entry.
  const std::vector<Run>* mode_runs(int mode) const;

  /// Photon count of `mode`.
  int operator[](int mode) const { return state_[mode]; }
  /// Mode of photon `photon`.
  int photon2mode(int photon) const { return state_.photon2mode(photon); }
  /// Code position of the first photon of `mode`, or -1.
  int mode2photon(int mode) const { return state_.mode2photon(mode); }
  /// Per-mode photon counts.
  std::vector<int> to_vect() const { return state_.to_vect(); }
  void to_vect(std::vector<int>& counts) const { state_.to_vect(counts); }
  /// Product over the modes of count!.
  double prodnfact() const { return state_.prodnfact(); }

  /// One annotation per photon of `mode`: the runs expanded, then empty ones for the rest.
  std::vector<Annotation> get_mode_annotations(int mode) const;
  /// Annotation of photon `photon` (empty when it carries none).
  Annotation get_photon_annotation(int photon) const;
  /// True when some mode has an entry (possibly with no runs).
  bool has_annotations() const noexcept { return table_ && !table_->empty(); }
  /// True when some annotation holds the tag "P".
  bool has_polarization() const;
  /// The photons, annotations dropped.
  FockState clear_annotations() const { return state_; }
  /// Every non-empty mode keeps one photon; annotations dropped.
  FockState threshold_detection() const { return state_.threshold_detection(); }
  /// Every mode keeps at most `k` photons; annotations dropped.
  FockState threshold_detection(int k) const { return state_.threshold_detection(k); }

  /// combine(FockState hash, sum over entries k of combine(0, combine(combine(0, k), L_k))), where L_k
  /// sums combine(combine(0, count), annotation hash) over the runs, so run order does not matter.
  std::uint64_t hash() const noexcept;
  /// Same photons, same annotated modes, and per mode the same runs (count and text) in any order.
  bool operator==(const AnnotatedFockState& other) const;
  bool operator!=(const AnnotatedFockState& other) const { return !(*this == other); }
  /// Text form, annotations shown or hidden.
  std::string to_str(bool show_annotations = true) const;

  /// Replaces the runs of `mode` by one run per distinct annotation text, ascending by text.
  void set_mode_annotations(int mode, const std::vector<Annotation>& annotations);
  /// Parses the texts of each mode, in ascending mode order, and sets that mode's runs.
  void _set_annotations(const std::map<int, std::vector<std::string>>& annotations);
  /// Every photon carries `annotation`.
  void inject_annotation(const Annotation& annotation);
  /// Replaces the photons by the given counts, leaving the annotations to the caller.
  void _set_fs_vect(const std::vector<int>& counts) { state_ = FockState(counts); }

  /// Tensor product in place: `other`'s modes and runs follow this state's.
  AnnotatedFockState& operator*=(const AnnotatedFockState& other);
  /// Tensor product.
  friend AnnotatedFockState operator*(const AnnotatedFockState& a, const AnnotatedFockState& b) {
    AnnotatedFockState r(a);
    r *= b;
    return r;
  }
  /// This state tensored with itself `k` times.
  AnnotatedFockState pow(unsigned k) const;
  /// Photons of both states in the same modes; equal annotations add up, new ones keep text order.
  AnnotatedFockState merge(const AnnotatedFockState& other) const;
  /// Modes start, start+step, ... before end (step >= 1), with their runs.
  AnnotatedFockState slice(int start, int end, int step = 1) const;
  /// Copy in which modes start to end-1 are replaced by `other`'s modes and runs.
  AnnotatedFockState set_slice(const AnnotatedFockState& other, int start, int end) const;
  /// The state without the listed modes.
  AnnotatedFockState remove_modes(std::vector<unsigned char> modes) const;
  /// The slice normaliser of FockState applied to this state.
  void _check_slice(int& start, int& end, int step, int& modes_out, int& photons_out) const {
    state_._check_slice(start, end, step, modes_out, photons_out);
  }

 private:
  AnnotatedFockState(FockState state, std::unique_ptr<table_t> table) noexcept
      : state_(std::move(state)), table_(std::move(table)) {}
  // The table is created on first use: a null table is an empty one.
  table_t& table();

  FockState state_;
  std::unique_ptr<table_t> table_;
};

/// Writes the text form with annotations.
std::ostream& operator<<(std::ostream& os, const AnnotatedFockState& state);

/// Hash functor of maps keyed by AnnotatedFockState.
template <>
struct std::hash<AnnotatedFockState> {
  std::size_t operator()(const AnnotatedFockState& s) const noexcept { return s.hash(); }
};

/// Text form through fmt: "{}" shows the annotations ("|{P:H},2{P:V}1>"), "{:h}" hides them.
template <>
struct fmt::formatter<AnnotatedFockState> {
  bool hide_annotations = false;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    return parse_hide_spec(ctx, hide_annotations);
  }

  template <typename FormatContext>
  auto format(const AnnotatedFockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
    if (hide_annotations) return fmt::format_to(ctx.out(), "{}", s.state());
    auto out = fmt::format_to(ctx.out(), "|");
    const auto counts = s.to_vect();
    for (int mode = 0; mode < s.m(); ++mode) {
      if (mode) *out++ = ',';
      const auto* runs = s.mode_runs(mode);
      if (!runs || runs->empty()) {
        out = fmt::format_to(out, "{}", counts[mode]);
        continue;
      }
      int annotated = 0;
      for (const auto& [count, annotation] : *runs) {
        if (count > 1) out = fmt::format_to(out, "{}", count);
        out = fmt::format_to(out, "{{{}}}", annotation.to_str());
        annotated += count;
      }
      if (counts[mode] != annotated) out = fmt::format_to(out, "{}", counts[mode] - annotated);
    }
    return fmt::format_to(out, ">");
  }
};
