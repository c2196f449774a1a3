#include "simulators/noisy_sampling.hpp"

#include "simulators/svd_sampler.hpp"
#include "source/source_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace simulators::details {

std::vector<SeparatedInput> draw_inputs(const SourceSampler& sampler, std::uint32_t count) {
  return sampler.generate_separated_samples(static_cast<int>(count));
}
std::vector<SeparatedInput> draw_inputs(const SVDSampler& sampler, std::uint32_t count) {
  return sampler.generate_separated_samples(count);
}
int input_mode_count(const SourceSampler& sampler) { return sampler.expected_input().m(); }
int input_mode_count(const SVDSampler& sampler) { return sampler.mode_count(); }
int input_photons(const SourceSampler& sampler) { return sampler.expected_input().n(); }
int input_photons(const SVDSampler& sampler) {
  int most = 0;
  for (const auto& [sv, p] : sampler.distribution())
    for (const int n : sv.n()) most = std::max(most, n);
  return most;
}

std::uint64_t BlockLedger::add(BlockOutcome& block) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t k = block.index;
  if (k >= end_) return 0;  // beyond the block that completed the samples
  ++blocks_in_;
  kept_in_ += block.kept.size();
  if (block.kept.empty()) {
    wait_empty(k, block.shots, block.rejected);
  } else if (k == next_) {
    take(block);
    next_ = k + 1;
  } else {
    Waiting& w = waiting_[k];
    w.last = k;
    w.block.emplace(std::move(block));
    // Few outputs kept leave most of the room unused while the block waits.
    std::vector<FockState>& kept = w.block->kept;
    if (kept.size() < kept.capacity() / 4) kept.shrink_to_fit();
    end_at_enough_waiting();
  }
  take_waiting(true);
  most_waiting_ = std::max(most_waiting_, waiting_.size());

  if (kept_count_ >= max_samples_) return 0;
  // The blocks below the end not in yet: the most that can still be needed.
  std::uint64_t left = end_ - next_;
  for (const auto& [first, w] : waiting_) left -= w.last - first + 1;
  if (kept_in_ == 0) return left;
  const double needed =
      std::ceil(static_cast<double>(blocks_in_) * static_cast<double>(max_samples_) / static_cast<double>(kept_in_));
  if (!(needed > static_cast<double>(blocks_in_))) return 0;
  return static_cast<std::uint64_t>(std::min(needed - static_cast<double>(blocks_in_), static_cast<double>(left)));
}

void BlockLedger::wait_empty(std::uint64_t k, std::uint64_t shots, std::uint64_t rejected) {
  if (k == next_) {
    shots_ += shots;
    rejected_ += rejected;
    next_ = k + 1;
    return;
  }
  // Joined to the blocks that kept nothing on either side: the records stay as few as the gaps
  // between blocks in, whatever the number of blocks.
  const auto joins = [&](const std::map<std::uint64_t, Waiting>::iterator& it, std::uint64_t first) {
    return it != waiting_.end() && !it->second.block && it->first == first;
  };
  auto after = waiting_.upper_bound(k);
  if (after != waiting_.begin()) {
    auto before = std::prev(after);
    if (!before->second.block && before->second.last + 1 == k) {
      Waiting& w = before->second;
      w.last = k;
      w.shots += shots;
      w.rejected += rejected;
      if (joins(after, k + 1)) {
        w.last = after->second.last;
        w.shots += after->second.shots;
        w.rejected += after->second.rejected;
        waiting_.erase(after);
      }
      return;
    }
  }
  if (joins(after, k + 1)) {
    auto node = waiting_.extract(after);
    node.key() = k;
    node.mapped().shots += shots;
    node.mapped().rejected += rejected;
    waiting_.insert(std::move(node));
    return;
  }
  waiting_.emplace(k, Waiting{k, shots, rejected, std::nullopt});
}

void BlockLedger::end_at_enough_waiting() {
  // Whatever the blocks still missing before them keep, the samples are complete by the block
  // whose outputs, with those before it already in, reach max_samples: none after it is needed.
  std::uint64_t kept = kept_count_;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (!it->second.block) continue;
    kept += it->second.block->kept.size();
    if (kept < max_samples_) continue;
    end_ = it->first + 1;
    queue_.end_after(it->first);
    waiting_.erase(std::next(it), waiting_.end());
    return;
  }
}

void BlockLedger::take(BlockOutcome& b) {
  const std::uint64_t wanted = max_samples_ - kept_count_;
  if (b.kept.size() < wanted) {
    shots_ += b.shots;
    rejected_ += b.rejected;
    kept_count_ += b.kept.size();
  } else {
    // The shot that keeps the last output wanted ends the run.
    const std::size_t taken = static_cast<std::size_t>(wanted);
    shots_ += b.kept_at[taken - 1] + 1;
    rejected_ += b.rejected_before[taken - 1];
    b.kept.erase(b.kept.begin() + static_cast<std::ptrdiff_t>(taken), b.kept.end());
    kept_count_ = max_samples_;
    end_ = b.index + 1;
    queue_.end_after(b.index);
  }
  if (b.kept.size() < b.kept.capacity() / 4) b.kept.shrink_to_fit();
  kept_.push_back(std::move(b.kept));
}

void BlockLedger::take(Waiting& w) {
  if (w.block) return take(*w.block);
  shots_ += w.shots;
  rejected_ += w.rejected;
}

void BlockLedger::take_waiting(bool in_order) {
  while (kept_count_ < max_samples_ && !waiting_.empty()) {
    auto first = waiting_.begin();
    if (in_order && first->first != next_) break;
    take(first->second);
    next_ = first->second.last + 1;
    waiting_.erase(first);
  }
  if (kept_count_ >= max_samples_) waiting_.clear();  // all beyond the block that completed the samples
}

Assembled BlockLedger::finish() {
  const std::lock_guard lock(mutex_);
  // Blocks missing (never drawn after a stop) are passed over; blocks stopped early count as far
  // as they were drawn.
  take_waiting(false);
  Assembled run;
  run.shots = shots_;
  run.rejected = rejected_;
  run.kept.reserve(static_cast<std::size_t>(kept_count_));
  for (std::vector<FockState>& chunk : kept_) std::move(chunk.begin(), chunk.end(), std::back_inserter(run.kept));
  kept_.clear();
  return run;
}

std::size_t BlockLedger::most_waiting() const {
  const std::lock_guard lock(mutex_);
  return most_waiting_;
}

NoisySampler::NoisySampler(std::unique_ptr<Backend::ICliffordRunner> runner, int mode_count, DetectorList detectors,
                           const NoisySamplerParameters* parameters)
    : runner_(std::move(runner)), mode_count_(mode_count), detectors_(std::move(detectors)), parameters_(parameters) {
  const auto& heralds = *parameters_->heralds;
  if (!parameters_->keep_heralds && !heralds.empty())
    cache_.counts_without_heralds.resize(static_cast<std::size_t>(mode_count_) - heralds.size());
}

std::optional<FockState> NoisySampler::sample(const SeparatedInput& input) {
  ++shots;
  FockState output(mode_count_);
  for (const FockState& group : input) {
    // Groups of different tags do not interfere: each crosses the interferometer on its own.
    if (group.n() == 0) continue;
    runner_->setUnitaryMatrix(*parameters_->unitary, group);
    output = output.merge(runner_->sample());
  }
  if (!parameters_->need_vector_translation) return output;
  return detect_and_select(output);
}

std::optional<FockState> NoisySampler::detect_and_select(const FockState& output) {
  const NoisySamplerParameters& p = *parameters_;
  const auto& heralds = *p.heralds;
  std::vector<int>& counts = cache_.counts;
  output.to_vect(counts);
  const int m = static_cast<int>(counts.size());

  // A herald mismatch seen while detecting is a physical loss unless the two figures must stay apart.
  const bool cut_early = !p.differentiate_perf;
  if (p.detectors_behaviour != 0) {
    int total = 0;
    bool lost = false;
    if (p.detectors_behaviour == 1) {
      if (cut_early)
        for (const auto& [mode, expected] : heralds)
          if ((counts[mode] != 0) != (expected != 0)) {
            lost = true;
            break;
          }
      if (!lost)
        for (int& c : counts) {
          c = c > 0 ? 1 : 0;
          total += c;
        }
    } else {
      auto next_herald = heralds.begin();
      for (int j = 0; j < m; ++j) {
        const int detected = detectors_[static_cast<std::size_t>(j)]->sample(counts[static_cast<std::size_t>(j)]);
        if (cut_early && next_herald != heralds.end() && next_herald->first == j) {
          if (detected != next_herald->second) {
            lost = true;
            break;
          }
          ++next_herald;
        }
        counts[static_cast<std::size_t>(j)] = detected;
        total += detected;
      }
    }
    if (lost || total < p.min_photons) return std::nullopt;
  }

  for (const auto& [mode, expected] : heralds)
    if (counts[mode] != expected) {
      ++rejected;
      return std::nullopt;
    }
  if (!p.postselect->empty() && !(*p.postselect)(counts)) {
    ++rejected;
    return std::nullopt;
  }
  if (p.keep_heralds || heralds.empty()) return FockState(counts);

  std::vector<int>& reduced = cache_.counts_without_heralds;
  std::size_t k = 0;
  auto herald = heralds.begin();
  for (int j = 0; j < m; ++j) {
    if (herald != heralds.end() && herald->first == j) {
      ++herald;
      continue;
    }
    reduced[k++] = counts[static_cast<std::size_t>(j)];
  }
  return FockState(reduced);
}

}  // namespace simulators::details
