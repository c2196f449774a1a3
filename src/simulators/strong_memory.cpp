// What a strong run will hold, counted before its first backend computation.
#include "runtime/memory.hpp"
#include "simulators/output_caches.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/distribution_fill.hpp"
#include "states/layer_counts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

MemoryCount StrongSimulator::check_run_memory(const std::vector<std::pair<const FockState*, int>>& keys,
                                              RunKeeping keeping) {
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
        // A new list is fetched beside the old one, which goes before the index and the room are taken.
        const double index = fetches ? simulators::details::index_bucket_bytes(out) : 0.0;
        const double replaced = fetches ? list_vector : 0.0;
        reading = std::max(8.0 * out + fresh + listing, 8.0 * out + fresh - replaced + 8.0 * out + index);
        keeps = fresh - replaced + index;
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
  // What the backend holds now is held already (or given back before the largest moment).
  need -= backend->heldBytes();
  // A single computation's output distribution is filled beside what the backend holds, every
  // output state counted: a run refused only once it has computed would be refused after seconds
  // of work, and its repeats after as many.
  const double outputs =
      keeping == RunKeeping::single ? distribution_fill::fill_bytes(plan.front().outputs, run.front().n) : 0.0;
  const auto describe = [largest = plan[largest].describe, whole = run.size() > 1 || outputs > 0] {
    auto [what, sizes] = largest ? largest() : std::pair{std::string("the run"), std::string("planned")};
    if (whole) what += " with the rest of the run";
    return std::pair{what, sizes};
  };
  // The table's nodes are small blocks, which the heap's free chunks hold wherever they are.
  const double nodes =
      keeping == RunKeeping::single ? plan.front().outputs * distribution_node_bytes(run.front().n) : 0.0;
  planned_run = PlannedRun{need + outputs, describe};
  if (small_run) return {};
  check_memory(need + outputs, describe, nodes);
  return {need + outputs, nodes};
}
