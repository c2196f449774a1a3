#include "backend/slos/slos_map.hpp"

#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

void LiveFlags::reset(unsigned long bits) {
  words_.assign((bits + 63) / 64, 0);
  size_ = bits;
  ranks_.clear();
  all_ = false;
}

void LiveFlags::set_all(unsigned long bits) noexcept {
  words_.clear();
  ranks_.clear();
  size_ = bits;
  all_ = true;
}

void LiveFlags::set_shared(unsigned long i) noexcept {
  std::atomic_ref<std::uint64_t>(words_[i >> 6]).fetch_or(std::uint64_t{1} << (i & 63), std::memory_order_relaxed);
}

unsigned long LiveFlags::count() const noexcept {
  if (all_) return size_;
  unsigned long c = 0;
  for (std::uint64_t w : words_) c += static_cast<unsigned long>(std::popcount(w));
  return c;
}

void LiveFlags::prepare_ranks() {
  if (all_) return;
  ranks_.resize(words_.size());
  unsigned long r = 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    ranks_[w] = r;
    r += static_cast<unsigned long>(std::popcount(words_[w]));
  }
}

namespace {

/// States per chunk of a parallel pass: a multiple of 64, so that no two chunks share a flag word.
constexpr unsigned long chunk_states = 1UL << 14;

unsigned long chunks_of(unsigned long states) { return (states + chunk_states - 1) / chunk_states; }

/// Threads for a pass over `states` states: one for small layers.
unsigned threads_for(unsigned long states) { return states >= 4 * chunk_states ? effective_thread_count() : 1; }

/// Writes the photon code of the state with decreasing values d into `out`.
inline void write_code(const DecreasingValues& d, int m, unsigned char* out) noexcept {
  for (int j = 0; j < m; ++j)
    for (std::uint32_t c = d[j] - d[j + 1]; c > 0; --c) *out++ = static_cast<unsigned char>(j);
}

/// Replaces the n-byte code by the code of the next state in natural order (which must exist):
/// the last photon not in the last mode moves one mode on, and every photon after it joins it.
inline void next_code(unsigned char* code, std::size_t n, int m) noexcept {
  const auto last = static_cast<unsigned char>(m - 1);
  std::size_t p = n - 1;
  while (code[p] == last) --p;
  std::memset(code + p, code[p] + 1, n - p);
}

/// Calls emit(t, j) for the one-photon-more neighbours s + 1_j of the state s of raw index i,
/// j ascending, t their raw index in the next layer.
template <typename Emit>
inline void add_one_photon(const FSILookups_t& table, const DecreasingValues& s, unsigned long i, int m, Emit&& emit) {
  unsigned long t = i;
  emit(t, 0);
  for (int j = 1; j < m; ++j) {
    t += j + 1 == m ? 1 : table.lookup(j + 1, static_cast<int>(s[j]));
    emit(t, j);
  }
}

}  // namespace

double slos_map_bytes(int m, int n, int index_bytes) {
  if (n <= 0) return 0.0;
  const double top = binomial_count(m + n - 1, n);
  const double links = m * binomial_count(m + n - 1, n - 1);
  const double code = n > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? n : 0;
  return links * (2.0 * index_bytes + 1.0) + top * (static_cast<double>(sizeof(FockState)) + code);
}

std::string slos_map_name(int m, int n) { return fmt::format("the SLOS link map of {} modes and {} photons", m, n); }

double slos_map_bytes(const LayerCounts& counts, int m, int n) {
  if (n <= 0) return static_cast<double>(sizeof(FockState));
  // The index width that build() chooses for the states of 1 to n photons.
  const double total = binomial_count(m + n, n) - 1;
  const double index = total <= 0xFFp0 ? 1 : total <= 0xFFFFp0 ? 2 : total <= 0xFFFFFFFFp0 ? 4 : 8;
  double links = 0;
  for (const double l : counts.links) links += l;
  const double states = counts.live[static_cast<std::size_t>(n)];
  const double code = n > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? n : 0;
  return links * (2.0 * index + 1.0) + states * (static_cast<double>(sizeof(FockState)) + code);
}

template <typename T>
SlosMap_t<T>::SlosMap_t(const FockSpace& space, FockStatePredicate predicate, bool backward)
    : m(space.m()), n(space.max_n()) {
  const std::size_t layers = static_cast<std::size_t>(n);
  links.resize(layers);
  modes.resize(layers);
  layer_sizes.assign(layers + 1, 0);
  if (!predicate)
    check_memory(slos_map_bytes(m, n, sizeof(T)), slos_map_name(m, n),
                 fmt::format("{:.0f} output states, {:.0f} links", binomial_count(m + n - 1, n),
                             m * binomial_count(m + n - 1, n - 1)));

  // Layers whose states are all live keep no flags and need no renumbering.
  LiveFlags flags[2];
  LiveFlags* upper = &flags[0];
  const unsigned long full = space.get_full_count(n);
  if (predicate) {
    // Two layers of flags and the ranks of one: about 3 bits per top-layer state.
    check_memory(3.0 * static_cast<double>(full) / 8.0, slos_map_name(m, n), fmt::format("flags of {} states", full));
    upper->reset(full);
    // The predicate sees every state once, in natural order, on this thread.
    unsigned long kept = 0;
    unsigned char code[FockState::max_photons];
    write_code(space.state_at(n, 0), m, code);
    const std::size_t bytes = static_cast<std::size_t>(n);
    for (unsigned long i = 0; i < full; ++i) {
      if (predicate(FockState(m, FockState::code_buffer_t::view(code, bytes)))) {
        upper->set(i);
        ++kept;
      }
      if (i + 1 < full) next_code(code, bytes, m);
    }
    if (kept == full) upper->set_all(full);
  } else {
    upper->set_all(full);
  }
  fill_states(space, *upper);
  layer_sizes[layers] = states.size();
  upper->prepare_ranks();

  for (int k = n - 1; k >= 0; --k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    LiveFlags& lower = upper == &flags[0] ? flags[1] : flags[0];
    if (backward)
      fill_links_backward(space, k, lower, *upper);
    else
      fill_links_forward(space, k, lower, *upper);
    layer_sizes[kk] = lower.count();
    lower.prepare_ranks();
    // Pruned layers are renumbered densely: the rank of a live state among the live states.
    if (!lower.all() || !upper->all()) {
      RawVector<Link>& out = links[kk];
      const unsigned long count = out.size();
      for_each_chunk(chunks_of(count), threads_for(count), [&](std::size_t c) {
        const unsigned long hi = std::min(count, (c + 1) * chunk_states);
        for (unsigned long l = c * chunk_states; l < hi; ++l)
          out[l] = Link{static_cast<T>(lower.rank(out[l].src)), static_cast<T>(upper->rank(out[l].dst))};
      });
    }
    upper = &lower;
  }
}

template <typename T>
void SlosMap_t<T>::check_room(double more, const std::string& sizes) const {
  // What the map holds already is in use: the limit has counted it.
  check_memory(more, slos_map_name(m, n), sizes);
}

template <typename T>
void SlosMap_t<T>::fill_states(const FockSpace& space, const LiveFlags& kept) {
  const unsigned long full = space.get_full_count(n);
  const unsigned long count = kept.count();
  const std::size_t bytes = static_cast<std::size_t>(n);
  const bool views = bytes > FockState::code_buffer_t::inline_capacity;
  if (!kept.all()) check_room(static_cast<double>(count) * (sizeof(FockState) + (views ? bytes : 0)), fmt::format("{} output states", count));
  // Output positions of the chunks: kept states before each.
  const std::size_t chunks = chunks_of(full);
  std::vector<unsigned long> first(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const unsigned long hi = std::min(full, (c + 1) * chunk_states);
    unsigned long in = hi - c * chunk_states;
    if (!kept.all()) {
      in = 0;
      for (unsigned long w = c * chunk_states / 64; w < (hi + 63) / 64; ++w)
        in += static_cast<unsigned long>(std::popcount(kept.word(w)));
    }
    first[c + 1] = first[c] + in;
  }
  if (views) codes.resize(count * bytes);
  // The list is zeroed on this thread: its pages are first provided on all of them.
  states.reserve(count);
  touch_pages(states.data(), count * sizeof(FockState), threads_for(count));
  states.resize(count);
  for_each_chunk(chunks, threads_for(full), [&](std::size_t c) {
    const unsigned long lo = c * chunk_states, hi = std::min(full, lo + chunk_states);
    unsigned long out = first[c];
    // The chunk's first code is decoded, each next one is its successor in natural order.
    unsigned char code[FockState::max_photons];
    write_code(space.state_at(n, lo), m, code);
    for (unsigned long i = lo; i < hi; ++i) {
      if (kept.test(i)) {
        if (views) {
          unsigned char* slot = codes.data() + out * bytes;
          std::memcpy(slot, code, bytes);
          states[out] = FockState(m, FockState::code_buffer_t::view(slot, bytes));
        } else {
          states[out] = FockState(m, FockState::code_buffer_t(code, bytes));
        }
        ++out;
      }
      if (i + 1 < hi) next_code(code, bytes, m);
    }
  });
}

template <typename T>
void SlosMap_t<T>::size_links(int k, std::vector<unsigned long>& first) {
  const std::size_t chunks = first.size() - 1;
  for (std::size_t c = 0; c < chunks; ++c) first[c + 1] += first[c];
  const std::size_t kk = static_cast<std::size_t>(k);
  check_room(static_cast<double>(first[chunks]) * (2 * sizeof(T) + 1), fmt::format("{} links from layer {}", first[chunks], k));
  links[kk].resize(first[chunks]);
  modes[kk].resize(first[chunks]);
}

template <typename T>
void SlosMap_t<T>::fill_links_forward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper) {
  const unsigned long full = space.get_full_count(k);
  const std::size_t chunks = chunks_of(full);
  const unsigned threads = threads_for(full);
  // Links per chunk: m per state when every upper state is live, else counted first.
  std::vector<unsigned long> first(chunks + 1, 0);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const unsigned long lo = c * chunk_states, hi = std::min(full, lo + chunk_states);
    unsigned long count = (hi - lo) * static_cast<unsigned long>(m);
    if (!upper.all()) {
      count = 0;
      for (NPhotonStates::State s = space.state_at(k, lo); s.valid() && s.idx() < hi; ++s)
        add_one_photon(space, s, s.idx(), m, [&](unsigned long t, int) { count += upper.test(t); });
    }
    first[c + 1] = count;
  });
  size_links(k, first);
  // Below a layer of live states every state is live: it has m live neighbours.
  const bool all = upper.all();
  if (all)
    lower.set_all(full);
  else
    lower.reset(full);
  Link* out = links[static_cast<std::size_t>(k)].data();
  std::uint8_t* out_modes = modes[static_cast<std::size_t>(k)].data();
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const unsigned long lo = c * chunk_states, hi = std::min(full, lo + chunk_states);
    unsigned long l = first[c];
    for (NPhotonStates::State s = space.state_at(k, lo); s.valid() && s.idx() < hi; ++s) {
      const unsigned long i = s.idx();
      const unsigned long before = l;
      add_one_photon(space, s, i, m, [&](unsigned long t, int j) {
        if (!all && !upper.test(t)) return;
        out[l] = Link{static_cast<T>(i), static_cast<T>(t)};
        out_modes[l] = static_cast<std::uint8_t>(j);
        ++l;
      });
      if (!all && l != before) lower.set(i);  // chunks own whole flag words
    }
  });
}

template <typename T>
void SlosMap_t<T>::fill_links_backward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper) {
  const unsigned long full = space.get_full_count(k + 1);
  const std::size_t chunks = chunks_of(full);
  const unsigned threads = threads_for(full);
  // One link per occupied mode of each live target.
  std::vector<unsigned long> first(chunks + 1, 0);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const unsigned long lo = c * chunk_states, hi = std::min(full, lo + chunk_states);
    unsigned long count = 0;
    for (NPhotonStates::State t = space.state_at(k + 1, lo); t.valid() && t.idx() < hi; ++t)
      if (upper.test(t.idx()))
        for (int j = 0; j < m; ++j) count += t[j] > t[j + 1];
    first[c + 1] = count;
  });
  size_links(k, first);
  // Below a layer of live states every state is live: each leads to some of them.
  const bool all = upper.all();
  if (all)
    lower.set_all(space.get_full_count(k));
  else
    lower.reset(space.get_full_count(k));
  Link* out = links[static_cast<std::size_t>(k)].data();
  std::uint8_t* out_modes = modes[static_cast<std::size_t>(k)].data();
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const unsigned long lo = c * chunk_states, hi = std::min(full, lo + chunk_states);
    unsigned long l = first[c];
    for (NPhotonStates::State t = space.state_at(k + 1, lo); t.valid() && t.idx() < hi; ++t) {
      if (!upper.test(t.idx())) continue;
      const T dst = static_cast<T>(t.idx());
      for (auto it = space.RemoveOnePhoton(t).begin(); it != details::NPhotonMinusOneStates::Sentinel{}; ++it) {
        if (!all) lower.set_shared(it.idx());  // sources of different chunks may share flag words
        out[l] = Link{static_cast<T>(it.idx()), dst};
        out_modes[l] = static_cast<std::uint8_t>(it.mode());
        ++l;
      }
    }
  });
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

double SlosMap::bytes() const noexcept {
  return std::visit(
      [](const auto& map) {
        double bytes = static_cast<double>(map.states.capacity() * sizeof(FockState));
        if constexpr (requires { map.codes; }) {
          bytes += static_cast<double>(map.codes.capacity());
          for (const auto& layer : map.links) bytes += static_cast<double>(layer.capacity() * sizeof(layer[0]));
          for (const auto& layer : map.modes) bytes += static_cast<double>(layer.capacity());
        }
        return bytes;
      },
      static_cast<const variant&>(*this));
}

const std::vector<FockState>& SlosMap::states() const noexcept {
  return std::visit([](const auto& map) -> const std::vector<FockState>& { return map.states; },
                    static_cast<const variant&>(*this));
}
