#include "optimizer/circuit_optimizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include <nlopt.h>

#include "optimizer/optimizer_error.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"

namespace Circuit {

namespace msg = optimizer_messages;

namespace {

// What one descent hands NLopt as user data. An exception raised inside the
// objective is parked here and rethrown once NLopt has returned: it must never
// unwind through NLopt's C frames.
struct Descent {
  ACircuitOptimizationProblem* problem;
  nlopt_opt solver;
  std::exception_ptr error;
  bool interrupted = false;
};

using SolverHandle = std::unique_ptr<nlopt_opt_s, decltype(&nlopt_destroy)>;

bool isSuccess(nlopt_result code) { return code >= NLOPT_SUCCESS && code <= NLOPT_XTOL_REACHED; }

}  // namespace

void CircuitOptimizer::Result::reset() {
  std::lock_guard lock(mutex_);
  fitness_ = 1.0;
  parameters_.clear();
}

void CircuitOptimizer::Result::setIfBetter(double fitness, std::vector<double> const& parameters) {
  std::lock_guard lock(mutex_);
  if (fitness < fitness_) {
    fitness_ = fitness;
    parameters_ = parameters;
  }
}

double CircuitOptimizer::Result::getFitness() const {
  std::lock_guard lock(mutex_);
  return fitness_;
}

std::vector<double> const& CircuitOptimizer::Result::getParameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

CircuitOptimizer::CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> problem)
    : problem_(std::move(problem)) {}

double CircuitOptimizer::objectiveFunction(unsigned n, double const* x, double* grad, void* data) {
  auto* const descent = static_cast<Descent*>(data);
  try {
    if (!descent || !x) throw_incompatible(msg::kBadInputs);
    if (InterruptSignalHandler::stop_requested()) {
      descent->interrupted = true;
      nlopt_force_stop(descent->solver);
      return 0.0;
    }
    std::vector<double> const v(x, x + n);
    // The unitary comes from the wrappers, which hold the same matrices as
    // the clone's circuit would at v, without rebuilding every component.
    descent->problem->setVariableParameterValues(v);
    ComplexMatrix const u = descent->problem->computeUnitary();
    if (grad) {
      std::vector<double> const g = descent->problem->computeGradient(u);
      std::copy_n(g.begin(), std::min<std::size_t>(g.size(), n), grad);
    }
    return descent->problem->computeFitness(u);
  } catch (...) {
    // Without user data there is neither a solver to stop nor a place for the error; the worst
    // fitness keeps the point from ever counting as a result.
    if (!descent) return HUGE_VAL;
    descent->error = std::current_exception();
    nlopt_force_stop(descent->solver);
    return 0.0;
  }
}

void CircuitOptimizer::gradient_descent(std::atomic<unsigned int>& converged, std::vector<double> x) {
  unsigned const n = problem_->getVariableCount();
  // Without variables, or from a point of the wrong size, NLopt has nothing
  // to start from: the trial ends as an invalid-argument failure.
  if (n == 0 || x.size() != n) return;

  SolverHandle handle(nlopt_create(NLOPT_LD_LBFGS, n), &nlopt_destroy);
  if (!handle) throw std::bad_alloc();
  nlopt_opt solver = handle.get();
  std::unique_ptr<ACircuitOptimizationProblem> clone = problem_->clone();
  Descent descent{clone.get(), solver, nullptr, false};

  nlopt_set_min_objective(solver, &CircuitOptimizer::objectiveFunction, &descent);
  nlopt_set_lower_bounds1(solver, -HUGE_VAL);
  nlopt_set_upper_bounds1(solver, HUGE_VAL);
  nlopt_set_xtol_rel(solver, 1e-16);
  nlopt_set_ftol_rel(solver, 1e-16);
  nlopt_set_stopval(solver, threshold);
  nlopt_set_maxeval(solver, maxEval);
  nlopt_set_maxtime(solver, maxTime);
  // NLopt 2.7.1's L-BFGS does not read this parameter; it is set for the versions that do.
  nlopt_set_param(solver, "tolg", 1e-16);

  double minf = 1.0;
  nlopt_result const code = nlopt_optimize(solver, x.data(), &minf);
  if (descent.error) std::rethrow_exception(descent.error);
  // A forced stop may surface under another code (the stop value, say, since
  // the objective returned 0): the flag, not the code, tells.
  if (descent.interrupted || code == NLOPT_FORCED_STOP) throw KeyboardInterruptException(msg::kInterrupted);
  if (isSuccess(code)) {
    result.setIfBetter(minf, x);
    converged.fetch_add(1);
  }
}

std::vector<double> CircuitOptimizer::generateRandomGuess() const {
  std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
  std::vector<double> guess(problem_->getVariableCount());
  for (double& value : guess) value = angle(RNG::rng);
  return guess;
}

bool CircuitOptimizer::optimize(unsigned int maxTrials) {
  config_ = config;
  unsigned const threads = effective_thread_count(config_);
  result.reset();
  std::atomic<unsigned int> converged{0};
  std::uint64_t remaining = maxTrials;
  // Under an address-space limit, no more trials at once than their threads fit; where none fits,
  // or the system refuses to start one, a trial runs on the calling thread instead.
  const unsigned wanted = std::min(threads, maxTrials);
  const std::size_t fit = threads_that_fit(wanted);
  std::vector<std::future<void>> slots(std::max<std::size_t>(fit, 1));
  std::exception_ptr firstError;
  // The trials hear the Ctrl-Cs of this call, not those of calls that were open before it.
  const InterruptSignalHandler::RunStop stop;
  const auto trial = [this, &converged, &stop](std::uint32_t seed) {
    const InterruptSignalHandler::RunStopScope scope(stop);
    RNG::rng.seed(seed);
    gradient_descent(converged, generateRandomGuess());
  };
  // The calling thread's own sequence does not depend on the trials it runs.
  const auto trial_here = [&](std::uint32_t seed) {
    const std::mt19937 caller = RNG::rng.get();
    try {
      trial(seed);
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
    RNG::rng.get() = caller;
  };
  bool refused = wanted > 0 && fit == 0;
  const auto running = [&slots] {
    return 1 + static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](auto& s) { return s.valid(); }));
  };

  auto collect = [&firstError](std::future<void>& slot) {
    try {
      slot.get();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  };

  while (remaining >= 1) {
    // A pass looks at the threshold as it stood when it launched its first trial: the trials
    // that it launches count from the next pass on, wherever they run. The calling thread runs
    // one trial a pass, as one worker does, so that its trials are the same as that worker's,
    // in the same order, and so is the best circuit of a seeded run.
    std::optional<double> before_launch;
    bool ran_here = false;
    for (auto& slot : slots) {
      if (slot.valid()) {
        if (slot.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        collect(slot);
      }
      // After an error or an interruption no new trial starts: it would only
      // fail the same way.
      if (remaining == 0 || firstError || stop.heard() || ran_here) continue;
      if (!before_launch) before_launch = result.getFitness();
      std::uint32_t const seed = RNG::task_seed();
      --remaining;
      if (!refused) {
        try {
          slot = start_thread([trial, seed] { trial(seed); });
          continue;
        } catch (const ThreadRefusedError& e) {
          note_refused_start(e, running(), wanted);
        } catch (const MemoryLimitError& e) {
          note_refused_start(e, running(), wanted);
        }
        refused = true;
      }
      trial_here(seed);
      ran_here = true;
    }
    // A pass that launched nothing waits for a trial to end: one that ended since the look at
    // its slot is collected, and the next launched, before the threshold stops the run.
    if (firstError || stop.heard() || (before_launch && *before_launch < threshold)) break;
    if (!ran_here && running() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  for (auto& slot : slots)
    if (slot.valid()) collect(slot);
  if (firstError) std::rethrow_exception(firstError);
  if (stop.heard()) throw KeyboardInterruptException(msg::kInterrupted);
  if (converged.load() == 0) throw_incompatible(msg::kNoTrialConverged);
  return result.getFitness() < threshold;
}

bool CircuitOptimizer::optimize(std::vector<double> firstGuess) {
  if (!firstGuess.empty() && firstGuess.size() != problem_->getVariableCount())
    throw std::runtime_error(msg::kFirstGuessSize);
  result.reset();
  std::atomic<unsigned int> converged{0};
  gradient_descent(converged, std::move(firstGuess));
  if (converged.load() == 0) throw_incompatible(msg::kNoTrialConverged);
  return result.getFitness() < threshold;
}

std::shared_ptr<CompositeCircuit> CircuitOptimizer::generateBestCircuit() const {
  // The values go into a copy: the problem's circuit keeps its free
  // parameters, so a later run starts again from the template.
  auto best = std::make_shared<CompositeCircuit>(*problem_->circuit());
  best->setAllVariableValues(result.getParameters());
  return best;
}

}  // namespace Circuit
