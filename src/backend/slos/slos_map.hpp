#pragma once

#include "states/fock_space.hpp"
#include "states/fock_state.hpp"
#include "states/layer_counts.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

/// Allocator whose elements start uninitialised when made without a value: large tables are
/// then first written where they are filled, on the threads that fill them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A vector of trivial values that resize() leaves uninitialised.
template <typename T>
using RawVector = std::vector<T, UninitialisedAllocator<T>>;

/// Live flags of one layer: one bit per state, by full index, or no storage at all when every
/// state is live; and on demand the rank of each set flag among the set flags (the dense index
/// of a live state).
class LiveFlags {
 public:
  /// `bits` clear flags.
  void reset(unsigned long bits);
  /// `bits` set flags, kept without storage.
  void set_all(unsigned long bits) noexcept;
  void set(unsigned long i) noexcept { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  /// set(i) when other threads set flags of the same word.
  void set_shared(unsigned long i) noexcept;
  bool test(unsigned long i) const noexcept { return all_ || ((words_[i >> 6] >> (i & 63)) & 1U); }
  /// True when every flag is set (and none is stored).
  bool all() const noexcept { return all_; }
  /// The 64 flags of word w (stored flags only).
  std::uint64_t word(std::size_t w) const noexcept { return words_[w]; }
  /// Number of flags.
  unsigned long size() const noexcept { return size_; }
  /// Number of set flags.
  unsigned long count() const noexcept;
  /// Prepares rank(); call once the flags are final.
  void prepare_ranks();
  /// Number of set flags before flag i.
  unsigned long rank(unsigned long i) const noexcept {
    if (all_) return i;
    const std::uint64_t below = words_[i >> 6] & ((std::uint64_t{1} << (i & 63)) - 1);
    return ranks_[i >> 6] + static_cast<unsigned long>(__builtin_popcountll(below));
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<unsigned long> ranks_;  // set flags before each word
  unsigned long size_ = 0;
  bool all_ = false;
};

/// Bytes that the map of m modes and n photons holds when no state is pruned, with links of
/// `index_bytes`-byte indices.
double slos_map_bytes(int m, int n, int index_bytes);

/// Bytes that the map of m modes and n photons built over the layers `counts` holds.
double slos_map_bytes(const LayerCounts& counts, int m, int n);

/// The name of that map in memory messages.
std::string slos_map_name(int m, int n);

/// SLOS transition graph of m modes and n photons over dense per-layer indices of type T:
/// link (src, dst) of layer k with mode j says that live state src of layer k plus one photon
/// in mode j is live state dst of layer k + 1. A state is live when it can still reach an
/// output state accepted by the predicate.
template <typename T>
struct SlosMap_t {
  /// One transition, in dense indices of its two layers.
  struct Link {
    T src;
    T dst;
  };

  /// The map of the modes and photon count of `space` (built without predicate).
  SlosMap_t(const FockSpace& space, FockStatePredicate predicate, bool backward);

  /// Links of layer k in order of source, then mode; sets the live flags of layer k.
  void fill_links_forward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper);
  /// Links of layer k in order of target, then mode; sets the live flags of layer k.
  void fill_links_backward(const FockSpace& space, int k, LiveFlags& lower, const LiveFlags& upper);
  /// indices[i] = rank of live state i among the live states of its layer.
  static void compute_reduced_indices(const LiveFlags& flags, std::vector<T>& indices);

  int m = 0;                                 ///< number of modes
  int n = 0;                                 ///< photons of the top layer
  std::vector<RawVector<Link>> links;        ///< links[k]: layer k to layer k + 1
  std::vector<RawVector<std::uint8_t>> modes;  ///< modes[k][l]: mode of the photon added by links[k][l]
  std::vector<FockState> states;             ///< live top-layer states, natural order
  std::vector<std::uint64_t> layer_sizes;    ///< live states per layer, 0..n
  RawVector<unsigned char> codes;            ///< n bytes per state above 8 photons, which `states` view

 private:
  void fill_states(const FockSpace& space, const LiveFlags& kept);
  /// MemoryLimitError unless `more` bytes can still be had.
  void check_room(double more, const std::string& sizes) const;
  /// Turns the per-chunk link counts first[1..] into chunk offsets, then checks the room for and
  /// sizes the links and modes of layer k.
  void size_links(int k, std::vector<unsigned long>& first);
};

/// The map without photons: its single output state is the vacuum of m modes.
template <>
struct SlosMap_t<void> {
  struct Link {};

  int m = 0;
  int n = 0;
  std::vector<std::vector<Link>> links;
  std::vector<std::vector<std::uint8_t>> modes;
  std::vector<FockState> states{FockState()};
};

extern template struct SlosMap_t<unsigned char>;
extern template struct SlosMap_t<unsigned short>;
extern template struct SlosMap_t<unsigned int>;
extern template struct SlosMap_t<unsigned long>;

/// A SLOS map in the narrowest index width that holds N = C(m + n, n) - 1, the count of
/// states of 1 to n photons: none (N = 0), 8, 16, 32 or 64 bits.
class SlosMap
    : public std::variant<SlosMap_t<void>, SlosMap_t<unsigned char>, SlosMap_t<unsigned short>,
                          SlosMap_t<unsigned int>, SlosMap_t<unsigned long>> {
 public:
  using variant::variant;

  /// Replaces the content with the map of (m, n, predicate, direction); the old content stays on
  /// failure. MemoryLimitError, before anything is allocated, when the map cannot be held.
  void build(int m, int n, FockStatePredicate predicate, bool backward);

  /// Number of modes.
  int m() const noexcept;
  /// Photons of the top layer.
  int n() const noexcept;
  /// The output states, natural order.
  const std::vector<FockState>& states() const noexcept;
  /// Bytes the map holds.
  double bytes() const noexcept;
};
