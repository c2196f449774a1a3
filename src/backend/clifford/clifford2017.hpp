#pragma once

#include "backend/clifford/clifford_runner.hpp"
#include "backend/setup_errors.hpp"
#include "circuit/matrix.hpp"
#include "runtime/config.hpp"
#include "states/fock_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Backend {

/// Boson sampling of one perfect input Fock state through a unitary, by Clifford and Clifford
/// (2017): one sample on the calling thread, or many on worker threads. Keeps its runners, loaded
/// with U_S, from call to call; rebuilds them only when the configured precision or thread count
/// changed. A run owns what it draws with: it takes the runners, the input and the callback when
/// it starts, so that the backend may be changed or used again (from the callback, from another
/// thread) while it draws; the runners come back afterwards if nothing changed meanwhile.
class Clifford2017 {
 public:
  /// Progress reporter: (fraction of the samples collected, text); true asks the run to stop.
  using AdvanceCallback = std::function<bool(double, const std::string&)>;

  /// No unitary (0 × 0), the empty input state, no runner, the default configuration.
  Clifford2017();

  /// Keeps a square matrix that passes the unitarity test at config.unitary_check_precision;
  /// throws "Matrix is not unitary" otherwise, keeping the previous one.
  void setUnitary(ComplexMatrix unitary);
  /// The stored unitary, not copied: only while no other thread may change it.
  const ComplexMatrix& get_unitary() const { return unitary; }
  /// A copy of the stored unitary, safe while other threads use the backend.
  ComplexMatrix get_unitary_copy() const {
    const std::lock_guard lock(mutex_);
    return unitary;
  }
  /// Whether setUnitary ever succeeded.
  bool has_unitary() const {
    const std::lock_guard lock(mutex_);
    return setup.unitary;
  }
  /// The input state; an equal state keeps the runners prepared.
  void setInputState(FockState state);
  /// Progress reporter of `samples` (empty: none), called every `interval` (≤ 0: 1000 ms).
  void setAdvanceCallback(AdvanceCallback callback, std::chrono::milliseconds interval);

  /// Refreshes the configuration copy; true (and runners to prepare) when the precision flag or
  /// the thread count differ from the copy's.
  bool configChanged();
  /// U_S (n × m): row j is the column of the unitary at photon j's input mode, modes ascending.
  ComplexMatrix _prepareUS() const;
  /// One new empty runner per worker thread of `config` (effective_thread_count), in its
  /// precision. The flag is unused.
  std::vector<std::unique_ptr<ICliffordRunner>> createRunners(const Config& config, bool) const;
  /// Makes the runners hold U_S of the current unitary and input under the current configuration;
  /// throws "Matrix/input state sizes mismatch" when the input does not fit the unitary, naming
  /// the setter never called if any.
  void prepare();

  /// One output state, on the calling thread; the vacuum input is returned as it is. Refuses to
  /// draw before setInputState: the empty state it would return counts for no sample.
  FockState sample();
  /// `count` output states drawn on worker threads in blocks of their own seeds, in block order,
  /// so that one seed gives one list whatever the thread count; one small block
  /// (blocks::fits_one_small_block) on the calling thread, which starts no thread. A stop (the callback's answer or
  /// Ctrl-C) drops the draws in flight and returns the states finished by then. MemoryError
  /// before anything is drawn when `count` states cannot be held. Refuses as sample() does.
  std::vector<FockState> samples(unsigned int count);

 protected:
  // Guards every field below, so that a change made while a run draws waits for the run's start
  // or end; never held while a callback or a draw of `samples` runs.
  mutable std::mutex mutex_;
  // Changes with the unitary, the input and the runners' configuration: runners given back by a
  // run of another version hold a U_S that is no longer the backend's.
  std::uint64_t version_ = 0;
  // prepare and configChanged with mutex_ already held.
  void prepare_locked();
  bool config_changed_locked();
  bool prepared = false;
  ComplexMatrix unitary;
  FockState inputState;
  Setup setup;  // the setters called so far: no draw before setInputState
  std::vector<std::unique_ptr<ICliffordRunner>> runners;
  Config configCopy;
  std::chrono::milliseconds advanceInterval{0};
  AdvanceCallback advanceCallback;
};

/// MemoryError (MemoryLimitError) when `count` output states of `photons` photons (unknown: the
/// states alone), and `beside` more bytes that the run holds meanwhile, cannot be held; otherwise
/// their bytes, which the run keeps from its workers (AddressSpaceReservation).
double check_samples_memory(std::uint64_t count, std::optional<int> photons, double beside = 0);

}  // namespace Backend
