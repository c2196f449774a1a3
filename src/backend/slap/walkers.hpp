#pragma once

#include "states/fs_mask.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace Backend {

// A walk goes depth first over the tree of partial output states: a node at depth d holds d output photons and
// is its parent plus one photon. Walkers decide which nodes are visited and where each leaf (n photons) goes
// in the result; they only promise that each node comes right after an ancestor chain already handed over.

/// Prefix walk: photons are placed in non-decreasing modes, so the path to a leaf is its photon code and leaves
/// come in natural order; the leaf counter is the natural-order index.
class SLAPWalkerNaive {
 public:
  /// Leaf indices are 0, 1, 2, ... in walk order.
  static constexpr bool in_natural_order = true;

  /// Positioned on the single photon in mode 0; the mask is ignored. Needs m >= 1 and n >= 1.
  SLAPWalkerNaive(int m, int n, std::optional<FsMask> mask = std::nullopt);

  /// True once the walk climbed back to the root with no sibling left.
  bool complete() const noexcept { return degree_ == 0; }
  /// Mode of the photon placed last.
  int getMode() const noexcept { return mode_; }
  /// Per-mode photon counts of the current node.
  const std::vector<int>& getState() const noexcept { return counts_; }
  /// Depth of the current node.
  int getDegree() const noexcept { return degree_; }
  /// True on a complete output state.
  bool isOnLeaf() const noexcept { return degree_ == n_; }
  /// Index of the current leaf in the result; once per leaf.
  std::uint64_t getResultIndex() noexcept { return leaf_count_++; }
  /// Next node: the first child of an inner node, else the next sibling of the nearest ancestor that has one.
  void computeNextNode();
  /// Number of result entries, once complete.
  std::uint64_t getFinalSize() const noexcept { return leaf_count_; }

 protected:
  /// Places a photon in `mode`.
  void goDown();
  /// Takes back the last photon; `mode` becomes the next sibling's.
  void goUp();

  int m_;
  int n_;
  std::vector<int> path_;
  int mode_ = 0;
  int degree_ = 0;
  std::vector<int> counts_;
  std::uint64_t leaf_count_ = 0;
};

/// Prefix walk restricted by a mask: a node the mask can no longer accept is skipped with its subtree, so the
/// leaves are the states of FsArray(m, n, mask) in the same order. Since later photons only go to modes at or
/// above the last one, an inner node is also skipped when no condition can be met that way (the modes below
/// are final): its subtree holds no accepted leaf.
class SLAPWalkerFiltered : public SLAPWalkerNaive {
 public:
  /// Positioned on the first node the mask accepts, or complete. The mask must be present; its mode count must
  /// be m (std::runtime_error otherwise).
  SLAPWalkerFiltered(int m, int n, std::optional<FsMask> mask);

  /// Next node that the mask accepts.
  void computeNextNode();

 private:
  /// Some condition can be met by adding the remaining photons to modes at or above the current one.
  bool completable() const;

  FsMask mask_;
  std::vector<int> demands_;  // condition-major: the count each condition asks of each mode, -1 for none
  std::vector<char> minimum_;  // per mode: its demand is a minimum
};

/// m rows of n + m entries, row-major: [i][j] = C(j, i) where j - i < n, the only entries an index of n photons
/// reads; 0 beyond (they may not fit in 64 bits).
std::vector<std::int64_t> prepareCombinations(int m, int n);

/// Natural-order index of the state of these per-mode counts (n photons), with the table of
/// prepareCombinations(counts.size(), n): sum over modes i of C(rem_i + m - 2 - i, m - 1 - i), rem_i the
/// photons after mode i, while some remain.
std::int64_t getIndexFromFockState(const std::vector<int>& counts, int n, const std::vector<std::int64_t>& table);

/// 31 rows of 31 entries, row-major: [i][j] = the partitions of i into at most j parts (MathUtils::partitions).
std::vector<int> computePartialCardinals();

}  // namespace Backend
