#pragma once

#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"

#include <atomic>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

/// Filling a BasicStateDistribution from a computed vector of weights over distinct states of
/// `m` modes and `n` photons in a known order (the output of strong simulation).
///
/// The result is exactly the table that inserting the kept entries in order into a table
/// reserved for their number gives, iteration order included. libstdc++ orders a table by the
/// first insertion into each bucket and, within a bucket, by insertion, so any insertion order
/// that keeps those two gives the same table. Large fills hash every state on worker threads,
/// gather each bucket's entries next to the first of them, then insert them in that order: the
/// calling thread reads its input in sequence, and each bucket's chain and the nodes around it
/// are the nodes just linked, where in-order insertion walks a chain of cache misses for every
/// state whose bucket is already taken.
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
  /// Mode count and photon count of every state.
  virtual int m() const noexcept = 0;
  virtual int n() const noexcept = 0;
  /// Number of weights of [lo, hi) above the threshold.
  virtual std::size_t count(std::size_t lo, std::size_t hi) const noexcept = 0;
  /// Writes the offsets from lo of the weights of [lo, hi) above the threshold, in order
  /// (hi - lo < 2^32).
  virtual void kept(std::size_t lo, std::size_t hi, std::uint32_t* out) const noexcept = 0;
  /// Probability of weight i.
  virtual double probability(std::size_t i) const noexcept = 0;
  /// The n-byte photon code of the state of weight i.
  virtual const unsigned char* code(std::size_t i) const noexcept = 0;
  /// Hints that weight i and its code will soon be read.
  virtual void prefetch(std::size_t i) const noexcept = 0;

 protected:
  ~Source() = default;
};

/// The filled table.
BasicStateDistribution fill(const Source& source);

/// Bytes that a fill of `kept` states of `photons` photons takes at its largest, on the threads
/// that the configuration gives it: for each state, the table's node (in small blocks) and bucket
/// and the fill's own arrays of the kept entries; beside them, the ring of chunks of nodes passed
/// between its threads, which grows with their number.
double fill_bytes(double kept, int photons);

namespace detail {
/// Set while a LinkerHold lives: the only cost of the hook on a normal fill is its load.
extern std::atomic<bool> linker_held;
/// Set while a NodesHere lives.
extern std::atomic<bool> nodes_here;
/// Waits until each of the `ring` slots of `made` (1 + the chunk made into it, 0 while empty)
/// holds a chunk, or the hold's deadline has passed.
void hold_linker(const std::atomic<std::size_t>* made, std::size_t ring);
}  // namespace detail

/// For tests: while it lives, the thread that links a fill's chunks into the table waits, before
/// the first of them, until the node makers on other threads have filled every slot of the ring
/// of chunks, as far ahead of it as they can get; should they fail to, until `deadline` has
/// passed. A fill that makes its nodes on the linking thread does not wait. One at a time.
class LinkerHold {
 public:
  explicit LinkerHold(std::chrono::milliseconds deadline);
  ~LinkerHold();
  LinkerHold(const LinkerHold&) = delete;
  LinkerHold& operator=(const LinkerHold&) = delete;
  /// Whether every slot of the ring held a chunk when the last fill's linking began.
  bool ring_was_full() const noexcept;
};

/// For tests: while it lives, fills make their nodes on the calling thread, as where the memory
/// that a run leaves would not hold them made on workers. One at a time.
class NodesHere {
 public:
  NodesHere() noexcept;
  ~NodesHere();
  NodesHere(const NodesHere&) = delete;
  NodesHere& operator=(const NodesHere&) = delete;
};

/// Sum of the probabilities of `weights` above `threshold`, added in order.
template <typename Weight>
double kept_mass(const std::vector<Weight>& weights, double threshold) noexcept {
  double mass = 0;
  for (const Weight& w : weights) {
    const double p = distribution_fill::probability(w);
    if (p > threshold) mass += p;
  }
  return mass;
}

/// A vector of weights with the threshold, the codes of its states and a divisor of the kept
/// probabilities (the threshold applies before the division).
template <typename Weight, typename CodeAt>
class WeightSource final : public Source {
 public:
  WeightSource(const std::vector<Weight>& weights, double threshold, int m, int n, const CodeAt& code_at,
               double divisor = 1) noexcept
      : weights_(weights), threshold_(threshold), m_(m), n_(n), code_at_(code_at), divisor_(divisor) {}

  std::size_t size() const noexcept override { return weights_.size(); }
  int m() const noexcept override { return m_; }
  int n() const noexcept override { return n_; }
  std::size_t count(std::size_t lo, std::size_t hi) const noexcept override {
    std::size_t kept = 0;
    for (std::size_t i = lo; i < hi; ++i) kept += distribution_fill::probability(weights_[i]) > threshold_;
    return kept;
  }
  void kept(std::size_t lo, std::size_t hi, std::uint32_t* out) const noexcept override {
    for (std::size_t i = lo; i < hi; ++i)
      if (distribution_fill::probability(weights_[i]) > threshold_) *out++ = static_cast<std::uint32_t>(i - lo);
  }
  double probability(std::size_t i) const noexcept override {
    return distribution_fill::probability(weights_[i]) / divisor_;  // exact when the divisor is 1
  }
  const unsigned char* code(std::size_t i) const noexcept override { return code_at_(i); }
  void prefetch(std::size_t i) const noexcept override {
    __builtin_prefetch(&weights_[i]);
    if constexpr (requires { code_at_.prefetch(i); })
      code_at_.prefetch(i);
    else
      __builtin_prefetch(code_at_(i));
  }

 private:
  const std::vector<Weight>& weights_;
  double threshold_;
  int m_;
  int n_;
  const CodeAt& code_at_;
  double divisor_;
};

/// The codes of a buffer of `n`-byte codes, in order.
struct CodeBuffer {
  const unsigned char* codes;
  std::size_t n;
  const unsigned char* operator()(std::size_t i) const noexcept { return codes + i * n; }
};

/// The codes of a list of states, in order.
struct StateCodes {
  const std::vector<FockState>& states;
  const unsigned char* operator()(std::size_t i) const noexcept { return states[i].code().data(); }
  void prefetch(std::size_t i) const noexcept { __builtin_prefetch(&states[i]); }
};

}  // namespace distribution_fill

/// The distribution of the states whose probability (w, or |w|^2 for amplitudes) exceeds
/// `threshold`, with that probability. The state of weight i has `m` modes and the `n`-byte
/// photon code at `code_at(i)`, called from worker threads; `code_at.prefetch(i)`, where it
/// exists, hints at what `code_at(i)` will read. The states must be distinct.
/// With `divisor`, every kept probability is divided by it.
template <typename Weight, typename CodeAt>
BasicStateDistribution threshold_distribution(const std::vector<Weight>& weights, double threshold, int m, int n,
                                              const CodeAt& code_at, double divisor = 1) {
  return distribution_fill::fill(
      distribution_fill::WeightSource<Weight, CodeAt>(weights, threshold, m, n, code_at, divisor));
}
