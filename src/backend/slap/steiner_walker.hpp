#pragma once

#include "states/fs_mask.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Backend {

/// Shape tables of the Steiner walk, entry n - 2 for n = 2 .. 14 photons. A block encodes one shape, then the
/// levels at which it grows: n - parts, c_1 .. c_n (c_k parts of k photons), then 1 to 4 levels b (one mode
/// of b - 1 photons receives one more). From the empty shape, every partition of n is reached by exactly one
/// chain of listed shapes. Built when the module loads.
extern const std::vector<std::vector<std::vector<int>>> data_steiner;

/// True when data_steiner has a table for n photons: 2 <= n <= 14.
bool isSteinerCompatible(int n);

/// Walker that grows output states along chains of shapes (partitions of the photons placed) taken from
/// data_steiner, so that partial states are shared by more leaves than in the prefix walk. Within a level a
/// mode only enters above every mode already there, which makes each state of m modes and n photons one leaf.
/// Leaves do not come in natural order: their index is computed.
class SLAPSteinerWalker {
 public:
  /// Leaf indices are not sequential.
  static constexpr bool in_natural_order = false;

  /// Positioned on the single photon in mode 0; the mask is ignored. Needs isSteinerCompatible(n) and m >= 1.
  SLAPSteinerWalker(int m, int n, std::optional<FsMask> mask = std::nullopt);

  /// True once no step is pending.
  bool complete() const noexcept { return operations_.empty(); }
  /// Mode of the photon placed last.
  int getMode() const noexcept { return current_.mode; }
  /// Per-mode photon counts of the current node.
  const std::vector<int>& getState() const noexcept { return counts_; }
  /// Depth of the current node.
  int getDegree() const noexcept { return degree_; }
  /// True on a complete output state.
  bool isOnLeaf() const noexcept { return degree_ == n_; }
  /// Natural-order index of the current leaf.
  std::uint64_t getResultIndex() const;
  /// Next node, depth first.
  void computeNextNode();
  /// C(m + n - 1, n).
  std::uint64_t getFinalSize() const;

  /// One step: `down` = 1 adds a photon to `mode`, which holds `level`; `down` = 0 takes one back.
  struct Operation {
    int mode;
    int level;
    int down;
  };

 private:
  /// Levels of every listed shape, by shape rank.
  void generateSteinerMap();
  /// Rank of the shape with these level sizes: O(l) + sum over the parts, largest first, of P(r, k - 1).
  int shapeRank(const std::vector<int>& sizes, int photons) const;
  /// Pushes the children of the current node.
  void addNextOperation();
  /// Pops the next step and unlinks its mode from its level.
  void onNode();
  /// Links the mode one level up.
  void goDown();
  /// Relinks the mode one level down, where it was.
  void goUp();

  int m_;
  int n_;
  std::vector<int> counts_;
  std::vector<std::vector<int>> steiner_map_;
  std::deque<Operation> operations_;
  std::vector<int> partial_cardinals_;
  std::vector<int> shape_offsets_;
  std::vector<int> level_sizes_;
  std::vector<int> next_links_;
  std::vector<int> prev_links_;
  std::vector<int> level_heads_;
  int degree_ = 0;
  std::vector<std::int64_t> combinations_;
  Operation current_{0, 0, 0};
};

}  // namespace Backend
