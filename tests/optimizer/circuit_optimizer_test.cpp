#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/circuit_optimizer.hpp"
#include "optimizer/optimizer_error.hpp"
#include "optimizer/optimizer_testing.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

using namespace Circuit;
using namespace optimizer_testing;

namespace {

// What the trials of a run did, shared by every clone of a probe.
struct Journal {
  std::mutex mutex;
  std::vector<std::vector<double>> starts;  ///< the first point each clone evaluated
  std::atomic<int> clones{0};
};

// A fidelity problem that writes down where each descent starts and can be
// told to fail or to dawdle at every evaluation.
class Probe : public CircuitOptimizationFidelity {
public:
  enum class Behaviour { Normal, Throw, Slow };
  Probe(ComplexMatrix const& target, std::shared_ptr<CompositeCircuit> const& circuit,
        std::shared_ptr<Journal> journal, Behaviour behaviour)
      : CircuitOptimizationFidelity(target, circuit, {}), journal_(std::move(journal)), behaviour_(behaviour) {}
  Probe(Probe const& other) : CircuitOptimizationFidelity(other), journal_(other.journal_), behaviour_(other.behaviour_) {
    ++journal_->clones;
  }
  std::unique_ptr<ACircuitOptimizationProblem> clone() const override { return std::make_unique<Probe>(*this); }
  std::vector<double> computeGradient(ComplexMatrix const& u) override {
    if (!started_) {
      started_ = true;
      std::vector<double> start;
      for (auto const& w : wrappers())
        if (!w.fixed) start.push_back(w.value);
      std::lock_guard lock(journal_->mutex);
      journal_->starts.push_back(start);
    }
    if (behaviour_ == Behaviour::Throw) throw std::domain_error("probe failure");
    if (behaviour_ == Behaviour::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return CircuitOptimizationFidelity::computeGradient(u);
  }

private:
  std::shared_ptr<Journal> journal_;
  Behaviour behaviour_;
  bool started_ = false;
};

// An optimiser over a 2-mode template of two phase shifters, with its journal.
struct ProbeRun {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  CircuitOptimizer optimizer;
  explicit ProbeRun(Probe::Behaviour behaviour = Probe::Behaviour::Normal, unsigned int m = 2)
      : optimizer(std::make_unique<Probe>(targetFor(m), meshTemplate(m), journal, behaviour)) {}
  static ComplexMatrix targetFor(unsigned int m) {
    std::mt19937 rng(11);
    return randomUnitary(static_cast<int>(m), rng);
  }
};

class CircuitOptimizerTest : public RestoresConfig<> {
protected:
  void TearDown() override {
    InterruptSignalHandler::interrupted = false;
    RestoresConfig<>::TearDown();
  }
};

}  // namespace

TEST_F(CircuitOptimizerTest, DefaultsAndNothingToRun) {
  ProbeRun run;
  CircuitOptimizer& opt = run.optimizer;
  EXPECT_EQ(opt.threshold, 1e-6);
  EXPECT_EQ(opt.maxTime, 600.0);
  EXPECT_EQ(opt.maxEval, 200000);
  EXPECT_EQ(opt.result.getFitness(), 1.0);
  EXPECT_TRUE(opt.result.getParameters().empty());

  EXPECT_THROW_MSG(opt.optimize(0u), CircuitOptimizerIncompatibility, "Circuit optimizer: No trial converged.");
  EXPECT_THROW_MSG(opt.optimize(std::vector<double>{}), CircuitOptimizerIncompatibility,
                   "Circuit optimizer: No trial converged.");
  EXPECT_THROW_MSG(opt.optimize(std::vector<double>{1.0, 2.0}), std::runtime_error,
                   "First guess size does not match the number of parameters");
  EXPECT_EQ(run.journal->clones, 0);

  // A template without variables never gets a starting point.
  auto fixedOnly = std::make_shared<CompositeCircuit>(2, "");
  fixedOnly->add(0, std::make_shared<BeamSplitter_Rx>(0.2));
  CircuitOptimizer nothing(std::make_unique<CircuitOptimizationFidelity>(ComplexMatrix::Identity(2, 2), fixedOnly,
                                                                         std::vector<int>{}));
  EXPECT_THROW_MSG(nothing.optimize(3u), CircuitOptimizerIncompatibility, "Circuit optimizer: No trial converged.");
}

TEST_F(CircuitOptimizerTest, ResultKeepsTheStrictlyBetter) {
  CircuitOptimizer::Result result;
  result.setIfBetter(0.5, {1.0});
  result.setIfBetter(0.5, {2.0});
  result.setIfBetter(0.7, {3.0});
  EXPECT_EQ(result.getFitness(), 0.5);
  EXPECT_EQ(result.getParameters(), std::vector<double>{1.0});
  result.reset();
  EXPECT_EQ(result.getFitness(), 1.0);
  EXPECT_TRUE(result.getParameters().empty());
}

// The k-th trial starts from the point drawn from the k-th seed of the caller's
// generator, whatever the number of threads.
TEST_F(CircuitOptimizerTest, SameSeedSameStartsWithOneAndFourThreads) {
  auto startsWith = [](unsigned int threads) {
    config.compute_max_thread_count = threads;
    ProbeRun run;
    run.optimizer.threshold = -1.0;  // never reached: every trial is launched
    run.optimizer.maxEval = 1;       // and stops at its first evaluation, unconverged
    RNG::set_seed(4242);
    EXPECT_THROW_MSG(run.optimizer.optimize(8u), CircuitOptimizerIncompatibility,
                     "Circuit optimizer: No trial converged.");
    std::sort(run.journal->starts.begin(), run.journal->starts.end());
    return run.journal->starts;
  };
  std::mt19937 caller(4242);
  std::vector<std::vector<double>> expected;
  for (int k = 0; k < 8; ++k) {
    std::mt19937 trial(caller());
    std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
    std::vector<double> start(4);
    for (double& v : start) v = angle(trial);
    expected.push_back(start);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(startsWith(1), expected);
  EXPECT_EQ(startsWith(4), expected);
}

// Where the system refuses to start a worker, the trials run on the calling thread: the same
// trials, in the same order, as on one worker (which launches the next trial before it looks at
// the threshold), and so the same best parameters, bit for bit.
TEST_F(CircuitOptimizerTest, TheCallingThreadRunsTheSameTrialsAsOneWorker) {
  struct Outcome {
    std::vector<std::vector<double>> starts;
    std::vector<double> best;
  };
  auto seeded = [](unsigned int threads, bool refused) {
    config.compute_max_thread_count = threads;
    ProbeRun run(Probe::Behaviour::Normal, 3);
    std::optional<ThreadStartFailure> failure;
    if (refused) failure.emplace(0);
    RNG::set_seed(31);
    EXPECT_TRUE(run.optimizer.optimize(8u));
    if (failure) {
      EXPECT_TRUE(failure->happened());
    }
    return Outcome{run.journal->starts, run.optimizer.result.getParameters()};
  };
  Outcome const worker = seeded(1, false);
  ASSERT_GE(worker.starts.size(), 2u);  // one trial after the one that reached the threshold
  for (unsigned int threads : {1u, 4u}) {
    Outcome const here = seeded(threads, true);
    EXPECT_EQ(here.starts, worker.starts) << threads;
    EXPECT_EQ(here.best, worker.best) << threads;
  }
}

TEST_F(CircuitOptimizerTest, ThreeModeMeshReachesHaarTargets) {
  config.compute_max_thread_count = 4;
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3; ++trial) {
    ComplexMatrix const target = randomUnitary(3, rng);
    CircuitOptimizer opt(std::make_unique<CircuitOptimizationFidelity>(target, meshTemplate(3), std::vector<int>{}));
    RNG::set_seed(static_cast<std::uint32_t>(trial));
    EXPECT_TRUE(opt.optimize(8u));
    EXPECT_LT(opt.result.getFitness(), 1e-6);
    // The best circuit is a copy: the template keeps its free parameters, so a second run works too.
    auto best = opt.generateBestCircuit();
    EXPECT_EQ(best->variableCount(), 0u);
    EXPECT_EQ(opt.problem().circuit()->variableCount(), opt.problem().getVariableCount());
    double const fitness = opt.problem().computeFitness(best->unitary());
    EXPECT_NEAR(fitness, opt.result.getFitness(), 1e-12);
    EXPECT_TRUE(opt.optimize(8u));
    EXPECT_LT(opt.problem().computeFitness(opt.generateBestCircuit()->unitary()), 1e-6);
    // One descent from a given point runs on the calling thread.
    EXPECT_TRUE(opt.optimize(opt.result.getParameters()));
  }
}

// A failure inside the objective comes back as itself, after NLopt has
// returned, and no further trial starts once it is seen.
TEST_F(CircuitOptimizerTest, ObjectiveErrorsReachTheCaller) {
  config.compute_max_thread_count = 2;
  ProbeRun run(Probe::Behaviour::Throw);
  EXPECT_THROW_MSG(run.optimizer.optimize(50u), std::domain_error, "probe failure");
  EXPECT_LE(run.journal->clones, 4);
  EXPECT_THROW_MSG(run.optimizer.optimize(std::vector<double>{0.1, 0.2, 0.3, 0.4}), std::domain_error,
                   "probe failure");
}

// NLopt's C frames lie between the objective and the descent: nothing may unwind out of the
// objective, not even for user data that a descent never passes.
TEST_F(CircuitOptimizerTest, ObjectiveWithoutUserDataDoesNotThrow) {
  double const x[2] = {0.1, 0.2};
  double value = 0.0;
  EXPECT_NO_THROW(value = CircuitOptimizer::objectiveFunction(2, x, nullptr, nullptr));
  EXPECT_EQ(value, HUGE_VAL);
}

TEST_F(CircuitOptimizerTest, InterruptionStopsTheRun) {
  config.compute_max_thread_count = 2;
  ProbeRun run(Probe::Behaviour::Slow, 4);
  run.optimizer.threshold = -1.0;
  std::atomic<int> launchedBefore{0};
  std::thread ctrlC([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    launchedBefore = run.journal->clones.load();
    InterruptSignalHandler::interrupted = true;
  });
  auto const start = std::chrono::steady_clock::now();
  EXPECT_THROW_MSG(run.optimizer.optimize(1000u), KeyboardInterruptException, "Process interrupted by user.");
  ctrlC.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Only a launch already under way when the flag rose may follow it, one per slot.
  EXPECT_LE(run.journal->clones, launchedBefore + 2);

  // A descent on the calling thread sees the flag at its first evaluation.
  EXPECT_THROW_MSG(run.optimizer.optimize(std::vector<double>(run.optimizer.problem().getVariableCount(), 0.5)), KeyboardInterruptException,
                   "Process interrupted by user.");
}

TEST_F(CircuitOptimizerTest, LimitedTrialsDoNotCount) {
  config.compute_max_thread_count = 2;
  ProbeRun run(Probe::Behaviour::Normal, 3);
  run.optimizer.maxEval = 2;
  run.optimizer.threshold = -1.0;
  EXPECT_THROW_MSG(run.optimizer.optimize(3u), CircuitOptimizerIncompatibility,
                   "Circuit optimizer: No trial converged.");
  EXPECT_EQ(run.journal->clones, 3);
  EXPECT_EQ(run.optimizer.result.getFitness(), 1.0);
}
