#include "simulators/noisy_sampling.hpp"

#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "simulators/svd_sampler.hpp"
#include "source/source_sampler.hpp"

#include <algorithm>
#include <utility>

namespace simulators::details {

namespace {

int input_mode_count(const SourceSampler& sampler) { return sampler.expected_input().m(); }
int input_mode_count(const SVDSampler& sampler) { return sampler.mode_count(); }

std::vector<SeparatedInput> draw_batch(const SourceSampler& sampler, std::size_t size) {
  return sampler.generate_separated_samples(static_cast<int>(size));
}
std::vector<SeparatedInput> draw_batch(const SVDSampler& sampler, std::size_t size) {
  return sampler.generate_separated_samples(size);
}

}  // namespace

std::size_t refill_size(std::int64_t samples_left, std::int64_t shots_left, int workers) {
  const std::int64_t w = std::max(workers, 1);
  const std::int64_t left = std::min(samples_left, shots_left);
  const std::int64_t size = left > w ? left + w : w;
  return static_cast<std::size_t>(std::max<std::int64_t>(std::min<std::int64_t>(size, max_batch_size), w));
}

template <class Sampler>
InputProvider<Sampler>::InputProvider(Sampler&& sampler, const RunCounters* counters)
    : sampler_(std::move(sampler)), mode_count_(input_mode_count(sampler_)), counters_(counters) {}

template <class Sampler>
void InputProvider<Sampler>::take(std::vector<SeparatedInput>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  if (next_input_ >= batch_.size()) {
    // The counters move under the other workers: the size is an estimate, which is all it needs to be.
    const std::size_t size = refill_size(counters_->samples_left.load(std::memory_order_relaxed),
                                         counters_->shots_left.load(std::memory_order_relaxed), worker_count);
    batch_ = draw_batch(sampler_, size);
    next_input_ = 0;
  }
  const std::size_t share = batch_.size() / (4 * static_cast<std::size_t>(std::max(worker_count, 1)));
  const std::size_t count = std::min(batch_.size() - next_input_, std::clamp<std::size_t>(share, 1, max_inputs_taken));
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(batch_[next_input_++]));
}

template <class Provider>
NoisySampler<Provider>::NoisySampler(std::unique_ptr<Backend::ICliffordRunner> runner, Provider* provider,
                                     DetectorList detectors, const NoisySamplerParameters* parameters)
    : runner_(std::move(runner)), provider_(provider), detectors_(std::move(detectors)), parameters_(parameters) {
  const auto& heralds = *parameters_->heralds;
  if (!parameters_->keep_heralds && !heralds.empty())
    cache_.counts_without_heralds.resize(static_cast<std::size_t>(provider_->mode_count()) - heralds.size());
}

template <class Provider>
std::optional<FockState> NoisySampler<Provider>::sample() {
  ++shots;
  if (next_input_ >= inputs_.size()) {
    provider_->take(inputs_);
    next_input_ = 0;
  }
  const SeparatedInput input = std::move(inputs_[next_input_++]);
  FockState output(provider_->mode_count());
  for (const FockState& group : input) {
    // Groups of different tags do not interfere: each crosses the interferometer on its own.
    if (group.n() == 0) continue;
    runner_->setUnitaryMatrix(*parameters_->unitary, group);
    output = output.merge(runner_->sample());
  }
  if (!parameters_->need_vector_translation) return output;
  return detect_and_select(output);
}

template <class Provider>
std::optional<FockState> NoisySampler<Provider>::detect_and_select(const FockState& output) {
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

template <class Provider>
void run_worker(std::uint32_t seed, NoisySampler<Provider>& worker, RunCounters& counters, std::vector<FockState>& out) {
  RNG::rng.seed(seed);
  while (counters.samples_left.fetch_sub(1) > 0) {
    for (;;) {
      // Spent shots end the worker at once; waiting for the sample slots to drain would only spin.
      if (counters.shots_left.fetch_sub(1) <= 0) return;
      if (InterruptSignalHandler::interrupted.load(std::memory_order_relaxed)) return;
      if (std::optional<FockState> kept = worker.sample()) {
        out.push_back(std::move(*kept));
        break;
      }
    }
  }
}

template class InputProvider<SourceSampler>;
template class InputProvider<SVDSampler>;
template class NoisySampler<InputProvider<SourceSampler>>;
template class NoisySampler<InputProvider<SVDSampler>>;
template void run_worker(std::uint32_t, NoisySampler<InputProvider<SourceSampler>>&, RunCounters&,
                         std::vector<FockState>&);
template void run_worker(std::uint32_t, NoisySampler<InputProvider<SVDSampler>>&, RunCounters&,
                         std::vector<FockState>&);

}  // namespace simulators::details
