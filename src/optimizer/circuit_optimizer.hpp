#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "circuit/composite_circuit.hpp"
#include "optimizer/optimization_problem.hpp"
#include "runtime/config.hpp"

namespace Circuit {

/// Fits the free parameters of a problem by L-BFGS descents (NLopt) started
/// from random points, one trial per worker thread, keeping the best result.
class CircuitOptimizer {
public:
  /// The best fitness and parameters over the trials of one run, under a mutex.
  class Result {
  public:
    Result() { reset(); }
    /// Fitness 1.0, no parameters.
    void reset();
    /// Keeps `fitness` and `parameters` when the fitness is strictly lower.
    void setIfBetter(double fitness, std::vector<double> const& parameters);
    /// The best fitness.
    double getFitness() const;
    /// The best parameters; read only while no trial runs.
    std::vector<double> const& getParameters() const;

  private:
    double fitness_ = 1.0;
    std::vector<double> parameters_;
    mutable std::mutex mutex_;
  };

  /// Takes sole ownership of the problem.
  explicit CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> problem);

  /// Runs up to `maxTrials` trials on worker threads, or on the calling thread
  /// where none starts, stopping the launches once one of those in before the
  /// latest launch reached `threshold`; true when the best fitness is below it.
  bool optimize(unsigned int maxTrials);
  /// One descent from `firstGuess` on the calling thread.
  bool optimize(std::vector<double> firstGuess);
  /// A new circuit: a copy of the template with the best parameters applied.
  std::shared_ptr<CompositeCircuit> generateBestCircuit() const;

  /// One L-BFGS descent from `x` on a clone of the problem; counts it in
  /// `converged` and records it when it ends with a success code.
  void gradient_descent(std::atomic<unsigned int>& converged, std::vector<double> x);
  /// The objective handed to NLopt: the fitness, and the gradient when asked.
  static double objectiveFunction(unsigned n, double const* x, double* grad, void* data);
  /// A point drawn uniformly from [0, 2 pi)^n with the calling thread's generator.
  std::vector<double> generateRandomGuess() const;

  /// The problem being optimised.
  ACircuitOptimizationProblem const& problem() const { return *problem_; }

  /// Stop value of the descents and success level of a run.
  double threshold = 1e-6;
  /// Time limit of one descent, in seconds (0 or below: none).
  double maxTime = 600.0;
  /// Evaluation limit of one descent (0 or below: none).
  std::int32_t maxEval = 200000;
  /// The best result of the last run.
  Result result;

private:
  std::unique_ptr<ACircuitOptimizationProblem> problem_;
  Config config_{};
};

}  // namespace Circuit
