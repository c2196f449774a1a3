#pragma once

#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

/// Filling a BasicStateDistribution from a computed vector of weights over distinct states in a
/// known order (the output of strong simulation).
///
/// The result is exactly the table that inserting the kept entries in order into a table
/// reserved for their number gives, iteration order included. libstdc++ orders a table by the
/// first insertion into each bucket and, within a bucket, by insertion, so any insertion order
/// that keeps those two gives the same table. The fill inserts every bucket's entries together,
/// at the first one: the bucket and its neighbours are then the nodes just linked, and the
/// calling thread only links nodes that worker threads made, in that order, beforehand.
namespace distribution_fill {

/// p = w for real weights, |w|^2 for amplitudes.
template <typename Weight>
inline double probability(const Weight& w) noexcept {
  if constexpr (std::is_floating_point_v<Weight>)
    return w;
  else
    return std::norm(w);
}

/// The computed vector as the fill reads it, from several threads at once.
class Source {
 public:
  /// Number of weights.
  virtual std::size_t size() const noexcept = 0;
  /// Number of weights of [lo, hi) above the threshold.
  virtual std::size_t count(std::size_t lo, std::size_t hi) const noexcept = 0;
  /// Writes the indices of the weights of [lo, hi) above the threshold, in order (hi < 2^32).
  virtual void kept(std::size_t lo, std::size_t hi, std::uint32_t* out) const noexcept = 0;
  /// Probability of weight i.
  virtual double probability(std::size_t i) const noexcept = 0;
  /// State of weight i: a state of the caller's, or a view written into `scratch`.
  virtual const FockState& state(std::size_t i, FockState& scratch) const = 0;
  /// Hints that the state of weight i will soon be read.
  virtual void prefetch(std::size_t i) const noexcept = 0;

 protected:
  ~Source() = default;
};

/// The filled table.
BasicStateDistribution fill(const Source& source);

/// A vector of weights with the threshold and the states of its entries.
template <typename Weight, typename StateAt>
class WeightSource final : public Source {
 public:
  WeightSource(const std::vector<Weight>& weights, double threshold, const StateAt& state_at) noexcept
      : weights_(weights), threshold_(threshold), state_at_(state_at) {}

  std::size_t size() const noexcept override { return weights_.size(); }
  std::size_t count(std::size_t lo, std::size_t hi) const noexcept override {
    std::size_t kept = 0;
    for (std::size_t i = lo; i < hi; ++i) kept += distribution_fill::probability(weights_[i]) > threshold_;
    return kept;
  }
  void kept(std::size_t lo, std::size_t hi, std::uint32_t* out) const noexcept override {
    for (std::size_t i = lo; i < hi; ++i)
      if (distribution_fill::probability(weights_[i]) > threshold_) *out++ = static_cast<std::uint32_t>(i);
  }
  double probability(std::size_t i) const noexcept override { return distribution_fill::probability(weights_[i]); }
  const FockState& state(std::size_t i, FockState& scratch) const override { return state_at_(i, scratch); }
  void prefetch(std::size_t i) const noexcept override {
    if constexpr (requires { state_at_.prefetch(i); }) state_at_.prefetch(i);
  }

 private:
  const std::vector<Weight>& weights_;
  double threshold_;
  const StateAt& state_at_;
};

/// The states of a buffer of codes of `n` bytes each, in order, as views.
struct CodeViews {
  const unsigned char* codes;
  std::size_t n;
  int m;

  const FockState& operator()(std::size_t i, FockState& scratch) const {
    scratch = FockState(m, FockState::code_buffer_t::view(codes + i * n, n));
    return scratch;
  }
  void prefetch(std::size_t i) const noexcept { __builtin_prefetch(codes + i * n); }
};

}  // namespace distribution_fill

/// The distribution of the states whose probability (w, or |w|^2 for amplitudes) exceeds
/// `threshold`, with that probability. `state_at(i, scratch)` gives the state of weight i as a
/// `const FockState&`: one of the caller's, or a view of the caller's codes written into
/// `scratch`; it is called from worker threads, and `state_at.prefetch(i)`, where it exists,
/// hints at what it will read. The states must be distinct.
template <typename Weight, typename StateAt>
BasicStateDistribution threshold_distribution(const std::vector<Weight>& weights, double threshold,
                                              const StateAt& state_at) {
  return distribution_fill::fill(distribution_fill::WeightSource<Weight, StateAt>(weights, threshold, state_at));
}
