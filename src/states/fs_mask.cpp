#include "states/fs_mask.hpp"

#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

/// Photon count demanded by a condition character, or -1 for no condition.
inline int demand(char c) noexcept {
  const unsigned code = static_cast<unsigned char>(c);
  return code >= 48 && code <= 79 ? static_cast<int>(code) - 48 : -1;
}

[[noreturn]] void throw_incoherent_sizes(int mask_m, std::size_t state_m) {
  throw std::runtime_error(
      fmt::format("FsMask::match(): incoherent sizes: FsMask m = {} / FockState m = {}", mask_m, state_m));
}

/// Whether some condition's demands hold exactly (at least, on the unbounded modes when `Unbounded`).
template <bool Unbounded>
bool match_exact(const FsMask& mask, const int* counts) {
  for (const auto& cond : mask.conditions) {
    bool ok = true;
    for (int i = 0; i < mask.m && ok; ++i) {
      const int e = demand(cond[static_cast<std::size_t>(i)]);
      const bool minimum = Unbounded && mask.unbounded_modes[static_cast<std::size_t>(i)];
      ok = e < 0 || (minimum ? counts[i] >= e : counts[i] == e);
    }
    if (ok) return true;
  }
  return false;
}

/// Whether some condition can still hold once the `n` - `photons` missing photons arrive (an
/// excess on an unbounded mode being no fault when `Unbounded`).
template <bool Unbounded>
bool match_incomplete(const FsMask& mask, const int* counts, int photons) {
  for (const auto& cond : mask.conditions) {
    // Budget: photons still to come, spent on the shortfalls of the demanding modes.
    long long budget = static_cast<long long>(mask.n) - photons;
    bool ok = true;
    for (int i = 0; i < mask.m && ok; ++i) {
      const int e = demand(cond[static_cast<std::size_t>(i)]);
      if (e < 0) continue;
      if (counts[i] > e) {
        ok = Unbounded && mask.unbounded_modes[static_cast<std::size_t>(i)];  // an excess costs nothing on a minimum
      } else {
        budget -= e - counts[i];
        ok = budget >= 0;
      }
    }
    if (ok && budget >= 0) return true;
  }
  return false;
}

}  // namespace

FsMask::FsMask(int m, int n, std::list<std::string> conditions)
    : m(m), n(n), conditions(std::move(conditions)) {
  check_conditions();
}

FsMask::FsMask(int m, int n, std::list<std::string> conditions, const std::vector<int>& unbounded_modes)
    : FsMask(m, n, std::move(conditions)) {
  parse_limits(unbounded_modes);
}

FsMask::FsMask(int m, int n, const std::string& condition) : m(m), n(n) {
  if (condition.size() != static_cast<std::size_t>(m)) throw std::invalid_argument("Inconsistent condition length");
  conditions.push_back(condition);
}

FsMask::FsMask(int m, int n, const std::string& condition, const std::vector<int>& unbounded_modes)
    : FsMask(m, n, condition) {
  parse_limits(unbounded_modes);
}

void FsMask::check_conditions() const {
  if (conditions.empty()) throw std::invalid_argument("FsMask: empty condition list");
  for (const auto& c : conditions)
    if (c.size() != static_cast<std::size_t>(m)) throw std::invalid_argument("Inconsistent condition length");
}

void FsMask::parse_limits(const std::vector<int>& modes) {
  unbounded_modes.assign(m > 0 ? static_cast<std::size_t>(m) : 0, false);
  // Negative modes would address a flag before the first one: ignored like those past the end.
  for (int mode : modes)
    if (mode >= 0 && mode < m) unbounded_modes[static_cast<std::size_t>(mode)] = true;
}

bool FsMask::match(const FockState& state, bool allow_missing) const {
  if (state.m() != m) throw_incoherent_sizes(m, static_cast<std::size_t>(state.m()));
  // Counts on the stack: this runs once per candidate state of a Fock-space walk.
  int counts[FockState::max_modes];
  std::vector<int> large;
  int* c = counts;
  if (m > FockState::max_modes) {
    large.assign(static_cast<std::size_t>(m), 0);
    c = large.data();
  } else {
    std::fill_n(counts, m, 0);
  }
  for (unsigned char mode : state.code()) ++c[mode];
  return match_counts(c, state.n(), allow_missing);
}

bool FsMask::inner_match_exact(const std::vector<int>& counts) const {
  if (counts.size() != static_cast<std::size_t>(m)) throw_incoherent_sizes(m, counts.size());
  return match_counts(counts.data(), 0, false);
}

bool FsMask::inner_match_incomplete_state(const std::vector<int>& counts, int photons) const {
  if (counts.size() != static_cast<std::size_t>(m)) throw_incoherent_sizes(m, counts.size());
  return match_counts(counts.data(), photons, true);
}

bool FsMask::match_counts(const int* counts, int photons, bool allow_missing) const {
  if (conditions.empty()) return true;
  if (unbounded_modes.empty())
    return allow_missing ? _inner_match_incomplete_state(counts, photons) : _inner_match_exact(counts);
  return allow_missing ? _inner_match_incomplete_state_no_limit(counts, photons) : _inner_match_no_limit(counts);
}

bool FsMask::_inner_match_exact(const int* counts) const { return match_exact<false>(*this, counts); }

bool FsMask::_inner_match_no_limit(const int* counts) const { return match_exact<true>(*this, counts); }

bool FsMask::_inner_match_incomplete_state(const int* counts, int photons) const {
  return match_incomplete<false>(*this, counts, photons);
}

bool FsMask::_inner_match_incomplete_state_no_limit(const int* counts, int photons) const {
  return match_incomplete<true>(*this, counts, photons);
}
