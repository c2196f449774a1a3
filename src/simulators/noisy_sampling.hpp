#pragma once

// The worker side of a noisy sampling run: the run's read-only settings, the blocks of shots the
// workers draw and how they are assembled, and one noisy sampler per worker thread that turns one
// noisy input into one detected and selected output state, or into nothing.

#include "backend/clifford/clifford_runner.hpp"
#include "circuit/matrix.hpp"
#include "postselect/post_select.hpp"
#include "runtime/blocks.hpp"
#include "simulators/detector_list.hpp"
#include "states/fock_state.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class SourceSampler;

namespace simulators {
class SVDSampler;
}  // namespace simulators

namespace simulators::details {

/// One noisy input: the photons of each noise group as a state of the full mode count.
using SeparatedInput = std::vector<FockState>;

/// The read-only settings of one run, shared by every worker; what they point to belongs to the
/// run, not to the simulator, so that a setting changed meanwhile waits for the next run.
struct NoisySamplerParameters {
  std::int64_t min_photons = 0;                             ///< detected photons needed, heralds included
  bool need_vector_translation = false;                     ///< outputs need detection or selection at all
  bool differentiate_perf = false;                          ///< herald mismatches left to the exact test
  bool keep_heralds = true;                                 ///< heralded modes stay in the outputs
  const std::map<unsigned char, unsigned char>* heralds = nullptr;  ///< mode -> expected detected count
  const PostSelect* postselect = nullptr;                   ///< condition on the detected outputs
  int detectors_behaviour = 0;                              ///< combined code: 0 perfect .. 3 probabilistic
  const ComplexMatrix* unitary = nullptr;                   ///< the interferometer
};

/// `count` inputs of a run's input sampler, drawn on the calling thread's generator.
std::vector<SeparatedInput> draw_inputs(const SourceSampler& sampler, std::uint32_t count);
std::vector<SeparatedInput> draw_inputs(const SVDSampler& sampler, std::uint32_t count);
/// Mode count of the inputs of a run's input sampler.
int input_mode_count(const SourceSampler& sampler);
int input_mode_count(const SVDSampler& sampler);
/// Most photons of an input of a run's input sampler, noise aside: what a shot costs.
int input_photons(const SourceSampler& sampler);
int input_photons(const SVDSampler& sampler);

/// What one block of shots gave, shot by shot as they are added. A block stopped early holds
/// its first `shots` shots only. Its memory grows with the outputs kept, not with the shots.
struct BlockOutcome {
  std::uint64_t index = 0;                     ///< the block's place in the run
  std::vector<FockState> kept;                 ///< the outputs kept, in shot order
  std::vector<std::uint32_t> kept_at;          ///< the shot (within the block) of each kept output
  std::vector<std::uint32_t> rejected_before;  ///< the rejections in the block before each kept output
  std::uint32_t rejected = 0;                  ///< outputs that failed the heralds or the post-selection
  std::uint32_t shots = 0;                     ///< shots drawn

  /// The next shot kept `state`.
  void add_kept(FockState state) {
    kept.push_back(std::move(state));
    kept_at.push_back(shots++);
    rejected_before.push_back(rejected);
  }
  /// The next shot's output was rejected.
  void add_rejected() noexcept { ++rejected, ++shots; }
  /// The next shot was lost (too few photons detected).
  void add_lost() noexcept { ++shots; }

  /// Room for `count` outputs kept, so that a block that keeps most of its shots never regrows.
  void reserve(std::uint32_t count) {
    kept.reserve(count);
    kept_at.reserve(count);
    rejected_before.reserve(count);
  }
  /// Gives back the room that few outputs kept left unused: a long run that keeps little holds
  /// many blocks.
  void trim() {
    if (kept.size() >= kept.capacity() / 4) return;
    kept.shrink_to_fit();
    kept_at.shrink_to_fit();
    rejected_before.shrink_to_fit();
  }
};

/// The shots of a run, cut into blocks of `length` shots below `shot_limit`: block k holds the
/// shots [k length, min((k + 1) length, shot_limit)).
struct ShotBlocks {
  std::uint64_t shot_limit;
  std::uint64_t length;
  std::uint64_t count() const noexcept { return (shot_limit + length - 1) / length; }
  std::uint32_t shots_in(std::uint64_t k) const noexcept {
    return static_cast<std::uint32_t>(std::min(length, shot_limit - k * length));
  }
};

/// Follows the blocks finished in block order: once those before and including block j hold
/// `max_samples` kept outputs, no block after j is needed, and the queue ends there.
class SampleFrontier {
 public:
  SampleFrontier(std::uint64_t max_samples, blocks::BlockQueue& queue) noexcept
      : max_samples_(max_samples), queue_(queue) {}
  /// Block k is finished with `kept` outputs. Any thread.
  void finished(std::uint64_t k, std::uint64_t kept);

 private:
  std::uint64_t max_samples_;
  blocks::BlockQueue& queue_;
  std::mutex mutex_;
  std::uint64_t prefix_ = 0;                   // blocks [0, prefix_) finished; guarded by mutex_
  std::uint64_t kept_ = 0;                     // kept outputs in them; guarded by mutex_
  std::map<std::uint64_t, std::uint64_t> later_;  // finished blocks beyond the prefix; guarded by mutex_
};

/// The run's result from its blocks: taken in block order, shot by shot, until `max_samples`
/// outputs are kept; the shots and rejections counted up to there.
struct Assembled {
  std::vector<FockState> kept;
  std::uint64_t shots = 0;
  std::uint64_t rejected = 0;
};
Assembled assemble(std::vector<BlockOutcome>& outcomes, std::uint64_t max_samples);

/// One worker: its own runner and detector clones.
class NoisySampler {
 public:
  /// Buffers reused from draw to draw.
  struct Cache {
    std::vector<int> counts;                  ///< per-mode photon counts of the current output
    std::vector<int> counts_without_heralds;  ///< the same without the heralded modes
  };

  NoisySampler(std::unique_ptr<Backend::ICliffordRunner> runner, int mode_count, DetectorList detectors,
               const NoisySamplerParameters* parameters);

  /// One shot: the detected output of `input`, or nothing when it is lost (fewer detected photons
  /// than needed) or rejected (heralds, post-selection).
  std::optional<FockState> sample(const SeparatedInput& input);
  /// The detection and selection of one output of the interferometer (counted as rejected
  /// when it fails the heralds or the post-selection).
  std::optional<FockState> detect_and_select(const FockState& output);

  /// Inputs drawn.
  std::uint64_t shots = 0;
  /// Outputs that failed the exact herald test or the post-selection.
  std::uint64_t rejected = 0;

 private:
  std::unique_ptr<Backend::ICliffordRunner> runner_;
  int mode_count_;
  DetectorList detectors_;
  Cache cache_;
  const NoisySamplerParameters* parameters_;
};

}  // namespace simulators::details
