#include "runtime/interrupt.hpp"

#include <csignal>

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void handle_sigint(int signum) {
  if (signum == SIGINT) interrupted.exchange(true);
}

void arm() {
  interrupted.exchange(false);
  std::signal(SIGINT, handle_sigint);
}

}  // namespace InterruptSignalHandler
