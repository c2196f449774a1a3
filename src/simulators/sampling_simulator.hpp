#pragma once

#include "backend/clifford/clifford2017.hpp"
#include "postselect/post_select.hpp"
#include "runtime/config.hpp"
#include "simulators/detector_list.hpp"
#include "simulators/noisy_sampling.hpp"
#include "source/source.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simulators {

/// Output samples of a linear-optical circuit for an imperfect input, as an experiment records
/// them: a shared Clifford2017 backend carrying the unitary, per-mode detectors, heralds and a
/// post-selection turn a source on a perfect input, or a distribution of noisy inputs, into
/// detected states, with the physical and logical performance of the run. The run stops at the
/// first of two limits: `max_samples` states kept, or `max_shots` inputs drawn.
class SamplingSimulator {
 public:
  /// Progress reporter: (fraction done in [0, 1], text); true asks the run to stop.
  using progress_function_t = std::function<bool(double, const std::string&)>;
  /// Mode -> exact count of detected photons that a kept output holds there.
  using herald_map_t = std::map<unsigned char, unsigned char>;

  /// Shares `sampling_backend`; every setting at its start value. std::invalid_argument for no backend.
  explicit SamplingSimulator(std::shared_ptr<Backend::Clifford2017> sampling_backend);

  /// Minimum number of detected photons, heralds not counted, of a physical success.
  int min_photons_filter = 0;
  /// Herald mismatches are left to the exact test and counted in logical_perf (slower).
  bool differentiate_perf = false;
  /// Keep the heralded modes in the returned states.
  bool keep_heralds = true;
  /// Heralds, ascending by mode.
  herald_map_t heralds;
  /// Post-selection condition of the outputs (empty accepts everything).
  PostSelect postselect;
  /// Progress reporter, called on the calling thread only; empty for none.
  progress_function_t progress_callback;
  /// Milliseconds between two progress reports (≤ 0: no pause).
  std::int64_t callback_interval = 1000;

  /// Figures of the last run, 1.0 before any run.
  double get_physical_perf() const noexcept { return physical_perf_; }
  double get_logical_perf() const noexcept { return logical_perf_; }

  /// What the last noisy run held and used beside its samples.
  struct RunFootprint {
    std::size_t workers = 0;       ///< worker threads started
    std::size_t most_waiting = 0;  ///< most records of finished blocks held while an earlier one was drawn
  };
  const RunFootprint& last_run_footprint() const noexcept { return footprint_; }
  /// Whether the last run reached one of its limits: false when a stop cut it short.
  bool last_run_whole() const noexcept { return last_run_whole_; }
  /// min_photons_filter plus the expected counts of the heralds.
  int get_min_photons_with_heralds() const;

  /// Takes the list over (detector i observes mode i) and recomputes the combined behaviour.
  void set_detectors(DetectorList detectors);
  /// Combined behaviour code of the detectors: 0 perfect, 1 threshold, 2 mixed, 3 probabilistic.
  int detectors_behaviour() const noexcept { return detectors_behaviour_; }
  /// No herald, no post-selection and perfect detectors.
  bool is_perfect() const;
  /// Outputs need detection or selection: the negation of is_perfect.
  bool need_vector_translation() const;
  /// The backend, shared.
  const std::shared_ptr<Backend::Clifford2017>& backend() const noexcept { return backend_; }
  /// The configuration of the last noisy run.
  const Config& config_copy() const noexcept { return config_copy_; }
  /// Refreshes the configuration copy; a thread count of 0 becomes the hardware's (at least 1).
  void getConfig();

  /// Refuses what noisy sampling cannot handle: a detector count other than the mode count, an
  /// entry without component, superposed and annotated states.
  void check_input_svd(const StateVectorDistribution& input) const;

  /// Samples of a source plugged on every photon of `expected_input`.
  std::vector<FockState> samples(const Source& source, const FockState& expected_input, int max_samples,
                                 std::optional<int> max_shots);
  /// Samples of an input distribution of single-component states.
  std::vector<FockState> samples(const StateVectorDistribution& input, int max_samples, std::optional<int> max_shots);

  /// `count` samples of a perfect `input` drawn by the backend itself; both figures 1.0.
  std::vector<FockState> perfect_sampling(const FockState& input, int count);

 private:
  // The noisy run: blocks of shots drawn on worker threads, each from its own seed, assembled in
  // block order up to the first limit reached, so that one seed gives one result on any number
  // of threads. Workers start as the blocks still needed call for them.
  template <class Sampler>
  std::vector<FockState> noisy_sampling(const Sampler& sampler, unsigned max_samples, std::optional<unsigned> max_shots);
  // One worker per runner of the configuration, at most `most`, each with its own detector clones.
  std::vector<details::NoisySampler> prepare_runners(int mode_count, const details::NoisySamplerParameters& parameters,
                                                     std::size_t most);
  // Refuses, before any thread starts, a run whose workers would read past their per-mode data.
  void check_run(int mode_count) const;
  // Refuses inputs of a mode count other than the unitary's.
  void check_unitary_size(int mode_count) const;

  std::shared_ptr<Backend::Clifford2017> backend_;
  DetectorList detectors_;
  int detectors_behaviour_ = 0;
  double physical_perf_ = 1.0;
  double logical_perf_ = 1.0;
  RunFootprint footprint_;
  bool last_run_whole_ = true;
  Config config_copy_{false, 0, 1e-6};
};

}  // namespace simulators
