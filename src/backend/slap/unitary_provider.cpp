#include "backend/slap/unitary_provider.hpp"

#include "backend/slap/errors.hpp"

#include <algorithm>

namespace Backend {

namespace {

/// A square matrix placed from `first` on fits in `m` modes. A block that ends past the last mode is "too big"
/// whatever its shape, so that test comes first.
void check_block(const ComplexMatrix& u, long long first, int m) {
  if (first + u.cols() > m) slap_errors::throw_too_big();
  if (first < 0) slap_errors::throw_modes_out_of_circuit();
  if (u.rows() != u.cols()) slap_errors::throw_not_square();
}

}  // namespace

void check_feed_forward_entry(const FeedForwardEntry& entry, int m) {
  if (const auto* fixed = std::get_if<FixedComponent>(&entry)) {
    check_block(fixed->first, fixed->second, m);
    return;
  }
  const auto& cfg = std::get<ConfiguratorMap>(entry);
  // The default's size is tested first: a configurator that is too big reports that before anything else.
  if (static_cast<long long>(cfg.first_configured_mode()) + cfg.default_unitary().cols() > m)
    slap_errors::throw_too_big();
  if (cfg.first_measured_mode() < 0 || cfg.last_measured_mode() >= m) slap_errors::throw_modes_out_of_circuit();
  // The walk selects a configuration once the photons of the measured modes are placed: rows of modes at or
  // before the measured range would already have been used.
  if (cfg.first_configured_mode() <= cfg.last_measured_mode()) slap_errors::throw_configured_before_measured();
  check_block(cfg.default_unitary(), cfg.first_configured_mode(), m);
  for (const auto& [pattern, unitary] : cfg.map()) check_block(unitary, cfg.first_configured_mode(), m);
}

UnitaryProvider::UnitaryProvider(ComplexMatrix photon_columns, const FeedForwardList& list) {
  stages_.reserve(list.size());
  for (const FeedForwardEntry& entry : list) {
    if (const auto* cfg = std::get_if<ConfiguratorMap>(&entry)) {
      const auto measured = static_cast<std::size_t>(cfg->last_measured_mode() - cfg->first_measured_mode() + 1);
      configurators_.push_back({cfg, static_cast<int>(stages_.size()), std::vector<int>(measured, 0), std::nullopt});
      stages_.emplace_back(cfg->default_unitary(), cfg->first_configured_mode());
    } else {
      stages_.push_back(std::get<FixedComponent>(entry));
    }
  }
  chain_.resize(stages_.size() + 1);
  chain_[0] = std::move(photon_columns);
  compute_unitaries(0);
}

void UnitaryProvider::compute_unitaries(int start) {
  for (std::size_t i = static_cast<std::size_t>(std::max(start, 0)); i < stages_.size(); ++i) {
    const auto& [u, first] = stages_[i];
    chain_[i + 1] = chain_[i];
    if (u.size() == 0) continue;
    chain_[i + 1].middleRows(first, u.rows()) = u * chain_[i].middleRows(first, u.rows());
  }
}

void UnitaryProvider::update_unitary(const std::vector<int>& counts, int mode) {
  int first_changed = -1;
  for (Configurator& c : configurators_) {
    const int last = c.map->last_measured_mode();
    // Only the first photon beyond the measured range selects: modes never decrease along a path, so that
    // photon sits alone in its mode with nothing between the range and it.
    if (mode <= last || counts[static_cast<std::size_t>(mode)] != 1) continue;
    if (std::any_of(counts.begin() + last + 1, counts.begin() + mode, [](int k) { return k != 0; })) continue;

    std::copy(counts.begin() + c.map->first_measured_mode(), counts.begin() + last + 1, c.pattern.begin());
    const auto found = c.map->map().find(c.pattern);
    if (found == c.map->map().end()) {
      if (!c.selection) continue;
      stages_[static_cast<std::size_t>(c.position)].first = c.map->default_unitary();
      c.selection.reset();
    } else {
      if (c.selection && *c.selection == c.pattern) continue;
      stages_[static_cast<std::size_t>(c.position)].first = found->second;
      c.selection = c.pattern;
    }
    if (first_changed < 0) first_changed = c.position;  // configurators come in list order
  }
  if (first_changed >= 0) compute_unitaries(first_changed);
}

}  // namespace Backend
