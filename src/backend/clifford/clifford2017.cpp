#include "backend/clifford/clifford2017.hpp"

#include "backend/clifford/clifford2017_cpu.hpp"
#include "runtime/blocks.hpp"
#include "runtime/config.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"
#include "runtime/worker_blocks.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "runtime/workers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Backend {

namespace {

const std::string kSampling = "Sampling...";

}  // namespace

double check_samples_memory(std::uint64_t count, std::optional<int> photons, double beside) {
  // Codes longer than the inline buffer live on the heap, with the allocator's own header. The
  // states are held twice at the end of a run: in their blocks, then in the result.
  const int n = photons.value_or(0);
  const double per_state = 2 * (sizeof(FockState) + (n > 8 ? n + 16.0 : 0.0));
  const double bytes = static_cast<double>(count) * per_state + beside;
  // The blocks are made on the workers, in their heaps of the allocator, where the blocks of an
  // earlier run were: room for them.
  const double on_workers = effective_thread_count() > 1 ? static_cast<double>(count) * per_state / 2 : 0.0;
  check_memory(
      bytes,
      [&] {
        const std::string states = memory_count(static_cast<double>(count));
        return std::pair{std::string("the samples"),
                         photons ? fmt::format("{} states of {} photons", states, *photons) : states + " states"};
      },
      on_workers);
  return bytes;
}

Clifford2017::Clifford2017() { configCopy = Config{false, 0, 1e-6}; }

void Clifford2017::setUnitary(ComplexMatrix u) {
  // A matrix with orthonormal columns but fewer of them passes the test; U_S would then read
  // columns it does not have.
  if (u.rows() != u.cols() || !u.isUnitary(config.unitary_check_precision))
    throw std::runtime_error("Matrix is not unitary");
  const std::lock_guard lock(mutex_);
  unitary = std::move(u);
  setup.unitary = true;
  prepared = false;
  ++version_;
}

void Clifford2017::setInputState(FockState state) {
  const std::lock_guard lock(mutex_);
  setup.input_state = true;
  if (state == inputState) return;
  inputState = std::move(state);
  prepared = false;
  ++version_;
}

void Clifford2017::setAdvanceCallback(AdvanceCallback callback, std::chrono::milliseconds interval) {
  const std::lock_guard lock(mutex_);
  // The previous callback may be running (it may be the one that sets this): the run that
  // calls it holds its own copy.
  advanceCallback = std::move(callback);
  advanceInterval = interval.count() > 0 ? interval : std::chrono::milliseconds(1000);
}

bool Clifford2017::configChanged() {
  const std::lock_guard lock(mutex_);
  return config_changed_locked();
}

bool Clifford2017::config_changed_locked() {
  const bool changed = configCopy.use_single_precision != config.use_single_precision ||
                       configCopy.compute_max_thread_count != config.compute_max_thread_count;
  if (changed) {
    prepared = false;
    ++version_;
  }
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
  const std::lock_guard lock(mutex_);
  prepare_locked();
}

void Clifford2017::prepare_locked() {
  const bool changed = config_changed_locked();
  if (prepared) return;
  if (inputState.m() != unitary.rows()) throw_size_mismatch(setup);
  if (changed || runners.empty()) runners = createRunners(configCopy, false);
  const ComplexMatrix us = _prepareUS();
  for (auto& runner : runners) runner->setPreparedMatrix(us);
  prepared = true;
}

FockState Clifford2017::sample() {
  const std::lock_guard lock(mutex_);
  if (!setup.input_state) throw_no_input_state(setup);
  if (inputState.n() == 0) return inputState;
  prepare_locked();
  return runners.front()->sample();
}

std::vector<FockState> Clifford2017::samples(unsigned int count) {
  // What this run draws with, taken now: the backend may change while it draws. A fork's child
  // that leaves the run keeps the runners as the parent's workers left them, and gives none back.
  SharedWithWorkers<std::vector<std::unique_ptr<ICliffordRunner>>> own;
  AdvanceCallback callback;
  std::chrono::milliseconds interval;
  std::uint64_t version = 0;
  int photons = 0;
  double samples_bytes = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!setup.input_state) throw_no_input_state(setup);
    samples_bytes = check_samples_memory(count, inputState.n());
    if (inputState.n() == 0) return std::vector<FockState>(count, inputState);
    prepare_locked();
    *own = std::move(runners);
    runners.clear();
    prepared = false;
    callback = advanceCallback;
    interval = advanceInterval;
    version = version_;
    photons = inputState.n();
  }
  // The runners go back for the next run unless the backend changed, or a nested run already
  // left its own; on every way out, so that a failed run does not cost the next one its runners.
  struct GiveBack {
    Clifford2017& backend;
    SharedWithWorkers<std::vector<std::unique_ptr<ICliffordRunner>>>& own;
    std::uint64_t version;
    ~GiveBack() {
      if (own.left_by_fork()) return;
      const std::lock_guard lock(backend.mutex_);
      if (!backend.runners.empty() || backend.version_ != version) return;
      backend.runners = std::move(*own);
      backend.prepared = true;
    }
  } give_back{*this, own, version};

  // The blocks, half of it, are small blocks of the workers.
  const AddressSpaceReservation reserved(samples_bytes, samples_bytes / 2);
  const std::uint32_t base_seed = RNG::task_seed();
  const std::uint64_t length = blocks::block_length(count, photons);
  const std::uint64_t block_count = (count + length - 1) / length;
  // The blocks are freed once moved into the result: not in the heaps of the workers that drew them.
  using Block = std::vector<FockState, WorkerBlockAllocator<FockState>>;
  SharedWithWorkers<std::vector<Block>> drawn(block_count);
  const std::size_t workers = static_cast<std::size_t>(std::min<std::uint64_t>(own->size(), block_count));
  std::vector<blocks::WorkerCount> counts(std::max<std::size_t>(workers, 1));
  blocks::BlockQueue queue(block_count);
  InterruptSignalHandler::RunStop stop;

  const auto collected = [&] {
    std::uint64_t total = 0;
    for (const auto& c : counts) total += c.get();
    return total;
  };
  std::optional<WorkerWatch> watch;
  if (callback) {
    watch = WorkerWatch{interval, [&] { callback(0.0, kSampling); },
                        [&] { return callback(static_cast<double>(collected()) / count, kSampling); }};
  }
  // Worker i's blocks, until none is left or the run stops.
  const auto draw_blocks = [&](std::size_t i) {
    ICliffordRunner& runner = *(*own)[i];
    for (std::optional<std::uint64_t> k; watch_between_blocks() && (k = queue.take());) {
      RNG::rng.seed(RNG::block_seed(base_seed, *k));
      const std::uint64_t first = *k * length;
      const std::uint64_t last = std::min<std::uint64_t>(count, first + length);
      Block& out = (*drawn)[*k];
      out.reserve(last - first);
      for (std::uint64_t j = first; j < last; ++j) {
        if (InterruptSignalHandler::stop_requested()) return;
        try {
          out.push_back(runner.sample());
        } catch (const KeyboardInterruptException&) {
          return;  // a stop heard inside the draw: the draw is dropped, the others stand
        }
        counts[i].bump();
      }
    }
  };
  const auto work = [&](std::size_t i) {
    const InterruptSignalHandler::RunStopScope scope(stop);
    try {
      draw_blocks(i);
    } catch (...) {
      // The run fails anyway: the other workers need not draw the rest of it.
      stop.request();
      throw;
    }
  };
  std::vector<FockState> result;
  try {
    // A run of one small block costs less than a worker's start: the calling thread draws it.
    if (blocks::fits_one_small_block(count, photons))
      run_on_calling_thread(work, [&] { stop.request(); }, watch);
    else
      run_workers(workers, work, [&] { stop.request(); }, watch);
    result.reserve(collected());
  } catch (const MemoryLimitError&) {
    throw;
  } catch (const std::bad_alloc&) {
    // What the check let through and the allocator could not give after all: named all the same.
    throw_memory_ran_out(samples_bytes, "the samples",
                         fmt::format("{} states of {} photons", memory_count(static_cast<double>(count)), photons));
  }
  for (auto& block : *drawn)
    for (auto& state : block) result.push_back(std::move(state));
  if (callback) callback(count == 0 ? 1.0 : static_cast<double>(result.size()) / count, kSampling);
  return result;
}

}  // namespace Backend
