#pragma once

#include "backend/slos/prob_backend.hpp"
#include "postselect/post_select.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/progress.hpp"
#include "simulators/detector_list.hpp"
#include "source/source.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"
#include "states/fs_mask.hpp"
#include "states/state_vector_distribution.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simulators {

/// One separable input: its probability, the photons of each noise group as a state of the full
/// mode count (one state for a perfect input), and its total photon count.
struct DecomposedNoisyFockState {
  double probability = 0;
  std::vector<FockState> states;
  int n = 0;
};

/// Order of the backend runs: selection count first, then the FockState order, so that runs
/// sharing a mask come together.
struct NLess {
  bool operator()(const std::pair<FockState, int>& a, const std::pair<FockState, int>& b) const noexcept {
    if (a.second != b.second) return a.second < b.second;
    return a.first < b.first;
  }
};

}  // namespace simulators

/// Exact output distribution of a linear-optical circuit for an imperfect input: a shared strong
/// backend carrying the unitary, per-mode detectors, heralds and a post-selection turn a
/// distribution of (noisy, possibly superposed) input states into the distribution of detected
/// states, with the physical and logical performance of the run.
class StrongSimulator {
 public:
  using herald_map_t = std::map<unsigned char, unsigned char>;

  /// Shares `backend`; every setting at its start value. std::invalid_argument for no backend.
  explicit StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend);

  /// Minimum number of detected photons, heralds not counted, of a physical success.
  int min_photons_filter = 0;
  /// Precision relative to the highest probability of interest; sets the run's threshold.
  double rel_precision = 1e-6;
  /// Keep the split between the two figures exact: no mask with imperfect detectors, no early herald cut.
  bool differentiate_perf = false;
  /// Keep the heralded modes in the returned states.
  bool keep_heralds = true;
  /// Separable road cache: VectorCache when true, MapCache when false.
  bool use_vector_cache = false;
  /// Post-selection condition of the outputs (empty accepts everything).
  PostSelect postselect;
  /// Progress reporter and the run's cancellation point.
  ProgressCallback progress_callback;
  /// The strong backend, shared with its other users.
  std::shared_ptr<Backend::IProbBackend> backend;

  /// Figures of the last run, 1.0 before any run.
  double get_physical_perf() const noexcept { return physical_perf; }
  double get_logical_perf() const noexcept { return logical_perf; }

  /// Takes the list over (detector i observes mode i) and recomputes the combined behaviour.
  void set_detectors(simulators::DetectorList detectors);
  const simulators::DetectorList& get_detectors() const noexcept { return detectors; }
  /// Mode -> expected count of detected photons; also sums the expected counts.
  void set_heralds(const herald_map_t& heralds);
  const herald_map_t& get_heralds() const noexcept { return heralds; }
  /// Takes the figures of a run made on a copy of this simulator, and the time of its last
  /// report; the callback and interval set meanwhile stay.
  void take_run_results(const StrongSimulator& run);

  /// Output distribution of an input distribution (entries may be noisy or superposed).
  /// A run reads the settings and the backend all along: a caller whose callback may change them
  /// runs a copy of the simulator, holding the backend, then takes its results back.
  BasicStateDistribution compute(const StateVectorDistribution& input);
  /// Output distribution of `source` plugged on every photon of `expected_input`.
  BasicStateDistribution compute(const Source& source, const FockState& expected_input);

  // Steps of a run, in the order a run calls them.

  /// Drops the entries short of photons (out of physical_perf) and those at or below the
  /// threshold, splits superposed entries by photon and tag count; sets probability_threshold.
  StateVectorDistribution preprocessSvd(const StateVectorDistribution& input);
  /// Decides whether the backend gets a mask built from the heralds, and rebuilds its mode lists.
  void init_use_mask(bool all_perfect);
  /// Separable road over an input distribution of single-component entries.
  BasicStateDistribution computeNoSuperposition(const StateVectorDistribution& input);
  /// Separable road over the input events of a source; sets physical_perf and probability_threshold.
  BasicStateDistribution computeNoSuperposition(const Source& source, const FockState& expected_input);
  /// Separable road over decomposed inputs, per-group results kept in `Cache`.
  template <class Cache>
  BasicStateDistribution computeNoSuperposition(const std::vector<simulators::DecomposedNoisyFockState>& inputs);
  /// Normalised output distribution of one single-group input.
  BasicStateDistribution computeSingleFockState(const FockState& state, int n, double probability);
  /// The herald mask of `state`'s mode count for n photons (the state's own count when n is 0), if in use.
  std::optional<FsMask> make_mask(int n, const FockState& state) const;
  /// Photon count given to the mask for a group: group + heralds, capped at the total when masking.
  int compute_selection_n(int total_n, int group_n) const;
  /// Superposed road: output amplitudes per group, recombined by linearity.
  BasicStateDistribution computeGeneric(const StateVectorDistribution& input);
  /// Detected distribution of an output distribution; multiplies physical_perf by what survives.
  BasicStateDistribution simulate_detectors(const BasicStateDistribution& output);
  /// Keeps the states matching the heralds and the post-selection, renormalised; scales logical_perf.
  BasicStateDistribution postselect_distribution(const BasicStateDistribution& distribution);
  /// Whether per-mode counts match every herald and the post-selection.
  bool accept_state(const std::vector<int>& counts) const;
  /// Writes the counts of the non-heralded modes, in mode order, into `reduced`.
  void remove_heralds(const std::vector<int>& counts, std::vector<int>& reduced) const;
  /// Whether every heralded mode is occupied exactly when its herald expects photons.
  bool heralds_compatible_threshold(const FockState& state) const;

 private:
  friend struct StrongSimulatorInspector;

  // A herald beyond the simulated states' modes could never be matched; refused before the run.
  void check_herald_modes(int mode_count) const;
  // Sets the backend's mask; removing a filter that is not in force is skipped.
  void apply_mask(std::optional<FsMask> mask);
  // Steps after the backend computation: figures, detectors, heralds and post-selection.
  BasicStateDistribution finish(BasicStateDistribution output);
  // How a run keeps the results of its backend computations until it recombines them.
  enum class RunKeeping { vector_cache, map_cache, amplitudes, single };
  // The output states of the computation of a group state under a selection count, as planned.
  using OutputCount = std::function<double(const FockState& group, int s)>;
  // What the recombination of a run's results holds at its largest beside what the run keeps of
  // its computations (the tables or state vectors of an input, the output distribution), from the
  // outputs of its computations: each as large as those outputs allow, every output state kept.
  using Recombination = std::function<double(const OutputCount& outputs)>;
  // What a run will hold from now to its end at its largest: its backend computations (one per
  // (group state, selection count) of `keys`, in order), what it keeps of them, what its
  // `recombination` takes beside them, and a single computation's whole output distribution (its
  // nodes in small blocks). Plans the run for the name of its failures (with_named_failures). None
  // for a run too small to be checked, which is planned all the same under an address-space
  // limit, so that an allocation that fails in it is named.
  MemoryCount plan_run_memory(const std::vector<std::pair<const FockState*, int>>& keys, RunKeeping keeping,
                              const Recombination& recombination);
  // The recombination of the separable road: each input's merged table beside the output distribution.
  Recombination separable_recombination(const std::vector<simulators::DecomposedNoisyFockState>& inputs) const;
  // While it lives, what plan_run_memory counts is checked at once, before the first backend
  // computation (MemoryLimitError "... with the rest of the run" where the run cannot hold all of
  // it), is the calling thread's counted run (CountedRun) where the run makes several computations,
  // and, under an address-space limit, is kept from the run's worker threads (AddressSpaceReservation).
  class RunRoom {
   public:
    RunRoom(StrongSimulator& run, const std::vector<std::pair<const FockState*, int>>& keys, RunKeeping keeping,
            const Recombination& recombination = {});

   private:
    MemoryCount count_;
    CountedRun counted_;
    AddressSpaceReservation reserved_;
  };
  // `compute` with an allocation that fails on the way (what the checks let through and the
  // allocator could not give after all) raised as the refusal of the planned run would have been;
  // before the run is planned, as the strong simulation of m modes of `inputs` input states (0: of
  // a source), not counted yet.
  template <class Compute>
  BasicStateDistribution with_named_failures(int m, std::size_t inputs, const Compute& compute);

  // The run planned last: what it needs at its largest, and what takes the most.
  struct PlannedRun {
    double need = 0;
    std::function<std::pair<std::string, std::string>()> describe;
  };
  std::optional<PlannedRun> planned_run;

  simulators::CopyableDetectorList detectors;
  int detectors_behaviour = 0;
  double physical_perf = 1.0;
  double logical_perf = 1.0;
  double probability_threshold = 0;
  std::vector<int> unmasked_herald_modes;
  std::vector<int> at_least_modes;
  herald_map_t heralds;
  int herald_photons = 0;
  bool use_mask = false;
};

namespace simulators::details {

/// Per-mode detection outcomes of `state`, one (states, probabilities) list per mode in mode
/// order, each state holding photons in its own mode only; a heralded mode offers only its
/// expected count. Empty when no detected state can satisfy `heralds`.
std::vector<std::pair<std::vector<FockState>, std::vector<double>>> compute_detectors_heralds_distributions(
    const FockState& state, const DetectorList& detectors, const std::map<unsigned char, unsigned char>& heralds);

}  // namespace simulators::details
