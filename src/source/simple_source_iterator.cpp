#include "source/simple_source_iterator.hpp"

#include "source/log_factorials.hpp"
#include "source/source.hpp"
#include "runtime/memory.hpp"
#include "states/code_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace {

// Events of the table of n positions: the (i, j, k, l) that the enumeration keeps, counted in
// O(n^3) by the range of l, with the merged ones counted once per distinct key (0, i + j, 0, k + l).
// `open[q]` tells whether quality q can occur (a count of 1 or more needs q > 0).
double count_events(int n, long long min_photons, const bool (&open)[4], bool no_vacuum, bool g2_distinguishable) {
  const auto side = static_cast<std::size_t>(n) + 1;
  std::vector<char> keys(side * side, 0);
  double direct = 0;
  double merged = 0;
  const auto merge_key = [&](int a, int b) {
    char& seen = keys[static_cast<std::size_t>(a) * side + static_cast<std::size_t>(b)];
    merged += !seen;
    seen = 1;
  };
  for (int i = 0; i <= (open[0] ? n : 0); ++i) {
    for (int j = 0; j <= (open[1] ? n - i : 0); ++j) {
      for (int k = 0; k <= (open[2] ? n - i - j : 0); ++k) {
        const int rest = n - i - j - k;
        long long lo = 0;
        // i + j + 2k + 2l must reach the minimum.
        const long long missing = min_photons - i - j - 2LL * k;
        if (missing > 0) lo = (missing + 1) / 2;
        long long hi = open[3] ? rest : 0;
        if (no_vacuum) lo = std::max<long long>(lo, rest);  // no position may deliver nothing
        if (lo > hi) continue;
        if (!g2_distinguishable) {
          // Merged when i + l < 2 and k = 0.
          for (long long l = lo; l <= hi; ++l) {
            if (k == 0 && i + l < 2)
              merge_key(i + j, static_cast<int>(l));
            else
              direct += 1;
            if (l >= 1) {
              direct += static_cast<double>(hi - l);
              break;
            }
          }
        } else if (i + k < 2) {
          for (long long l = lo; l <= hi; ++l) merge_key(i + j, k + static_cast<int>(l));
        } else {
          direct += static_cast<double>(hi - lo + 1);
        }
      }
    }
  }
  return direct + merged;
}

}  // namespace

IteratorProbTable Source::_compute_iterator_prob_table(int n, int min_photons_filter) const {
  const bool noise_alone = noise_distinguishable();
  const double d = distinguishable_fraction_;
  const double i_frac = 1.0 - d;
  const double p1 = signal_photon_prob_;
  const double px = noise_photon_prob_;
  const double p2 = two_photon_prob_;
  const double p0 = zero_photon_prob_;
  // Probabilities of the qualities 0 to 3 of one position (quality 4, nothing, has P0).
  const double q0 = noise_alone ? p1 * i_frac : px + p1 * i_frac;
  const double q1 = noise_alone ? px + p1 * d : p1 * d;
  const double q2 = i_frac * p2;
  const double q3 = d * p2;

  const bool exact = n <= source_detail::max_finite_factorial;
  std::vector<double> fact;
  std::vector<double> log_fact;
  if (exact) {
    fact.assign(static_cast<std::size_t>(n) + 1, 1.0);
    for (int k = 1; k <= n; ++k) fact[k] = k * fact[k - 1];
  } else {
    log_fact = source_detail::log_factorials(n);
  }

  // The table is counted before it is built: it grows as n^4.
  const bool open[4] = {q0 > 0, q1 > 0, q2 > 0, q3 > 0};
  const double events = count_events(n, min_photons_filter, open, p0 <= 0, g2_distinguishable_);
  check_memory(events * (sizeof(SimpleSourceIterator::QualityCounts) + sizeof(double)), [&] {
    return std::pair{fmt::format("the source events of {} photons", n), fmt::format("{} events", memory_count(events))};
  });

  IteratorProbTable table;
  table.events.reserve(static_cast<std::size_t>(events));
  table.probabilities.reserve(static_cast<std::size_t>(events));
  // Events whose main group holds at most one photon, summed under the key that stands for them.
  std::map<SimpleSourceIterator::QualityCounts, double> merged;
  double pow_i = 1;
  for (int i = 0; i <= n; ++i) {
    if (i >= 1) {
      if (q0 <= 0) break;
      pow_i *= q0;
    }
    double pow_j = 1;
    for (int j = 0; j <= n - i; ++j) {
      if (j >= 1) {
        if (q1 <= 0) break;
        pow_j *= q1;
      }
      double pow_k = 1;
      for (int k = 0; k <= n - i - j; ++k) {
        if (k >= 1) {
          if (q2 <= 0) break;
          pow_k *= q2;
        }
        double pow_l = 1;
        for (int l = 0; l <= n - i - j - k; ++l) {
          if (l >= 1) {
            if (q3 <= 0) break;
            pow_l *= q3;
          }
          const int z = n - i - j - k - l;
          if (i + j + 2 * k + 2 * l < min_photons_filter || (p0 <= 0 && z > 0)) continue;

          const double p = ((pow_i * pow_j) * pow_k) * pow_l * std::pow(p0, z);
          // Probability of all n! / (i! j! k! l! z!) assignments of the event.
          if (exact) {
            table.physical_perf += fact[n] * p / ((fact[l] * ((fact[i] * fact[j]) * fact[k])) * fact[z]);
          } else {
            using source_detail::log_power;
            table.physical_perf +=
                std::exp(log_fact[n] - log_fact[i] - log_fact[j] - log_fact[k] - log_fact[l] - log_fact[z] +
                         log_power(i, q0) + log_power(j, q1) + log_power(k, q2) + log_power(l, q3) + log_power(z, p0));
          }

          // A lone main-group photon is as good as a group of its own. The factor is the ratio of
          // the numbers of assignments of the event and of its key.
          const SimpleSourceIterator::QualityCounts key{0, i + j, 0, k + l};
          if (!g2_distinguishable_) {
            if (i + l < 2 && k == 0) {
              merged[key] += i == 1 ? p * (j + 1) : p;
              continue;
            }
          } else if (i + k < 2) {
            merged[key] += i == 1 ? p * (j + 1) : k == 1 ? p * (l + 1) : p;
            continue;
          }
          table.events.push_back({i, j, k, l});
          table.probabilities.push_back(p);
        }
      }
    }
  }

  for (const auto& [key, p] : merged) {
    table.events.push_back(key);
    table.probabilities.push_back(p);
  }
  for (const double p : table.probabilities) table.max_p = std::max(table.max_p, p);
  table.min_photons_filter = min_photons_filter;
  return table;
}

SimpleSourceIterator Source::create_simple_iterator(const FockState& expected_input, int min_photons_filter) const {
  return SimpleSourceIterator(_compute_iterator_prob_table(expected_input.n(), min_photons_filter), expected_input,
                              noise_distinguishable(), distinguishable_fraction_ > 0);
}

SimpleSourceIterator::SimpleSourceIterator(ProbTable&& table, const FockState& expected_input,
                                           bool noise_distinguishable, bool has_distinguishable)
    : events_(std::move(table.events)),
      probabilities_(std::move(table.probabilities)),
      max_p_(table.max_p),
      physical_perf_(table.physical_perf),
      min_photons_filter_(table.min_photons_filter),
      expected_input_(expected_input),
      noise_distinguishable_(noise_distinguishable),
      has_distinguishable_(has_distinguishable) {}

SimpleSourceIterator::Iterator::Iterator(const SimpleSourceIterator& owner)
    : owner_(&owner), event_(std::numeric_limits<std::uint64_t>::max()) {
  const std::size_t photons = static_cast<std::size_t>(owner.expected_input_.n());
  qualities_.resize(photons);
  current_.second = 0;
  // Room for every group an assignment can make: the main group, and one per lone photon.
  current_.first.reserve(1 + (owner.has_distinguishable_ ? photons : 0) + (owner.noise_distinguishable_ ? photons : 0));
  next_event();
  if (!is_end()) translate_current();
}

void SimpleSourceIterator::Iterator::next_event() {
  const std::vector<double>& probabilities = owner_->probabilities_;
  // Starts from one before the first event (the all-ones index wraps to 0).
  do {
    ++event_;
  } while (event_ < probabilities.size() && !(probabilities[event_] >= owner_->prob_threshold));
  if (is_end()) return;

  current_.second = probabilities[event_];
  const QualityCounts& counts = owner_->events_[event_];
  // The first assignment in lexicographic order: qualities ascending.
  auto it = qualities_.begin();
  for (std::uint32_t q = 0; q < 4; ++q) it = std::fill_n(it, counts[q], static_cast<PhotonQuality>(q));
  std::fill(it, qualities_.end(), PhotonQuality::nothing);
  main_photons_ = static_cast<std::uint32_t>(owner_->noise_distinguishable_ ? counts[0] + counts[2]
                                                                             : counts[0] + 2 * counts[2] + counts[3]);
}

void SimpleSourceIterator::Iterator::increment() {
  if (is_end()) return;
  // next_permutation visits each distinct assignment once; past the last it restores ascending order.
  if (!std::next_permutation(qualities_.begin(), qualities_.end())) next_event();
}

template <bool NoiseDistinguishable>
void SimpleSourceIterator::Iterator::translate() {
  if (main_photons_ > code_buffer_max_length) throw_code_buffer_limit();
  std::vector<FockState>& groups = current_.first;
  groups.clear();
  const FockState& input = owner_->expected_input_;
  const int m = input.m();
  const unsigned char* code = input.code().data();
  const auto alone = [&groups, m](unsigned char mode) { groups.emplace_back(m, FockState::code_buffer_t(&mode, 1)); };

  // Photons are walked in code order, so the main group's code comes out sorted.
  FockState::code_buffer_t main(main_photons_);
  unsigned char* main_code = main.mutable_data();
  std::size_t w = 0;
  const std::size_t photons = qualities_.size();
  for (std::size_t k = 0; k < photons; ++k) {
    const unsigned char mode = code[k];
    switch (qualities_[k]) {
      case PhotonQuality::main:
        main_code[w++] = mode;
        break;
      case PhotonQuality::alone:
        alone(mode);
        break;
      case PhotonQuality::pair_main:
        main_code[w++] = mode;
        if (NoiseDistinguishable)
          alone(mode);
        else
          main_code[w++] = mode;
        break;
      case PhotonQuality::pair_alone:
        alone(mode);
        if (NoiseDistinguishable)
          alone(mode);
        else
          main_code[w++] = mode;
        break;
      case PhotonQuality::nothing:
        break;
    }
  }
  groups.emplace_back(m, std::move(main));
}

void SimpleSourceIterator::Iterator::translate_current() {
  if (owner_->noise_distinguishable_)
    translate<true>();
  else
    translate<false>();
}

SimpleSourceIterator::Iterator& SimpleSourceIterator::Iterator::operator++() {
  increment();
  if (!is_end()) translate_current();
  return *this;
}

SimpleSourceIterator::Iterator& SimpleSourceIterator::Iterator::operator+=(std::size_t k) {
  for (std::size_t i = 0; i < k; ++i) increment();
  if (!is_end()) translate_current();
  return *this;
}

SimpleSourceIterator::Iterator SimpleSourceIterator::Iterator::operator++(int) {
  Iterator before(*this);
  ++*this;
  return before;
}
