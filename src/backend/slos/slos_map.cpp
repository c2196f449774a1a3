#include "backend/slos/slos_map.hpp"

#include <bit>
#include <utility>

void LiveFlags::reset(unsigned long bits) {
  words_.assign((bits + 63) / 64, 0);
  size_ = bits;
}

unsigned long LiveFlags::count() const noexcept {
  unsigned long c = 0;
  for (std::uint64_t w : words_) c += static_cast<unsigned long>(std::popcount(w));
  return c;
}

namespace {

/// Number of links from layer k into the live states of layer k + 1: one per occupied mode of
/// each live state, since every predecessor of a live state is live.
unsigned long long count_links(const FockSpace& space, int k, const LiveFlags& upper) {
  const int m = space.m();
  if (upper.count() == upper.size()) return space.get_full_count(k) * static_cast<unsigned long long>(m);
  unsigned long long links = 0;
  for (auto t = space.FockStates(k + 1).begin(); t.valid(); ++t) {
    if (!upper.test(t.idx())) continue;
    for (int j = 0; j < m; ++j) links += t[j] > t[j + 1];
  }
  return links;
}

}  // namespace

template <typename T>
SlosMap_t<T>::SlosMap_t(const FockSpace& space, FockStatePredicate predicate, bool backward)
    : m(space.m()), n(space.max_n()) {
  const std::size_t layers = static_cast<std::size_t>(n);
  links.resize(layers);
  modes.resize(layers);
  layer_sizes.assign(layers + 1, 0);

  // Two flag and two index buffers serve every layer in turn, sized once for the top two.
  LiveFlags upper, lower;
  std::vector<T> upper_index, lower_index;
  const unsigned long top_full = space.get_full_count(n);
  const unsigned long below_full = space.get_full_count(n - 1);
  upper.reserve(top_full);
  lower.reserve(below_full);
  upper_index.reserve(top_full);
  lower_index.reserve(below_full);

  upper.reset(top_full);
  if (!predicate) states.reserve(top_full);
  for (auto s = space.FockStates(n).begin(); s.valid(); ++s) {
    const FockState& state = s.getFS();
    if (predicate && !predicate(state)) continue;
    upper.set(s.idx());
    states.push_back(state);
  }
  layer_sizes[layers] = states.size();
  // Full layers keep their full indices: only pruned layers need a table and renumbered links.
  if (layer_sizes[layers] != upper.size()) compute_reduced_indices(upper, upper_index);

  for (int k = n - 1; k >= 0; --k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const unsigned long long count = count_links(space, k, upper);
    links[kk].reserve(count);
    modes[kk].reserve(count);
    if (backward)
      fill_links_backward(space, k, lower, upper);
    else
      fill_links_forward(space, k, lower, upper);
    layer_sizes[kk] = lower.count();
    const bool dense_src = layer_sizes[kk] != lower.size();
    const bool dense_dst = layer_sizes[kk + 1] != upper.size();
    if (dense_src) compute_reduced_indices(lower, lower_index);
    if (dense_src || dense_dst) {
      for (Link& link : links[kk]) {
        if (dense_src) link.src = lower_index[link.src];
        if (dense_dst) link.dst = upper_index[link.dst];
      }
    }
    std::swap(upper, lower);
    std::swap(upper_index, lower_index);
  }
}

template <typename T>
void SlosMap_t<T>::fill_links_forward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper) {
  lower.reset(space.get_full_count(k));
  std::vector<Link>& out = links[static_cast<std::size_t>(k)];
  std::vector<std::uint8_t>& out_modes = modes[static_cast<std::size_t>(k)];
  for (auto s = space.FockStates(k).begin(); s.valid(); ++s) {
    const T src = static_cast<T>(s.idx());
    bool live = false;
    for (auto it = space.AddOnePhoton(s).begin(); it != details::NPhotonAndOneStates::Sentinel{}; ++it) {
      if (!upper.test(it.idx())) continue;
      live = true;
      out.push_back(Link{src, static_cast<T>(it.idx())});
      out_modes.push_back(static_cast<std::uint8_t>(it.mode()));
    }
    if (live) lower.set(s.idx());
  }
}

template <typename T>
void SlosMap_t<T>::fill_links_backward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper) {
  lower.reset(space.get_full_count(k));
  std::vector<Link>& out = links[static_cast<std::size_t>(k)];
  std::vector<std::uint8_t>& out_modes = modes[static_cast<std::size_t>(k)];
  for (auto t = space.FockStates(k + 1).begin(); t.valid(); ++t) {
    if (!upper.test(t.idx())) continue;
    const T dst = static_cast<T>(t.idx());
    for (auto it = space.RemoveOnePhoton(t).begin(); it != details::NPhotonMinusOneStates::Sentinel{}; ++it) {
      lower.set(it.idx());
      out.push_back(Link{static_cast<T>(it.idx()), dst});
      out_modes.push_back(static_cast<std::uint8_t>(it.mode()));
    }
  }
}

template <typename T>
void SlosMap_t<T>::compute_reduced_indices(const LiveFlags& flags, std::vector<T>& indices) {
  if (indices.size() < flags.size()) indices.resize(flags.size());
  T next = 0;
  for (unsigned long i = 0; i < flags.size(); ++i)
    if (flags.test(i)) indices[i] = next++;
}

template struct SlosMap_t<unsigned char>;
template struct SlosMap_t<unsigned short>;
template struct SlosMap_t<unsigned int>;
template struct SlosMap_t<unsigned long>;

void SlosMap::build(int m, int n, FockStatePredicate predicate, bool backward) {
  const FockSpace space(m, n);
  const unsigned long total = space.total();
  variant& self = *this;
  // Each new map is complete before it replaces the old content.
  if (total == 0) {
    SlosMap_t<void> empty;
    empty.m = m;
    empty.n = n;
    empty.states.assign(1, FockState(m, n));
    self = std::move(empty);
  } else if (total <= 0xFFUL) {
    self = SlosMap_t<unsigned char>(space, std::move(predicate), backward);
  } else if (total <= 0xFFFFUL) {
    self = SlosMap_t<unsigned short>(space, std::move(predicate), backward);
  } else if (total <= 0xFFFFFFFFUL) {
    self = SlosMap_t<unsigned int>(space, std::move(predicate), backward);
  } else {
    self = SlosMap_t<unsigned long>(space, std::move(predicate), backward);
  }
}

int SlosMap::m() const noexcept {
  return std::visit([](const auto& map) { return map.m; }, static_cast<const variant&>(*this));
}

int SlosMap::n() const noexcept {
  return std::visit([](const auto& map) { return map.n; }, static_cast<const variant&>(*this));
}

const std::vector<FockState>& SlosMap::states() const noexcept {
  return std::visit([](const auto& map) -> const std::vector<FockState>& { return map.states; },
                    static_cast<const variant&>(*this));
}
