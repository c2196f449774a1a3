#pragma once

#include "states/fock_space.hpp"
#include "states/fock_state.hpp"

#include <cstdint>
#include <variant>
#include <vector>

/// Live flags of one layer: one bit per state, by full index.
class LiveFlags {
 public:
  /// `bits` clear flags (storage kept when shrinking).
  void reset(unsigned long bits);
  /// Room for `bits` flags.
  void reserve(unsigned long bits) { words_.reserve((bits + 63) / 64); }
  void set(unsigned long i) noexcept { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool test(unsigned long i) const noexcept { return (words_[i >> 6] >> (i & 63)) & 1U; }
  /// Number of flags.
  unsigned long size() const noexcept { return size_; }
  /// Number of set flags.
  unsigned long count() const noexcept;

 private:
  std::vector<std::uint64_t> words_;
  unsigned long size_ = 0;
};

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
  std::vector<std::vector<Link>> links;      ///< links[k]: layer k to layer k + 1
  std::vector<std::vector<std::uint8_t>> modes;  ///< modes[k][l]: mode of the photon added by links[k][l]
  std::vector<FockState> states;             ///< live top-layer states, natural order
  std::vector<std::uint64_t> layer_sizes;    ///< live states per layer, 0..n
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

  /// Replaces the content with the map of (m, n, predicate, direction); the old content stays on failure.
  void build(int m, int n, FockStatePredicate predicate, bool backward);

  /// Number of modes.
  int m() const noexcept;
  /// Photons of the top layer.
  int n() const noexcept;
  /// The output states, natural order.
  const std::vector<FockState>& states() const noexcept;
};
