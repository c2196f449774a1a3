#include "runtime/interrupt.hpp"

#include <signal.h>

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

static_assert(sizeof(struct sigaction) <= 256, "Scope::previous_ too small");

Scope::Scope() {
  auto* previous = reinterpret_cast<struct sigaction*>(previous_);
  saved_ = sigaction(SIGINT, nullptr, previous) == 0;
  arm();
}

Scope::~Scope() {
  if (saved_) sigaction(SIGINT, reinterpret_cast<struct sigaction*>(previous_), nullptr);
}

}  // namespace InterruptSignalHandler
