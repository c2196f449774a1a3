#include "runtime/interrupt.hpp"

#include <signal.h>

#include <csignal>
#include <mutex>

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void handle_sigint(int signum) {
  if (signum == SIGINT) interrupted.exchange(true);
}

thread_local constinit const std::atomic<bool>* run_flag = nullptr;

std::atomic<int> stopping_runs{0};

RunStop::~RunStop() {
  if (requested()) stopping_runs.fetch_sub(1, std::memory_order_relaxed);
}

void RunStop::request() noexcept {
  if (!flag_.exchange(true)) stopping_runs.fetch_add(1, std::memory_order_relaxed);
}

RunStopScope::RunStopScope(const RunStop& stop) noexcept : previous_(run_flag) { run_flag = &stop.flag_; }

RunStopScope::~RunStopScope() { run_flag = previous_; }

void arm() {
  interrupted.exchange(false);
  std::signal(SIGINT, handle_sigint);
}

namespace {

// Open scopes share one saved disposition: two calls released from the interpreter lock may
// open and close in any order, and a per-scope save would then leave our handler installed.
std::mutex scopes_mutex;
int open_scopes = 0;               // guarded by scopes_mutex
struct sigaction previous_action;  // guarded by scopes_mutex; meaningful while saved
bool saved = false;                // guarded by scopes_mutex

}  // namespace

Scope::Scope() {
  const std::lock_guard<std::mutex> lock(scopes_mutex);
  if (open_scopes++ > 0) return;
  // A Ctrl-C meant for a scope still open must not be forgotten: only the first one clears.
  interrupted.exchange(false);
  struct sigaction action {};
  action.sa_handler = handle_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  saved = sigaction(SIGINT, &action, &previous_action) == 0;
}

Scope::~Scope() {
  const std::lock_guard<std::mutex> lock(scopes_mutex);
  if (--open_scopes > 0) return;
  if (saved) sigaction(SIGINT, &previous_action, nullptr);
  saved = false;
}

}  // namespace InterruptSignalHandler
