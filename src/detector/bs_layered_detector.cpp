#include "detector/bs_layered_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "detector/binomial.hpp"

namespace Detector {

namespace {

int checkedLayers(int value) {
  if (value > BSLayeredDetector::max_layers)
    throw std::invalid_argument(fmt::format("Invalid detector layer count: {} (at most {})", value,
                                            BSLayeredDetector::max_layers));
  return value;
}

double checkedReflectivity(double value) {
  // Written so that NaN fails too.
  if (!(value >= 0.0 && value <= 1.0))
    throw std::invalid_argument(fmt::format("Invalid detector reflectivity: {}", value));
  return value;
}

// Splitting weights of c photons, row c at offset c (c + 1) / 2: entry j is C(c, j) R^j (1-R)^(c-j).
std::vector<double> splitTable(int max_count, double r) {
  std::vector<double> table;
  table.reserve(static_cast<std::size_t>(max_count + 1) * static_cast<std::size_t>(max_count + 2) / 2);
  for (int c = 0; c <= max_count; ++c)
    for (int j = 0; j <= c; ++j) table.push_back(binomial(c, j) * std::pow(r, j) * std::pow(1 - r, c - j));
  return table;
}

// The (mode, photon count) pairs of the occupied modes of `s`, in mode order.
void occupiedModes(FockState const& s, std::vector<std::pair<int, int>>& modes) {
  modes.clear();
  unsigned char const* photon = s.code().data();
  std::size_t const n = s.code().size();
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && photon[j] == photon[i]) ++j;
    modes.emplace_back(photon[i], static_cast<int>(j - i));
    i = j;
  }
}

// One output state per choice of j for every occupied mode, written depth first
// into `code` so that each leaf costs one state and one insertion.
struct Spreader {
  std::vector<std::pair<int, int>> modes;  // occupiedModes of the state being spread
  std::vector<double> const& table;
  int out_modes;
  double p;
  std::vector<unsigned char> code;
  BasicStateDistribution& out;

  void run(std::size_t k, double q, std::size_t pos) {
    if (k == modes.size()) {
      out.emplace(FockState(out_modes, FockState::code_buffer_t(code.data(), pos)), p * q);
      return;
    }
    auto const [mode, c] = modes[k];
    double const* row = table.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(c + 1) / 2;
    auto const first = static_cast<unsigned char>(2 * mode);
    auto const second = static_cast<unsigned char>(2 * mode + 1);
    for (int j = 0; j <= c; ++j) {
      std::size_t at = pos;
      for (int x = 0; x < j; ++x) code[at++] = first;
      for (int x = j; x < c; ++x) code[at++] = second;
      run(k + 1, q * row[j], at);
    }
  }
};

}  // namespace

BSLayeredDetector::BSLayeredDetector(int bs_layers, double reflectivity, std::string name)
    : ADetector(3, std::move(name)),
      _bs_layers(checkedLayers(bs_layers)),
      _reflectivity(checkedReflectivity(reflectivity)) {}

int BSLayeredDetector::sample(int n) const {
  check_photon_count(n);
  if (is_deterministic(n)) return n;
  return ADetector::sample(n);
}

void BSLayeredDetector::accept(IDetectorVisitor& visitor) const { visitor.process(*this); }

std::unique_ptr<ADetector> BSLayeredDetector::clone() const {
  return std::make_unique<BSLayeredDetector>(*this);
}

BasicStateDistribution BSLayeredDetector::_get_next_layer(BasicStateDistribution const& distribution) const {
  std::vector<std::pair<int, int>> modes;
  int max_count = 0;
  double outcomes = 0;
  for (auto const& [s, p] : distribution) {
    if (2 * s.m() > FockState::max_modes)
      throw std::runtime_error(fmt::format("Fock state size is capped from 0 to {} modes", FockState::max_modes));
    occupiedModes(s, modes);
    double product = 1;
    for (auto const& [mode, c] : modes) {
      max_count = std::max(max_count, c);
      product *= c + 1;
    }
    outcomes += product;
  }
  auto const table = splitTable(max_count, _reflectivity);

  BasicStateDistribution next;
  // Past this the map grows with its entries.
  next.reserve(static_cast<std::size_t>(std::min(outcomes, double(1 << 22))));
  Spreader spreader{{}, table, 0, 0.0, {}, next};
  for (auto const& [s, p] : distribution) {
    // A state of no modes splits into an empty product: it leaves nothing behind.
    if (s.m() == 0) continue;
    occupiedModes(s, spreader.modes);
    spreader.code.resize(static_cast<std::size_t>(s.n()));
    spreader.out_modes = 2 * s.m();
    spreader.p = p;
    spreader.run(0, 1.0, 0);
  }
  return next;
}

std::vector<double> BSLayeredDetector::_inner_detect(int n) const {
  check_photon_count(n);
  auto const size = static_cast<std::size_t>(n) + 1;
  std::vector<double> v(size, 0.0);
  if (n <= 1) {
    v[static_cast<std::size_t>(n)] = 1.0;
    return v;
  }
  // The photons enter as one Fock state, which holds at most 256 of them.
  FockState const input(1, n);
  // Layer by layer every photon takes its own path, so wire x (bits b of x, first layer
  // highest) receives each photon with chance q_x = R^(zeros of b) (1-R)^(ones of b), and
  //   P(k wires hit) = sum over counts c_x with sum n and k of them non-zero of
  //                    prod_x C(n - c_0 - .. - c_(x-1), c_x) q_x^c_x.
  // The sum runs wire by wire over h[m][k] (m photons placed, k wires hit): the same law
  // as spreading the state through _get_next_layer, in O(2^layers n^3) instead of one
  // state per arrangement of the photons over the wires.
  int const layers = std::max(_bs_layers, 0);
  std::vector<double> choose(size * size, 0.0);
  for (int r = 0; r <= n; ++r)
    for (int c = 0; c <= r; ++c) choose[static_cast<std::size_t>(r) * size + c] = binomial(r, c);
  std::vector<double> h(size * size, 0.0);
  std::vector<double> next(size * size);
  std::vector<double> power(size);
  h[0] = 1.0;
  int hit_max = 0;
  for (unsigned x = 0; x < (1u << layers); ++x) {
    int const ones = __builtin_popcount(x);
    double const q = std::pow(_reflectivity, layers - ones) * std::pow(1 - _reflectivity, ones);
    // A wire no photon can reach changes nothing.
    if (q == 0.0) continue;
    for (std::size_t c = 0; c < size; ++c) power[c] = std::pow(q, static_cast<int>(c));
    next = h;  // c = 0: the wire stays dark
    for (int m = 0; m < n; ++m)
      for (int k = 0; k <= std::min(hit_max, m); ++k) {
        double const weight = h[static_cast<std::size_t>(m) * size + k];
        if (weight == 0.0) continue;
        double const* row = choose.data() + static_cast<std::size_t>(n - m) * size;
        for (int c = 1; c <= n - m; ++c)
          next[static_cast<std::size_t>(m + c) * size + k + 1] += weight * row[c] * power[c];
      }
    hit_max = std::min(hit_max + 1, n);
    h.swap(next);
  }
  for (std::size_t k = 0; k < size; ++k) v[k] = h[static_cast<std::size_t>(n) * size + k];
  return v;
}

}  // namespace Detector
