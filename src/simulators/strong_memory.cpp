// What a strong run will hold, counted before its first backend computation.
#include "runtime/memory.hpp"
#include "simulators/output_caches.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/layer_counts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using simulators::DecomposedNoisyFockState;

namespace {

// Bytes of an output state kept in a map cache's index: its node (the state, its position, a link
// and the cached hash) and a long state's code; and its position in the index's list, which grows
// by doublings, the old block held while the new one is filled.
double index_entry_bytes(int photons) {
  const double code =
      photons > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? heap_block_bytes(photons) : 0.0;
  return heap_block_bytes(sizeof(simulators::details::OutputIndex::value_type) + 2 * sizeof(void*)) + code;
}
double positions_bytes(double states) {
  return states >= 1 ? 1.5 * sizeof(const FockState*) * std::exp2(std::ceil(std::log2(states))) : 0.0;
}

// Whether a run's threshold cuts outputs that are not 0 (a source's run, whose threshold follows
// its most likely input): how many of them a group or an input keeps shows only as they come.
bool cuts_outputs(double threshold) { return threshold > 1e-16; }

}  // namespace

MemoryCount StrongSimulator::plan_run_memory(const std::vector<std::pair<const FockState*, int>>& keys,
                                             RunKeeping keeping, const Recombination& recombination) {
  if (keys.empty()) return {};
  // Small runs are let through without planning them (but under an address-space limit, below).
  int m = 0, n = 0;
  for (const auto& [state, s] : keys) {
    m = std::max(m, state->m());
    n = std::max(n, state->n());
  }
  const double bound = static_cast<double>(keys.size()) * Backend::computation_bytes_bound(m, n);
  // Under an address-space limit, where an allocation of a small run can fail all the same (the
  // limit reached by the heaps of other threads), it is planned for the name of its failure. The
  // limit is read again only where the last reading found one: a small run makes no system call.
  const bool small_run = bound < memory_check_floor;
  if (small_run && !(address_space_limited() && address_space())) return {};
  const Backend::Reading read_as = keeping == RunKeeping::amplitudes ? Backend::Reading::amplitudes
                                   : keeping == RunKeeping::single   ? Backend::Reading::distribution
                                                                     : Backend::Reading::probabilities;
  // The masks and setMask calls of the run, as apply_mask makes them: one mask per selection count,
  // set when the count changes; removing a filter that a layered backend does not hold is skipped.
  std::map<int, FsMask> masks;
  const auto* layered = dynamic_cast<const Backend::FilteredProbBackend*>(backend.get());
  bool filtered = layered == nullptr || layered->has_filter();
  std::vector<Backend::PlannedComputation> run;
  run.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [state, s] = keys[i];
    Backend::PlannedComputation c;
    c.input = state;
    c.m = state->m();
    c.n = state->n();
    c.reading = read_as;
    if (use_mask) {
      auto it = masks.find(s);
      if (it == masks.end()) {
        std::optional<FsMask> mask;
        try {
          mask = make_mask(s, *state);
        } catch (const std::invalid_argument&) {
          return {};  // the run fails at its first mask, before anything large
        }
        it = masks.emplace(s, std::move(*mask)).first;
      }
      c.mask = &it->second;
    }
    c.sets_mask = (i == 0 || keys[i - 1].second != s) && (c.mask != nullptr || filtered);
    if (c.sets_mask && layered != nullptr) filtered = c.mask != nullptr;
    run.push_back(c);
  }
  const std::vector<Backend::PlannedMemory> plan = backend->planMemory(run);
  if (plan.size() != run.size()) return {};

  // What the run holds beside the backend: what it keeps of the computations made, and, while it
  // reads one computation's results, what it takes of them. Sizes are of address space: a list of
  // states that the map cache replaces is one large block, unmapped, and a small block of code per
  // long state, freed amid the heap, where only blocks as small (the codes of a later list) take
  // it again.
  double kept = 0, need = 0, list_vector = 0, list_codes = 0, loose_codes = 0;
  std::size_t largest = 0;
  std::set<std::pair<int, int>> indexed;  // the (selection count, photon count) of the map cache's indexes
  for (std::size_t i = 0; i < run.size(); ++i) {
    const double out = plan[i].outputs;
    // The output states are fetched once per selection count and photon count.
    const bool fetches = i == 0 || keys[i].second != keys[i - 1].second || run[i].n != run[i - 1].n;
    const double vector = fetches ? out * static_cast<double>(sizeof(FockState)) : 0.0;
    const double codes = fetches ? Backend::owned_codes_bytes(out, run[i].n) : 0.0;
    const double listing = fetches ? plan[i].listing : 0.0;
    double reading = 0, keeps = 0;
    switch (keeping) {
      case RunKeeping::vector_cache:  // every group's probabilities and every list of states
        keeps = 8.0 * out + vector + codes;
        reading = keeps + listing;
        break;
      case RunKeeping::map_cache: {  // the current list of states, an index per list, a group's room
        const double fresh = vector + std::max(0.0, codes - loose_codes);
        // An index is reserved for every output state of its selection count and photon count;
        // where the threshold cuts none, it holds them all, and each group keeps one probability
        // for each, in a copy of the vector reserved for them.
        const bool new_index = indexed.emplace(keys[i].second, run[i].n).second;
        double index = new_index ? simulators::details::index_bucket_bytes(out) : 0.0, group = 0;
        if (!cuts_outputs(probability_threshold)) {
          if (new_index) index += out * index_entry_bytes(run[i].n) + positions_bytes(out);
          group = 8.0 * out;
        }
        // A new list is fetched beside the old one, which goes before the index and the room are taken.
        const double replaced = fetches ? list_vector : 0.0;
        reading = std::max(8.0 * out + fresh + listing, 8.0 * out + fresh - replaced + index + 8.0 * out + group);
        keeps = fresh - replaced + index + group;
        if (fetches) {
          loose_codes = std::max(0.0, loose_codes - codes) + list_codes;
          list_vector = vector;
          list_codes = codes;
        }
        break;
      }
      case RunKeeping::amplitudes:  // every group's amplitudes and every list of states
        keeps = 16.0 * out + vector + codes;
        reading = keeps + listing;
        break;
      case RunKeeping::single:
        break;
    }
    const double at = kept + std::max(plan[i].peak, plan[i].held + reading);
    if (at > need) {
      need = at;
      largest = i;
    }
    kept += keeps;
  }
  // The results are recombined beside what the run keeps of them (the map cache lets its list of
  // states go first) and what the backend holds after the last computation.
  double recombined = 0;
  if (recombination) {
    const auto position = [&keys](const FockState& group, int s) {
      return std::lower_bound(keys.begin(), keys.end(), std::pair{&group, s}, [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : *a.first < *b.first;
      });
    };
    recombined = recombination([&](const FockState& group, int s) {
      const auto it = position(group, s);
      return it != keys.end() && it->second == s && *it->first == group
                 ? plan[static_cast<std::size_t>(it - keys.begin())].outputs
                 : 0.0;
    });
    const double lets_go = keeping == RunKeeping::map_cache ? list_vector : 0.0;
    need = std::max(need, plan.back().held + kept - lets_go + recombined);
  }
  // What the backend holds now is held already (or given back before the largest moment).
  need -= backend->heldBytes();
  // A single computation's output distribution is filled beside what the backend holds, every
  // output state counted: a run refused only once it has computed would be refused after seconds
  // of work, and its repeats after as many.
  const MemoryCount outputs =
      keeping == RunKeeping::single ? Backend::distribution_table(plan.front(), run.front().n) : MemoryCount{};
  const auto describe = [largest = plan[largest].describe,
                         whole = run.size() > 1 || outputs.bytes > 0 || recombined > 0] {
    auto [what, sizes] = largest ? largest() : std::pair{std::string("the run"), std::string("planned")};
    if (whole) what += " with the rest of the run";
    return std::pair{what, sizes};
  };
  planned_run = PlannedRun{need + outputs.bytes, describe};
  if (small_run) return {};
  // The table's nodes are small blocks, which the heap's free chunks hold wherever they are.
  return {need + outputs.bytes, outputs.small};
}

StrongSimulator::Recombination StrongSimulator::separable_recombination(
    const std::vector<DecomposedNoisyFockState>& inputs) const {
  // Where the threshold cuts outputs, the tables and the output distribution are watched as they
  // grow instead.
  if (cuts_outputs(probability_threshold)) return {};
  return [this, &inputs](const OutputCount& outputs) {
    // Each input's outputs are merged in a table of their own, at most one state per choice of an
    // output of each of its groups, and at most every state of its photons; the output distribution
    // beside it holds at most every state of each photon count that the inputs give.
    std::map<std::pair<int, int>, double> states;  // (modes, photons) -> output states so far
    double count = 0, nodes = 0, largest = 0;
    for (const DecomposedNoisyFockState& input : inputs) {
      if (input.states.empty()) continue;
      double product = 1;
      for (const FockState& state : input.states) product *= outputs(state, compute_selection_n(input.n, state.n()));
      const int m = input.states.front().m();
      const double space = std::max(1.0, binomial_count(m + input.n - 1, input.n));
      const double merged = std::min(product, space);
      double& known = states[{m, input.n}];
      const double added = std::min(space, known + merged) - known;
      known += added;
      const double node = distribution_node_bytes(input.n);
      count += added;
      nodes += added * node;
      largest = std::max(largest, grown_table_bytes(merged, node) + grown_table_bytes(count, nodes / count));
    }
    return largest;
  };
}

StrongSimulator::RunRoom::RunRoom(StrongSimulator& run, const std::vector<std::pair<const FockState*, int>>& keys,
                                  RunKeeping keeping, const Recombination& recombination)
    : count_(run.plan_run_memory(keys, keeping, recombination)),
      // A single computation is checked whole, but not as a counted run: its fill's workers would
      // then start only in the room beside its count, and make the nodes that its check let into
      // the tops of the workers' heaps in fewer of those heaps than hold them.
      counted_(keeping == RunKeeping::single ? 0.0 : count_.bytes, count_.small),
      reserved_([&] {
        // The counted run's first check, which asks for all of it.
        if (count_.bytes > 0) check_memory(count_.bytes, run.planned_run->describe, count_.small);
        return count_;
      }()) {}
