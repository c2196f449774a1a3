#include "runtime/interrupt.hpp"

#include "runtime/thread_owned.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <mutex>
#include <optional>

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};
std::atomic<std::uint64_t> sigint_count{0};
std::atomic<int> stopping_runs{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

namespace {

// Thread-local state of the module lives in storage reserved when it loads (see thread_owned.hpp).
[[gnu::tls_model("initial-exec")]] thread_local constinit const RunStop* run = nullptr;
// Scopes open on this thread, for the fork handler: they are all the child keeps.
[[gnu::tls_model("initial-exec")]] thread_local constinit int scopes_here = 0;

// The interpreter's main thread, and how many of our calls and waits it is in: a Ctrl-C that
// comes while it is in none is the interpreter's to raise there, as without the module.
std::atomic<unsigned long> main_thread{0};
std::atomic<bool> main_thread_known{false};
std::atomic<int> main_thread_calls{0};
// The handler that our scopes replaced, when it is a function to hand Ctrl-C on to.
using handler_t = void (*)(int);
std::atomic<handler_t> replaced_handler{nullptr};
static_assert(std::atomic<handler_t>::is_always_lock_free);

bool on_main_thread() noexcept {
  return main_thread_known.load() && pthread_equal(pthread_self(), static_cast<pthread_t>(main_thread.load()));
}

// Open scopes share one saved disposition: two calls released from the interpreter lock may
// open and close in any order, and a per-scope save would then leave our handler installed.
std::mutex scopes_mutex;
int open_scopes = 0;               // guarded by scopes_mutex
struct sigaction previous_action;  // guarded by scopes_mutex; meaningful while saved
bool saved = false;                // guarded by scopes_mutex

// SIGINT's disposition when it is a plain one (SIG_DFL, SIG_IGN or a function of one argument).
std::optional<handler_t> plain_disposition() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO)) return std::nullopt;
  return current.sa_handler;
}

bool ours_in_place() noexcept { return plain_disposition() == handle_sigint; }

void restore_previous_action() {
  // A disposition that the program set during the calls (in a progress callback) is its own.
  if (saved && ours_in_place()) sigaction(SIGINT, &previous_action, nullptr);
  saved = false;
  replaced_handler.store(nullptr);
}

// Marks are counts of Ctrl-Cs, and only rise: looks of several threads may raise one at once.
void raise_mark(std::atomic<std::uint64_t>& mark, std::uint64_t count) noexcept {
  std::uint64_t seen = mark.load();
  while (seen < count && !mark.compare_exchange_weak(seen, count)) {
  }
}

}  // namespace

void handle_sigint(int signum) {
  if (signum != SIGINT) return;
  sigint_count.fetch_add(1);
  interrupted.exchange(true);
  if (main_thread_calls.load() == 0)
    if (const handler_t previous = replaced_handler.load()) previous(signum);
}

RunStop::RunStop() noexcept {
  prepare_thread_state();  // a run's start, before it takes the memory
  const RunStop* call = run;
  if (call != nullptr) owner_ = call->owner_;  // a worker's run is its call's
  if (call != nullptr && call->counts_) {
    counts_ = true;
    opened_at_ = call->opened_at_;
    call_ = call->call_;
    outermost_ = call->outermost_;
  }
}

RunStop::RunStop(Epoch) noexcept
    : counts_((prepare_thread_state(), true)),
      opened_at_(sigint_count.load()),
      call_(this),
      acted_at_(opened_at_),
      outermost_(this),
      reported_at_(opened_at_) {}

RunStop::~RunStop() {
  if (requested()) stopping_runs.fetch_sub(1, std::memory_order_relaxed);
}

void RunStop::request() noexcept {
  if (!flag_.exchange(true)) stopping_runs.fetch_add(1, std::memory_order_relaxed);
}

bool RunStop::ctrl_c_came() const noexcept {
  return counts_ ? sigint_count.load() != opened_at_ : interrupted.load();
}

bool RunStop::ctrl_c_heard() const noexcept {
  if (!counts_) return interrupted.load();
  const std::uint64_t count = sigint_count.load();
  if (count == opened_at_) return false;
  act_on(count);
  return true;
}

void RunStop::act_on(std::uint64_t count) const noexcept { raise_mark(call_->acted_at_, count); }

RunStopScope::RunStopScope(const RunStop& stop) noexcept : previous_(run) { run = &stop; }

RunStopScope::~RunStopScope() { run = previous_; }

const RunStop* current_run() noexcept { return run; }

bool stop_requested_here() noexcept {
  const RunStop* current = run;
  return current != nullptr ? current->heard() : interrupted.load(std::memory_order_relaxed);
}

bool stop_pending() noexcept {
  const RunStop* current = run;
  return current != nullptr ? current->requested() || current->ctrl_c_came() || current->ending() : interrupted.load();
}

void arm() {
  interrupted.exchange(false);
  std::signal(SIGINT, handle_sigint);
}

void set_main_thread(unsigned long pthread_id) noexcept {
  main_thread.store(pthread_id);
  main_thread_known.store(true);
}

Scope::Scope() : call_(RunStop::Epoch{}), previous_(run) {
  if (previous_ != nullptr && previous_->counts_) {
    call_.opened_at_ = previous_->opened_at_;
    call_.acted_at_.store(call_.opened_at_);
    call_.outermost_ = previous_->outermost_;
  }
  // Counted before the handler goes in: a Ctrl-C from then on is this call's, not also the
  // interpreter's (the call reports it).
  if (on_main_thread()) main_thread_calls.fetch_add(1);
  ++scopes_here;
  {
    const std::lock_guard<std::mutex> lock(scopes_mutex);
    if (open_scopes++ == 0) {
      // No call is open that could still need the flag.
      InterruptSignalHandler::interrupted.exchange(false);
      // SIG_IGN and SIG_DFL are the program's own choice: one that ignores SIGINT (as pool
      // workers do, leaving Ctrl-C to their parent) keeps ignoring it, and one that restored the
      // default so that Ctrl-C ends it even inside native code ends there.
      const std::optional<handler_t> current = plain_disposition();
      const bool programs_own = current == SIG_IGN || current == SIG_DFL;
      struct sigaction action {};
      action.sa_handler = handle_sigint;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      saved = !programs_own && sigaction(SIGINT, &action, &previous_action) == 0;
      // Only a plain function can be handed the signal (SIG_DFL and SIG_IGN cannot be called).
      const bool callable = saved && !(previous_action.sa_flags & SA_SIGINFO) &&
                            previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN &&
                            previous_action.sa_handler != handle_sigint;
      replaced_handler.store(callable ? previous_action.sa_handler : nullptr);
    }
  }
  run = &call_;
}

Scope::~Scope() {
  run = previous_;
  // Raised, or a short result: what the call's looks acted on was its to report, and it did.
  if (!whole_) raise_mark(call_.outermost_->reported_at_, call_.acted_at_.load());
  handler_t replaced = nullptr;
  {
    const std::lock_guard<std::mutex> lock(scopes_mutex);
    replaced = replaced_handler.load();
    if (--open_scopes == 0) restore_previous_action();
  }
  --scopes_here;
  if (!on_main_thread()) return;
  main_thread_calls.fetch_sub(1);
  // Counted out first: from here on a Ctrl-C reaches the replaced handler by itself (ours hands
  // it on, or that handler is back), so one that the count misses is not lost. One that both
  // see reaches the interpreter twice before it runs its handler, which it then runs once.
  if (call_.outermost_ != &call_ || sigint_count.load() == call_.reported_at_.load()) return;
  if (ours_in_place()) {
    if (replaced != nullptr) replaced(SIGINT);
  } else {
    // Back to the handler our calls replaced, or to one the program set during the call: the
    // disposition in place now decides, SIG_DFL ending the process.
    raise(SIGINT);
  }
}

void before_fork() noexcept { scopes_mutex.lock(); }

void after_fork_in_parent() noexcept { scopes_mutex.unlock(); }

void after_fork_in_child() noexcept {
  // Only the forking thread lives on, as the child's main thread: the scopes of the others
  // will never close, and their runs never hear anything.
  open_scopes = scopes_here;
  main_thread.store(static_cast<unsigned long>(pthread_self()));
  main_thread_known.store(true);
  main_thread_calls.store(scopes_here);
  if (open_scopes == 0) restore_previous_action();
  interrupted.store(false);
  scopes_mutex.unlock();
}

}  // namespace InterruptSignalHandler
