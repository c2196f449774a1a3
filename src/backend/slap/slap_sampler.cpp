/*
 * Draws output photon-count samples for a Fock input sent through a unitary, pushing whole counts
 * of samples down the tree of partial outputs instead of drawing each sample alone.
 * generateSamples checks the sizes, settles zero and one photon directly, and otherwise runs
 * walkTree, which puts every sample at the root and lets WalkerSampler visit, depth first, only
 * the nodes that received samples. At each visited node the computer's coefficients are updated,
 * and dispatchSamples splits the waiting samples, first over which pending photon is emitted, then
 * through splitOverModes over its output mode. pending_ (keyed by mode and pending-photon subset)
 * and branch_counts_ (by depth and mode) carry counts between levels, and the leaves add them into
 * output_counts_.
 */
#include "backend/slap/slap_sampler.hpp"

#include "backend/slap/coefficients.hpp"
#include "backend/slap/errors.hpp"
#include "backend/slap/walkers.hpp"
#include "runtime/combinatorics.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <random>
#include <utility>

namespace Backend {

namespace {

/// A probability pushed back into [0, 1]: running differences of weights may leave it by rounding.
double clamp_probability(double p) { return p > 0.0 ? std::min(p, 1.0) : 0.0; }

}  // namespace

void SLAPSampler::setUnitary(ComplexMatrix unitary) {
  if (!unitary.isUnitary(config.unitary_check_precision)) slap_errors::throw_not_unitary();
  unitary_ = std::move(unitary);
  m_ = static_cast<int>(unitary_.cols());
  unitary_set_ = true;
}

void SLAPSampler::setInputState(FockState state) {
  input_state_ = std::move(state);
  n_ = input_state_.n();
}

// Returns a reference to output_counts_, one count per output state, which the next call
// overwrites.
const std::vector<int>& SLAPSampler::generateSamples(const FockState& input_state, int n_samples) {
  if (n_samples < 0) slap_errors::throw_negative_samples();
  if (unitary_.rows() != unitary_.cols() || input_state.m() != m_)
    throw_size_mismatch(Setup{.unitary = unitary_set_, .input_state = true});
  const int n = input_state.n();
  // pending_ holds m 2^n entries, indexed by 32-bit ints.
  if (n >= 31 || (static_cast<long long>(m_) << n) > INT_MAX) slap_errors::throw_too_many_photons();
  // The number of n-photon states over m modes, comb(m + n - 1, n); for example, m = 3 and n = 2
  // give 6.
  const auto states = static_cast<std::size_t>(
      MathUtils::comb(static_cast<std::uint32_t>(m_ + n - 1), static_cast<std::uint32_t>(n)));

  // walkTree reads n_ and input_state_, so the state is stored before any branch runs.
  setInputState(input_state);
  n_samples_ = n_samples;
  output_counts_.assign(n == 0 ? 1 : states, 0);
  if (n == 0) {
    output_counts_[0] = n_samples;  // the vacuum, whatever the unitary
  } else if (n == 1) {
    // One photon leaves its mode j for mode i with probability |U_ij|^2; state i is the photon in mode i.
    const int input_mode = input_state.code()[0];
    mode_weights_.assign(static_cast<std::size_t>(m_), 0.0);
    for (int i = 0; i < m_; ++i) mode_weights_[static_cast<std::size_t>(i)] = std::norm(unitary_(i, input_mode));
    // With n = 1, key (i, no photon left) is index i << 1, where splitOverModes with rest 0 writes
    // mode i's count.
    pending_.assign(static_cast<std::size_t>(m_) << 1, 0);
    branch_counts_.assign(static_cast<std::size_t>(m_), 0);
    splitOverModes(n_samples, 0, 0);
    for (int i = 0; i < m_; ++i)
      output_counts_[static_cast<std::size_t>(i)] = pending_[static_cast<std::size_t>(i) << 1];
  } else if (n > 4) {
    walkTree<SLAPComputer>();
  } else {
    walkTree<SLAPComputer_unrolled>();
  }
  return output_counts_;
}

template <typename C>
void SLAPSampler::walkTree() {
  const int m = m_, n = n_;
  const std::vector<std::int64_t> table = prepareCombinations(m, n);
  const std::size_t full = (std::size_t{1} << n) - 1;
  pending_.assign(static_cast<std::size_t>(m) << n, 0);
  // All samples wait at the root under mode 0 with every photon still pending, the key that the
  // first dispatchSamples(n, 0) reads.
  pending_[full] = n_samples_;
  branch_counts_.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(m), 0);
  mode_weights_.assign(static_cast<std::size_t>(m), 0.0);
  const ComplexMatrix columns = repeatColumns(unitary_, input_state_);
  C computer(input_state_);
  const std::vector<std::complex<double>>& coefficients = computer.coefficients();

  dispatchSamples(n, 0, coefficients, columns);
  WalkerSampler walker(m, n, branch_counts_);
  std::vector<int> leaf(static_cast<std::size_t>(m));
  while (!walker.complete()) {
    // When no sample reached this node, it is neither updated nor dispatched, and computeNextNode
    // then leaves it.
    if (!walker.flag()) {
      const int mode = walker.getMode();
      const std::vector<int>& counts = walker.getState();
      computer.update(columns.row(mode).data(), counts[static_cast<std::size_t>(mode)], walker.getDegree());
      dispatchSamples(n - walker.getDegree(), mode, coefficients, columns);
    }
    // Leaves sit at degree n - 1; the samples waiting under (i, no photon left) become the leaf's
    // counts plus one photon in mode i.
    if (walker.isOnLeaf()) {
      leaf = walker.getState();
      for (int i = 0; i < m; ++i) {
        int& waiting = pending_[static_cast<std::size_t>(i) << n];
        if (waiting == 0) continue;
        ++leaf[static_cast<std::size_t>(i)];
        output_counts_[static_cast<std::size_t>(getIndexFromFockState(leaf, n, table))] += waiting;
        --leaf[static_cast<std::size_t>(i)];
        // Zeroed so that a later leaf reading the same key does not count these samples again.
        waiting = 0;
      }
    }
    walker.computeNextNode();
  }
}

void SLAPSampler::dispatchSamples(int k, int mode, const std::vector<std::complex<double>>& coefficients,
                                  const ComplexMatrix& columns) {
  const int m = m_, n = n_;
  const int depth = n - k;
  // This depth's row still holds the counts of an earlier node at the same depth, so it is cleared
  // before being refilled.
  std::fill_n(branch_counts_.begin() + static_cast<std::ptrdiff_t>(depth * m), m, 0);
  const std::size_t limit = std::size_t{1} << n;
  const std::size_t base = static_cast<std::size_t>(mode) << n;
  const double share = 1.0 / k;
  std::size_t subset = (std::size_t{1} << k) - 1;
  while (subset < limit) {
    int& waiting = pending_[base + subset];
    int left = waiting;
    waiting = 0;
    // The next photon to emit is uniform among those of the subset.
    double rest = 1.0;
    // Conditional binomials give a uniform multinomial: with k = 3 and 9 samples, the first photon
    // takes Binomial(9, 1/3), the second Binomial(left, 1/2), and the last takes what is left.
    for (std::size_t photons = subset; left > 0 && photons != 0; photons &= photons - 1) {
      const std::size_t x = photons & (~photons + 1);
      int v = left;
      if ((photons & (photons - 1)) != 0) {
        std::binomial_distribution<int> draw(left, clamp_probability(share / rest));
        v = draw(RNG::rng);
        rest -= share;
      }
      left -= v;
      if (v == 0) continue;
      // Weight of each output mode i for that photon: |sum_{y not in W} P[i][y] c_{W+y}|^2, W the photons left.
      const std::size_t remaining = subset ^ x;
      for (int i = 0; i < m; ++i) {
        const std::complex<double>* row = columns.row(i).data();
        std::complex<double> a = 0.0;
        for (std::size_t free = ~remaining & (limit - 1); free != 0; free &= free - 1) {
          const std::size_t y = free & (~free + 1);
          // coefficients are indexed by photon bitmask, and the photon's bit position selects its
          // column in `columns`.
          a += row[std::countr_zero(y)] * coefficients[remaining | y];
        }
        mode_weights_[static_cast<std::size_t>(i)] = std::norm(a);
      }
      splitOverModes(v, remaining, depth);
    }
    if (subset == 0) break;
    // Gosper's step: the next larger mask with as many set bits.
    const std::size_t low = subset & (~subset + 1);
    const std::size_t ripple = subset + low;
    // Example: 0b0011 gives low 1, ripple 0b0100 and 0b0101; from 0b0110 with n = 3 the step gives
    // 0b1001, which reaches limit and ends the loop.
    subset = ripple | (((ripple ^ subset) >> 2) >> std::countr_zero(low));
  }
}

// Adds v samples to pending_ under (i, rest) and to branch_counts_ row depth, mode i picked with
// weight mode_weights_[i].
void SLAPSampler::splitOverModes(int v, std::size_t rest, int depth) {
  const int m = m_;
  const auto child = [&](int i, int count) {
    pending_[(static_cast<std::size_t>(i) << n_) + rest] += count;
    branch_counts_[static_cast<std::size_t>(depth * m + i)] += count;
  };
  double total = 0.0;
  for (const double w : mode_weights_) total += w;
  // The chain costs m - 1 draws and the categorical path v draws, so the cheaper one is chosen; a
  // zero total takes the chain, whose draws are then all 0, leaving every sample on the last mode.
  if (m < v || total <= 0.0) {
    // A binomial chain: m - 1 draws, however many samples.
    int left = v;
    for (int i = 0; i + 1 < m && left > 0; ++i) {
      const double w = mode_weights_[static_cast<std::size_t>(i)];
      std::binomial_distribution<int> draw(left, clamp_probability(total > 0.0 ? w / total : 0.0));
      const int g = draw(RNG::rng);
      // Each draw is conditioned on the modes still open: weights 1, 1, 2 give Binomial(v, 1/4),
      // then Binomial(left, 1/3), then the rest to mode 2.
      total -= w;
      left -= g;
      if (g > 0) child(i, g);
    }
    if (left > 0) child(m - 1, left);
  } else {
    std::discrete_distribution<int> draw(mode_weights_.begin(), mode_weights_.end());
    for (int s = 0; s < v; ++s) child(draw(RNG::rng), 1);
  }
}

WalkerSampler::WalkerSampler(int m, int n, const std::vector<int>& branch_counts)
    : m_(m), n_(n), path_(static_cast<std::size_t>(n), 0), counts_(static_cast<std::size_t>(m), 0),
      branch_counts_(branch_counts) {
  counts_[0] = 1;
}

// True when the parent's dispatch sent no samples along the edge to this node; the root is never
// flagged.
bool WalkerSampler::flag() const noexcept {
  if (degree_ < 1) return false;
  const auto parent_row = static_cast<std::size_t>(degree_ - 1) * static_cast<std::size_t>(m_);
  return branch_counts_[parent_row + static_cast<std::size_t>(path_[static_cast<std::size_t>(degree_ - 1)])] == 0;
}

void WalkerSampler::computeNextNode() {
  // Backtracks while the node has nothing left to enter: all modes tried, leaf depth reached, or
  // no samples. It returns at the root, and otherwise moves to the next sibling mode.
  while (next_mode_ >= m_ || degree_ == n_ - 1 || flag()) {
    if (degree_ == 0) return;
    --degree_;
    const int last = path_[static_cast<std::size_t>(degree_)];
    next_mode_ = last + 1;
    --counts_[static_cast<std::size_t>(last)];
  }
  // Enters child next_mode_; its own children then start again from mode 0.
  path_[static_cast<std::size_t>(degree_)] = next_mode_;
  ++degree_;
  ++counts_[static_cast<std::size_t>(next_mode_)];
  next_mode_ = 0;
}

}  // namespace Backend
