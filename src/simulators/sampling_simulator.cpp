#include "simulators/sampling_simulator.hpp"

#include "backend/clifford/clifford_runner.hpp"
#include "backend/setup_errors.hpp"
#include "runtime/blocks.hpp"
#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "runtime/workers.hpp"
#include "simulators/errors.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/any_fock_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace simulators {

namespace {

const std::string kSampling = "Sampling...";

// One worker's progress, read by the reports.
struct ShotCount {
  blocks::WorkerCount shots;
  blocks::WorkerCount kept;
};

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
  // The hardware's count as effective_thread_count keeps it: the C library reads it from a file.
  if (config_copy_.compute_max_thread_count == 0)
    config_copy_.compute_max_thread_count = effective_thread_count(config_copy_);
}

void SamplingSimulator::check_input_svd(const StateVectorDistribution& input) const {
  const int m = input.empty() ? -1 : input.begin()->first.modeCount();
  if (!detectors_.empty() && m != static_cast<int>(detectors_.size())) throw_detector_count(m, detectors_.size());
  for (const auto& [sv, p] : input) {
    if (!(std::isfinite(p) && p >= 0)) throw_bad_input_probability(p, sv);
    if (sv.size() > 1) throw_superposed_sampling_input(sv);
    // A vector without component has no photon count to read.
    if (sv.empty()) throw_empty_state_vector();
    if (std::holds_alternative<AnnotatedFockState>(sv.begin_unnormalized()->first)) throw_annotated_sampling_input();
  }
}

void SamplingSimulator::check_unitary_size(int mode_count) const {
  if (backend_->get_unitary().rows() != mode_count)
    Backend::throw_size_mismatch({.unitary = backend_->has_unitary(), .input_state = true});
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
  std::vector<FockState> drawn = backend_->samples(static_cast<unsigned>(count));
  last_run_whole_ = drawn.size() == static_cast<std::size_t>(count);
  return drawn;
}

std::vector<FockState> SamplingSimulator::samples(const Source& source, const FockState& expected_input,
                                                  int max_samples, std::optional<int> max_shots) {
  last_run_whole_ = true;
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
  return noisy_sampling(sampler, static_cast<unsigned>(max_samples), shot_limit);
}

std::vector<FockState> SamplingSimulator::samples(const StateVectorDistribution& input, int max_samples,
                                                  std::optional<int> max_shots) {
  last_run_whole_ = true;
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

  return noisy_sampling(sampler, static_cast<unsigned>(max_samples), shot_limit);
}

std::vector<details::NoisySampler> SamplingSimulator::prepare_runners(int mode_count,
                                                                    const details::NoisySamplerParameters& parameters,
                                                                    std::size_t most) {
  getConfig();
  std::vector<std::unique_ptr<Backend::ICliffordRunner>> runners = backend_->createRunners(config_copy_, true);
  // No worker without a block to draw.
  runners.resize(std::min(runners.size(), most));
  std::vector<details::NoisySampler> workers;
  workers.reserve(runners.size());
  for (auto& runner : runners) {
    // A detector caches its distributions without a lock: each worker gets its own.
    DetectorList clones;
    clones.reserve(detectors_.size());
    for (const auto& detector : detectors_) clones.push_back(detector->clone());
    workers.emplace_back(std::move(runner), mode_count, std::move(clones), &parameters);
  }
  return workers;
}

template <class Sampler>
std::vector<FockState> SamplingSimulator::noisy_sampling(const Sampler& sampler, unsigned max_samples,
                                                         std::optional<unsigned> max_shots) {
  // What the run draws with is its own, copied now: a callback or another thread may change the
  // simulator or its backend while the workers draw.
  const herald_map_t run_heralds = heralds;
  const PostSelect run_postselect = postselect;
  const ComplexMatrix unitary = backend_->get_unitary_copy();
  const progress_function_t callback = progress_callback;
  const std::int64_t interval = callback_interval;
  const int m = details::input_mode_count(sampler);
  if (unitary.rows() != m) Backend::throw_size_mismatch({.unitary = backend_->has_unitary(), .input_state = true});
  const details::NoisySamplerParameters parameters{get_min_photons_with_heralds(),
                                                   need_vector_translation(),
                                                   differentiate_perf,
                                                   keep_heralds,
                                                   &run_heralds,
                                                   &run_postselect,
                                                   detectors_behaviour_,
                                                   &unitary};

  const std::uint64_t shot_limit = max_shots.value_or(std::numeric_limits<unsigned>::max());
  const std::uint64_t most_kept = std::min<std::uint64_t>(max_samples, shot_limit);
  const int photons = details::input_photons(sampler);
  const details::ShotBlocks shape{shot_limit, blocks::block_length(most_kept, photons)};
  // The photon counts of the outputs are not known yet: the states alone must fit, and beside them
  // the inputs that each worker draws for its block, a vector of groups each: of the workers that an
  // address-space limit lets start, and the calling thread where none does.
  const unsigned threads = effective_thread_count();
  const auto inputs_drawn_by = [&](std::uint64_t drawers) {
    return static_cast<double>(std::min<std::uint64_t>(std::min<std::uint64_t>(drawers, threads), shape.count())) *
           shape.length *
           (sizeof(details::SeparatedInput) + heap_block_bytes(sizeof(FockState) * std::max(photons, 1)));
  };
  // Asking which workers the address space holds reads its limit: only for a run whose check reads
  // the limits too (the samples' states, twice, beside the inputs of every thread at the most).
  std::uint64_t drawers = threads;
  if (threads > 1 && memory_looked_at(static_cast<double>(most_kept) * 2 * sizeof(FockState) + inputs_drawn_by(threads)))
    drawers = 1 + threads_in_address_space_now(threads - 1);
  const double drawn = inputs_drawn_by(drawers);
  const double samples_bytes = Backend::check_samples_memory(most_kept, std::nullopt, drawn);
  // The blocks, half of the states, and the inputs are small blocks of the workers.
  const AddressSpaceReservation reserved(samples_bytes, (samples_bytes + drawn) / 2);
  blocks::BlockQueue queue(shape.count());
  // What the workers change as they draw: a fork's child that leaves the run keeps them as they are.
  SharedWithWorkers<details::BlockLedger> ledger(max_samples, shape.count(), queue);
  SharedWithWorkers<std::vector<details::NoisySampler>> workers(prepare_runners(m, parameters, shape.count()));
  const std::size_t worker_count = workers->size();
  // Workers for the blocks that the samples need at the least (each keeping every shot); more
  // start as finished blocks show that the run needs them.
  const std::uint64_t least_blocks = (most_kept + shape.length - 1) / shape.length;
  WorkerDemand demand(static_cast<std::size_t>(std::min<std::uint64_t>(least_blocks, worker_count)), worker_count);
  std::vector<ShotCount> counts(worker_count);
  InterruptSignalHandler::RunStop stop;
  const std::uint32_t base_seed = RNG::task_seed();

  const auto fraction_done = [&](double kept, double shots) {
    return std::clamp(std::max(kept / max_samples, shots / static_cast<double>(shot_limit)), 0.0, 1.0);
  };
  std::optional<WorkerWatch> watch;
  if (callback) {
    // Started once, where the first block is drawn: on the calling thread, or by the workers.
    watch = WorkerWatch{std::chrono::milliseconds(interval),
                        [&, started = false]() mutable {
                          if (!std::exchange(started, true)) callback(0.0, kSampling);
                        },
                        [&] {
                          double kept = 0, shots = 0;
                          for (const auto& c : counts) {
                            kept += static_cast<double>(c.kept.get());
                            shots += static_cast<double>(c.shots.get());
                          }
                          return callback(fraction_done(kept, shots), kSampling);
                        }};
  }
  // Block k on worker i, into the ledger: how many more blocks the run looks to need, or nothing
  // where a stop cut the block short.
  const auto draw_block = [&](std::size_t i, details::BlockOutcome& block,
                              std::uint64_t k) -> std::optional<std::uint64_t> {
    details::NoisySampler& worker = (*workers)[i];
    RNG::rng.seed(RNG::block_seed(base_seed, k));
    const std::uint32_t shots = shape.shots_in(k);
    const std::vector<details::SeparatedInput> inputs = details::draw_inputs(sampler, shots);
    block.restart(k, shots);
    bool whole = true;
    for (std::uint32_t j = 0; j < shots; ++j) {
      // A block no longer needed drops nothing: a Ctrl-C is not acted on by leaving it.
      if (!queue.needed(k) || InterruptSignalHandler::stop_requested()) {
        whole = false;
        break;
      }
      const std::uint64_t rejected = worker.rejected;
      std::optional<FockState> kept;
      try {
        kept = worker.sample(inputs[j]);
      } catch (const KeyboardInterruptException&) {
        whole = false;  // a stop heard inside the draw: the shot is dropped, the others stand
        break;
      }
      if (kept) {
        block.add_kept(std::move(*kept));
        counts[i].kept.bump();
      } else if (worker.rejected != rejected) {
        block.add_rejected();
      } else {
        block.add_lost();
      }
      counts[i].shots.bump();
    }
    const std::uint64_t ahead = ledger->add(block);
    return whole ? std::optional(ahead) : std::nullopt;
  };
  // Runs `draw` as a worker of the run: a failure stops the others, which need not go on.
  const auto as_worker = [&stop](const auto& draw) {
    const InterruptSignalHandler::RunStopScope scope(stop);
    try {
      draw();
    } catch (...) {
      stop.request();
      throw;
    }
  };
  // What the check let through and the allocator could not give after all: named all the same.
  details::Assembled run = naming_failures([&] {
    // Where the samples fit one small block, the calling thread draws the first block, which most
    // such runs need alone, in less time than a worker takes to start; workers draw what else the
    // run needs, as they would have.
    bool more = true;
    if (blocks::fits_one_small_block(most_kept, photons)) {
      const RNG::KeptGenerator kept;  // the block reseeds the generator of the thread that draws it
      if (watch) watch->start();
      as_worker([&] {
        details::BlockOutcome block;
        const std::optional<std::uint64_t> k = queue.take();
        const std::optional<std::uint64_t> ahead = k ? draw_block(0, block, *k) : std::nullopt;
        more = ahead && *ahead > 0;
        if (more) demand.ask(static_cast<std::size_t>(std::min<std::uint64_t>(*ahead, worker_count)));
      });
    }
    if (more) {
      run_workers(
          demand,
          [&](std::size_t i) {
            as_worker([&] {
              details::BlockOutcome block;
              for (std::optional<std::uint64_t> k; watch_between_blocks() && (k = queue.take());) {
                const std::optional<std::uint64_t> ahead = draw_block(i, block, *k);
                if (!ahead) return;
                demand.ask(static_cast<std::size_t>(std::min<std::uint64_t>(*ahead, worker_count)));
              }
            });
          },
          // A failing callback (or thread start) stops the workers; none outlives the data it uses.
          [&stop] { stop.request(); }, watch);
    }
    footprint_ = RunFootprint{demand.started(), ledger->most_waiting()};
    return ledger->finish();
  }, [&] {
    throw_memory_ran_out(samples_bytes, "the samples", memory_count(static_cast<double>(most_kept)) + " states");
  });
  last_run_whole_ = run.kept.size() >= max_samples || run.shots >= shot_limit;
  if (callback)
    callback(fraction_done(static_cast<double>(run.kept.size()), static_cast<double>(run.shots)), kSampling);

  const double selected = static_cast<double>(run.kept.size() + run.rejected);
  // Without a single shot the run says nothing beyond the input's own mass.
  physical_perf_ = sampler.physical_perf();
  if (run.shots > 0) physical_perf_ *= selected / static_cast<double>(run.shots);
  logical_perf_ = selected > 0 ? static_cast<double>(run.kept.size()) / selected : 1.0;
  return std::move(run.kept);
}

}  // namespace simulators
