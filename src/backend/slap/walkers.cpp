#include "backend/slap/walkers.hpp"

#include "runtime/combinatorics.hpp"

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
  while (mode_ >= m_ || degree_ == n_) {
    if (complete()) return;
    goUp();
  }
  goDown();
}

SLAPWalkerFiltered::SLAPWalkerFiltered(int m, int n, std::optional<FsMask> mask)
    : SLAPWalkerNaive(m, n), mask_(std::move(mask.value())) {
  // Back to the root, then to the first accepted node.
  degree_ = 0;
  counts_[0] = 0;
  computeNextNode();
}

void SLAPWalkerFiltered::computeNextNode() {
  while (true) {
    if (mode_ >= m_ || degree_ == n_) {
      if (complete()) return;
      goUp();
    } else {
      goDown();
      if (mask_.inner_match_incomplete_state(counts_, degree_)) return;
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
    index += table[static_cast<std::size_t>(m - 1 - i) * width + static_cast<std::size_t>(m - 2 - i + rem)];
  }
  return index;
}

std::vector<int> computePartialCardinals() {
  // p(i, j) = p(i, j - 1) + p(i - j, j): the partitions without a part j, and those with one taken out.
  constexpr int size = 31;
  std::vector<int> table(size * size, 0);
  for (int i = 0; i < size; ++i) {
    table[static_cast<std::size_t>(i * size + 1)] = 1;
    for (int j = 2; j < size; ++j)
      table[static_cast<std::size_t>(i * size + j)] =
          table[static_cast<std::size_t>(i * size + j - 1)] + (i >= j ? table[static_cast<std::size_t>((i - j) * size + j)] : 0);
  }
  return table;
}

}  // namespace Backend
