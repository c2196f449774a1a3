#include "backend/clifford/clifford2017.hpp"

#include "backend/clifford/clifford2017_cpu.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "runtime/workers.hpp"

#include <atomic>
#include <cstddef>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Backend {

namespace {

const std::string kSampling = "Sampling...";

// What one worker collects: its states, and their number for the progress reports.
struct WorkerOutput {
  std::list<FockState> states;
  std::atomic<unsigned int> collected{0};
};

}  // namespace

Clifford2017::Clifford2017() { configCopy = Config{false, 0, 1e-6}; }

void Clifford2017::setUnitary(ComplexMatrix u) {
  // A matrix with orthonormal columns but fewer of them passes the test; U_S would then read
  // columns it does not have.
  if (u.rows() != u.cols() || !u.isUnitary(config.unitary_check_precision))
    throw std::runtime_error("Matrix is not unitary");
  unitary = std::move(u);
  prepared = false;
}

void Clifford2017::setInputState(FockState state) {
  if (state == inputState) return;
  inputState = std::move(state);
  prepared = false;
}

void Clifford2017::setAdvanceCallback(AdvanceCallback callback, std::chrono::milliseconds interval) {
  advanceCallback = std::move(callback);
  advanceInterval = interval.count() > 0 ? interval : std::chrono::milliseconds(1000);
}

bool Clifford2017::configChanged() {
  const bool changed = configCopy.use_single_precision != config.use_single_precision ||
                       configCopy.compute_max_thread_count != config.compute_max_thread_count;
  if (changed) prepared = false;
  configCopy = config;
  return changed;
}

ComplexMatrix Clifford2017::_prepareUS() const {
  const int n = inputState.n();
  ComplexMatrix us(n, unitary.rows());
  const unsigned char* modes = inputState.code().data();
  for (int j = 0; j < n; ++j) us.row(j) = unitary.col(modes[j]).transpose();
  return us;
}

std::vector<std::unique_ptr<ICliffordRunner>> Clifford2017::createRunners(const Config& cfg, bool) const {
  // A platform that cannot tell its thread count still gets one runner.
  const unsigned int count = effective_thread_count(cfg);
  std::vector<std::unique_ptr<ICliffordRunner>> made;
  made.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    if (cfg.use_single_precision)
      made.push_back(std::make_unique<Clifford2017CPU<SinglePrecision>>());
    else
      made.push_back(std::make_unique<Clifford2017CPU<DoublePrecision>>());
  }
  Logging::log(Logging::General, spdlog::level::debug, "Clifford2017: Using {} threads to compute samples", count);
  return made;
}

void Clifford2017::prepare() {
  const bool changed = configChanged();
  if (prepared) return;
  if (inputState.m() != unitary.rows()) throw_clifford_size_mismatch();
  if (changed || runners.empty()) runners = createRunners(configCopy, false);
  const ComplexMatrix us = _prepareUS();
  for (auto& runner : runners) runner->setPreparedMatrix(us);
  prepared = true;
}

FockState Clifford2017::sample() {
  if (inputState.n() == 0) return inputState;
  prepare();
  return runners.front()->sample();
}

std::vector<FockState> Clifford2017::samples(unsigned int count) {
  if (inputState.n() == 0) return std::vector<FockState>(count, inputState);
  prepare();

  std::atomic<unsigned int> countdown{count};
  std::vector<WorkerOutput> outputs(runners.size());  // final addresses before any worker starts
  const auto collected = [&] {
    std::size_t total = 0;
    for (const auto& out : outputs) total += out.collected.load(std::memory_order_acquire);
    return total;
  };

  const auto report = [&] {
    const double fraction = count == 0 ? 1.0 : static_cast<double>(collected()) / count;
    if (!advanceCallback(fraction, kSampling)) return false;
    countdown.store(0);  // no worker starts another sample
    return true;
  };
  std::optional<WorkerWatch> watch;
  if (advanceCallback) {
    watch = WorkerWatch{advanceInterval, [&] { advanceCallback(0.0, kSampling); },
                        [&] { return countdown.load() != 0; }, report};
  }
  run_workers(
      runners.size(),
      [&](std::size_t i, std::uint32_t seed) {
        RNG::rng.seed(seed);
        runners[i]->generateSamplesLoop(countdown, outputs[i].states, outputs[i].collected);
      },
      // A failing callback (or thread start) stops the workers at once; none outlives its buffers.
      [&] { countdown.store(0); }, watch);

  std::vector<FockState> result;
  result.reserve(collected());  // what was drawn, which an interruption makes fewer than count
  for (auto& out : outputs)
    for (auto& state : out.states) result.push_back(std::move(state));
  if (advanceCallback) advanceCallback(1.0, kSampling);
  return result;
}

}  // namespace Backend
