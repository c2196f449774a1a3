#pragma once

#include "backend/setup_errors.hpp"
#include "circuit/matrix.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/use_lock.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/distribution_fill.hpp"
#include "states/fock_state.hpp"
#include "states/fs_mask.hpp"
#include "states/layer_counts.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class FsArray;

namespace Backend {

/// An output distribution divided by its mass.
struct NormalizedDistribution {
  /// The states of probability p above 1e-16, each with p / mass.
  BasicStateDistribution distribution;
  /// The sum of those probabilities, added in natural order; 0 when no state is kept.
  double mass = 0;
};

/// How a caller reads the results of one computation.
enum class Reading {
  probabilities,  ///< computeProbabilities, then getFockSpace
  amplitudes,     ///< getAmplitudes, then getFockSpace
  distribution,   ///< computeNormalizedDistribution
  probability_distribution,  ///< computeProbabilityDistribution
};

/// Whether `reading` reads a distribution, normalised or not.
inline bool reads_distribution(Reading reading) noexcept {
  return reading == Reading::distribution || reading == Reading::probability_distribution;
}

/// One computation of a run of several, as its caller sees it before the run starts: an input of
/// `n` photons in `m` modes (each computation another input than the one before), the mask given
/// to setMask before it when `sets_mask`, and how its results are read.
struct PlannedComputation {
  const FockState* input = nullptr;  ///< the input state itself, when known
  int m = 0;
  int n = 0;
  const FsMask* mask = nullptr;  ///< null for none
  bool sets_mask = false;
  Reading reading = Reading::probabilities;
};

/// What a backend holds during one planned computation, in bytes, everything it holds counted:
/// the results handed out (vectors returned by value) are the caller's, not counted here.
struct PlannedMemory {
  double peak = 0;     ///< at its largest while it prepares the space and computes
  double held = 0;     ///< while its results are read
  double outputs = 0;  ///< output states of the computation
  double listing = 0;  ///< taken beside the list while getFockSpace lists the output states
  /// A distribution reading that inserts the kept states one by one into a table that grows,
  /// instead of filling a table reserved for them (distribution_fill).
  bool grows_table = false;
  /// For a refusal: what takes the most, and its sizes. Written only when a refusal needs it.
  std::function<std::pair<std::string, std::string>()> describe;
};

/// Strong simulation of one unitary on one perfect input state over the whole output space of
/// the input's photon count, optionally restricted by a mask. Results come in the natural order
/// of `getFockSpace()`, are computed on the first request and kept until a setter discards them.
class IProbBackend {
 public:
  virtual ~IProbBackend() = default;

  /// The unitary U: row j is output mode j, column i input mode i.
  virtual void setUnitary(ComplexMatrix unitary) = 0;
  /// The input state of the next results.
  virtual void setInputState(const FockState& state) = 0;
  /// Restricts the output space to the states matching the mask; none lifts the restriction.
  virtual void setMask(std::optional<FsMask> mask) = 0;
  /// The output space of the input's photon count, in natural order.
  virtual std::vector<FockState> getFockSpace() = 0;
  /// One amplitude per output state; a reference valid until the next setter call.
  virtual const std::vector<std::complex<double>>& getAmplitudes() = 0;
  /// One probability per output state, zeros included.
  virtual std::vector<double> computeProbabilities() = 0;
  /// The output states whose probability is above 1e-16.
  virtual BasicStateDistribution computeProbabilityDistribution() = 0;
  /// The normalised output distribution and its mass: the table that inserting the kept states in
  /// natural order into a table reserved for them gives, iteration order included.
  virtual NormalizedDistribution computeNormalizedDistribution();

  /// Bytes the backend holds now, its prepared spaces and kept results.
  virtual double heldBytes() const;
  /// What the backend will hold during each computation of `run`, made in that order from its
  /// present state, so that a run too large is refused before it starts. A backend that cannot
  /// tell answers zeros.
  virtual std::vector<PlannedMemory> planMemory(const std::vector<PlannedComputation>& run) const;
  /// The next computation as the backend stands (its input, its filter), read as `reading`; none
  /// where the backend cannot tell.
  virtual std::optional<PlannedComputation> nextComputation(Reading reading) const;

  /// Held by whoever works with the backend while other code may run (a simulation whose
  /// callback runs user code, another thread): the backend's state is theirs until they let go.
  /// The backend never takes it itself.
  UseLock use_lock;
};

/// A bound, far above what any backend and its caller hold, on the bytes of a computation of n
/// photons in m modes (per state of the space: links, codes, amplitudes, probabilities, lists and
/// indexes; SLAP's 2^n coefficients): computations below the memory check's floor are let through
/// without planning them.
double computation_bytes_bound(int m, int n);

/// What a caller makes of the results of a planned computation of `photons` photons.
using CallerResults = std::function<MemoryCount(const PlannedMemory& computation, int photons)>;

/// The table of a planned computation's output distribution of `photons` photons, every output
/// state counted, its nodes in small blocks: filled, or grown where the computation grows it.
MemoryCount distribution_table(const PlannedMemory& computation, int photons);

/// While it lives, the room of `backend`'s next computation read as `reading`, beside what the
/// backend holds, and what the caller makes of its results (`results`), are the calling thread's
/// counted run (CountedRun): its first check asks for all of it, so that the computation's
/// structures, its results and the Python objects made of them are counted before any of them is
/// taken. Under an address-space limit, they are also kept from the computation's worker threads
/// (AddressSpaceReservation): workers that started first would take the room that the checks
/// count on. A computation below the check's floor reads and plans nothing.
class ComputationRoom {
 public:
  ComputationRoom(const IProbBackend& backend, Reading reading, const CallerResults& results);

  /// `compute()`, with an allocation that fails after the room was counted (what the checks let
  /// through and the allocator could not give after all) raised as the refusal of what the first
  /// check counted (CountedRun::name_failure).
  template <class Compute>
  decltype(auto) named(const Compute& compute) const {
    return naming_failures(compute, [this] { counted_.name_failure(); });
  }

 private:
  MemoryCount room_;
  CountedRun counted_;
  AddressSpaceReservation reserved_;
};

/// Probabilities at or below this are left out of distributions.
inline constexpr double distribution_threshold = 1e-16;

/// The predicate keeping the states that can still match `mask` (missing photons allowed).
std::function<bool(const FockState&)> mask_predicate(FsMask mask);

/// The states of `array` in its order, each owning its codes (the array's own may view its buffer).
std::vector<FockState> owned_states(const FsArray& array);

/// The memory check of the `count` probabilities of a computation of n photons in m modes, made
/// while `beside` more bytes are taken to compute them.
void check_probabilities_memory(double count, int m, int n, double beside = 0);

/// Bytes of a vector of `count` states of n photons that own their codes.
double owned_states_bytes(double count, int n);
/// The memory check of a list of `count` output states of m modes and n photons that own their
/// codes, made while `beside` more bytes are taken for the listing.
void check_output_states_memory(double count, int m, int n, double beside = 0);
/// The part of owned_states_bytes in the states' own blocks of code (none for short codes).
double owned_codes_bytes(double count, int n);

/// The layer counts of the computations of one plan, counted once per size and mask.
class PlannedCounts {
 public:
  const LayerCounts& operator()(const PlannedComputation& c);

 private:
  std::map<std::tuple<int, int, const FsMask*>, LayerCounts> counts_;
};

/// What SLOS_V2 and SLOS_V3 share: a matrix of `m` output modes, an input state of `n` photons and
/// an output filter, from which the normalised amplitudes of the kept output states are computed on
/// the first request. An empty amplitude list stands for results not yet computed.
class FilteredProbBackend : public IProbBackend {
 public:
  /// Keeps the matrix; mode count = rows; discards the amplitudes, keeps the prepared space.
  void setUnitary(ComplexMatrix unitary) override;
  /// Discards the amplitudes unless the state is the one held.
  void setInputState(const FockState& state) override;
  /// set_predicate with the mask's incomplete match, or with none; always discards.
  void setMask(std::optional<FsMask> mask) override;
  /// Normalised amplitudes of the kept output states.
  const std::vector<std::complex<double>>& getAmplitudes() override;
  /// Whether `c`, first of a run, finds its results computed already.
  bool keeps_results(const PlannedComputation& c) const;
  /// The plan of such a computation: nothing to compute, what the backend holds now.
  PlannedMemory kept_results_memory() const;
  /// |a|^2 of every amplitude.
  std::vector<double> computeProbabilities() override;

  /// Output filter (empty keeps every state); drops the prepared space and the amplitudes.
  void set_predicate(std::function<bool(const FockState&)> predicate);
  std::optional<PlannedComputation> nextComputation(Reading reading) const override;
  /// Whether an output filter (mask or predicate) is in force.
  bool has_filter() const noexcept { return static_cast<bool>(predicate); }
  /// Fills the amplitudes.
  virtual void compute() = 0;

 protected:
  /// Forgets the prepared output space, so that the next computation prepares it under the new filter.
  virtual void drop_space() = 0;

  /// output_scales = sqrt(prod t_j!) of the `count` kept output states unless already of that size,
  /// `prodnfact(cursor)` giving prod t_j! of the current one. Built aside: a factorial overflow
  /// leaves neither factors nor half-scaled results behind.
  template <typename Cursor, typename ProdNFact>
  void prepare_output_scales(std::size_t count, Cursor cursor, ProdNFact prodnfact) {
    if (output_scales.size() == count) return;
    std::vector<double> scales(count);
    for (std::size_t k = 0; k < count; ++k, ++cursor) scales[k] = std::sqrt(prodnfact(cursor));
    output_scales = std::move(scales);
  }

  ComplexMatrix unitary;
  FockState input_state;
  std::function<bool(const FockState&)> predicate;
  int m = 0;
  int n = 0;
  std::vector<std::complex<double>> amplitudes;
  bool backward = false;             // direction of the propagation, set by the generations' set_backward
  std::vector<double> output_scales;  // sqrt(prod t_j!) of the kept output states, once computed
  Setup setup;                        // the setters called so far, named by the size error
};

}  // namespace Backend
