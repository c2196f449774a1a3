// The separable road: inputs without superposition, one backend run per distinct noise group.
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "simulators/errors.hpp"
#include "simulators/output_caches.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/any_fock_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <string>
#include <type_traits>
#include <variant>

using simulators::DecomposedNoisyFockState;
using simulators::details::MapCache;
using simulators::details::VectorCache;

namespace {

struct WalkSize {
  double inputs = 0;
  double bytes = 0;
  int main_photons = 0;
};

// The inputs that the walk of `events` yields, each distinct assignment of an event's qualities,
// N! / (i! j! k! l! z!) of them; the least memory they take as DecomposedNoisyFockState (one state
// per group: the main group and at least one per lone photon, qualities 1 and 3); and the largest
// main group, whose outputs the backend computes whole. `noise_alone`: extra photons are lone.
WalkSize walk_size(const SimpleSourceIterator& events, bool noise_alone) {
  const int n = events.expected_input().n();
  const double code = n > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? n : 0;
  std::vector<double> log_fact(static_cast<std::size_t>(n) + 1, 0.0);
  for (int k = 2; k <= n; ++k) log_fact[k] = log_fact[k - 1] + std::log(static_cast<double>(k));
  WalkSize size;
  const auto& counts = events.events();
  const auto& probabilities = events.probabilities();
  for (std::size_t e = 0; e < counts.size(); ++e) {
    if (!(probabilities[e] >= events.prob_threshold)) continue;
    const auto& [i, j, k, l] = counts[e];
    const int z = n - i - j - k - l;
    const double ways = std::round(
        std::exp(log_fact[n] - log_fact[i] - log_fact[j] - log_fact[k] - log_fact[l] - log_fact[z]));
    size.inputs += ways;
    size.bytes += ways * (sizeof(DecomposedNoisyFockState) + (1.0 + j + l) * sizeof(FockState) + code);
    size.main_photons = std::max(size.main_photons, noise_alone ? i + k : i + 2 * k + l);
  }
  return size;
}

// C(a, b) in double precision, saturating rather than wrapping.
double binomial(int a, int b) {
  if (b < 0 || b > a) return 0.0;
  double c = 1.0;
  for (int i = 1; i <= b; ++i) c = c * (a - b + i) / i;
  return c;
}

}  // namespace

int StrongSimulator::compute_selection_n(int total_n, int group_n) const {
  const int r = group_n + herald_photons;
  return use_mask ? std::min(total_n, r) : r;
}

std::optional<FsMask> StrongSimulator::make_mask(int n, const FockState& state) const {
  if (!use_mask) return std::nullopt;
  const int m = state.m();
  std::string condition(static_cast<std::size_t>(m), ' ');
  for (const auto& [mode, count] : heralds) {
    if (mode >= m) continue;
    if (std::find(unmasked_herald_modes.begin(), unmasked_herald_modes.end(), mode) != unmasked_herald_modes.end())
      continue;
    if (count > 32) simulators::throw_herald_too_large();
    condition[mode] = static_cast<char>('0' + count);
  }
  return FsMask(m, n == 0 ? state.n() : n, std::list<std::string>{std::move(condition)}, at_least_modes);
}

void StrongSimulator::apply_mask(std::optional<FsMask> mask) {
  // The layered SLOS backends rebuild their output space on every setMask: removing a filter that
  // is not there would cost a rebuild per run for nothing.
  if (!mask) {
    const auto* filtered = dynamic_cast<const Backend::FilteredProbBackend*>(backend.get());
    if (filtered && !filtered->has_filter()) return;
  }
  backend->setMask(std::move(mask));
}

BasicStateDistribution StrongSimulator::computeSingleFockState(const FockState& state, int n, double probability) {
  const int s = compute_selection_n(n, n);
  const RunRoom room(*this, {{&state, s}}, RunKeeping::single);
  apply_mask(make_mask(s, state));
  backend->setInputState(state);
  // The backend's output distribution, normalised as it is filled: its mass is summed over the
  // contiguous probabilities, so that no pass over the (scattered) table is needed afterwards.
  Backend::NormalizedDistribution output = backend->computeNormalizedDistribution();
  logical_perf += probability * output.mass;
  return std::move(output.distribution);
}

BasicStateDistribution StrongSimulator::computeNoSuperposition(const StateVectorDistribution& input) {
  std::vector<DecomposedNoisyFockState> inputs;
  inputs.reserve(input.size());
  for (const auto& [sv, p] : input) {
    const AnyFockState& component = sv.begin_unnormalized()->first;
    DecomposedNoisyFockState decomposed;
    decomposed.probability = p;
    decomposed.n = AnyFSUtils::n(component);
    std::visit(
        [&decomposed](const auto& state) {
          using S = std::decay_t<decltype(state)>;
          if constexpr (std::is_same_v<S, FockState>)
            decomposed.states = {state};
          else if constexpr (std::is_same_v<S, NoisyFockState>)
            decomposed.states = state.separate_state();
          else
            simulators::throw_annotated_state();
        },
        component);
    inputs.push_back(std::move(decomposed));
  }
  return use_vector_cache ? computeNoSuperposition<VectorCache>(inputs) : computeNoSuperposition<MapCache>(inputs);
}

BasicStateDistribution StrongSimulator::computeNoSuperposition(const Source& source, const FockState& expected_input) {
  SimpleSourceIterator events = source.create_simple_iterator(
      expected_input, simulators::min_photons_with_heralds(min_photons_filter, herald_photons));
  probability_threshold = std::max(rel_precision * events.max_p(), 1e-16);
  events.prob_threshold = probability_threshold;
  physical_perf = events.physical_perf();

  // Every assignment becomes an input held at once, and the largest main group's outputs are computed
  // whole (unless a mask cuts them): both are counted before the walk, not found by the allocator.
  const WalkSize size = walk_size(events, source.g2_distinguishable() && source.multiphoton_component() > 0);
  const int m = expected_input.m();
  check_memory(size.bytes, [&] {
    return std::pair{fmt::format("the source inputs of {} photons in {} modes", expected_input.n(), m),
                     fmt::format("{} inputs", memory_count(size.inputs))};
  });
  if (!use_mask) {
    const double outputs = binomial(m + size.main_photons - 1, size.main_photons);
    check_memory(outputs * (sizeof(double) + sizeof(FockState)), [&] {
      return std::pair{fmt::format("the outputs of {} photons in {} modes", size.main_photons, m),
                       fmt::format("{} output states", memory_count(outputs))};
    });
  }
  std::vector<DecomposedNoisyFockState> inputs;
  inputs.reserve(static_cast<std::size_t>(size.inputs));
  for (auto event = events.begin(); event != events.end(); ++event) {
    const auto& [states, probability] = *event;
    DecomposedNoisyFockState decomposed;
    decomposed.probability = probability;
    decomposed.states = states;
    for (const FockState& state : states) decomposed.n += state.n();
    inputs.push_back(std::move(decomposed));
  }
  return use_vector_cache ? computeNoSuperposition<VectorCache>(inputs) : computeNoSuperposition<MapCache>(inputs);
}

template <class Cache>
BasicStateDistribution StrongSimulator::computeNoSuperposition(const std::vector<DecomposedNoisyFockState>& inputs) {
  logical_perf = 0;
  if (inputs.size() == 1 && inputs.front().states.size() == 1)
    return computeSingleFockState(inputs.front().states.front(), inputs.front().n, inputs.front().probability);

  // (group, selection count) -> largest probability of an input holding that group.
  std::map<std::pair<FockState, int>, double, simulators::NLess> keys;
  for (const DecomposedNoisyFockState& input : inputs) {
    for (const FockState& state : input.states) {
      double& bound = keys[{state, compute_selection_n(input.n, state.n())}];
      bound = std::max(bound, input.probability);
    }
  }

  const RunRoom room(
      *this,
      [&] {
        std::vector<std::pair<const FockState*, int>> order;
        order.reserve(keys.size());
        for (const auto& [key, bound] : keys) order.emplace_back(&key.first, key.second);
        return order;
      }(),
      std::is_same_v<Cache, VectorCache> ? RunKeeping::vector_cache : RunKeeping::map_cache,
      separable_recombination(inputs));

  Cache cache;
  cache.threshold = 0.1 * probability_threshold;
  {
    auto task = progress_callback.sub_task(0, 0.5);
    const double key_count = static_cast<double>(keys.size());
    std::size_t k = 0;
    std::optional<int> previous_s;
    for (const auto& [key, max_p] : keys) {
      const auto& [state, s] = key;
      progress_callback(static_cast<double>(k) / key_count, "Computing probability distributions...");
      if (previous_s != s) apply_mask(make_mask(s, state));
      previous_s = s;
      backend->setInputState(state);
      std::vector<double> probabilities = backend->computeProbabilities();
      cache.set_output_states(s, state.n(), [this] { return backend->getFockSpace(); });
      if constexpr (std::is_same_v<Cache, VectorCache>)
        cache.add_result(s, state, max_p, std::move(probabilities));
      else
        cache.add_result(s, state, max_p, probabilities);
      ++k;
    }
    if constexpr (std::is_same_v<Cache, MapCache>) cache.clear_internal_cache();
  }

  BasicStateDistribution result;
  simulators::details::OutputGrowthWatch watch(result);
  {
    auto task = progress_callback.sub_task(0.5, 1);
    std::vector<typename Cache::merge_list_t> lists;
    std::size_t i = 0;
    for (const DecomposedNoisyFockState& input : inputs) {
      lists.clear();
      for (const FockState& state : input.states)
        lists.push_back(cache.merge_entry(compute_selection_n(input.n, state.n()), state));
      // Each input's outputs are merged in a table of their own before they are added to the
      // result: its growth is watched too, beside the next quarter of the result's, which the
      // result's last watch let it take.
      for (const auto& [output, q] :
           cache.merge(lists, input.probability, simulators::details::output_growth_bytes(result))) {
        const double w = q * input.probability;
        result[output] += w;
        watch.added(result);
        logical_perf += w;
      }
      progress_callback(static_cast<double>(++i) / static_cast<double>(inputs.size()), "Recombining distributions...");
    }
  }
  if (!result.empty()) result.normalize();
  return result;
}

template BasicStateDistribution StrongSimulator::computeNoSuperposition<VectorCache>(
    const std::vector<DecomposedNoisyFockState>&);
template BasicStateDistribution StrongSimulator::computeNoSuperposition<MapCache>(
    const std::vector<DecomposedNoisyFockState>&);
