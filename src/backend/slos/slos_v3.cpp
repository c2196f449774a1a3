#include "backend/slos/slos_v3.hpp"

#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

namespace Backend {

namespace {

/// Two doubles, one complex value, in one register.
using v2d = double __attribute__((vector_size(16)));
using v2i = long long __attribute__((vector_size(16)));

/// Column entry U(j, q) prepared for out += U(j, q) * a as re * (ar, ai) + im * (-ai, ar).
struct ColumnEntry {
  v2d re;  // (ur, ur)
  v2d im;  // (-ui, ui)
};

/// out[dst] += U(mode, q) * in[src] over one layer's links, in stored order; in and out hold
/// (re, im) pairs. One shuffle, one multiply and one fused multiply-add per link.
template <typename T>
void slos_layer(const typename SlosMap_t<T>::Link* __restrict links, const std::uint8_t* __restrict modes,
                std::size_t count, const ColumnEntry* __restrict column, const double* __restrict in,
                double* __restrict out) noexcept {
  for (std::size_t l = 0; l < count; ++l) {
    double* target = out + 2 * static_cast<std::size_t>(links[l].dst);
    v2d a, b;
    std::memcpy(&a, in + 2 * static_cast<std::size_t>(links[l].src), sizeof a);
    std::memcpy(&b, target, sizeof b);
    const ColumnEntry& c = column[modes[l]];
#if defined(__clang__)
    const v2d swapped = __builtin_shufflevector(a, a, 1, 0);
#else
    const v2d swapped = __builtin_shuffle(a, v2i{1, 0});
#endif
    b += c.re * a + c.im * swapped;
    std::memcpy(target, &b, sizeof b);
  }
}

}  // namespace

SLOS_V3::SLOS_V3() = default;

SLOS_V3::~SLOS_V3() = default;

void SLOS_V3::drop_space() { map.build(0, 0, {}, false); }

void SLOS_V3::compile(int k) {
  n = k;
  if (map.m() == m && map.n() == k) return;
  output_scales.clear();
  map.build(m, k, predicate, backward);
}

std::vector<FockState> SLOS_V3::getFockSpace() {
  compile(input_state.n());
  check_output_states_memory(static_cast<double>(map.states().size()), input_state.m(), input_state.n());
  return map.states();
}

void SLOS_V3::compute() {
  // The propagation reads U(j, q) for every output mode j and input mode q.
  if (unitary.rows() != unitary.cols() || input_state.m() != unitary.rows()) throw_size_mismatch(setup);
  compile(input_state.n());
  std::visit([this](const auto& alternative) { propagate(alternative); }, static_cast<const SlosMap::variant&>(map));
}

template <typename T>
void SLOS_V3::propagate(const SlosMap_t<T>& layers) {
  if constexpr (std::is_void_v<T>) {
    current_layer.assign(1, 1.0 / std::sqrt(input_state.prodnfact()));
    finish(layers.states);
  } else {
    const std::vector<std::uint64_t>& sizes = layers.layer_sizes;
    // Pruned lower layers may outnumber the top one: room for the largest, taken once.
    const std::size_t room = *std::max_element(sizes.begin(), sizes.end());
    const double vectors = current_layer.capacity() < room || next_layer.capacity() < room
                               ? 2.0 * static_cast<double>(room) * sizeof(std::complex<double>)
                               : 0.0;
    // Beside them, the output states' scales when first computed.
    const double scales =
        output_scales.size() == layers.states.size() ? 0.0 : static_cast<double>(layers.states.size()) * sizeof(double);
    check_memory(vectors + scales, [&] {
      return std::pair{fmt::format("the SLOS_V3 work vectors of {} modes and {} photons", m, layers.n),
                       fmt::format("two layers of {} states", room)};
    });
    if (vectors > 0) {
      current_layer.clear();
      next_layer.clear();
      current_layer.reserve(room);
      next_layer.reserve(room);
      // Under a container's limit, taken at once, so that another process's check sharing it sees them.
      if (under_cgroup_memory_limit()) {
        touch_pages(current_layer.data(), room * sizeof(std::complex<double>), 1);
        touch_pages(next_layer.data(), room * sizeof(std::complex<double>), 1);
      }
    }
    current_layer.assign(1, 1.0 / std::sqrt(input_state.prodnfact()));
    const unsigned char* code = input_state.code().data();
    ColumnEntry column[FockState::max_modes];
    for (int i = 0; i < layers.n; ++i) {
      const std::size_t ii = static_cast<std::size_t>(i);
      for (int j = 0; j < m; ++j) {
        const std::complex<double> v = unitary(j, code[i]);
        column[j] = {v2d{v.real(), v.real()}, v2d{-v.imag(), v.imag()}};
      }
      next_layer.assign(sizes[ii + 1], std::complex<double>());
      slos_layer<T>(layers.links[ii].data(), layers.modes[ii].data(), layers.links[ii].size(), column,
                    reinterpret_cast<const double*>(current_layer.data()),
                    reinterpret_cast<double*>(next_layer.data()));
      current_layer.swap(next_layer);
    }
    finish(layers.states);
  }
}

void SLOS_V3::finish(const std::vector<FockState>& states) {
  // sqrt(prod t_j!) depends on the map only: computed once per map.
  prepare_output_scales(states.size(), states.begin(), [](auto it) { return it->prodnfact(); });
  current_layer.resize(states.size());
  for (std::size_t k = 0; k < states.size(); ++k) current_layer[k] *= output_scales[k];
  amplitudes.swap(current_layer);
}

BasicStateDistribution SLOS_V3::computeProbabilityDistribution() {
  if (amplitudes.empty()) compute();
  return kept_distribution(1);
}

NormalizedDistribution SLOS_V3::computeNormalizedDistribution() {
  if (amplitudes.empty()) compute();
  NormalizedDistribution result;
  result.mass = distribution_fill::kept_mass(amplitudes, distribution_threshold);
  if (result.mass != 0) result.distribution = kept_distribution(result.mass);
  return result;
}

BasicStateDistribution SLOS_V3::kept_distribution(double divisor) const {
  // Codes too long for a state's inline buffer lie in one buffer of the map: read them there.
  return std::visit(
      [&](const auto& layers) {
        if constexpr (requires { layers.codes; }) {
          if (!layers.codes.empty())
            return threshold_distribution(
                amplitudes, distribution_threshold, layers.m, layers.n,
                distribution_fill::CodeBuffer{layers.codes.data(), static_cast<std::size_t>(layers.n)}, divisor);
        }
        return threshold_distribution(amplitudes, distribution_threshold, layers.m, layers.n,
                                      distribution_fill::StateCodes{layers.states}, divisor);
      },
      static_cast<const SlosMap::variant&>(map));
}

double SLOS_V3::heldBytes() const {
  const double vectors = static_cast<double>(current_layer.capacity() + next_layer.capacity() + amplitudes.capacity());
  return map.bytes() + vectors * sizeof(std::complex<double>) +
         static_cast<double>(output_scales.capacity()) * sizeof(double);
}

std::vector<PlannedMemory> SLOS_V3::planMemory(const std::vector<PlannedComputation>& run) const {
  constexpr double amplitude = sizeof(std::complex<double>);
  constexpr double scale = sizeof(double);
  std::vector<PlannedMemory> plan;
  plan.reserve(run.size());
  PlannedCounts counts;
  // The backend as each computation finds it: its map, and the capacities of the current and
  // next layer and of the amplitudes, which keep their storage from one computation to the next.
  int map_m = map.m(), map_n = map.n();
  double map_bytes = map.bytes();
  double current = static_cast<double>(current_layer.capacity());
  double next = static_cast<double>(next_layer.capacity());
  double kept = static_cast<double>(amplitudes.capacity());
  double scales = static_cast<double>(output_scales.capacity());
  double scales_size = static_cast<double>(output_scales.size());
  for (const PlannedComputation& c : run) {
    PlannedMemory& p = plan.emplace_back();
    if (plan.size() == 1 && keeps_results(c)) {
      p = kept_results_memory();
      continue;
    }
    if (c.sets_mask) {  // the map goes with the predicate
      map_m = map_n = 0;
      map_bytes = sizeof(FockState);
      scales_size = 0;
    }
    const LayerCounts& layers = counts(c);
    const double out = layers.live[static_cast<std::size_t>(c.n)];
    if (map_m != c.m || map_n != c.n) {
      // The new map is built while the old one is held; a mask adds live flags and ranks of two layers.
      const double built = slos_map_bytes(layers, c.m, c.n);
      const auto top = static_cast<std::size_t>(c.n);
      const double flags = c.mask && c.n > 0 ? (layers.full[top] + layers.full[top - 1]) / 4 : 0;
      p.peak = map_bytes + built + flags + amplitude * (current + next + kept) + scale * scales;
      map_m = c.m;
      map_n = c.n;
      map_bytes = built;
      scales_size = 0;
    }
    const double room = c.n > 0 ? *std::max_element(layers.live.begin(), layers.live.end()) : 1;
    const double first = std::max(current, room), second = c.n > 0 ? std::max(next, room) : next;
    const double new_scales = scales_size == out ? 0 : out;
    p.peak = std::max(p.peak, map_bytes + amplitude * (first + second + kept) + scale * (scales + new_scales));
    // The amplitudes take the last layer's vector, and the current layer the old amplitudes'.
    const bool odd = c.n % 2 == 1;
    current = kept;
    next = odd ? first : second;
    kept = odd ? second : first;
    if (new_scales != 0) scales = scales_size = out;
    p.held = map_bytes + amplitude * (current + next + kept) + scale * scales;
    p.peak = std::max(p.peak, p.held);
    p.outputs = out;
    double links = 0;
    for (const double l : layers.links) links += l;
    p.describe = [m = c.m, n = c.n, out, links] {
      return std::pair{slos_map_name(m, n),
                       fmt::format("{} output states, {} links", memory_count(out), memory_count(links))};
    };
  }
  return plan;
}

std::optional<unsigned long long> SLOS_V3::get_index(const FockState& state) {
  compile(input_state.n());
  if (state.m() != m || state.n() != n) return std::nullopt;
  const std::vector<FockState>& states = map.states();
  const auto it = std::lower_bound(states.begin(), states.end(), state);
  if (it == states.end() || !(*it == state)) return std::nullopt;
  return static_cast<unsigned long long>(it - states.begin());
}

}  // namespace Backend
