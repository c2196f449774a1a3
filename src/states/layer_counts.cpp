#include "states/layer_counts.hpp"

#include "states/fs_mask.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

/// Photons a condition character demands ('0' to 'O': 0 to 31), or -1 for no condition.
int demand(char c) noexcept {
  const unsigned code = static_cast<unsigned char>(c);
  return code >= 48 && code <= 79 ? static_cast<int>(code) - 48 : -1;
}

/// Ways to put q photons into f modes.
double spread(int f, int q) {
  if (q < 0) return 0.0;
  if (f == 0) return q == 0 ? 1.0 : 0.0;
  return binomial_count(f + q - 1, q);
}

/// The occupied modes of those ways, summed over the ways: f times the ways with one given mode occupied.
double occupied(int f, int q) { return q >= 1 && f > 0 ? f * binomial_count(f + q - 2, q - 1) : 0.0; }

}  // namespace

double binomial_count(int a, int b) {
  if (b < 0 || b > a) return 0.0;
  double c = 1.0;
  for (int i = 1; i <= b; ++i) c = c * (a - b + i) / i;
  return c;
}

LayerCounts count_layers(int m, int n, const FsMask* mask) {
  LayerCounts c;
  if (n < 0 || m < 0) return c;
  const auto layers = static_cast<std::size_t>(n) + 1;
  c.full.resize(layers);
  for (int k = 0; k <= n; ++k)
    c.full[static_cast<std::size_t>(k)] = m == 0 ? (k == 0 ? 1.0 : 0.0) : binomial_count(m + k - 1, k);
  if (mask == nullptr || mask->m != m || mask->conditions.size() != 1) {
    c.matching = c.live = c.full;
    c.links.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) c.links[static_cast<std::size_t>(k)] = m * c.full[static_cast<std::size_t>(k)];
    return c;
  }
  c.matching.assign(layers, 0.0);
  c.live.assign(layers, 0.0);
  c.links.assign(static_cast<std::size_t>(n), 0.0);
  // The incomplete test completes a state to mask->n photons: the photons still missing must
  // cover the shortfall below the demands; an excess fails an exact demand, not a minimum.
  const int s = mask->n;
  if (s < 0) return c;

  struct Demand {
    int count;
    bool minimum;
  };
  const std::string& condition = mask->conditions.front();
  std::vector<Demand> demands;
  int free_modes = 0;
  for (int i = 0; i < m; ++i) {
    const int e = demand(condition[static_cast<std::size_t>(i)]);
    const bool minimum = !mask->unbounded_modes.empty() && mask->unbounded_modes[static_cast<std::size_t>(i)];
    if (e < 0 || (minimum && e == 0)) {
      ++free_modes;
      continue;
    }
    demands.push_back({e, minimum});
  }
  // Photons beyond the shortfalls need a mode without an exact demand to go to.
  const bool spare =
      free_modes > 0 || std::any_of(demands.begin(), demands.end(), [](const Demand& d) { return d.minimum; });

  // ways[p][d]: the fillings of the demanding modes with p photons and shortfall d; a shortfall
  // above s, or above what the demands add up to, never comes.
  // occupancy[p][d]: their occupied demanding modes, summed over them.
  int demanded = 0;
  for (const Demand& d : demands) demanded += d.count;
  const int most_short = std::min(s, demanded);
  const auto width = static_cast<std::size_t>(most_short) + 1;
  std::vector<double> ways(layers * width, 0.0), occupancy(layers * width, 0.0);
  std::vector<double> next_ways(ways.size()), next_occupancy(ways.size());
  ways[0] = 1.0;
  for (const Demand& d : demands) {
    std::fill(next_ways.begin(), next_ways.end(), 0.0);
    std::fill(next_occupancy.begin(), next_occupancy.end(), 0.0);
    for (int p = 0; p <= n; ++p) {
      for (int short_by = 0; short_by <= most_short; ++short_by) {
        const std::size_t from = static_cast<std::size_t>(p) * width + static_cast<std::size_t>(short_by);
        const double w = ways[from], o = occupancy[from];
        if (w == 0.0) continue;
        const int most = d.minimum ? n - p : std::min(d.count, n - p);
        for (int x = 0; x <= most; ++x) {
          const int shortfall = short_by + std::max(0, d.count - x);
          if (shortfall > most_short) continue;
          const std::size_t to = static_cast<std::size_t>(p + x) * width + static_cast<std::size_t>(shortfall);
          next_ways[to] += w;
          next_occupancy[to] += o + (x > 0 ? w : 0.0);
        }
      }
    }
    ways.swap(next_ways);
    occupancy.swap(next_occupancy);
  }

  for (int k = 0; k <= n; ++k) {
    const int budget = std::min(s - k, most_short);
    double matching = 0, live = 0, links = 0;
    for (int p = 0; p <= k; ++p) {
      for (int short_by = 0; short_by <= budget; ++short_by) {
        const std::size_t at = static_cast<std::size_t>(p) * width + static_cast<std::size_t>(short_by);
        const double w = ways[at];
        if (w == 0.0) continue;
        const double fillings = w * spread(free_modes, k - p);
        matching += fillings;
        // Live: the n - k photons still to come can all be placed, and a state of n photons matches.
        if (s >= n && (short_by >= n - k || spare)) {
          live += fillings;
          links += occupancy[at] * spread(free_modes, k - p) + w * occupied(free_modes, k - p);
        }
      }
    }
    c.matching[static_cast<std::size_t>(k)] = matching;
    c.live[static_cast<std::size_t>(k)] = live;
    // Each live state of layer k is reached from layer k - 1 once per occupied mode.
    if (k > 0) c.links[static_cast<std::size_t>(k) - 1] = links;
  }
  return c;
}
