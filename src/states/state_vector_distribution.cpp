/*
 * Implements the mixed-state products, powers, normalisation and sampling of
 * StateVectorDistribution. Products with a single vector or basic state go through times_vector,
 * which maps each vector and re-adds its probability. Products of distributions, including pow, go
 * through MathUtils pair and n-ary helpers. Every result gets an n_max computed from its operands,
 * because the map itself never tracks it.
 */
#include "states/state_vector_distribution.hpp"

#include "states/distribution_math.hpp"

#include <algorithm>

namespace {

// Largest total photon count of the components; a vector without component counts as 0 photons.
int max_photons(const StateVector& v) {
  int best = 0;
  // The maximum over the distinct photon counts: for counts {2, 5}, best ends at 5.
  for (const int n : v.n()) best = std::max(best, n);
  return best;
}

template <typename Product>
StateVectorDistribution times_vector(const StateVectorDistribution& d, const StateVector& v, Product product) {
  StateVectorDistribution result;
  // The early return leaves n_max at 0 instead of adding the photons of v to it.
  if (d.empty()) return result;
  result.n_max = d.n_max + max_photons(v);
  // Each entry of d yields at most one entry, so d.size() buckets suffice.
  result.reserve(d.size());
  // Probabilities are summed with += so that products that compare equal under StateVector's
  // operator== share one entry instead of overwriting each other.
  for (const auto& [w, p] : d) result[product(w)] += p;
  return result;
}

}  // namespace

void StateVectorDistribution::normalize() { MathUtils::normalize(*this); }

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& v) {
  *this = *this * v;
  return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& other) {
  *this = tensor_product(*this, other, 0);
  return *this;
}

StateVectorDistribution StateVectorDistribution::pow(unsigned long n) const {
  // The n factors are references to *this, not copies; for n = 0 the list is empty.
  const StateVectorDistributionRefs factors(n, std::cref(*this));
  return tensor_product(factors, 0);
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count) const {
  return MathUtils::sample(*this, count);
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
  // This is an upper bound: one entry per pair, fewer when products coincide or fall under the
  // threshold.
  result.reserve(a.size() * b.size());
  MathUtils::add_pair_products(a, b, prob_threshold, result,
                               [](const StateVector& w1, const StateVector& w2) { return w1 * w2; });
  return result;
}

// The empty vector is neutral on the left of a tensor product.
StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& list, double prob_threshold) {
  return MathUtils::tensor_product_of<StateVectorDistribution>(list, prob_threshold, StateVector());
}

StateVectorDistribution tensor_product(const StateVectorDistributionRefs& list, double prob_threshold) {
  return MathUtils::tensor_product_of<StateVectorDistribution>(list, prob_threshold, StateVector());
}
