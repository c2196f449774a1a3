#include "backend/clifford/clifford2017.hpp"

#include "backend/clifford/clifford2017_cpu.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <mutex>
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

// Lets the calling thread sleep until every worker has ended or the interval has passed.
struct Completion {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t finished = 0;

  void worker_ended() {
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    ended.notify_all();
  }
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

  const std::size_t workers = runners.size();
  std::atomic<unsigned int> countdown{count};
  std::vector<WorkerOutput> outputs(workers);  // final addresses before any worker starts
  std::vector<std::future<void>> futures;
  futures.reserve(workers);
  Completion completion;

  const auto collected = [&] {
    std::size_t total = 0;
    for (const auto& out : outputs) total += out.collected.load(std::memory_order_acquire);
    return total;
  };
  const auto join_all = [&] {
    for (auto& f : futures)
      if (f.valid()) f.wait();
  };

  try {
    for (std::size_t i = 0; i < workers; ++i) {
      const std::uint32_t seed = RNG::task_seed();
      futures.push_back(std::async(std::launch::async, [&, i, seed] {
        // Counted on every way out, exceptions included, so the wait below always ends.
        struct Ended {
          Completion& c;
          ~Ended() { c.worker_ended(); }
        } ended{completion};
        RNG::rng.seed(seed);
        runners[i]->generateSamplesLoop(countdown, outputs[i].states, outputs[i].collected);
      }));
    }

    if (advanceCallback) {
      // Capped so that the deadline fits the clock's 64-bit nanoseconds; a century is "never" here.
      const auto interval = std::min<std::chrono::milliseconds>(advanceInterval, std::chrono::hours(24 * 365 * 100));
      advanceCallback(0.0, kSampling);
      while (countdown.load() != 0) {
        {
          std::unique_lock lock(completion.mutex);
          // Also ends when every worker has ended, as workers that all fail never empty the countdown.
          if (completion.ended.wait_for(lock, interval, [&] { return completion.finished == workers; }))
            break;
        }
        if (InterruptSignalHandler::interrupted.load()) break;
        const double fraction = count == 0 ? 1.0 : static_cast<double>(collected()) / count;
        if (advanceCallback(fraction, kSampling)) {
          countdown.store(0);  // no worker starts another sample
          InterruptSignalHandler::interrupted.exchange(true);
          break;
        }
      }
    }
  } catch (...) {
    // A failing callback (or thread start) stops the workers at once; none outlives its buffers.
    countdown.store(0);
    join_all();
    throw;
  }

  join_all();
  for (auto& f : futures) f.get();  // the first failure in runner order, once all have ended

  std::vector<FockState> result;
  result.reserve(collected());  // what was drawn, which an interruption makes fewer than count
  for (auto& out : outputs)
    for (auto& state : out.states) result.push_back(std::move(state));
  if (advanceCallback) advanceCallback(1.0, kSampling);
  return result;
}

}  // namespace Backend
