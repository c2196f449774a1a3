#pragma once

#include "postselect/ast.hpp"
#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

/// A post-selection condition on basic states, built from its text form, or empty (accepts all).
class PostSelect {
 public:
  /// The empty condition.
  PostSelect() = default;
  /// Parses and verifies `expression`; empty or spaces only gives the empty condition.
  explicit PostSelect(const std::string& expression);

  /// Whether `state` passes.
  bool operator()(const FockState& state) const;
  /// Whether `state`, which still lacks photons to reach `total_photon_count`, can pass.
  bool operator()(const FockState& state, int total_photon_count) const;
  /// Whether a state of these per-mode photon counts passes.
  bool operator()(const std::vector<int>& counts) const;
  /// Whether a state of these per-mode photon counts can pass once it holds `total_photon_count`.
  bool operator()(const std::vector<int>& counts, int total_photon_count) const;

  /// Text form; "" when empty.
  std::string toString() const;
  /// The states that pass, in input order.
  std::vector<FockState> filter(const std::vector<FockState>& states) const;
  /// The entries whose state passes.
  std::unordered_map<FockState, unsigned long> filter(const std::unordered_map<FockState, unsigned long>& counts) const;

  /// AND-composition with `other`, in place.
  void merge(const PostSelect& other);
  /// Every mode named by a condition.
  std::set<int> getModes() const;
  /// Adds `offset` to every mode; refuses to make a mode negative.
  void shiftModes(int offset);
  /// Maps each mode m in [first_mode, first_mode + size(perm)) to first_mode + perm[m - first_mode].
  void applyPermutation(const std::vector<int>& perm, int first_mode);
  /// Whether the two conditions share no mode (always true when either is empty).
  bool isIndependentWith(const PostSelect& other) const;
  /// Whether `modes` lie all inside or all outside the modes of every condition.
  bool isAllSubsetOrIndependent(const std::vector<int>& modes) const;

  /// Whether no condition is held.
  bool empty() const noexcept { return empty_; }
  /// Back to the empty condition.
  void clear();
  /// The expression's root (the default node when empty).
  const post_selection::ast::Predicate& root() const noexcept { return root_; }
  /// Same emptiness and structurally equal roots.
  bool operator==(const PostSelect& other) const;

 private:
  /// Recomputes largest_mode_ after the tree changed.
  void updateLargestMode();
  /// std::invalid_argument when a state of `mode_count` modes lacks a mode of the expression.
  void checkModeCount(std::size_t mode_count) const;

  post_selection::ast::Predicate root_;
  bool empty_ = true;
  // Checked before every evaluation, so a short state is refused whatever the short-circuits read.
  int largest_mode_ = -1;
};

/// "{}" writes the root's text form, whether empty or not.
template <>
struct fmt::formatter<PostSelect> : fmt::formatter<post_selection::ast::Predicate> {
  template <typename FormatContext>
  auto format(const PostSelect& ps, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<post_selection::ast::Predicate>::format(ps.root(), ctx);
  }
};
