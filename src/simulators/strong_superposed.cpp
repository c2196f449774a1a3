// The superposed road: output amplitudes per noise group, recombined by linearity.
#include "backend/slos/slos.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "simulators/errors.hpp"
#include "simulators/output_caches.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/any_fock_state.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/layer_counts.hpp"
#include "states/state_vector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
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

// A state vector of `states` components of `photons` photons, grown one component at a time.
double vector_bytes(double states, int photons) { return grown_table_bytes(states, noisy_component_bytes(photons)); }

// MemoryLimitError unless a state vector of `states` components of `photons` photons in `m` modes fits.
void check_vectors(double states, int m, int photons) {
  check_memory(vector_bytes(states, photons), [&] {
    return std::pair{fmt::format("the output state vectors of {} modes and {} photons", m, photons),
                     fmt::format("{} components", memory_count(states))};
  });
}

// What the recombination of `inputs` holds at its largest beside the amplitudes, from the outputs of
// each (group, selection count) computed: an input's total beside one of its components, while that
// component's part is merged with a group (both and their merge) or added to the total (the part
// and its scaled copy), then the total beside the output distribution that it adds to. A total holds
// at most every part of its components, and at most as many states as the groups' outputs give for
// the components whose groups have the same tags, selection counts and photon counts; the output
// distribution at most every state of each photon count.
template <class Outputs>
double recombination_bytes(const StrongSimulator& run, const std::vector<NoisyStateVector>& inputs,
                           const Outputs& outputs) {
  using Shape = std::vector<std::tuple<unsigned char, int, int>>;
  std::map<std::pair<int, int>, double> states;  // (modes, photons) -> output states so far
  double count = 0, nodes = 0, largest = 0;
  for (const NoisyStateVector& nsv : inputs) {
    std::map<Shape, std::pair<double, double>> shapes;  // the parts of a shape, and how many states it has
    double beside = 0;
    int m = 0;
    for (const auto& groups : nsv.components) {
      Shape shape;
      double part = 0, space = 1;
      int photons = 0;
      for (const auto& [tag, group] : groups) {
        const int s = run.compute_selection_n(nsv.n, group.n());
        const double g = outputs(group, s);
        if (!shape.empty())
          beside = std::max(beside, vector_bytes(part, photons) + vector_bytes(g, group.n()) +
                                        vector_bytes(part * g, photons + group.n()));
        part = shape.empty() ? g : part * g;
        space *= g;
        photons += group.n();
        m = group.m();
        shape.emplace_back(tag, s, group.n());
      }
      beside = std::max(beside, 2 * vector_bytes(part, photons));
      auto& [parts, size] = shapes[shape];
      parts += part;
      size = space;
    }
    double total = 0;
    for (const auto& [shape, parts] : shapes) total += std::min(parts.first, parts.second);
    const double before = grown_table_bytes(count, count > 0 ? nodes / count : 0);
    const double space = std::max(1.0, binomial_count(m + nsv.n - 1, nsv.n));
    double& known = states[{m, nsv.n}];
    const double added = std::min(space, known + total) - known;
    known += added;
    count += added;
    nodes += added * distribution_node_bytes(nsv.n);
    const double after = grown_table_bytes(count, count > 0 ? nodes / count : 0);
    largest = std::max(largest, vector_bytes(total, nsv.n) + std::max(before + beside, after));
  }
  return largest;
}

}  // namespace

BasicStateDistribution StrongSimulator::computeGeneric(const StateVectorDistribution& input) {
  logical_perf = 0;
  const int m = input.empty() ? 0 : input.begin()->first.modeCount();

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

  const RunRoom room(
      *this,
      [&] {
        std::vector<std::pair<const FockState*, int>> order;
        order.reserve(keys.size());
        for (const auto& [state, s] : keys) order.emplace_back(&state, s);
        return order;
      }(),
      RunKeeping::amplitudes,
      [&](const OutputCount& outputs) { return recombination_bytes(*this, inputs, outputs); });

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
        int photons = 0;
        for (const auto& [tag, group] : nsv.components[c]) {
          const int s = compute_selection_n(nsv.n, group.n());
          const AmplitudeRecord& record = table.at(s);
          const std::vector<amplitude_t>& amplitudes = record.amplitudes.at(group);
          check_vectors(static_cast<double>(amplitudes.size()), m, group.n());
          StateVector g = tagged_outputs(amplitudes, record.output_states.at(group.n()), tag);
          if (!part.empty())
            check_vectors(static_cast<double>(part.size()) * static_cast<double>(g.size()), m, photons + group.n());
          part = part.empty() ? std::move(g) : merge(part, g, t);
          photons += group.n();
          if (part.empty()) break;
        }
        // The part's scaled copy, added to the total.
        if (!part.empty()) {
          check_vectors(static_cast<double>(part.size()), m, photons);
          total += a * part;
        }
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
