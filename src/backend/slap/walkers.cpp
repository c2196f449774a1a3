/*
 * Walks the tree of partial output states in natural order, and provides state indexing and
 * partition counts for the other walkers. The prefix walker moves only through goDown and goUp,
 * over its path, its per-mode counts and mode_, the mode to try next. The filtered walker reuses
 * those moves. It tests each new node against the mask and, when the mask's sizes match the walk,
 * checks whether the remaining photons can still meet some condition.
 */
#include "backend/slap/walkers.hpp"

#include "runtime/combinatorics.hpp"

#include <string>
#include <utility>

namespace Backend {

SLAPWalkerNaive::SLAPWalkerNaive(int m, int n, std::optional<FsMask>)
    : m_(m), n_(n), path_(static_cast<std::size_t>(n), 0), counts_(static_cast<std::size_t>(m), 0) {
  goDown();
}

void SLAPWalkerNaive::goDown() {
  path_[static_cast<std::size_t>(degree_)] = mode_;
  ++degree_;
  ++counts_[static_cast<std::size_t>(mode_)];
}

void SLAPWalkerNaive::goUp() {
  --degree_;
  const int last = path_[static_cast<std::size_t>(degree_)];
  --counts_[static_cast<std::size_t>(last)];
  mode_ = last + 1;
}

void SLAPWalkerNaive::computeNextNode() {
  // For m = 2, n = 2 the leaves come as 00, 01, 11: after 01, mode 2 is past the end, so the walk
  // climbs to the root and opens the root's child in mode 1.
  while (mode_ >= m_ || degree_ == n_) {
    if (complete()) return;
    goUp();
  }
  goDown();
}

SLAPWalkerFiltered::SLAPWalkerFiltered(int m, int n, std::optional<FsMask> mask)
    : SLAPWalkerNaive(m, n), mask_(std::move(mask.value())) {
  // The early cut needs the mask's photon count to be the walk's; otherwise only the mask's own test applies.
  if (mask_.n == n && mask_.m == m) {
    for (const std::string& condition : mask_.conditions)
      for (const char c : condition) {
        const auto code = static_cast<unsigned char>(c);
        // Characters in a fixed range become counts by their offset from its start; any other
        // character means no demand. completable reads m entries per condition.
        demands_.push_back(code >= 48 && code <= 79 ? code - 48 : -1);
      }
    minimum_.assign(static_cast<std::size_t>(m), 0);
    for (std::size_t i = 0; i < mask_.unbounded_modes.size() && i < minimum_.size(); ++i)
      minimum_[i] = mask_.unbounded_modes[i];
  }
  // Back to the root, then to the first accepted node.
  degree_ = 0;
  counts_[0] = 0;
  computeNextNode();
}

bool SLAPWalkerFiltered::completable() const {
  if (mask_.conditions.empty() || minimum_.empty()) return true;
  const int remaining = n_ - degree_;
  const auto m = static_cast<std::size_t>(m_);
  const auto last = static_cast<std::size_t>(mode_);
  // Below the last mode the counts are final, so an exact demand needs k == d and a minimum needs
  // k >= d. At or above it, an exact demand can still take up to d - k more, while a minimum needs
  // its shortfall and absorbs any surplus.
  for (std::size_t c = 0; c < mask_.conditions.size(); ++c) {
    const int* demand = demands_.data() + c * m;
    bool ok = true;
    bool unlimited = false;  // a mode at or above the last one takes any number of photons
    int shortfall = 0, room = 0;
    for (std::size_t j = 0; j < m && ok; ++j) {
      const int d = demand[j], k = counts_[j];
      if (d < 0) {
        unlimited = unlimited || j >= last;
      } else if (minimum_[j]) {
        if (j < last) {
          ok = k >= d;
        } else {
          shortfall += k < d ? d - k : 0;
          unlimited = true;
        }
      } else if (j < last) {
        ok = k == d;
      } else {
        ok = k <= d;
        shortfall += d - k;
        room += d - k;
      }
    }
    // Example: with 2 photons left and two open modes each asked for exactly 1 and holding none,
    // shortfall is 2 and room is 2, so the condition can be met; with 3 left, the extra photon
    // fits nowhere unless some mode is unlimited.
    if (ok && shortfall <= remaining && (unlimited || remaining <= room)) return true;
  }
  return false;
}

void SLAPWalkerFiltered::computeNextNode() {
  while (true) {
    if (mode_ >= m_ || degree_ == n_) {
      if (complete()) return;
      goUp();
    } else {
      goDown();
      if (mask_.inner_match_incomplete_state(counts_, degree_) && (degree_ == n_ || completable())) return;
      goUp();
    }
  }
}

std::vector<std::int64_t> prepareCombinations(int m, int n) {
  const auto width = static_cast<std::size_t>(n + m);
  std::vector<std::int64_t> table(static_cast<std::size_t>(m) * width, 0);
  for (int i = 0; i < m; ++i)
    for (int j = i; j < n + m && j - i < n; ++j)
      table[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(j)] =
          MathUtils::comb(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(i));
  return table;
}

std::int64_t getIndexFromFockState(const std::vector<int>& counts, int n, const std::vector<std::int64_t>& table) {
  const auto m = static_cast<int>(counts.size());
  const auto width = static_cast<std::size_t>(n + m);
  int rem = n;
  std::int64_t index = 0;
  for (int i = 0; i < m; ++i) {
    rem -= counts[static_cast<std::size_t>(i)];
    if (rem <= 0) break;
    // For m = 2, n = 2: (2, 0) gives 0, (1, 1) gives C(1, 1) = 1 and (0, 2) gives C(2, 1) = 2,
    // which is the prefix walk's order.
    index += table[static_cast<std::size_t>(m - 1 - i) * width + static_cast<std::size_t>(m - 2 - i + rem)];
  }
  return index;
}

std::vector<int> computePartialCardinals() {
  // p(i, j) = p(i, j - 1) + p(i - j, j): the partitions without a part j, and those with one taken out.
  constexpr int size = 31;
  std::vector<int> table(size * size, 0);
  const auto at = [&table](int i, int j) -> int& { return table[static_cast<std::size_t>(i * size + j)]; };
  for (int i = 0; i < size; ++i) {
    at(i, 1) = 1;
    // p(4, 2) = p(4, 1) + p(2, 2) = 1 + 2 = 3, namely {4}, {3, 1}, {2, 2}.
    for (int j = 2; j < size; ++j) at(i, j) = at(i, j - 1) + (i >= j ? at(i - j, j) : 0);
  }
  return table;
}

}  // namespace Backend
