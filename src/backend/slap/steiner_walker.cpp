/*
 * Walks the output states of m modes and n photons by growing shapes: level k is a doubly linked
 * list of the modes holding k photons, headed by its highest mode, and each step moves one mode up
 * or down a level. Steps wait on a deque used as a stack, in pairs whose down step pops first and
 * whose up step pops once that subtree is done, so removals are undone in reverse order. At each
 * inner node, the levels that steiner_map_ lists for the current shape choose which modes take the
 * next photon.
 */
#include "backend/slap/steiner_walker.hpp"

#include "backend/slap/walkers.hpp"
#include "runtime/combinatorics.hpp"

namespace Backend {

namespace {

constexpr int cardinal_size = 31;  // computePartialCardinals covers 0 .. 30

}  // namespace

bool isSteinerCompatible(int n) { return n >= 2 && n <= 14; }

SLAPSteinerWalker::SLAPSteinerWalker(int m, int n, std::optional<FsMask>)
    : m_(m), n_(n), partial_cardinals_(computePartialCardinals()) {
  // shape_offsets_[i] adds P(i, i), the partitions of i, to the entry before, giving the base
  // ranks 0, 1, 3, 6 for i = 0 .. 3.
  shape_offsets_.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 1; i <= n; ++i)
    shape_offsets_[static_cast<std::size_t>(i)] = shape_offsets_[static_cast<std::size_t>(i - 1)] +
                                                  partial_cardinals_[static_cast<std::size_t>(i * cardinal_size + i)];
  level_sizes_.assign(static_cast<std::size_t>(n) + 1, 0);
  level_sizes_[0] = m;
  // The children of the root, mode 0 on top.
  for (int x = m - 1; x >= 0; --x) {
    // {x, 0, 1} raises x from level 0 to level 1, and {x, 1, 0}, popped after that subtree, lowers
    // it back.
    operations_.push_back({x, 1, 0});
    operations_.push_back({x, 0, 1});
  }
  // Level 0 holds every mode: head m - 1, prev links going down.
  const auto links = static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(m);
  next_links_.assign(links, 0);
  prev_links_.assign(links, 0);
  for (int x = 0; x < m; ++x) {
    next_links_[static_cast<std::size_t>(x)] = x + 1 < m ? x + 1 : -1;
    prev_links_[static_cast<std::size_t>(x)] = x - 1;
  }
  generateSteinerMap();
  level_heads_.assign(static_cast<std::size_t>(n) + 1, -1);
  level_heads_[0] = m - 1;
  counts_.assign(static_cast<std::size_t>(m), 0);
  combinations_ = prepareCombinations(m, n);
  // Pops mode 0's down step, so the walker starts on one photon in mode 0.
  computeNextNode();
}

void SLAPSteinerWalker::generateSteinerMap() {
  const std::vector<std::vector<int>>& blocks = data_steiner.at(static_cast<std::size_t>(n_ - 2));
  steiner_map_.assign(static_cast<std::size_t>(shape_offsets_[static_cast<std::size_t>(n_)]), {});
  std::vector<int> sizes(static_cast<std::size_t>(n_) + 1, 0);
  for (const std::vector<int>& block : blocks) {
    int photons = 0;
    for (int k = 1; k <= n_; ++k) {
      sizes[static_cast<std::size_t>(k)] = block[static_cast<std::size_t>(k)];
      photons += k * block[static_cast<std::size_t>(k)];
    }
    steiner_map_[static_cast<std::size_t>(shapeRank(sizes, photons))].assign(block.begin() + n_ + 1, block.end());
  }
}

int SLAPSteinerWalker::shapeRank(const std::vector<int>& sizes, int photons) const {
  // With n_ = 3 and parts {2, 1}: start at 6, add P(3, 1) = 1 for the part 2, leaving 1, then add
  // P(1, 0) = 0 for the part 1, giving 7; sizes[0] is never read.
  int rank = shape_offsets_[static_cast<std::size_t>(photons)];
  int rest = photons;
  for (int k = n_; k >= 1 && rest > 0; --k)
    for (int c = sizes[static_cast<std::size_t>(k)]; c > 0 && rest > 0; --c) {
      rank += partial_cardinals_[static_cast<std::size_t>(rest * cardinal_size + k - 1)];
      rest -= k;
    }
  return rank;
}

void SLAPSteinerWalker::computeNextNode() {
  if (operations_.empty()) return;
  while (true) {
    onNode();
    // Up steps close finished subtrees one after another until a down step opens the next node.
    if (current_.down == 1) break;
    goUp();
    if (operations_.empty()) return;
  }
  goDown();
  if (degree_ == n_) return;
  addNextOperation();
}

// The mode's own prev and next entries in this row are left untouched, because goUp reads them
// back.
void SLAPSteinerWalker::onNode() {
  current_ = operations_.back();
  operations_.pop_back();
  const auto row = static_cast<std::size_t>(current_.level) * static_cast<std::size_t>(m_);
  const int x = current_.mode;
  const int prev = prev_links_[row + static_cast<std::size_t>(x)];
  const int next = next_links_[row + static_cast<std::size_t>(x)];
  int& head = level_heads_[static_cast<std::size_t>(current_.level)];
  if (head == x) head = prev;
  if (next != -1) prev_links_[row + static_cast<std::size_t>(next)] = prev;
  if (prev != -1) next_links_[row + static_cast<std::size_t>(prev)] = next;
  --level_sizes_[static_cast<std::size_t>(current_.level)];
}

void SLAPSteinerWalker::goDown() {
  const int x = current_.mode;
  const auto level = static_cast<std::size_t>(current_.level + 1);
  const auto row = level * static_cast<std::size_t>(m_);
  const int head = level_heads_[level];
  // x becomes head of the level above; addNextOperation raises only modes higher than that level's
  // head, so each head stays the highest mode of its level.
  if (head != -1) next_links_[row + static_cast<std::size_t>(head)] = x;
  prev_links_[row + static_cast<std::size_t>(x)] = head;
  next_links_[row + static_cast<std::size_t>(x)] = -1;
  level_heads_[level] = x;
  ++counts_[static_cast<std::size_t>(x)];
  ++level_sizes_[level];
  ++degree_;
}

void SLAPSteinerWalker::goUp() {
  const int x = current_.mode;
  const auto level = static_cast<std::size_t>(current_.level - 1);
  const auto row = level * static_cast<std::size_t>(m_);
  // Steps are undone in reverse order, so the neighbours recorded when onNode removed x are back
  // in place; x returns between them, and becomes head again if it had no next.
  const int prev = prev_links_[row + static_cast<std::size_t>(x)];
  const int next = next_links_[row + static_cast<std::size_t>(x)];
  if (prev != -1) next_links_[row + static_cast<std::size_t>(prev)] = x;
  if (next != -1)
    prev_links_[row + static_cast<std::size_t>(next)] = x;
  else
    level_heads_[level] = x;
  --counts_[static_cast<std::size_t>(x)];
  ++level_sizes_[level];
  --degree_;
}

void SLAPSteinerWalker::addNextOperation() {
  const std::vector<int>& levels = steiner_map_[static_cast<std::size_t>(shapeRank(level_sizes_, degree_))];
  for (const int b : levels) {
    const auto c = static_cast<std::size_t>(b - 1);
    const int available = level_sizes_[c];
    if (available == 0) continue;
    // The modes of b - 1 photons from the highest down, while above every mode already holding b.
    const int floor = level_heads_[static_cast<std::size_t>(b)];
    int d = level_heads_[c];
    // Candidates are pushed from the highest down, so the lowest pops first. For example, with
    // level 1 holding 5, 2, 1 and level 2 holding 3, the floor is 3, so b = 2 offers mode 5 alone.
    for (int taken = 0; d != -1 && d > floor && taken < available; ++taken) {
      operations_.push_back({d, b, 0});
      operations_.push_back({d, b - 1, 1});
      d = prev_links_[c * static_cast<std::size_t>(m_) + static_cast<std::size_t>(d)];
    }
  }
}

std::uint64_t SLAPSteinerWalker::getResultIndex() const {
  return static_cast<std::uint64_t>(getIndexFromFockState(counts_, n_, combinations_));
}

std::uint64_t SLAPSteinerWalker::getFinalSize() const {
  return static_cast<std::uint64_t>(
      MathUtils::comb(static_cast<std::uint32_t>(m_ + n_ - 1), static_cast<std::uint32_t>(n_)));
}

}  // namespace Backend
