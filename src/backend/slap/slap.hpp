#pragma once

#include "backend/slap/coefficients.hpp"
#include "backend/slap/configurator_map.hpp"
#include "backend/slap/steiner_walker.hpp"
#include "backend/slap/unitary_provider.hpp"
#include "backend/slap/walkers.hpp"
#include "backend/slos/prob_backend.hpp"
#include "runtime/combinatorics.hpp"

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Backend {

/// Strong simulation by a depth-first walk over partial output states: memory grows as 2^n coefficients plus
/// one amplitude per output state, never with the intermediate layers. Amplitudes are normalised,
/// Per(U_{t,s}) / sqrt(prod s_i! prod t_j!), in natural order (only the states a mask accepts), computed on the
/// first request and kept until the unitary, the input state, the mask or the feed-forward list changes.
class SLAP : public IProbBackend {
 public:
  /// No unitary (0 modes), the empty input state, no mask, no feed-forward, Steiner walk off.
  SLAP() = default;

  /// Keeps the matrix if its columns are orthonormal within config.unitary_check_precision, else
  /// std::runtime_error "Matrix is not unitary". Mode count = columns; the feed-forward list stays.
  void setUnitary(ComplexMatrix unitary) override;
  /// Discards the amplitudes unless the state is the one held.
  void setInputState(const FockState& state) override;
  /// Discards the amplitudes unless the mask equals the one held (or both are absent).
  void setMask(std::optional<FsMask> mask) override;
  /// The output states of the input's photon count that the mask accepts, in natural order.
  std::vector<FockState> getFockSpace() override;
  /// One amplitude per state of getFockSpace(); computed when needed.
  const std::vector<std::complex<double>>& getAmplitudes() override;
  /// |a|^2 of every amplitude.
  std::vector<double> computeProbabilities() override;
  /// The output states of probability above 1e-16.
  BasicStateDistribution computeProbabilityDistribution() override;
  /// The amplitudes.
  double heldBytes() const override;
  /// 2^n coefficients and the amplitudes of each new input.
  std::vector<PlannedMemory> planMemory(const std::vector<PlannedComputation>& run) const override;
  std::optional<PlannedComputation> nextComputation(Reading reading) const override;

  /// Asks for the Steiner walk where it applies (2 <= n <= 14, no mask, no feed-forward).
  void setSteiner(bool steiner) noexcept { steiner_ = steiner; }
  /// Removes every feed-forward entry; discards the amplitudes.
  void resetFfMap();
  /// Appends a configurator after checking it against the circuit (std::runtime_error); discards the amplitudes.
  void addFfMap(const ConfiguratorMap& cfg);
  /// Appends a fixed component (unitary, first mode) after checking it; discards the amplitudes.
  void addFfUnitary(const FixedComponent& entry);

  /// Checks the input against the unitary and the feed-forward list, then fills the amplitudes.
  void compute();

  /// One walk with the walker W and the computer C, writing each accepted leaf's amplitude; the amplitudes are
  /// left empty when it fails.
  template <typename W, typename C>
  void walkTree();

 private:
  /// Forgets the amplitudes and releases their memory.
  void discard() noexcept;
  /// What the memory refusals call this backend's result.
  std::string name() const;
  /// MemoryLimitError unless the coefficients and `amplitudes` amplitudes fit.
  void check_room(double amplitudes) const;
  /// MemoryLimitError unless the amplitudes can double in size.
  void check_growth() const;

  std::vector<std::complex<double>> amplitudes_;
  int m_ = 0;
  int n_ = 0;
  ComplexMatrix unitary_;
  FockState input_state_;
  bool steiner_ = false;
  std::optional<FsMask> mask_;
  FeedForwardList ff_configs_;
  Setup setup_;  // the setters called so far, named by the size error
};

template <typename W, typename C>
void SLAP::walkTree() {
  try {
    // The result first: a space too large to count fails before 2^n coefficients are allocated.
    const auto space = static_cast<std::size_t>(
        MathUtils::comb(static_cast<std::uint32_t>(m_ + n_ - 1), static_cast<std::uint32_t>(n_)));
    amplitudes_.clear();
    if constexpr (W::in_natural_order) {
      // Leaves come in order: the vector grows with them and never holds more than the accepted states.
      if (!mask_) amplitudes_.reserve(space);
    } else {
      amplitudes_.assign(space, 0.0);
    }
    C computer(input_state_);
    UnitaryProvider provider(repeatColumns(unitary_, input_state_), ff_configs_);
    W walker(m_, n_, mask_);
    const std::vector<std::complex<double>>& coefficients = computer.coefficients();
    while (!walker.complete()) {
      const int mode = walker.getMode();
      const std::vector<int>& counts = walker.getState();
      provider.update_unitary(counts, mode);
      computer.update(provider.unitary().row(mode).data(), counts[static_cast<std::size_t>(mode)],
                      walker.getDegree());
      if (walker.isOnLeaf()) {
        if constexpr (W::in_natural_order) {
          walker.getResultIndex();
          // Masked walks grow with the accepted states: each doubling is checked before it happens.
          if (amplitudes_.size() == amplitudes_.capacity()) check_growth();
          amplitudes_.push_back(coefficients[0]);
        } else {
          amplitudes_[static_cast<std::size_t>(walker.getResultIndex())] = coefficients[0];
        }
      }
      walker.computeNextNode();
    }
    amplitudes_.resize(static_cast<std::size_t>(walker.getFinalSize()));
    if (mask_) amplitudes_.shrink_to_fit();
  } catch (...) {
    // Zeros or half-written amplitudes must not be served as a result: the next request walks again.
    discard();
    throw;
  }
}

}  // namespace Backend
