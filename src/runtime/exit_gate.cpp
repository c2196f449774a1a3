#include "runtime/exit_gate.hpp"

#include "runtime/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace exit_gate {

std::atomic<bool> closed{false};
std::atomic<unsigned long> closer{0};

namespace {
[[gnu::tls_model("initial-exec")]] thread_local constinit BeforeParking* innermost = nullptr;
}  // namespace

unsigned long this_thread() noexcept { return static_cast<unsigned long>(pthread_self()); }

bool closed_here() noexcept {
  // The thread is looked up only once the gate is closed: until then this is one load.
  return closed.load(std::memory_order_relaxed) && this_thread() != closer.load(std::memory_order_relaxed);
}

void set_main_thread(unsigned long pthread_id) noexcept {
  if (!closed.load()) closer.store(pthread_id);
}

void close() noexcept {
  // Once: every stop_requested from now on looks at its thread's run, which hears the gate.
  if (!closed.exchange(true)) InterruptSignalHandler::stopping_runs.fetch_add(1, std::memory_order_relaxed);
}

BeforeParking::BeforeParking(void (*finish)(void*), void* context) noexcept
    : finish_(finish), context_(context), outer_(innermost) {
  innermost = this;
}

BeforeParking::~BeforeParking() { innermost = outer_; }

void park() noexcept {
  // The workers of the thread's run must not go on drawing for a result nobody collects.
  close();
  for (BeforeParking* work = innermost; work != nullptr; work = work->outer_) work->finish_(work->context_);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void after_fork_in_child() noexcept {
  closer.store(this_thread());
  if (closed.exchange(false)) InterruptSignalHandler::stopping_runs.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace exit_gate
