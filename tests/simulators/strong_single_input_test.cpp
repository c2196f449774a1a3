// A single perfect input comes out of the strong simulator as the very table that inserting the
// backend's kept outputs in natural order, each divided by their mass, into a reserved table
// gives: same states, same probabilities to the bit, same bucket count and iteration order.
#include "simulators/strong_simulator.hpp"

#include "backend/slap/slap.hpp"
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_testing.hpp"
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "states/same_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

/// The output built entry by entry from the probability vector and the listed output space.
BasicStateDistribution inserted_in_order(Backend::IProbBackend& backend, double& mass) {
  const std::vector<double> probabilities = backend.computeProbabilities();
  mass = 0;
  std::size_t kept = 0;
  for (const double p : probabilities) {
    if (!(p > Backend::distribution_threshold)) continue;
    mass += p;
    ++kept;
  }
  BasicStateDistribution d;
  if (kept == 0) return d;
  const std::vector<FockState> outputs = backend.getFockSpace();
  d.reserve(kept);
  for (std::size_t i = 0; i < probabilities.size() && i < outputs.size(); ++i)
    if (probabilities[i] > Backend::distribution_threshold) d.emplace(outputs[i], probabilities[i] / mass);
  return d;
}

const std::map<std::string, std::function<std::shared_ptr<Backend::IProbBackend>()>> backends = {
    {"SLOS_V3", [] { return std::make_shared<Backend::SLOS_V3>(); }},
    {"SLOS_V2", [] { return std::make_shared<Backend::SLOS_V2>(); }},
    {"SLOS", [] { return std::make_shared<Backend::SLOS>(); }},
    {"SLAP", [] { return std::make_shared<Backend::SLAP>(); }},
};

struct SingleInputCase {
  std::string backend;
  std::vector<int> input;
  StrongSimulator::herald_map_t heralds;
  std::string name;
};

void PrintTo(const SingleInputCase& c, std::ostream* os) { *os << c.name; }

class SingleInput : public ::testing::TestWithParam<SingleInputCase> {};

TEST_P(SingleInput, IsTheTableOfInOrderInsertion) {
  const SingleInputCase& c = GetParam();
  const int m = static_cast<int>(c.input.size());
  std::mt19937 gen(137);
  auto backend = backends.at(c.backend)();
  backend->setUnitary(slos_testing::haar_unitary(m, gen));
  StrongSimulator sim(backend);
  sim.set_heralds(c.heralds);
  sim.init_use_mask(true);
  const FockState input(c.input);
  const BasicStateDistribution got = sim.computeSingleFockState(input, input.n(), 0.5);

  // The backend keeps the simulator's mask and input: the same outputs, built the plain way.
  double mass = 0;
  const BasicStateDistribution want = inserted_in_order(*backend, mass);
  expect_same_table(got, want);
  EXPECT_EQ(sim.get_logical_perf(), 1.0 + 0.5 * mass);  // added to the start value
  double total = 0;
  for (const auto& [s, p] : got) total += p;
  EXPECT_NEAR(total, 1.0, 1e-12);
}

std::vector<int> photons(int m, int n) {
  std::vector<int> counts(static_cast<std::size_t>(m), 0);
  for (int i = 0; i < n; ++i) counts[static_cast<std::size_t>(i % m)] += 1;
  return counts;
}

std::vector<SingleInputCase> cases() {
  std::vector<SingleInputCase> list;
  for (const auto& [name, make] : backends) {
    list.push_back({name, photons(14, 7), {}, name + "_77520InlineCodes"});
    list.push_back({name, photons(11, 9), {}, name + "_92378HeapCodes"});
    list.push_back({name, photons(4, 2), {}, name + "_Small"});
    list.push_back({name, photons(14, 7), {{13, 0}}, name + "_Masked"});
  }
  return list;
}

INSTANTIATE_TEST_SUITE_P(Backends, SingleInput, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
