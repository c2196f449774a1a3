#include "simulators/output_caches.hpp"

#include "runtime/memory.hpp"
#include "simulators/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>

namespace simulators::details {

namespace {

// Stand-ins for groups that stored nothing: merging with them gives an empty result.
const std::vector<FockState> no_states;
const std::vector<double> no_probabilities;
const OutputPositions no_positions;

// An index this large is watched as it grows: checked each time its size doubles (the check
// reads the limits only where the room is short, or the doubling large).
constexpr std::size_t watched_states = std::size_t{1} << 12;

std::string cache_name(int photons) { return fmt::format("the output cache of {} photons", photons); }

// The first size from `size` on at which watch_output_growth looks: a quarter of the way from a
// power of two to the next, from watched_states on.
std::size_t next_watched_size(std::size_t size) noexcept {
  if (size <= watched_states) return watched_states;
  const std::size_t step = std::bit_floor(size) / 4;
  return (size + step - 1) / step * step;
}

// MemoryLimitError unless `index` can double: a node and a position for each new state.
void check_index_growth(const OutputIndex& index) {
  const FockState& any = index.begin()->first;
  const double code = any.n() > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? any.n() : 0;
  const double node = sizeof(OutputIndex::value_type) + 2 * sizeof(void*) + sizeof(const FockState*) + code;
  check_memory(static_cast<double>(index.size()) * node, cache_name(any.n()),
               fmt::format("{} output states kept so far", index.size()), 0, false);
}

}  // namespace

void watch_output_growth(const BasicStateDistribution& outputs, double beside) {
  const std::size_t size = outputs.size();
  if (size < watched_states) return;
  // Looked at each quarter of the way from a power of two to the next: room for the next quarter's
  // nodes and, where they take the table past its load, for the bucket array that it then makes,
  // twice as large, beside the old one. Asking for a doubling at each power of two refused runs
  // whose last doubling would only have begun.
  const std::size_t step = std::bit_floor(size) / 4;
  if (size % step != 0) return;
  const FockState& any = outputs.begin()->first;
  const double nodes = output_growth_bytes(outputs);
  const bool rehashes = static_cast<double>(size + step) > outputs.max_load_factor() * outputs.bucket_count();
  const double buckets = rehashes ? 2.0 * static_cast<double>(outputs.bucket_count()) * sizeof(void*) : 0.0;
  check_memory(
      nodes + buckets + beside,
      [&] {
        return std::pair{fmt::format("the output distribution of {} modes", any.m()),
                         fmt::format("{} output states so far", size)};
      },
      nodes, false);
}

OutputGrowthWatch::OutputGrowthWatch(const BasicStateDistribution& outputs, double beside) noexcept
    : due_(next_watched_size(outputs.size())), beside_(beside) {}

void OutputGrowthWatch::watch(const BasicStateDistribution& outputs) {
  watch_output_growth(outputs, beside_);
  due_ = next_watched_size(outputs.size() + 1);
}

double output_growth_bytes(const BasicStateDistribution& outputs) {
  const std::size_t size = outputs.size();
  if (size < watched_states) return 0;
  return static_cast<double>(std::bit_floor(size) / 4) * distribution_node_bytes(outputs.begin()->first.n());
}

double index_bucket_bytes(double states) {
#if defined(__GLIBCXX__)
  // The bucket count that reserving gives: the next prime of the library's table, at load factor 1.
  if (states >= 1 && states < 1e15) {
    const std::__detail::_Prime_rehash_policy policy(OutputIndex().max_load_factor());
    return static_cast<double>(policy._M_next_bkt(policy._M_bkt_for_elements(static_cast<std::size_t>(states)))) *
           sizeof(void*);
  }
#endif
  return states * sizeof(void*);
}

void VectorCache::set_output_states(int n, int k, const std::function<std::vector<FockState>()>& fetch) {
  std::vector<FockState>& states = output_states[n][k];
  if (!states.empty()) return;
  states = fetch();
}

void VectorCache::add_result(int n, const FockState& group, double /*max_p*/, std::vector<double> probabilities) {
  // The merges read one probability per output state: a vector of another length would misalign them.
  const auto by_n = output_states.find(n);
  const std::size_t states =
      by_n == output_states.end() || !by_n->second.count(group.n()) ? 0 : by_n->second.at(group.n()).size();
  if (probabilities.size() != states) throw_cache_size(probabilities.size(), states);
  double max = 0;
  for (const double q : probabilities) max = std::max(max, q);
  maxima[n][group] = max;
  results[n][group] = std::move(probabilities);
}

VectorCache::merge_list_t VectorCache::merge_entry(int n, const FockState& group) const {
  const auto states_n = output_states.find(n);
  const auto results_n = results.find(n);
  if (states_n == output_states.end() || results_n == results.end()) return {no_states, no_probabilities};
  const auto states = states_n->second.find(group.n());
  const auto probabilities = results_n->second.find(group);
  if (states == states_n->second.end() || probabilities == results_n->second.end())
    return {no_states, no_probabilities};
  return {states->second, probabilities->second, maxima.at(n).at(group)};
}

BasicStateDistribution VectorCache::merge(const std::vector<merge_list_t>& lists, double p, double watched) const {
  if (p == 0) return {};
  return listMerge(lists, threshold / p, watched);
}

void MapCache::set_output_states(int n, int k, const std::function<std::vector<FockState>()>& fetch) {
  if (n == current_n && k == current_k && !output_states.empty()) return;
  current_n = n;
  current_k = k;
  output_states = fetch();
}

void MapCache::add_result(int n, const FockState& group, double max_p, const std::vector<double>& probabilities) {
  if (probabilities.size() != output_states.size()) throw_cache_size(probabilities.size(), output_states.size());
  OutputIndex& index = output_index[n][group.n()];
  OutputPositions& positions = output_positions[n][group.n()];
  // Reserved below for the case where every output is kept; the states themselves come as they pass.
  const std::size_t size = output_states.size();
  const double buckets = index.bucket_count() < size ? index_bucket_bytes(static_cast<double>(size)) : 0.0;
  check_memory(8.0 * static_cast<double>(size) + buckets,
               [&] { return std::pair{cache_name(group.n()), fmt::format("{} output states", size)}; });
  std::vector<double> kept(index.size(), 0.0);
  kept.reserve(size);
  index.reserve(size);
  if (max_p == 0) return;
  const double limit = threshold / max_p;
  for (std::size_t u = 0; u < output_states.size(); ++u) {
    const double q = probabilities[u];
    if (!(q >= limit)) continue;
    const auto [it, inserted] = index.try_emplace(output_states[u], kept.size());
    if (inserted) {
      kept.push_back(q);
      positions.push_back(&it->first);
      if (index.size() >= watched_states && (index.size() & (index.size() - 1)) == 0) check_index_growth(index);
    } else {
      kept[it->second] = q;
    }
  }
  double max = 0;
  for (const double q : kept) max = std::max(max, q);
  maxima[n][group] = max;
  // Every group's vector stays for the run: without the room reserved for outputs it did not keep.
  kept.shrink_to_fit();
  results[n][group] = std::move(kept);
}

void MapCache::clear_internal_cache() {
  output_states.clear();
  output_states.shrink_to_fit();
}

MapCache::merge_list_t MapCache::merge_entry(int n, const FockState& group) const {
  const auto positions_n = output_positions.find(n);
  const auto results_n = results.find(n);
  if (positions_n == output_positions.end() || results_n == results.end()) return {no_positions, no_probabilities};
  const auto positions = positions_n->second.find(group.n());
  const auto probabilities = results_n->second.find(group);
  if (positions == positions_n->second.end() || probabilities == results_n->second.end())
    return {no_positions, no_probabilities};
  return {positions->second, probabilities->second, maxima.at(n).at(group)};
}

BasicStateDistribution MapCache::merge(const std::vector<merge_list_t>& lists, double p, double watched) const {
  if (p == 0) return {};
  return mapMerge(lists, threshold / p, watched);
}

}  // namespace simulators::details
