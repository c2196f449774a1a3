/*
 * Computes the output amplitudes of one Fock input state through a unitary by adding the input's
 * photons one at a time over the layers of a FockSpace. compile keeps one space per mode and
 * photon count and clears the per-state output scales when it rebuilds the space. compute runs the
 * layer recursion, either scattering from each source state or gathering into each target state,
 * then scales the top layer and compacts it when a predicate drops states. planMemory replays the
 * same sizes of space, amplitudes and scales to predict peak and held bytes for each computation
 * of a run.
 */
#include "backend/slos/slos_v2.hpp"

#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace Backend {

namespace {

/// acc += a * b on plain doubles, free of the library's NaN recovery path.
inline void add_product(std::complex<double>& acc, std::complex<double> a, std::complex<double> b) noexcept {
  acc = {acc.real() + a.real() * b.real() - a.imag() * b.imag(), acc.imag() + a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

SLOS_V2::SLOS_V2() = default;

SLOS_V2::~SLOS_V2() = default;

// An empty space of 0 modes matches no later compile with a nonzero mode count, so that compile
// rebuilds the space.
void SLOS_V2::drop_space() { fock_space = FockSpace(0, 0, {}); }

void SLOS_V2::compile(int count) {
  n = count;
  // The space is reused only when both the mode count and the top photon count match. The output
  // scales belong to the space's top layer, so they are cleared only on a rebuild.
  if (fock_space.m() == m && fock_space.max_n() == count) return;
  // The space is built before the assignment, so a build that throws leaves the old space and
  // scales in place.
  FockSpace space(m, count, predicate);
  fock_space = std::move(space);
  output_scales.clear();
}

std::vector<FockState> SLOS_V2::getFockSpace() {
  // A space prepared for another size would list the wrong layer, or read past its last one.
  compile(input_state.n());
  check_output_states_memory(static_cast<double>(fock_space.get_count(n)), m, n);
  std::vector<FockState> states;
  states.reserve(fock_space.get_count(n));
  for (auto t = fock_space.FockStates(n).begin(); t.valid(); ++t) states.push_back(t.getFS());
  return states;
}

void SLOS_V2::compute() {
  // Column indices come from the input's photon modes, so the input must have one mode per unitary
  // column.
  if (input_state.m() != unitary.cols()) throw_size_mismatch(setup);
  if (backward)
    compute<true>();
  else
    compute<false>();
}

template <bool Backward>
void SLOS_V2::compute() {
  const int count = input_state.n();
  compile(count);
  const unsigned long full_top = fock_space.get_full_count(count);
  // The two layers, and beside them the kept states' scales when first computed and their
  // amplitudes when some states are dropped.
  const unsigned long kept = fock_space.get_count(count);
  // Example: with kept = full_top = 1000 and no scales prepared yet, beside is 8000 bytes, and the
  // check asks for 2 * 1000 * 16 + 8000 = 40000 bytes.
  const double beside = (output_scales.size() == kept ? 0.0 : 8.0 * static_cast<double>(kept)) +
                        (kept == full_top ? 0.0 : 16.0 * static_cast<double>(kept));
  check_memory(2.0 * static_cast<double>(full_top) * sizeof(std::complex<double>) + beside,
               fmt::format("the SLOS_V2 work vectors of {} modes and {} photons", m, count),
               fmt::format("two layers of {} states", full_top));
  std::vector<std::complex<double>> a, b;
  a.reserve(full_top);
  b.reserve(full_top);
  // Under a container's limit, taken at once, so that another process's check sharing it sees them.
  if (under_cgroup_memory_limit()) {
    touch_pages(a.data(), full_top * sizeof(std::complex<double>), 1);
    touch_pages(b.data(), full_top * sizeof(std::complex<double>), 1);
  }
  // Starting at 1 / sqrt(prod s_i!) and applying the output scale later gives normalised
  // amplitudes. Example: input (2, 0) starts at 1/sqrt(2), and output (1, 1) gathers U(0,0)U(1,0)
  // along two paths, so 2 U(0,0)U(1,0) / sqrt(2) * 1 = sqrt(2) U(0,0)U(1,0).
  a.assign(1, 1.0 / std::sqrt(input_state.prodnfact()));
  std::vector<std::complex<double>> column(static_cast<std::size_t>(m));
  const unsigned char* code = input_state.code().data();
  for (int k = 1; k <= count; ++k) {
    // code holds one mode per photon, so photon k contributes the unitary column of its own input
    // mode.
    for (int j = 0; j < m; ++j) column[static_cast<std::size_t>(j)] = unitary(j, code[k - 1]);
    // b is zeroed over every state of layer k by full index, because the forward pass adds into
    // it.
    b.assign(fock_space.get_full_count(k), std::complex<double>());
    if constexpr (!Backward) {
      for (auto s = fock_space.FockStates(k - 1).begin(); s.valid(); ++s) {
        const std::complex<double> amplitude = a[s.idx()];
        for (auto it = fock_space.AddOnePhoton(s).begin(); it != details::NPhotonAndOneStates::Sentinel{}; ++it)
          add_product(b[it.idx()], amplitude, column[static_cast<std::size_t>(it.mode())]);
      }
    } else {
      // Both directions give the same sums. The backward one gathers into each target and writes
      // each entry of b once, instead of adding into it from several sources.
      for (auto t = fock_space.FockStates(k).begin(); t.valid(); ++t) {
        std::complex<double> sum = 0.0;
        for (auto it = fock_space.RemoveOnePhoton(t).begin(); it != details::NPhotonMinusOneStates::Sentinel{}; ++it)
          add_product(sum, column[static_cast<std::size_t>(it.mode())], a[it.idx()]);
        b[t.idx()] = sum;
      }
    }
    // After the swap, a holds layer k, and b's storage, with its reserved capacity, is reused for
    // the next layer.
    a.swap(b);
  }

  // r_t = sqrt(prod t_j!) depends on the space only: computed once per space.
  prepare_output_scales(kept, fock_space.FockStates(count).begin(), [](const auto& t) { return t.prodnfact(); });
  std::vector<std::complex<double>> result;
  // Without pruning, a is scaled in place and moved out, so amplitudes keeps the capacity of
  // full_top.
  if (kept == full_top) {
    result = std::move(a);
    for (unsigned long i = 0; i < kept; ++i) result[i] *= output_scales[i];
  } else {
    result.reserve(kept);
    std::size_t i = 0;
    // With pruning, i is the rank of the kept state and matches output_scales, while t.idx() is
    // its full index into a.
    for (auto t = fock_space.FockStates(count).begin(); t.valid(); ++t, ++i)
      result.push_back(a[t.idx()] * output_scales[i]);
  }
  amplitudes = std::move(result);
}

BasicStateDistribution SLOS_V2::computeProbabilityDistribution() {
  if (amplitudes.empty()) compute();
  return kept_distribution(1);
}

NormalizedDistribution SLOS_V2::computeNormalizedDistribution() {
  if (amplitudes.empty()) compute();
  NormalizedDistribution result;
  result.mass = distribution_fill::kept_mass(amplitudes, distribution_threshold);
  // With zero kept mass the distribution is left empty, which avoids a division by zero.
  if (result.mass != 0) result.distribution = kept_distribution(result.mass);
  return result;
}

BasicStateDistribution SLOS_V2::kept_distribution(double divisor) {
  // The kept states' codes, decoded once and in parallel, so that any of them can be read directly.
  const int count = input_state.n();
  const std::size_t states = amplitudes.size();
  const std::size_t bytes = static_cast<std::size_t>(count);
  check_memory(static_cast<double>(states) * static_cast<double>(bytes), [&] {
    return std::pair{fmt::format("the output states of {} modes and {} photons", m, count),
                     fmt::format("codes of {} states", states)};
  });
  // Each state takes one byte per photon, left uninitialised until its chunk writes it.
  const auto codes = std::make_unique_for_overwrite<unsigned char[]>(states * bytes);
  constexpr std::size_t chunk = std::size_t{1} << 15;
  // Chunks hold 32768 states, and threads are used only above 65536 states. For example, 100000
  // states give 4 chunks, the last one holding 1696 states.
  const unsigned threads = states > 2 * chunk ? effective_thread_count() : 1;
  for_each_chunk((states + chunk - 1) / chunk, threads, [&](std::size_t c) {
    const std::size_t hi = std::min(states, (c + 1) * chunk);
    // Each chunk seeks its own first state and then steps forward, so no chunk depends on another.
    NPhotonStates::State t = fock_space.state_at(count, c * chunk);
    for (std::size_t i = c * chunk; i < hi; ++i, ++t) std::memcpy(codes.get() + i * bytes, t.getFS().code().data(), bytes);
  });
  return threshold_distribution(amplitudes, distribution_threshold, m, count, distribution_fill::CodeBuffer{codes.get(), bytes},
                                divisor);
}

double SLOS_V2::heldBytes() const {
  return fock_space.bytes() + static_cast<double>(amplitudes.capacity()) * sizeof(std::complex<double>) +
         static_cast<double>(output_scales.capacity()) * sizeof(double);
}

std::vector<PlannedMemory> SLOS_V2::planMemory(const std::vector<PlannedComputation>& run) const {
  constexpr double amplitude = sizeof(std::complex<double>);
  constexpr double scale = sizeof(double);
  std::vector<PlannedMemory> plan;
  plan.reserve(run.size());
  PlannedCounts counts;
  // The backend as each computation finds it.
  int space_m = fock_space.m(), space_n = fock_space.max_n();
  double space = fock_space.bytes();
  bool filtered = has_filter();
  double kept = static_cast<double>(amplitudes.capacity());
  double scales = static_cast<double>(output_scales.capacity());
  double scales_size = static_cast<double>(output_scales.size());
  for (const PlannedComputation& c : run) {
    PlannedMemory& p = plan.emplace_back();
    // When the first computation keeps the current results, it allocates no work vectors. Its
    // memory is then the held results, plus decoded codes when it reads a distribution.
    if (plan.size() == 1 && keeps_results(c)) {
      p = kept_results_memory();
      if (reads_distribution(c.reading)) p.held += heap_block_bytes(p.outputs * c.n);
      continue;
    }
    if (c.sets_mask) {  // the space goes with the predicate
      space_m = space_n = 0;
      space = 0;
      filtered = c.mask != nullptr;
      scales_size = 0;
    }
    const LayerCounts& layers = counts(c);
    const auto n = static_cast<std::size_t>(c.n);
    const double full = layers.full[n], out = layers.live[n];
    if (space_m != c.m || space_n != c.n) {
      // The counting table, and under a predicate one flag per state of every layer; built beside
      // the old space.
      double built = 8.0 * c.m * c.n;
      // One flag bit per state, rounded up to 64-bit words: a layer of 100 states takes 2 words,
      // or 16 bytes.
      if (filtered)
        for (const double count : layers.full) built += 8.0 * std::ceil(count / 64);
      p.peak = space + built + amplitude * kept + scale * scales;
      space_m = c.m;
      space_n = c.n;
      space = built;
      // As in compile, a rebuilt space starts without output scales.
      scales_size = 0;
    }
    // Two full top layers of work, and the kept states' amplitudes copied out of them when some
    // are dropped.
    const bool pruned = out < full;
    // Scales are counted again only when their count differs from the kept outputs, just as
    // compute prepares them only then.
    const double new_scales = scales_size == out ? 0 : out;
    p.peak = std::max(p.peak,
                      space + amplitude * (kept + 2 * full + (pruned ? out : 0)) + scale * (scales + new_scales));
    // With pruning, the held amplitudes are the compacted outputs. Without it, they are the moved
    // top layer, whose capacity is full.
    kept = pruned ? out : full;
    if (new_scales != 0) scales = scales_size = out;
    p.held = space + amplitude * kept + scale * scales;
    // A distribution decodes the kept states first.
    if (reads_distribution(c.reading)) p.held += heap_block_bytes(out * c.n);
    p.peak = std::max(p.peak, p.held);
    p.outputs = out;
    p.describe = [m = c.m, n = c.n, full] {
      return std::pair{fmt::format("the SLOS_V2 work vectors of {} modes and {} photons", m, n),
                       fmt::format("two layers of {} states", memory_count(full))};
    };
  }
  return plan;
}

std::optional<unsigned long long> SLOS_V2::get_index(const FockState& state) {
  compile(input_state.n());
  if (state.m() != fock_space.m() || state.n() != fock_space.max_n()) return std::nullopt;
  const std::optional<unsigned long> index = fock_space.get_index(state);
  if (!index) return std::nullopt;
  return *index;
}

}  // namespace Backend
