/*
 * Public entry points of StrongSimulator: each run validates its settings and input, decides
 * herald masking, sends the input down the superposed or the separable road, then applies
 * detectors, heralds and post-selection. For a distribution, preprocessSvd first resets
 * physical_perf and sets probability_threshold. init_use_mask must then rebuild use_mask and the
 * mode lists before the road, since make_mask and compute_selection_n read them. Both roads run
 * inside with_named_failures, so a failed allocation is reported as the run last planned. finish
 * then turns logical_perf into a figure relative to physical_perf.
 */
#include "simulators/strong_simulator.hpp"

#include "runtime/memory.hpp"
#include "simulators/errors.hpp"
#include "simulators/photon_minimum.hpp"
#include "states/any_fock_state.hpp"
#include "states/state_vector_measure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace {

// Probabilities at or below this never enter an output.
constexpr double probability_floor = 1e-16;

}  // namespace

StrongSimulator::StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend) : backend(std::move(backend)) {
  // The member is tested, not the parameter, because the parameter has already been moved from.
  if (!this->backend) simulators::throw_no_backend();
}

void StrongSimulator::set_detectors(simulators::DetectorList detectors) {
  this->detectors = std::move(detectors);
  // The combined behaviour is cached: compute passes `detectors_behaviour == 0` to init_use_mask
  // as all_perfect, and a non-zero value makes finish run simulate_detectors.
  detectors_behaviour = simulators::combined_behaviour(this->detectors);
}

void StrongSimulator::set_heralds(const herald_map_t& heralds) {
  this->heralds = heralds;
  herald_photons = 0;
  // For example {2: 1, 5: 0} gives herald_photons 1; compute_selection_n adds this sum to every
  // group's photon count.
  for (const auto& [mode, count] : heralds) herald_photons += count;
}

void StrongSimulator::take_run_results(const StrongSimulator& run) {
  physical_perf = run.physical_perf;
  logical_perf = run.logical_perf;
  // The copy's reporter is kept for its progress state, while the callback and interval set on
  // this simulator meanwhile win.
  ProgressCallback reporter = run.progress_callback;
  reporter.set_callback(progress_callback.callback());
  reporter.set_interval(progress_callback.interval());
  progress_callback = std::move(reporter);
}

void StrongSimulator::check_herald_modes(int mode_count) const {
  if (heralds.empty()) return;
  // heralds is an ordered map, so its last key is the largest heralded mode and one comparison
  // covers all: modes {1, 7} against 6 modes throws for 7.
  const int last = heralds.rbegin()->first;
  if (last >= mode_count) simulators::throw_herald_mode(last, mode_count);
}

template <class Compute>
BasicStateDistribution StrongSimulator::with_named_failures(int m, std::size_t inputs, const Compute& compute) {
  // Until check_run_memory plans the run: the walk of a source and the grouping of the inputs can
  // fail first, where the heaps of the program's other threads took an address-space limit.
  planned_run = PlannedRun{0, [m, inputs] {
                             // Placeholder plan with need 0, so a failure before plan_run_memory
                             // runs still has a description to report.
                             return std::pair{fmt::format("the strong simulation of {} modes", m),
                                              inputs == 0 ? std::string("the inputs of a source, not counted yet")
                                                          : fmt::format("{} input states, not counted yet", inputs)};
                           }};
  return naming_failures(compute, [this] {
    const auto [what, sizes] = planned_run->describe();
    throw_memory_ran_out(planned_run->need, what, sizes);
  });
}

BasicStateDistribution StrongSimulator::compute(const StateVectorDistribution& input) {
  // Refused before anything changes: such values would pass for probabilities.
  if (!std::isfinite(rel_precision)) simulators::throw_bad_rel_precision(rel_precision);
  for (const auto& [sv, p] : input)
    if (!(std::isfinite(p) && p >= 0)) simulators::throw_bad_input_probability(p, sv);
  StateVectorDistribution working = preprocessSvd(input);
  // m comes from the first raw entry and is -1 for an empty input, so an empty input with
  // detectors set fails the detector count, and the herald check is skipped.
  const int m = input.empty() ? -1 : input.begin()->first.modeCount();
  if (!detectors.empty() && m != static_cast<int>(detectors.size()))
    simulators::throw_detector_count(m, detectors.size());
  if (!input.empty()) check_herald_modes(m);
  init_use_mask(detectors_behaviour == 0);

  return with_named_failures(m, working.size(), [&] {
    BasicStateDistribution output;
    {
      // With detectors the road reports over 0 to 0.9, leaving 0.9 to 1 to simulate_detectors in
      // finish.
      auto task = progress_callback.sub_task(0, detectors_behaviour != 0 ? 0.9 : 1);
      // A single entry with several components sends the whole distribution to computeGeneric.
      const bool superposed =
          std::any_of(working.begin(), working.end(), [](const auto& entry) { return entry.first.size() > 1; });
      output = superposed ? computeGeneric(working) : computeNoSuperposition(working);
    }
    return finish(std::move(output));
  });
}

BasicStateDistribution StrongSimulator::compute(const Source& source, const FockState& expected_input) {
  if (!std::isfinite(rel_precision)) simulators::throw_bad_rel_precision(rel_precision);
  const int m = expected_input.m();
  if (!detectors.empty() && m != static_cast<int>(detectors.size()))
    simulators::throw_detector_count(m, detectors.size());
  check_herald_modes(m);
  init_use_mask(detectors_behaviour == 0);

  return with_named_failures(m, 0, [&] {
    BasicStateDistribution output;
    {
      auto task = progress_callback.sub_task(0, detectors_behaviour != 0 ? 0.9 : 1);
      output = computeNoSuperposition(source, expected_input);
    }
    return finish(std::move(output));
  });
}

BasicStateDistribution StrongSimulator::finish(BasicStateDistribution output) {
  // When every entry was dropped, physical_perf is 0 and logical_perf is left undivided.
  if (physical_perf > 0) logical_perf /= physical_perf;
  if (detectors_behaviour != 0) {
    auto task = progress_callback.sub_task(0.9, 1);
    output = simulate_detectors(output);
  }
  if (!postselect.empty() || !heralds.empty()) output = postselect_distribution(output);
  return output;
}

StateVectorDistribution StrongSimulator::preprocessSvd(const StateVectorDistribution& input) {
  // Each dropped entry's probability is subtracted: {A: 0.7, B: 0.3} with B short of photons
  // leaves 0.7.
  physical_perf = 1;
  const int min_n = simulators::min_photons_with_heralds(min_photons_filter, herald_photons);
  double max_p = 0;

  StateVectorDistribution kept;
  for (const auto& [sv, p] : input) {
    if (sv.empty()) simulators::throw_empty_state_vector();
    const auto counts = sv.n();
    // An entry is kept when its largest photon count reaches min_n.
    const int c = *std::max_element(counts.begin(), counts.end());
    if (c < min_n) {
      physical_perf -= p;
      continue;
    }
    kept[sv] = p;
    max_p = std::max(max_p, p);
  }
  // With max_p 0.5 and rel_precision 1e-6 the threshold is 5e-7, never below the floor.
  probability_threshold = std::max(max_p * rel_precision, probability_floor);
  std::erase_if(kept, [this](const auto& entry) { return entry.second <= probability_threshold; });

  StateVectorDistribution result;
  if (kept.empty()) {
    // With nothing kept, the threshold falls back to the floor rather than keeping the value
    // computed from an empty maximum.
    probability_threshold = probability_floor;
    return result;
  }

  double max_part = 0;
  for (const auto& [sv, p] : kept) {
    if (sv.size() == 1) {
      result[sv] += p;
      continue;
    }
    // Annotated states cannot be simulated on either road; say so before splitting.
    for (auto it = sv.begin_unnormalized(); it != sv.end(); ++it)
      if (std::holds_alternative<AnnotatedFockState>(it->first)) simulators::throw_annotated_state();
    // Normalised first, so each part's q is its share of the entry and p * q its probability.
    StateVector normalized(sv);
    normalized.normalize();
    for (const auto& [part, q] : split_by_photon_and_tag_count(normalized)) {
      const auto counts = part.n();
      // After the split each part holds one photon count, so the first count is its only one.
      const int c = counts.empty() ? 0 : *counts.begin();
      if (c < min_n) {
        physical_perf -= p * q;
        continue;
      }
      result[part] += p * q;
      max_part = std::max(max_part, p * q);
    }
  }
  probability_threshold = std::max(max_part * rel_precision, probability_floor);
  std::erase_if(result, [this](const auto& entry) { return entry.second <= probability_threshold; });
  return result;
}

void StrongSimulator::init_use_mask(bool all_perfect) {
  unmasked_herald_modes.clear();
  at_least_modes.clear();
  // Modes are bytes: no herald can name a detector beyond 255.
  const int detector_count = std::min(static_cast<int>(detectors.size()), 256);
  if (!heralds.empty()) {
    for (int i = 0; i < detector_count; ++i) {
      const auto herald = heralds.find(static_cast<unsigned char>(i));
      // A zero-photon herald on an inefficient detector stays out of the mask, because photons
      // reaching that mode can still go undetected and read as 0.
      if (herald != heralds.end() && herald->second == 0 && detectors[i]->efficiency() < 1.0)
        unmasked_herald_modes.push_back(i);
    }
  }
  // With no herald left to mask, the mask is pointless.
  if (heralds.empty() || unmasked_herald_modes.size() == heralds.size()) {
    use_mask = false;
  } else if (all_perfect || !differentiate_perf) {
    use_mask = true;
    for (int j = 0; j < detector_count; ++j) {
      const auto herald = heralds.find(static_cast<unsigned char>(j));
      // Heralded modes expecting photons under detectors with non-zero behaviour are passed to
      // FsMask as at-least conditions, not exact counts.
      if (herald != heralds.end() && herald->second != 0 && detectors[j]->behaviour() != 0) at_least_modes.push_back(j);
    }
  } else {
    use_mask = false;
  }
}
