#include "runtime/combinatorics.hpp"

#include "runtime/hash.hpp"
#include "states/fock_state.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_set>

namespace MathUtils {

std::int64_t comb(std::uint32_t n, std::uint32_t k) {
  if (k > n) return 0;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // r = C(n, i) after each step, so every division is exact.
  std::uint64_t r = 1;
  const std::uint32_t last = std::min(k, n - k);
  for (std::uint32_t i = 1; i <= last; ++i) {
    const std::uint64_t c = n - i + 1;
    unsigned __int128 next;
    if (c % i == 0)
      next = static_cast<unsigned __int128>(r) * (c / i);
    else if (r % i == 0)
      next = static_cast<unsigned __int128>(r / i) * c;
    else
      next = static_cast<unsigned __int128>(r) * c / i;  // 128 bits: r * c may pass 2^63 from n = 62
    if (next > max) throw std::overflow_error("binomial coefficient exceeds 64 bits");
    r = static_cast<std::uint64_t>(next);
  }
  return static_cast<std::int64_t>(r);
}

int partitions(int n, int k) {
  if (k <= 0 || n < 0) return 0;
  if (k == 1) return 1;
  int total = 0;
  for (int rest = n; rest >= 0; rest -= k) total += partitions(rest, k - 1);
  return total;
}

}  // namespace MathUtils

namespace Utils {

namespace {

// Calls `emit(groups_so_far)` for every grouping, in the order of get_combinations, without
// keeping them: callers that reduce the groupings need memory for the reduction only.
template <typename Emit>
void for_each_grouping(const std::vector<int>& elements, std::span<const int> sizes, Grouping& groups_so_far,
                       Emit& emit) {
  if (sizes.empty()) {
    emit(static_cast<const Grouping&>(groups_so_far));
    return;
  }
  const int k = sizes.front();
  // A negative size is the length error of a list that cannot be made; an oversized one is
  // compared with the elements before anything is allocated for it.
  if (k < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  const std::size_t size = elements.size();
  if (k == 0 || static_cast<std::size_t>(k) > size) return;
  std::vector<std::size_t> pos(static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = i;

  std::vector<int> rest;
  rest.reserve(size - pos.size());
  while (true) {
    Group group(pos.size());
    rest.clear();
    for (std::size_t i = 0, p = 0; i < size; ++i) {
      if (p < pos.size() && pos[p] == i)
        group[p++] = elements[i];
      else
        rest.push_back(elements[i]);
    }
    groups_so_far.push_back(std::move(group));
    for_each_grouping(rest, sizes.subspan(1), groups_so_far, emit);
    groups_so_far.pop_back();

    // Next position tuple in lexicographic order.
    std::size_t i = pos.size();
    while (i > 0 && pos[i - 1] == size - pos.size() + i - 1) --i;
    if (i == 0) return;
    ++pos[i - 1];
    for (std::size_t j = i; j < pos.size(); ++j) pos[j] = pos[j - 1] + 1;
  }
}

struct StatesHash {
  std::size_t operator()(const std::vector<FockState>& states) const noexcept {
    std::uint64_t h = 0;
    for (const FockState& s : states) hash_combine(h, s.hash());
    return h;
  }
};

}  // namespace

Groupings get_combinations(ranges::iota_view<int, int> elements, const std::vector<int>& sizes,
                           Grouping& groups_so_far) {
  return get_combinations(std::vector<int>(elements.begin(), elements.end()), sizes, groups_so_far);
}

Groupings get_combinations(const std::vector<int>& elements, const std::vector<int>& sizes, Grouping& groups_so_far) {
  Groupings out;
  auto keep = [&out](const Grouping& grouping) { out.push_back(grouping); };
  for_each_grouping(elements, sizes, groups_so_far, keep);
  return out;
}

std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes) {
  // Every grouping is turned into its states and offered to the set at once, so memory follows
  // the distinct results. The set sees the same insertions in the same order as if the groupings
  // had been listed first, so it ends in the same state and iterates in the same order.
  std::unordered_set<std::vector<FockState>, StatesHash> distinct;
  std::vector<int> counts;
  auto insert = [&](const Grouping& grouping) {
    std::vector<FockState> states;
    states.reserve(grouping.size());
    for (const Group& group : grouping) {
      counts.assign(static_cast<std::size_t>(state.m()), 0);
      for (int photon : group) ++counts[static_cast<std::size_t>(state.photon2mode(photon))];
      states.emplace_back(counts);
    }
    distinct.insert(std::move(states));
  };
  Grouping stack;
  std::vector<int> photons(static_cast<std::size_t>(state.n()));
  for (int i = 0; i < state.n(); ++i) photons[static_cast<std::size_t>(i)] = i;
  for_each_grouping(photons, sizes, stack, insert);
  std::vector<std::vector<FockState>> result;
  result.reserve(distinct.size());
  while (!distinct.empty()) result.push_back(std::move(distinct.extract(distinct.begin()).value()));
  return result;
}

}  // namespace Utils
