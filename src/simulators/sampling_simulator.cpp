#include "simulators/sampling_simulator.hpp"

#include "backend/clifford/clifford_runner.hpp"
#include "runtime/logging.hpp"
#include "runtime/workers.hpp"
#include "simulators/errors.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/any_fock_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace simulators {

namespace {

const std::string kSampling = "Sampling...";

// Reserved up front for the results at most; beyond, the lists grow as samples come.
constexpr std::size_t max_reserved_samples = std::size_t{1} << 20;

// min(max_samples, max_shots): the most samples a run can keep.
int requested(int max_samples, std::optional<int> max_shots) {
  if (max_samples < 0) throw_negative_limit("max_samples", max_samples);
  if (max_shots && *max_shots < 0) throw_negative_limit("max_shots", *max_shots);
  return max_shots ? std::min(max_samples, *max_shots) : max_samples;
}

}  // namespace

SamplingSimulator::SamplingSimulator(std::shared_ptr<Backend::Clifford2017> sampling_backend)
    : backend_(std::move(sampling_backend)) {
  if (!backend_) throw_no_backend();
}

int SamplingSimulator::get_min_photons_with_heralds() const {
  std::int64_t herald_photons = 0;
  for (const auto& [mode, count] : heralds) herald_photons += count;
  return min_photons_with_heralds(min_photons_filter, herald_photons);
}

void SamplingSimulator::set_detectors(DetectorList detectors) {
  detectors_ = std::move(detectors);
  detectors_behaviour_ = combined_behaviour(detectors_);
}

bool SamplingSimulator::is_perfect() const { return heralds.empty() && postselect.empty() && detectors_behaviour_ == 0; }

bool SamplingSimulator::need_vector_translation() const { return !is_perfect(); }

void SamplingSimulator::getConfig() {
  config_copy_ = config;
  if (config_copy_.compute_max_thread_count == 0)
    config_copy_.compute_max_thread_count = std::max(1u, std::thread::hardware_concurrency());
}

void SamplingSimulator::check_input_svd(const StateVectorDistribution& input) const {
  const int m = input.empty() ? -1 : input.begin()->first.modeCount();
  if (!detectors_.empty() && m != static_cast<int>(detectors_.size())) throw_detector_count(m, detectors_.size());
  for (const auto& [sv, p] : input) {
    if (!(std::isfinite(p) && p >= 0)) throw_bad_input_probability(p, fmt::format("{}", sv));
    if (sv.size() > 1) throw_superposed_sampling_input(fmt::format("{}", sv));
    // A vector without component has no photon count to read.
    if (sv.empty()) throw_empty_state_vector();
    if (std::holds_alternative<AnnotatedFockState>(sv.begin_unnormalized()->first)) throw_annotated_sampling_input();
  }
}

void SamplingSimulator::check_unitary_size(int mode_count) const {
  if (backend_->get_unitary().rows() != mode_count) Backend::throw_clifford_size_mismatch();
}

void SamplingSimulator::check_run(int mode_count) const {
  check_unitary_size(mode_count);
  if (!detectors_.empty() && static_cast<int>(detectors_.size()) != mode_count)
    throw_detector_count(mode_count, detectors_.size());
  if (!heralds.empty() && heralds.rbegin()->first >= mode_count) throw_herald_mode(heralds.rbegin()->first, mode_count);
  // Reads the post-selection's modes against the outputs' once, here rather than in every worker.
  if (!postselect.empty()) (void)postselect(std::vector<int>(static_cast<std::size_t>(mode_count), 0));
}

std::vector<FockState> SamplingSimulator::perfect_sampling(const FockState& input, int count) {
  physical_perf_ = 1.0;
  logical_perf_ = 1.0;
  backend_->setInputState(input);
  backend_->setAdvanceCallback(progress_callback, std::chrono::milliseconds(callback_interval));
  return backend_->samples(static_cast<unsigned>(count));
}

std::vector<FockState> SamplingSimulator::samples(const Source& source, const FockState& expected_input,
                                                  int max_samples, std::optional<int> max_shots) {
  const int n_req = requested(max_samples, max_shots);
  const int m = expected_input.m();
  if (!detectors_.empty() && m != static_cast<int>(detectors_.size())) throw_detector_count(m, detectors_.size());
  if (n_req == 0) return {};
  if (is_perfect() && source.is_perfect()) {
    Logging::log(Logging::General, spdlog::level::debug, "Perfect sampling");
    return perfect_sampling(expected_input, n_req);
  }

  check_run(m);
  SourceSampler sampler = source.create_sampler(expected_input, get_min_photons_with_heralds());
  std::optional<unsigned> shot_limit;
  if (max_shots) {
    int limit = *max_shots;
    if (min_photons_filter > 1) {
      // A shot counts every emitted state with photons; the sampler only draws those with min_n.
      const double scaled = *max_shots * sampler.physical_perf() / (1 - sampler.zpp());
      limit = scaled > 0 ? static_cast<int>(std::min<double>(scaled, std::numeric_limits<int>::max())) : 0;
    }
    shot_limit = static_cast<unsigned>(limit);
  }
  if (sampler.events().empty() || !(sampler.physical_perf() > 0)) {
    // No input holds enough photons: every shot would be lost, and no sample limit ever met.
    if (shot_limit != 0u) throw_nothing_to_draw();
    physical_perf_ = sampler.physical_perf();
    logical_perf_ = 1.0;
    return {};
  }
  physical_perf_ = sampler.physical_perf();
  return noisy_sampling(std::move(sampler), static_cast<unsigned>(max_samples), shot_limit);
}

std::vector<FockState> SamplingSimulator::samples(const StateVectorDistribution& input, int max_samples,
                                                  std::optional<int> max_shots) {
  check_input_svd(input);
  const int n_req = requested(max_samples, max_shots);
  if (n_req == 0) return {};
  if (is_perfect() && input.size() == 1) {
    const AnyFockState& only = input.begin()->first.begin_unnormalized()->first;
    if (const auto* state = std::get_if<FockState>(&only)) {
      Logging::log(Logging::General, spdlog::level::debug, "Perfect sampling");
      return perfect_sampling(*state, n_req);
    }
  }

  int herald_photons = 0;
  for (const auto& [mode, count] : heralds) herald_photons += count;
  SVDSampler sampler(input, min_photons_filter, herald_photons, n_req, max_shots);
  std::optional<unsigned> shot_limit;
  if (max_shots) shot_limit = static_cast<unsigned>(*max_shots);
  if (!sampler.drawable()) {
    // Nothing to draw: only a run that makes no shot can end.
    if (shot_limit != 0u) sampler.check_drawable();
    physical_perf_ = sampler.physical_perf();
    logical_perf_ = 1.0;
    return {};
  }
  check_run(sampler.mode_count());
  for (const auto& entry : sampler.distribution()) check_unitary_size(entry.first.modeCount());

  physical_perf_ = sampler.physical_perf();
  return noisy_sampling(std::move(sampler), static_cast<unsigned>(max_samples), shot_limit);
}

template <class Provider>
std::vector<details::NoisySampler<Provider>> SamplingSimulator::prepare_runners(
    Provider& provider, const details::NoisySamplerParameters& parameters) {
  getConfig();
  std::vector<std::unique_ptr<Backend::ICliffordRunner>> runners = backend_->createRunners(config_copy_, true);
  std::vector<details::NoisySampler<Provider>> workers;
  workers.reserve(runners.size());
  provider.worker_count = static_cast<int>(runners.size());
  for (auto& runner : runners) {
    // A detector caches its distributions without a lock: each worker gets its own.
    DetectorList clones;
    clones.reserve(detectors_.size());
    for (const auto& detector : detectors_) clones.push_back(detector->clone());
    workers.emplace_back(std::move(runner), &provider, std::move(clones), &parameters);
  }
  return workers;
}

template <class Sampler>
std::vector<FockState> SamplingSimulator::noisy_sampling(Sampler&& sampler, unsigned max_samples,
                                                         std::optional<unsigned> max_shots) {
  using Provider = details::InputProvider<std::decay_t<Sampler>>;
  details::RunCounters counters;
  Provider provider(std::move(sampler), &counters);
  const details::NoisySamplerParameters parameters{get_min_photons_with_heralds(),
                                                   need_vector_translation(),
                                                   differentiate_perf,
                                                   keep_heralds,
                                                   &heralds,
                                                   &postselect,
                                                   detectors_behaviour_,
                                                   &backend_->get_unitary()};
  std::vector<details::NoisySampler<Provider>> workers = prepare_runners(provider, parameters);
  const std::size_t worker_count = workers.size();

  const unsigned shot_limit = max_shots.value_or(std::numeric_limits<unsigned>::max());
  counters.samples_left.store(max_samples);
  counters.shots_left.store(shot_limit);

  std::vector<std::vector<FockState>> results(worker_count);
  const std::size_t expected = std::min<std::size_t>(std::min(max_samples, shot_limit), max_reserved_samples);
  for (std::size_t i = 0; i < worker_count; ++i) results[i].reserve(i == 0 ? expected : expected / worker_count);

  const auto stop_workers = [&counters] {
    counters.samples_left.store(0);
    counters.shots_left.store(0);
  };
  const double samples_total = max_samples;
  const double shots_total = shot_limit;
  const auto report = [&] {
    const double done = std::max((samples_total - static_cast<double>(counters.samples_left.load())) / samples_total,
                                 (shots_total - static_cast<double>(counters.shots_left.load())) / shots_total);
    return progress_callback(std::clamp(done, 0.0, 1.0), kSampling);
  };
  std::optional<WorkerWatch> watch;
  if (progress_callback) {
    watch = WorkerWatch{std::chrono::milliseconds(callback_interval), [&] { progress_callback(0.0, kSampling); },
                        [&] { return counters.samples_left.load() > 0 && counters.shots_left.load() > 0; }, report};
  }
  run_workers(
      worker_count,
      [&](std::size_t i, std::uint32_t seed) {
        try {
          details::run_worker(seed, workers[i], counters, results[i]);
        } catch (...) {
          // The run fails anyway: the other workers need not go on.
          stop_workers();
          throw;
        }
      },
      // A failing callback (or thread start) stops the workers; none outlives the data it uses.
      stop_workers, watch);

  std::vector<FockState> kept = std::move(results.front());
  for (std::size_t i = 1; i < worker_count; ++i)
    kept.insert(kept.end(), std::make_move_iterator(results[i].begin()), std::make_move_iterator(results[i].end()));
  if (progress_callback) progress_callback(1.0, kSampling);

  std::uint64_t shots = 0;
  std::uint64_t rejected = 0;
  for (const auto& worker : workers) {
    shots += worker.shots;
    rejected += worker.rejected;
  }
  const double selected = static_cast<double>(kept.size() + rejected);
  // Without a single shot the run says nothing beyond the input's own mass.
  if (shots > 0) physical_perf_ *= selected / static_cast<double>(shots);
  logical_perf_ = selected > 0 ? static_cast<double>(kept.size()) / selected : 1.0;
  return kept;
}

}  // namespace simulators
