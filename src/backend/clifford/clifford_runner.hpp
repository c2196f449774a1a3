#pragma once

#include "backend/setup_errors.hpp"
#include "circuit/matrix.hpp"
#include "states/code_buffer.hpp"
#include "states/fock_state.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>

namespace Backend {

/// Per-thread engine of boson sampling: holds U_S of one input state (row j = the column of
/// the unitary at photon j's input mode) and every buffer a draw needs. One thread at a time.
class ICliffordRunner {
 public:
  virtual ~ICliffordRunner() = default;

  /// One output state of m modes and n photons, drawn on the calling thread's generator.
  virtual FockState sample() = 0;
  /// Draws into `out` while the shared countdown of samples still to start allows and no
  /// interruption is raised; the countdown is taken (compare-and-exchange) before each draw.
  virtual void generateSamplesLoop(std::atomic<unsigned int>& countdown, std::list<FockState>& out);
  /// Loads U_S of unitary `u` for `input`; `u` must be input.m() × input.m().
  virtual void setUnitaryMatrix(const ComplexMatrix& u, const FockState& input) = 0;
  /// Loads a prepared U_S (n × m) as it is.
  virtual void setPreparedMatrix(const ComplexMatrix& us) = 0;

  /// As generateSamplesLoop, also counting in `collected` (release order) every state appended,
  /// so that another thread can follow the progress while the list grows.
  void generateSamplesLoop(std::atomic<unsigned int>& countdown, std::list<FockState>& out,
                           std::atomic<unsigned int>& collected);
};

/// The state of `m` modes holding one photon in each mode of [first, last), in any order.
template <class It>
FockState reconstructState(It first, It last, int m) {
  const auto d = static_cast<std::size_t>(std::distance(first, last));
  FockState::code_buffer_t code(d);  // throws the code-length error beyond 8191 photons
  unsigned char* bytes = code.mutable_data();
  for (std::size_t i = 0; first != last; ++first, ++i) bytes[i] = static_cast<unsigned char>(*first);
  std::sort(bytes, bytes + d);
  return FockState(m, std::move(code));
}

}  // namespace Backend
