/*
 * Runs the sampling loop that every Clifford runner shares: threads claim samples from one shared
 * countdown by compare-and-exchange before each draw, and stop on zero or an interrupt, while the
 * three-argument form also counts the states it has appended.
 */
#include "backend/clifford/clifford_runner.hpp"

#include "runtime/interrupt.hpp"

namespace Backend {

void ICliffordRunner::generateSamplesLoop(std::atomic<unsigned int>& countdown, std::list<FockState>& out) {
  std::atomic<unsigned int> collected{0};
  generateSamplesLoop(countdown, out, collected);
}

void ICliffordRunner::generateSamplesLoop(std::atomic<unsigned int>& countdown, std::list<FockState>& out,
                                          std::atomic<unsigned int>& collected) {
  unsigned int left = countdown.load();
  for (;;) {
    // Checking for zero before the exchange keeps left − 1 from wrapping to the largest unsigned
    // value.
    if (left == 0) return;
    if (InterruptSignalHandler::stop_requested()) return;
    // A failed exchange reloads `left`: the count and the flag are looked at again.
    if (!countdown.compare_exchange_weak(left, left - 1)) continue;
    out.push_back(sample());
    collected.fetch_add(1, std::memory_order_release);
    left = countdown.load();
  }
}

}  // namespace Backend
