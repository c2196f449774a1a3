#pragma once

#include "states/fock_state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

/// Filter of the states of a Fock space; an empty callable keeps every state.
using FockStatePredicate = std::function<bool(const FockState&)>;

/// Counting table of a space of `m` modes and layers 0..max_n:
/// T[r][c] = C(c + m - r, c), the ways to put at most c photons into modes r..m-1
/// (0 <= r < m, 0 <= c < max_n), built by T[r][c] = T[r][c-1] + T[r+1][c] with checked additions;
/// total = sum_r T[r][max_n-1] = C(m + max_n, max_n) - 1.
class FSILookups_t {
 public:
  /// Counter type; its run-time type name appears in the overflow message.
  using count_type = unsigned long;

  /// Builds the table; "Type {} (m={} max_n={}): cannot compute {} + {}" when a count needs more than 64 bits.
  FSILookups_t(int m, int max_n);

  /// Number of modes.
  int m() const noexcept { return m_; }
  /// Largest photon count.
  int max_n() const noexcept { return max_n_; }
  /// Number of states with 1 to max_n photons, unfiltered.
  count_type total() const noexcept { return total_; }
  /// T[r][c].
  count_type lookup(int r, int c) const noexcept {
    return table_[static_cast<std::size_t>(r) * static_cast<std::size_t>(max_n_) + static_cast<std::size_t>(c)];
  }
  /// C(m + n - 1, n): the states of n photons, unfiltered; 0 for n < 0, invalid_argument above max_n.
  count_type get_full_count(int n) const;

 protected:
  void check_layer(int n) const;

  int m_;
  int max_n_;
  std::vector<count_type> table_;
  count_type total_ = 0;
};

/// Kept-state flags of one layer, one bit per state by raw index, with the number set.
class N_Filling {
 public:
  /// Empty filter.
  N_Filling() = default;
  /// The predicate's answer for every state of m modes and n photons, room for `expected` bits.
  N_Filling(int m, int n, const FockStatePredicate& predicate, unsigned long expected);
  /// The same, with room for the layer's full count.
  N_Filling(int m, int n, const FockStatePredicate& predicate);

  /// Flag of the state of raw index `idx`.
  bool test(unsigned long idx) const noexcept { return (words_[idx >> 6] >> (idx & 63)) & 1U; }
  /// Number of kept states.
  unsigned long count() const noexcept { return count_; }
  /// Number of flags.
  unsigned long size() const noexcept { return size_; }
  /// Number of kept states before raw index `idx`.
  unsigned long rank(unsigned long idx) const noexcept;
  /// Raw index of the kept state of rank `r` (r < count()).
  unsigned long select(unsigned long r) const noexcept;
  /// Bytes of the flags.
  double bytes() const noexcept { return static_cast<double>(words_.capacity() * sizeof(std::uint64_t)); }
  /// Room for `bits` flags.
  void reserve(unsigned long bits) { words_.reserve((bits + 63) / 64); }
  /// Appends a flag.
  void push_back(bool kept);

 private:
  std::vector<std::uint64_t> words_;
  unsigned long size_ = 0;
  unsigned long count_ = 0;
};

/// Filters of every layer: layer max_n by the predicate; a lower layer keeps the states with a
/// kept one-photon-more neighbour, i.e. those from which a kept top state can still be reached.
class FockSpaceFilling {
 public:
  FockSpaceFilling(int m, int max_n, const FockStatePredicate& predicate, const FSILookups_t& table);
  FockSpaceFilling(int m, int max_n, const FockStatePredicate& predicate);

  int m() const noexcept { return m_; }
  int max_n() const noexcept { return max_n_; }
  /// Filter of layer n, 0 <= n <= max_n.
  const N_Filling& layer(int n) const noexcept { return layers_[static_cast<std::size_t>(n)]; }
  /// Bytes of the filters.
  double bytes() const noexcept;

 private:
  int m_;
  int max_n_;
  std::vector<N_Filling> layers_;
};

/// One state of n photons as d[j] = photons in modes j..m-1 (d[0] = n, non-increasing, d[m] = 0);
/// the count of mode j is d[j] - d[j+1].
class DecreasingValues {
 public:
  /// The first state of the layer: d = (n, 0, ..., 0).
  DecreasingValues(int m, int n);

  /// d[j], 0 <= j <= m.
  std::uint32_t operator[](int j) const noexcept { return d_[static_cast<std::size_t>(j)]; }
  /// Number of modes.
  int m() const noexcept { return m_; }
  /// Number of photons.
  int n() const noexcept { return static_cast<int>(d_[0]); }

 protected:
  std::vector<std::uint32_t> d_;
  int m_;
};

/// The kept states of one layer, walked in natural order.
class NPhotonStates {
 public:
  /// End of a walk.
  struct Sentinel {};
  class State;

  /// Layer n of m modes, restricted by `filter` when not null.
  NPhotonStates(const N_Filling* filter, int m, int n) noexcept : filter_(filter), m_(m), n_(n) {}

  State begin() const;
  Sentinel end() const noexcept { return {}; }

  int m() const noexcept { return m_; }
  int n() const noexcept { return n_; }

 private:
  const N_Filling* filter_;
  int m_;
  int n_;
};

/// A position in a layer walk, also its own iterator: raw index (among all states of the layer),
/// decreasing values and, on demand, the decoded FockState.
class NPhotonStates::State : public DecreasingValues {
 public:
  /// First kept state of the layer; the Fock-state limits of m and n apply.
  State(const N_Filling* filter, int m, int n);
  /// The kept state of raw index `raw`, read off the counting table of its space.
  State(const N_Filling* filter, const FSILookups_t& table, int n, unsigned long raw);

  /// Next kept state; clears the validity flag after the last one.
  State& operator++();
  const State& operator*() const noexcept { return *this; }
  bool operator!=(Sentinel) const noexcept { return valid_; }
  bool operator==(Sentinel) const noexcept { return !valid_; }

  /// False once the walk has passed the last state.
  bool valid() const noexcept { return valid_; }
  /// Position among all states of the layer in natural order.
  unsigned long idx() const noexcept { return idx_; }
  /// The state at this position, rewritten at each call, valid until the position moves.
  const FockState& getFS() const;
  /// prod_j (d[j] - d[j+1])!; overflow_error when not finite.
  double prodnfact() const;

 private:
  void advance() noexcept;

  mutable FockState fs_;
  mutable std::vector<unsigned char> code_;
  unsigned long idx_ = 0;
  bool valid_ = true;
  const N_Filling* filter_;
  unsigned long remaining_ = 0;  // kept states after this one, with a filter
};

namespace details {

/// The kept neighbours of a state of layer n one photon away, in layer n + Delta, j ascending:
/// elements (raw index in layer n + Delta, j).
///  - Delta = +1, the one-photon-more neighbours s + 1_j over every mode j. The index starts at
///    s's and grows by T[j+1][d[j]] (1 for the last mode) when the added photon moves from mode j-1 to j.
///  - Delta = -1, the one-photon-less neighbours t - 1_j over the occupied modes j.
template <int Delta>
class NPhotonNeighbours {
 public:
  struct Sentinel {};
  class Iterator {
   public:
    std::pair<unsigned long, int> operator*() const noexcept { return {idx_, mode_}; }
    Iterator& operator++() noexcept;
    bool operator!=(Sentinel) const noexcept { return mode_ < end_; }
    bool operator==(Sentinel) const noexcept { return mode_ >= end_; }
    /// Raw index of the neighbour.
    unsigned long idx() const noexcept { return idx_; }
    /// Mode of the added (or removed) photon.
    int mode() const noexcept { return mode_; }

   private:
    friend NPhotonNeighbours;
    Iterator(const NPhotonNeighbours& range) noexcept;
    void step() noexcept;

    // Self-contained, so an iterator outlives a temporary range.
    unsigned long idx_;
    int mode_;
    int end_;
    const FSILookups_t* table_;
    const N_Filling* filter_;  // of the adjacent layer, null when unfiltered
    const DecreasingValues* base_;
  };

  NPhotonNeighbours(const FSILookups_t* table, const FockSpaceFilling* filling, const DecreasingValues* base,
                    unsigned long idx) noexcept
      : table_(table), filling_(filling), base_(base), idx_(idx) {}

  Iterator begin() const noexcept { return Iterator(*this); }
  Sentinel end() const noexcept { return {}; }

 private:
  const FSILookups_t* table_;
  const FockSpaceFilling* filling_;
  const DecreasingValues* base_;
  unsigned long idx_;
};

/// The one-photon-more neighbours s + 1_j of a state s.
using NPhotonAndOneStates = NPhotonNeighbours<1>;
/// The one-photon-less neighbours t - 1_j of a state t.
using NPhotonMinusOneStates = NPhotonNeighbours<-1>;

// The first neighbour and the step to the next differ by direction; the rest is shared.
template <>
NPhotonAndOneStates::Iterator::Iterator(const NPhotonAndOneStates& range) noexcept;
template <>
void NPhotonAndOneStates::Iterator::step() noexcept;
template <>
NPhotonMinusOneStates::Iterator::Iterator(const NPhotonMinusOneStates& range) noexcept;
template <>
void NPhotonMinusOneStates::Iterator::step() noexcept;

}  // namespace details

/// Fock space of `m` modes in layers of 0..max_n photons. With a predicate on the top layer,
/// every lower layer keeps only the states that can still reach a kept top state.
class FockSpace : public FSILookups_t {
 public:
  /// "Invalid FockSpace parameters (m={} max_n={})" for m < 0, max_n < 0, or m = 0 with photons.
  FockSpace(int m, int max_n, const FockStatePredicate& predicate = {});
  FockSpace(FockSpace&&) noexcept = default;
  FockSpace& operator=(FockSpace&&) noexcept = default;
  ~FockSpace();

  /// The kept states of layer n, 0 <= n <= max_n.
  NPhotonStates FockStates(int n) const;
  /// Number of kept states of layer n (the full count without predicate).
  unsigned long get_count(int n) const;
  /// Position of the state among the kept states of its layer, or nothing when not kept.
  std::optional<unsigned long> get_index(const FockState& state) const;
  /// Position `position` (0-based, among the kept states) of layer n, for walks that start midway.
  NPhotonStates::State state_at(int n, unsigned long position) const;
  /// Kept neighbours with one photon more, in layer n+1 (n < max_n).
  details::NPhotonAndOneStates AddOnePhoton(const NPhotonStates::State& state) const;
  /// Kept neighbours with one photon less, in layer n-1.
  details::NPhotonMinusOneStates RemoveOnePhoton(const NPhotonStates::State& state) const;
  /// The layer filters, or null without predicate.
  const FockSpaceFilling* filling() const noexcept { return filling_.get(); }
  /// Bytes of the counting table and the filters.
  double bytes() const noexcept;

 private:
  std::unique_ptr<FockSpaceFilling> filling_;
};
