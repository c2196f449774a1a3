#include "backend/slap/slap.hpp"

#include "backend/slap/errors.hpp"
#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "states/fs_array.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Backend {

namespace {

/// Columns orthonormal within the configured tolerance.
bool is_unitary(const ComplexMatrix& u) { return u.isUnitary(config.unitary_check_precision); }

}  // namespace

std::string SLAP::name() const { return fmt::format("the SLAP amplitudes of {} modes and {} photons", m_, n_); }

void SLAP::check_room(double amplitudes) const {
  // The walk's 2^n coefficients and one amplitude per output state, complex doubles.
  check_memory(16.0 * (std::ldexp(1.0, n_) + amplitudes), [&] {
    return std::pair{name(), fmt::format("{} output states, 2^{} coefficients", memory_count(amplitudes), n_)};
  });
}

void SLAP::check_growth() const {
  // The doubled block is taken while the old one is still held.
  const double size = static_cast<double>(amplitudes_.size());
  check_memory(2.0 * 16.0 * size,
               [&] { return std::pair{name(), fmt::format("{} accepted output states so far", memory_count(size))}; });
}

void SLAP::discard() noexcept {
  // Released, not just emptied: the next result may be of another size, and memory is this backend's point.
  std::vector<std::complex<double>>().swap(amplitudes_);
}

void SLAP::setUnitary(ComplexMatrix unitary) {
  if (!is_unitary(unitary)) slap_errors::throw_not_unitary();
  unitary_ = std::move(unitary);
  m_ = static_cast<int>(unitary_.cols());
  setup_.unitary = true;
  discard();
}

void SLAP::setInputState(const FockState& state) {
  setup_.input_state = true;
  if (state == input_state_) return;
  input_state_ = state;
  n_ = state.n();
  discard();
}

void SLAP::setMask(std::optional<FsMask> mask) {
  if (!mask && !mask_) return;
  if (mask && mask_ && *mask == *mask_) return;
  mask_ = std::move(mask);
  discard();
}

void SLAP::resetFfMap() {
  ff_configs_.clear();
  discard();
}

void SLAP::addFfMap(const ConfiguratorMap& cfg) {
  if (m_ == 0) slap_errors::throw_no_main_unitary();
  FeedForwardEntry entry(cfg);
  check_feed_forward_entry(entry, m_);
  // Sizes first, then the values: a configured matrix that is not unitary (or holds NaN) would
  // pass for a circuit and turn the amplitudes into numbers that are not probabilities.
  if (!is_unitary(cfg.default_unitary())) slap_errors::throw_configured_not_unitary(std::nullopt);
  for (const auto& [pattern, unitary] : cfg.map())
    if (!is_unitary(unitary)) slap_errors::throw_configured_not_unitary(pattern);
  ff_configs_.push_back(std::move(entry));
  discard();
}

void SLAP::addFfUnitary(const FixedComponent& entry) {
  if (m_ == 0) slap_errors::throw_no_main_unitary();
  if (!is_unitary(entry.first)) slap_errors::throw_not_unitary();
  FeedForwardEntry copy(entry);
  check_feed_forward_entry(copy, m_);
  ff_configs_.push_back(std::move(copy));
  discard();
}

void SLAP::compute() {
  // The walk reads U(j, i) for every output mode j and input mode i: both must be the unitary's modes.
  if (unitary_.rows() != unitary_.cols() || input_state_.m() != m_) throw_size_mismatch(setup_);
  if (n_ >= 31) slap_errors::throw_too_many_photons();
  // A unitary of fewer modes may have been set since an entry was added.
  for (const FeedForwardEntry& entry : ff_configs_) check_feed_forward_entry(entry, m_);
  if (n_ == 0) {
    amplitudes_.assign(1, 1.0);
    return;
  }
  // A mask keeps only the states it accepts: their number shows as the walk goes (walkTree). A space
  // too large to count is an overflow before it is a memory matter.
  check_room(mask_ ? 0.0
                   : static_cast<double>(MathUtils::comb(static_cast<std::uint32_t>(m_ + n_ - 1),
                                                         static_cast<std::uint32_t>(n_))));
  const bool unrolled = n_ <= 4;
  if (mask_) {
    unrolled ? walkTree<SLAPWalkerFiltered, SLAPComputer_unrolled>() : walkTree<SLAPWalkerFiltered, SLAPComputer>();
  } else if (steiner_ && isSteinerCompatible(n_) && ff_configs_.empty()) {
    unrolled ? walkTree<SLAPSteinerWalker, SLAPComputer_unrolled>() : walkTree<SLAPSteinerWalker, SLAPComputer>();
  } else {
    unrolled ? walkTree<SLAPWalkerNaive, SLAPComputer_unrolled>() : walkTree<SLAPWalkerNaive, SLAPComputer>();
  }
}

const std::vector<std::complex<double>>& SLAP::getAmplitudes() {
  if (amplitudes_.empty()) compute();
  return amplitudes_;
}

std::vector<double> SLAP::computeProbabilities() {
  if (amplitudes_.empty()) compute();
  check_memory(8.0 * static_cast<double>(amplitudes_.size()),
               [&] { return std::pair{name(), fmt::format("{} probabilities", amplitudes_.size())}; });
  std::vector<double> probabilities(amplitudes_.size());
  for (std::size_t i = 0; i < amplitudes_.size(); ++i) probabilities[i] = std::norm(amplitudes_[i]);
  return probabilities;
}

BasicStateDistribution SLAP::computeProbabilityDistribution() {
  const std::vector<double> probabilities = computeProbabilities();
  const FsArray states(m_, n_, mask_);
  // The table grows one state at a time, its buckets made anew beside the old ones as it fills up.
  const auto kept = static_cast<double>(std::count_if(probabilities.begin(), probabilities.end(),
                                                      [](double p) { return p > distribution_threshold; }));
  const double node = distribution_node_bytes(n_);
  check_memory(
      grown_table_bytes(kept, node),
      [&] {
        return std::pair{fmt::format("the output distribution of {} modes and {} photons", m_, n_),
                         fmt::format("{} states", memory_count(kept))};
      },
      kept * node);
  BasicStateDistribution distribution;
  // With no photon the one amplitude stands whether or not the mask accepts the vacuum: the array decides.
  std::size_t i = 0;
  for (auto it = states.begin(); it != states.end() && i < probabilities.size(); ++it, ++i) {
    if (probabilities[i] > distribution_threshold) {
      const FockState state = *it;
      distribution[FockState(state)] += probabilities[i];
    }
  }
  return distribution;
}

double SLAP::heldBytes() const { return 16.0 * static_cast<double>(amplitudes_.capacity()); }

std::optional<PlannedComputation> SLAP::nextComputation(Reading reading) const {
  return PlannedComputation{&input_state_, m_, n_, mask_ ? &*mask_ : nullptr, false, reading};
}

std::vector<PlannedMemory> SLAP::planMemory(const std::vector<PlannedComputation>& run) const {
  std::vector<PlannedMemory> plan;
  plan.reserve(run.size());
  PlannedCounts counts;
  for (const PlannedComputation& c : run) {
    // Each new input discards the amplitudes of the one before.
    PlannedMemory& p = plan.emplace_back();
    if (c.n >= 31) continue;  // refused before anything is allocated
    // The first input may find its amplitudes computed: the same state, under the same mask.
    const bool computed = plan.size() == 1 && c.input != nullptr && *c.input == input_state_ &&
                          !amplitudes_.empty() && (!c.sets_mask || (c.mask ? mask_ && *c.mask == *mask_ : !mask_));
    const LayerCounts& layers = counts(c);
    const auto n = static_cast<std::size_t>(c.n);
    const double out = c.mask ? layers.matching[n] : layers.full[n];
    double amplitudes = out;
    if (c.mask && out > 0) {
      // A masked walk grows its vector by doublings, the old block held while the new one fills,
      // and gives back the spare room at the end by a copy.
      const double room = std::exp2(std::ceil(std::log2(out)));
      amplitudes = room > out ? room + out : 1.5 * room;
    }
    const double coefficients = c.n > 0 ? std::ldexp(1.0, c.n) : 0.0;
    p.peak = computed ? 16.0 * out : 16.0 * (coefficients + amplitudes + static_cast<double>(c.m) * c.n);
    p.held = 16.0 * out;
    // The output states are listed from an array of their codes, built for the listing.
    p.listing = static_cast<double>(c.n) * out;
    // A normalised distribution reads the probabilities and the list of output states at once; the
    // other reads the probabilities beside the states that it walks, and grows its table.
    if (c.reading == Reading::distribution) p.held += 8.0 * out + owned_states_bytes(out, c.n) + p.listing;
    if (c.reading == Reading::probability_distribution) p.held += 8.0 * out;
    p.grows_table = c.reading == Reading::probability_distribution;
    p.peak = std::max(p.peak, p.held);
    p.outputs = out;
    p.describe = [m = c.m, n = c.n, out] {
      return std::pair{fmt::format("the SLAP amplitudes of {} modes and {} photons", m, n),
                       fmt::format("{} output states, 2^{} coefficients", memory_count(out), n)};
    };
  }
  return plan;
}

std::vector<FockState> SLAP::getFockSpace() { return owned_states(FsArray(m_, n_, mask_)); }

}  // namespace Backend
