// The superposed road: output amplitudes per noise group, recombined by linearity.
#include "backend/slos/slos.hpp"
#include "runtime/parallel.hpp"
#include "simulators/errors.hpp"
#include "simulators/output_caches.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/any_fock_state.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <variant>

namespace {

using amplitude_t = std::complex<double>;

// One superposed input: per component, noise tag -> photons bearing it, and the component's amplitude.
struct NoisyStateVector {
  double probability = 0;
  std::vector<std::map<unsigned char, FockState>> components;
  std::vector<amplitude_t> amplitudes;
  int n = 0;
};

// Per selection count: group -> output amplitudes, photon count -> output states.
struct AmplitudeRecord {
  std::map<FockState, std::vector<amplitude_t>> amplitudes;
  std::map<int, std::vector<FockState>> output_states;
};

std::map<unsigned char, FockState> groups_of(const AnyFockState& component) {
  std::map<unsigned char, FockState> groups;
  std::visit(
      [&groups](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, FockState>) {
          groups.emplace(0, state);
        } else if constexpr (std::is_same_v<S, NoisyFockState>) {
          for (auto& [tag, group] : state.split_state()) groups.emplace(static_cast<unsigned char>(tag), std::move(group));
          // A vacuum has no tag at all; it still has to go through as one (empty) group.
          if (groups.empty()) groups.emplace(0, FockState(state.m()));
        } else {
          simulators::throw_annotated_state();
        }
      },
      component);
  return groups;
}

// The output states of a group, every photon tagged `tag`, weighted by the group's amplitudes.
StateVector tagged_outputs(const std::vector<amplitude_t>& amplitudes, const std::vector<FockState>& outputs,
                           unsigned char tag) {
  StateVector g;
  for (std::size_t j = 0; j < amplitudes.size() && j < outputs.size(); ++j) {
    const FockState& output = outputs[j];
    NoisyFockState::tags_t tags;
    if (output.n() > 0) {
      tags = std::make_unique<unsigned char[]>(static_cast<std::size_t>(output.n()));
      std::fill_n(tags.get(), output.n(), tag);
    }
    g += amplitudes[j] * AnyFockState(NoisyFockState(output, std::move(tags)));
  }
  return g;
}

}  // namespace

BasicStateDistribution StrongSimulator::computeGeneric(const StateVectorDistribution& input) {
  logical_perf = 0;

  std::vector<NoisyStateVector> inputs;
  inputs.reserve(input.size());
  for (const auto& [sv, p] : input) {
    NoisyStateVector nsv;
    nsv.probability = p;
    const auto counts = sv.n();
    nsv.n = counts.empty() ? 0 : *counts.begin();
    for (auto it = sv.begin_unnormalized(); it != sv.end(); ++it) {
      nsv.amplitudes.push_back(it->second);
      nsv.components.push_back(groups_of(it->first));
    }
    inputs.push_back(std::move(nsv));
  }

  std::set<std::pair<FockState, int>, simulators::NLess> keys;
  for (const NoisyStateVector& nsv : inputs)
    for (const auto& groups : nsv.components)
      for (const auto& [tag, group] : groups) keys.emplace(group, compute_selection_n(nsv.n, group.n()));

  const AddressSpaceReservation reserved([&] {
    std::vector<std::pair<const FockState*, int>> order;
    order.reserve(keys.size());
    for (const auto& [state, s] : keys) order.emplace_back(&state, s);
    return check_run_memory(order, RunKeeping::amplitudes);
  }());

  // SLOS hands out raw path sums A(t); the normalised amplitude is A(t) sqrt(prod t_j! / prod s_i!).
  const bool raw_amplitudes = dynamic_cast<Backend::SLOS*>(backend.get()) != nullptr;

  std::map<int, AmplitudeRecord> table;
  {
    auto task = progress_callback.sub_task(0, 0.5);
    const double key_count = static_cast<double>(keys.size());
    std::size_t k = 0;
    std::optional<int> previous_s;
    for (const auto& [state, s] : keys) {
      if (previous_s != s) apply_mask(make_mask(s, state));
      previous_s = s;
      backend->setInputState(state);
      AmplitudeRecord& record = table[s];
      std::vector<amplitude_t>& amplitudes = record.amplitudes[state] = backend->getAmplitudes();
      std::vector<FockState>& outputs = record.output_states[state.n()];
      if (outputs.empty()) outputs = backend->getFockSpace();
      if (raw_amplitudes) {
        const double input_factorials = state.prodnfact();
        for (std::size_t j = 0; j < amplitudes.size() && j < outputs.size(); ++j)
          amplitudes[j] *= std::sqrt(outputs[j].prodnfact() / input_factorials);
      }
      progress_callback(static_cast<double>(++k) / key_count, "Computing probs...");
    }
  }

  BasicStateDistribution result;
  simulators::details::OutputGrowthWatch watch(result);
  {
    auto task = progress_callback.sub_task(0.5, 1);
    std::size_t i = 0;
    for (const NoisyStateVector& nsv : inputs) {
      const double p = nsv.probability;
      StateVector total;
      for (std::size_t c = 0; c < nsv.components.size(); ++c) {
        const amplitude_t a = nsv.amplitudes[c];
        const double w = std::norm(a);
        const double t = w > 0 && p > 0 ? 0.1 * probability_threshold / (p * w) : 0;
        StateVector part;
        for (const auto& [tag, group] : nsv.components[c]) {
          const int s = compute_selection_n(nsv.n, group.n());
          const AmplitudeRecord& record = table.at(s);
          StateVector g = tagged_outputs(record.amplitudes.at(group), record.output_states.at(group.n()), tag);
          part = part.empty() ? std::move(g) : merge(part, g, t);
          if (part.empty()) break;
        }
        if (!part.empty()) total += a * part;
      }
      for (auto it = total.begin_unnormalized(); it != total.end(); ++it) {
        const double q = std::norm(it->second) * p;
        if (!(q >= probability_threshold)) continue;
        const FockState& detected = std::visit(
            [](const auto& state) -> const FockState& {
              if constexpr (std::is_same_v<std::decay_t<decltype(state)>, FockState>)
                return state;
              else
                return state.state();
            },
            it->first);
        result[detected] += q;
        watch.added(result);
        logical_perf += q;
      }
      progress_callback(static_cast<double>(++i) / static_cast<double>(inputs.size()), "Recombining distributions...");
    }
  }
  if (!result.empty()) result.normalize();
  return result;
}
