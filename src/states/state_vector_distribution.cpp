#include "states/state_vector_distribution.hpp"

#include "runtime/logging.hpp"
#include "states/distribution_math.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Largest total photon count of the components; a vector without component counts as 0 photons.
int max_photons(const StateVector& v) {
  int best = 0;
  for (const int n : v.n()) best = std::max(best, n);
  return best;
}

template <typename Product>
StateVectorDistribution times_vector(const StateVectorDistribution& d, const StateVector& v, Product product) {
  StateVectorDistribution result;
  if (d.empty()) return result;
  result.n_max = d.n_max + max_photons(v);
  result.reserve(d.size());
  for (const auto& [w, p] : d) result[product(w)] += p;
  return result;
}

template <typename List>
StateVectorDistribution tensor_product_of(const List& list, double prob_threshold) {
  using MathUtils::details::factor_of;
  if (list.empty()) return {};
  if (list.size() == 1) return factor_of(list.front());
  int n_max = 0;
  for (const auto& item : list) {
    if (factor_of(item).empty()) return {};
    n_max += factor_of(item).n_max;
  }
  StateVectorDistribution result;
  result.n_max = n_max;
  result.reserve(MathUtils::details::product_reserve(list, prob_threshold));
  // The empty vector is neutral on the left of a tensor product.
  MathUtils::inner_tensor_product(list, result, StateVector(), 1.0, prob_threshold);
  return result;
}

}  // namespace

void StateVectorDistribution::normalize() {
  double sum = 0;
  for (const auto& entry : *this) sum += entry.second;
  if (sum == 0) {
    Logging::log(Logging::User, spdlog::level::warn, "Unable to normalize an object with only null components");
    return;
  }
  for (auto& entry : *this) entry.second /= sum;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& v) {
  *this = *this * v;
  return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& other) {
  *this = tensor_product(*this, other, 0);
  return *this;
}

StateVectorDistribution StateVectorDistribution::pow(unsigned long n) const {
  const StateVectorDistributionRefs factors(n, std::cref(*this));
  return tensor_product(factors, 0);
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count) const {
  if (empty()) throw std::runtime_error("Unable to sample from empty distribution");
  std::vector<const StateVector*> vectors;
  std::vector<double> probabilities;
  vectors.reserve(size());
  probabilities.reserve(size());
  for (const auto& [v, p] : *this) {
    vectors.push_back(&v);
    probabilities.push_back(p);
  }
  std::vector<StateVector> drawn;
  drawn.reserve(count);
  for (const StateVector* v : MathUtils::samples(count, vectors, probabilities)) drawn.push_back(*v);
  return drawn;
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v) {
  return times_vector(d, v, [&v](const StateVector& w) { return w * v; });
}

StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d) {
  return times_vector(d, v, [&v](const StateVector& w) { return v * w; });
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const AnyFockState& s) {
  return d * StateVector(s);
}

StateVectorDistribution operator*(const AnyFockState& s, const StateVectorDistribution& d) {
  return StateVector(s) * d;
}

StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b) {
  return tensor_product(a, b, 0);
}

StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                       double prob_threshold) {
  StateVectorDistribution result;
  if (a.empty()) return result;
  result.n_max = a.n_max + b.n_max;
  result.reserve(a.size() * b.size());
  for (const auto& [w1, p1] : a) {
    for (const auto& [w2, p2] : b) {
      const double p = p1 * p2;
      if (!(prob_threshold <= std::abs(p))) continue;
      result[w1 * w2] += p;
    }
  }
  return result;
}

StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& list, double prob_threshold) {
  return tensor_product_of(list, prob_threshold);
}

StateVectorDistribution tensor_product(const StateVectorDistributionRefs& list, double prob_threshold) {
  return tensor_product_of(list, prob_threshold);
}
