#pragma once

// The worker side of a noisy sampling run: the input provider that the workers share, the run's
// read-only settings, and one noisy sampler per worker thread that turns one noisy input into
// one detected and selected output state, or into nothing.

#include "backend/clifford/clifford_runner.hpp"
#include "circuit/matrix.hpp"
#include "postselect/post_select.hpp"
#include "simulators/detector_list.hpp"
#include "states/fock_state.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace simulators::details {

/// One noisy input: the photons of each noise group as a state of the full mode count.
using SeparatedInput = std::vector<FockState>;

/// Samples and shots still to make; decremented by the workers, so they may go below zero.
struct RunCounters {
  std::atomic<std::int64_t> samples_left{0};
  std::atomic<std::int64_t> shots_left{0};
};

/// The read-only settings of one run, shared by every worker.
struct NoisySamplerParameters {
  int min_photons = 0;                                      ///< detected photons needed, heralds included
  bool need_vector_translation = false;                     ///< outputs need detection or selection at all
  bool differentiate_perf = false;                          ///< herald mismatches left to the exact test
  bool keep_heralds = true;                                 ///< heralded modes stay in the outputs
  const std::map<unsigned char, unsigned char>* heralds = nullptr;  ///< mode -> expected detected count
  const PostSelect* postselect = nullptr;                   ///< condition on the detected outputs
  int detectors_behaviour = 0;                              ///< combined code: 0 perfect .. 3 probabilistic
  const ComplexMatrix* unitary = nullptr;                   ///< the interferometer
};

/// Most inputs drawn in one refill, whatever the counters say: a huge limit must not make one
/// multi-gigabyte batch under the lock.
inline constexpr std::size_t max_batch_size = 4096;

/// Most inputs a worker takes at once: enough that the lock is taken once per many draws, few
/// enough that the workers share a batch evenly.
inline constexpr std::size_t max_inputs_taken = 64;

/// Inputs drawn by a refill that sees `samples_left` and `shots_left` with `workers` workers:
/// what is left plus one per worker when more than the workers are left, else one per worker;
/// at most max_batch_size (never fewer than the workers).
std::size_t refill_size(std::int64_t samples_left, std::int64_t shots_left, int workers);

/// The input sampler of a run behind a lock, handing out its draws one at a time from batches.
template <class Sampler>
class InputProvider {
 public:
  /// Takes the sampler; the counters are read when a batch is refilled.
  InputProvider(Sampler&& sampler, const RunCounters* counters);

  /// Moves the next inputs of the batch into `out` (cleared first): at least one, at most a
  /// quarter of the batch's share per worker and max_inputs_taken. Refills the batch when it
  /// is used up. Any thread.
  void take(std::vector<SeparatedInput>& out);
  /// Mode count of the inputs.
  int mode_count() const noexcept { return mode_count_; }
  /// The input sampler (use only while no worker runs).
  const Sampler& sampler() const noexcept { return sampler_; }

  /// Number of workers drawing from this provider; set before they start.
  int worker_count = 1;

 private:
  Sampler sampler_;
  int mode_count_;
  std::uint64_t next_input_ = 0;
  std::mutex mutex_;
  const RunCounters* counters_;
  std::vector<SeparatedInput> batch_;
};

/// One worker: its own runner and detector clones, drawing inputs from the shared provider.
template <class Provider>
class NoisySampler {
 public:
  /// Buffers reused from draw to draw.
  struct Cache {
    std::vector<int> counts;                  ///< per-mode photon counts of the current output
    std::vector<int> counts_without_heralds;  ///< the same without the heralded modes
  };

  NoisySampler(std::unique_ptr<Backend::ICliffordRunner> runner, Provider* provider, DetectorList detectors,
               const NoisySamplerParameters* parameters);

  /// Draws one input (one shot) and returns its detected output, or nothing when it is lost
  /// (fewer detected photons than needed) or rejected (heralds, post-selection).
  std::optional<FockState> sample();
  /// The detection and selection of one output of the interferometer (counted as rejected
  /// when it fails the heralds or the post-selection).
  std::optional<FockState> detect_and_select(const FockState& output);

  /// Inputs drawn.
  std::uint32_t shots = 0;
  /// Outputs that failed the exact herald test or the post-selection.
  std::uint32_t rejected = 0;

 private:
  std::unique_ptr<Backend::ICliffordRunner> runner_;
  Provider* provider_;
  std::vector<SeparatedInput> inputs_;  // taken from the provider, not yet used
  std::size_t next_input_ = 0;
  DetectorList detectors_;
  Cache cache_;
  const NoisySamplerParameters* parameters_;
};

/// The body of one worker task: reseeds the thread's generator with `seed`, then, while samples
/// and shots are left and no interruption is raised, takes a sample slot and spends shots on it
/// until one output is kept, appended to `out`.
template <class Provider>
void run_worker(std::uint32_t seed, NoisySampler<Provider>& worker, RunCounters& counters, std::vector<FockState>& out);

}  // namespace simulators::details
