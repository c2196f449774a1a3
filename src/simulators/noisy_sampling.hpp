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

  /// Block `k`, with no shot yet and room for `count` outputs kept, so that a block that keeps
  /// most of its shots never regrows; the room of the previous block is reused.
  void restart(std::uint64_t k, std::uint32_t count) {
    index = k;
    kept.clear();
    kept_at.clear();
    rejected_before.clear();
    rejected = 0;
    shots = 0;
    kept.reserve(count);
    kept_at.reserve(count);
    rejected_before.reserve(count);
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

/// The run's result: its blocks taken in block order, shot by shot, until `max_samples` outputs
/// are kept; the shots and rejections counted up to there.
struct Assembled {
  std::vector<FockState> kept;
  std::uint64_t shots = 0;
  std::uint64_t rejected = 0;
};

/// Gathers the blocks of a run as the workers end them, in any order, into the run's result, and
/// holds only what that result still needs: the blocks are taken in order as soon as those before
/// them are in, so that a long run holds the outputs it keeps and a few blocks still waiting for
/// an earlier one, never a record per shot. Once the blocks in up to some block hold
/// `max_samples` outputs, whatever the blocks still missing keep, no later block is needed: the
/// queue ends there and later blocks are dropped.
class BlockLedger {
 public:
  /// Of a run of `block_count` blocks handed out by `queue`.
  BlockLedger(std::uint64_t max_samples, std::uint64_t block_count, blocks::BlockQueue& queue) noexcept
      : max_samples_(max_samples), queue_(queue), end_(max_samples == 0 ? 0 : block_count) {}

  /// Block `block.index` ended, whole or stopped early. What the result needs of it is taken
  /// (its outputs are moved out); `block` can be restarted. Any thread. Returns how many blocks,
  /// beyond those already in, the run looks to need: all the rest while none has kept anything,
  /// else as many as the outputs kept so far per block ask for.
  std::uint64_t add(BlockOutcome& block);
  /// Every block is in: the result. On the calling thread, once every worker has ended.
  Assembled finish();

  /// The most records of blocks held at once while waiting for an earlier block (consecutive
  /// blocks that kept nothing make one record).
  std::size_t most_waiting() const;

 private:
  // Blocks [first, last] already in and waiting: when they kept nothing, only their counts.
  struct Waiting {
    std::uint64_t last = 0;
    std::uint64_t shots = 0;
    std::uint64_t rejected = 0;
    std::optional<BlockOutcome> block;  // the one block, when it kept outputs
  };
  void wait_empty(std::uint64_t k, std::uint64_t shots, std::uint64_t rejected);
  void end_at_enough_waiting();
  void take(BlockOutcome& b);
  void take(Waiting& w);
  void take_waiting(bool in_order);

  const std::uint64_t max_samples_;
  blocks::BlockQueue& queue_;
  mutable std::mutex mutex_;
  // All guarded by mutex_:
  std::uint64_t end_;                         // blocks from here on are not needed
  std::uint64_t next_ = 0;                    // blocks [0, next_) are taken into the result
  std::map<std::uint64_t, Waiting> waiting_;  // blocks in beyond next_, by first block
  std::size_t most_waiting_ = 0;
  std::uint64_t blocks_in_ = 0;               // blocks added, and the outputs they kept
  std::uint64_t kept_in_ = 0;
  std::vector<std::vector<FockState>> kept_;  // the result's outputs, block by block
  std::uint64_t kept_count_ = 0;
  std::uint64_t shots_ = 0;
  std::uint64_t rejected_ = 0;
};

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
