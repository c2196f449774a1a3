#include "simulators/noisy_sampling.hpp"

#include "simulators/svd_sampler.hpp"
#include "source/source_sampler.hpp"

#include <algorithm>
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

void SampleFrontier::finished(std::uint64_t k, std::uint64_t kept) {
  const std::lock_guard lock(mutex_);
  later_.emplace(k, kept);
  for (auto next = later_.begin(); next != later_.end() && next->first == prefix_; next = later_.erase(next)) {
    kept_ += next->second;
    if (kept_ >= max_samples_) queue_.end_after(prefix_);
    ++prefix_;
  }
}

Assembled assemble(std::vector<BlockOutcome>& outcomes, std::uint64_t max_samples) {
  std::sort(outcomes.begin(), outcomes.end(),
            [](const BlockOutcome& a, const BlockOutcome& b) { return a.index < b.index; });
  Assembled run;
  std::size_t drawn = 0;
  for (const BlockOutcome& block : outcomes) drawn += block.kept.size();
  run.kept.reserve(std::min<std::uint64_t>(drawn, max_samples));
  for (BlockOutcome& block : outcomes) {
    if (run.kept.size() >= max_samples) break;
    const std::uint64_t wanted = max_samples - run.kept.size();
    const bool last = block.kept.size() >= wanted;
    const std::size_t taken = last ? static_cast<std::size_t>(wanted) : block.kept.size();
    std::move(block.kept.begin(), block.kept.begin() + static_cast<std::ptrdiff_t>(taken), std::back_inserter(run.kept));
    // The shot that keeps the last output wanted ends the run.
    run.rejected += last ? block.rejected_before[taken - 1] : block.rejected;
    run.shots += last ? block.kept_at[taken - 1] + 1 : block.shots;
  }
  return run;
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
