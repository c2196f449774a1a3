#pragma once

#include "backend/clifford/clifford_runner.hpp"
#include "circuit/matrix.hpp"
#include "runtime/config.hpp"
#include "states/fock_state.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Backend {

/// Boson sampling of one perfect input Fock state through a unitary, by Clifford and Clifford
/// (2017): one sample on the calling thread, or many on one worker thread per runner. Keeps its
/// runners, loaded with U_S, from call to call; rebuilds them only when the configured precision
/// or thread count changed. Not locked: one thread uses a backend at a time.
class Clifford2017 {
 public:
  /// Progress reporter: (fraction of the samples collected, text); true asks the run to stop.
  using AdvanceCallback = std::function<bool(double, const std::string&)>;

  /// No unitary (0 × 0), the empty input state, no runner, the default configuration.
  Clifford2017();

  /// Keeps a square matrix that passes the unitarity test at config.unitary_check_precision;
  /// throws "Matrix is not unitary" otherwise, keeping the previous one.
  void setUnitary(ComplexMatrix unitary);
  /// The stored unitary, not copied.
  const ComplexMatrix& get_unitary() const { return unitary; }
  /// The input state; an equal state keeps the runners prepared.
  void setInputState(FockState state);
  /// Progress reporter of `samples` (empty: none), called every `interval` (≤ 0: 1000 ms).
  void setAdvanceCallback(AdvanceCallback callback, std::chrono::milliseconds interval);

  /// Refreshes the configuration copy; true (and runners to prepare) when the precision flag or
  /// the thread count differ from the copy's.
  bool configChanged();
  /// U_S (n × m): row j is the column of the unitary at photon j's input mode, modes ascending.
  ComplexMatrix _prepareUS() const;
  /// One new empty runner per worker thread of `config` (0: one per hardware thread, at least
  /// one), in its precision. The flag is unused.
  std::vector<std::unique_ptr<ICliffordRunner>> createRunners(const Config& config, bool) const;
  /// Makes the runners hold U_S of the current unitary and input under the current configuration;
  /// throws "Matrix/input state sizes mismatch" when the input does not fit the unitary.
  void prepare();

  /// One output state, on the calling thread; the vacuum input is returned as it is.
  FockState sample();
  /// `count` output states drawn on worker threads, worker 0's first; fewer when interrupted.
  std::vector<FockState> samples(unsigned int count);

 protected:
  bool prepared = false;
  ComplexMatrix unitary;
  FockState inputState;
  std::vector<std::unique_ptr<ICliffordRunner>> runners;
  Config configCopy;
  std::chrono::milliseconds advanceInterval{0};
  AdvanceCallback advanceCallback;
};

}  // namespace Backend
