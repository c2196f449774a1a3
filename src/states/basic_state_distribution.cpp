#include "states/basic_state_distribution.hpp"

#include "runtime/logging.hpp"
#include "states/distribution_math.hpp"

#include <cmath>
#include <stdexcept>

namespace {

template <typename List>
BasicStateDistribution tensor_product_of(const List& list, double prob_threshold) {
  using MathUtils::details::factor_of;
  if (list.empty()) return {};
  if (list.size() == 1) return factor_of(list.front());
  for (const auto& item : list)
    if (factor_of(item).empty()) return {};
  BasicStateDistribution result;
  result.reserve(MathUtils::details::product_reserve(list, prob_threshold));
  MathUtils::inner_tensor_product(list, result, FockState(), 1.0, prob_threshold);
  return result;
}

}  // namespace

void BasicStateDistribution::normalize() {
  double sum = 0;
  for (const auto& entry : *this) sum += entry.second;
  if (sum == 0) {
    Logging::log(Logging::User, spdlog::level::warn, "Unable to normalize an object with only null components");
    return;
  }
  for (auto& entry : *this) entry.second /= sum;
}

BasicStateDistribution& BasicStateDistribution::operator*=(const FockState& state) {
  *this = *this * state;
  return *this;
}

BasicStateDistribution& BasicStateDistribution::operator*=(const BasicStateDistribution& other) {
  *this = tensor_product(*this, other, 0);
  return *this;
}

BasicStateDistribution BasicStateDistribution::pow(unsigned long n) const {
  const BasicStateDistributionRefs factors(n, std::cref(*this));
  return tensor_product(factors, 0);
}

BSSamples BasicStateDistribution::sample(unsigned long count) const {
  if (empty()) throw std::runtime_error("Unable to sample from empty distribution");
  // Pointers into the map's nodes: the states are copied once per draw, not once per entry.
  std::vector<const FockState*> states;
  std::vector<double> probabilities;
  states.reserve(size());
  probabilities.reserve(size());
  for (const auto& [s, p] : *this) {
    states.push_back(&s);
    probabilities.push_back(p);
  }
  BSSamples drawn;
  drawn.reserve(count);
  for (const FockState* s : MathUtils::samples(count, states, probabilities)) drawn.push_back(*s);
  return drawn;
}

BasicStateDistribution operator*(const BasicStateDistribution& d, const FockState& state) {
  BasicStateDistribution result;
  result.reserve(d.size());
  for (const auto& [s, p] : d) result[s * state] = p;
  return result;
}

BasicStateDistribution operator*(const FockState& state, const BasicStateDistribution& d) {
  BasicStateDistribution result;
  result.reserve(d.size());
  for (const auto& [s, p] : d) result[state * s] = p;
  return result;
}

BasicStateDistribution operator*(const BasicStateDistribution& a, const BasicStateDistribution& b) {
  return tensor_product(a, b, 0);
}

BasicStateDistribution tensor_product(const BasicStateDistribution& a, const BasicStateDistribution& b,
                                      double prob_threshold) {
  BasicStateDistribution result;
  result.reserve(a.size() * b.size());
  for (const auto& [s1, p1] : a) {
    for (const auto& [s2, p2] : b) {
      const double p = p1 * p2;
      if (!(prob_threshold <= std::abs(p))) continue;
      result[s1 * s2] += p;
    }
  }
  return result;
}

BasicStateDistribution merge(const BasicStateDistribution& a, const BasicStateDistribution& b,
                             double prob_threshold) {
  BasicStateDistribution result;
  for (const auto& [s1, p1] : a) {
    for (const auto& [s2, p2] : b) {
      const double p = p1 * p2;
      if (!(prob_threshold <= std::abs(p))) continue;
      result[s1.merge(s2)] += p;
    }
  }
  return result;
}

BasicStateDistribution tensor_product(const std::vector<BasicStateDistribution>& list, double prob_threshold) {
  return tensor_product_of(list, prob_threshold);
}

BasicStateDistribution tensor_product(const BasicStateDistributionRefs& list, double prob_threshold) {
  return tensor_product_of(list, prob_threshold);
}

BasicStateDistribution merge(const std::vector<BasicStateDistribution>& list, double prob_threshold) {
  if (list.empty()) return {};
  if (list.size() == 1) return list.front();
  for (const auto& d : list)
    if (d.empty()) return {};
  BasicStateDistribution result;
  MathUtils::inner_merge(list, result, FockState(list.front().begin()->first.m()), 1.0, prob_threshold);
  return result;
}

BasicStateDistribution photon_threshold_simplification(const BasicStateDistribution& d, int photon_threshold) {
  BasicStateDistribution result;
  for (const auto& [s, p] : d) result[s.threshold_detection(photon_threshold)] += p;
  return result;
}

BasicStateDistribution group_modes_simplification(const BasicStateDistribution& d, int group_size) {
  if (group_size <= 0) throw std::invalid_argument("group_size must be positive");
  BasicStateDistribution result;
  if (d.empty()) return result;
  const int m = d.begin()->first.m();
  const auto groups = static_cast<std::size_t>(std::ceil(static_cast<double>(m) / group_size));
  std::vector<int> counts;
  std::vector<int> grouped(groups);
  for (const auto& [s, p] : d) {
    // A wider state would address groups past the end of the grouped list.
    if (s.m() > m)
      throw std::invalid_argument(
          fmt::format("Cannot group a state of {} modes in a distribution of {} modes", s.m(), m));
    s.to_vect(counts);
    std::fill(grouped.begin(), grouped.end(), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) grouped[i / static_cast<std::size_t>(group_size)] += counts[i];
    result[FockState(grouped)] += p;
  }
  return result;
}
