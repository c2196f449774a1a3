#include "runtime/fork.hpp"

#include "runtime/exit_gate.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/use_lock.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace {

void before_fork() {
  InterruptSignalHandler::before_fork();
  UseLock::before_fork();
  AddressSpaceReservation::before_fork();
  CountedRun::before_fork();
}
void after_fork_in_parent() {
  CountedRun::after_fork_in_parent();
  AddressSpaceReservation::after_fork_in_parent();
  UseLock::after_fork_in_parent();
  InterruptSignalHandler::after_fork_in_parent();
}
void after_fork_in_child() {
  CountedRun::after_fork_in_child();
  AddressSpaceReservation::after_fork_in_child();
  UseLock::after_fork_in_child();
  InterruptSignalHandler::after_fork_in_child();
  exit_gate::after_fork_in_child();
}

// This process's id once read; 0 until then, and again in a fork's child.
std::atomic<pid_t> process_id{0};
void forget_process_id() { process_id.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t this_process() noexcept {
  // Forgotten in a fork's child before fork returns there, whoever forks.
  static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, forget_process_id) == 0;
  if (!forgotten_in_children) return getpid();
  pid_t pid = process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void register_fork_handlers() {
  // A static's guarded initialisation rather than std::call_once, whose state is thread-local
  // storage of the C++ library: made on a thread's first use, and fatal where that fails.
  [[maybe_unused]] static const bool registered = [] {
    if (const int error = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child))
      throw std::system_error(error, std::generic_category(), "pthread_atfork");
    return true;
  }();
}
