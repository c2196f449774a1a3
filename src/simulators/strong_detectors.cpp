// Detector simulation of the strong simulator's output.
#include "simulators/output_caches.hpp"
#include "simulators/strong_simulator.hpp"

namespace simulators::details {

// Builds, for each mode of `state`, the list of counts its detector can report there, each as a
// state with photons in that mode only, with their probabilities. It returns an empty vector as
// soon as a herald cannot be met, so callers skip the state.
std::vector<std::pair<std::vector<FockState>, std::vector<double>>> compute_detectors_heralds_distributions(
    const FockState& state, const DetectorList& detectors, const std::map<unsigned char, unsigned char>& heralds) {
  const int m = state.m();
  std::vector<std::pair<std::vector<FockState>, std::vector<double>>> lists;
  lists.reserve(static_cast<std::size_t>(m));
  std::vector<int> buf(static_cast<std::size_t>(m), 0);
  // The state holding k photons in `mode` and nothing elsewhere.
  const auto alone = [&buf](int mode, int k) {
    buf[mode] = k;
    FockState s(buf);
    buf[mode] = 0;
    return s;
  };

  for (int i = 0; i < m; ++i) {
    const Detector::ADetector& detector = *detectors[static_cast<std::size_t>(i)];
    const int c = state[i];
    // Herald keys are unsigned char, so modes from 256 on never carry a herald.
    const auto herald = i < 256 ? heralds.find(static_cast<unsigned char>(i)) : heralds.end();
    std::pair<std::vector<FockState>, std::vector<double>> list;
    if (!detector.is_deterministic(c)) {
      const std::vector<double>& v = detector.detect(c);
      if (herald != heralds.end()) {
        const std::size_t e = herald->second;
        // An expected count outside the detector's outcome vector, or one of probability zero,
        // makes the whole state impossible.
        if (e >= v.size() || v[e] == 0) return {};
        list.first.push_back(alone(i, static_cast<int>(e)));
        list.second.push_back(v[e]);
      } else {
        for (std::size_t k = 0; k < v.size(); ++k) {
          if (!(v[k] > 0)) continue;
          list.first.push_back(alone(i, static_cast<int>(k)));
          list.second.push_back(v[k]);
        }
      }
    } else {
      // A deterministic detector gives one outcome with probability 1.0, which must equal the
      // herald's count where there is one.
      const int k = detector.sample(c);
      if (herald != heralds.end() && herald->second != k) return {};
      list.first.push_back(alone(i, k));
      list.second.push_back(1.0);
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

}  // namespace simulators::details

BasicStateDistribution StrongSimulator::simulate_detectors(const BasicStateDistribution& output) {
  if (output.empty()) return output;
  const int min_total = herald_photons + min_photons_filter;
  const double entries = static_cast<double>(output.size());
  BasicStateDistribution out;
  double kept = 0;

  // Threshold detectors map each state to exactly one detected state, so its whole probability
  // moves; heralds are checked only as photon present or absent.
  if (detectors_behaviour == 1) {
    std::size_t j = 0;
    for (const auto& [s, p] : output) {
      if (!differentiate_perf && !heralds_compatible_threshold(s)) continue;
      const FockState d = s.threshold_detection();
      if (d.n() >= min_total) {
        kept += p;
        out[d] += p;
      }
      progress_callback(static_cast<double>(++j) / entries, "Simulating detectors...");
    }
  } else {
    // With differentiate_perf, heralds are not applied here, so mismatches reach the exact test
    // and lower logical_perf instead of physical_perf.
    const herald_map_t applied = differentiate_perf ? herald_map_t{} : heralds;
    std::size_t i = 0;
    for (const auto& [s, p] : output) {
      progress_callback(static_cast<double>(i++) / entries, "Simulating detectors...");
      const auto lists = simulators::details::compute_detectors_heralds_distributions(s, detectors, applied);
      if (lists.empty()) continue;
      // Scaling by 0.1/p drops merged outcomes whose weight p*q falls below a tenth of
      // probability_threshold: threshold 1e-6 and p 0.01 give t 1e-5.
      const double t = p > 0 ? probability_threshold * 0.1 / p : probability_threshold;
      for (const auto& [d, q] : simulators::details::listMerge(lists, t)) {
        if (d.n() < min_total) continue;
        const double w = p * q;
        if (w > 1e-16) out[d] += w;
        // Tiny weights are still counted, so physical_perf reflects every detected outcome that
        // passes the photon filter.
        kept += w;
      }
    }
  }
  if (!out.empty()) out.normalize();
  physical_perf *= kept;
  return out;
}
