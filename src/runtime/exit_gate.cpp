#include "runtime/exit_gate.hpp"

#include "runtime/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace exit_gate {

std::atomic<bool> closed{false};
std::atomic<unsigned long> closer{0};

namespace {

// Threads in counted calls, wherever they are: in Python code that a run called, in our frames,
// or away from the lock there.
std::atomic<int> inside{0};
// Threads that an Away let take the lock back, until they have it. A thread counts itself here
// before it reads `shut`, and the shutting thread reads this count after setting `shut`: one of
// the two always sees the other, so no thread is left waiting for the lock at finalization.
std::atomic<int> returning{0};
std::atomic<bool> shut{false};

thread_local constinit int calls_here = 0;         // open Calls on this thread
thread_local constinit bool counted_here = false;  // whether they count in `inside`
thread_local constinit bool away_here = false;     // inside an Away: Python code cannot run there

template <class Busy>
void wait_while(Busy busy, std::chrono::steady_clock::time_point until) {
  while (busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

unsigned long this_thread() noexcept { return static_cast<unsigned long>(pthread_self()); }

bool closed_here() noexcept {
  // The thread is looked up only once the gate is closed: until then this is one load.
  return closed.load(std::memory_order_relaxed) && this_thread() != closer.load(std::memory_order_relaxed);
}

void set_main_thread(unsigned long pthread_id) noexcept {
  if (!closed.load()) closer.store(pthread_id);
}

Call::Call() noexcept {
  if (calls_here++ == 0 && !away_here && !closed_here()) {
    inside.fetch_add(1);
    counted_here = true;
  }
}

Call::~Call() {
  if (--calls_here == 0 && counted_here) {
    counted_here = false;
    inside.fetch_sub(1);
  }
}

Away::Away() noexcept { away_here = true; }

Away::~Away() {
  if (!may_return()) park();
  away_here = false;
  returning.fetch_sub(1);
}

bool Away::may_return(bool finalizing) noexcept {
  if (!decided_) {
    decided_ = true;
    returning.fetch_add(1);
    returns_ = !((shut.load() || finalizing) && this_thread() != closer.load());
    if (!returns_) returning.fetch_sub(1);
  }
  return returns_;
}

void close() noexcept {
  closer.store(this_thread());
  // Once: every stop_requested from now on looks at its thread's run, which hears the gate.
  if (!closed.exchange(true)) InterruptSignalHandler::stopping_runs.fetch_add(1, std::memory_order_relaxed);
}

void wait_then_shut(std::chrono::milliseconds longest) noexcept {
  wait_while([] { return others_inside() > 0; }, std::chrono::steady_clock::now() + longest);
  shut.store(true);
  // Those need only the lock, which this thread has let go: a bound that no wait comes near.
  wait_while([] { return returning.load() > 0; }, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

int others_inside() noexcept { return inside.load() + returning.load() - (counted_here ? 1 : 0); }

void park() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void after_fork_in_child() noexcept {
  // The forking thread has the lock (it is in no Away): it alone may count.
  inside.store(counted_here ? 1 : 0);
  returning.store(0);
  shut.store(false);
  closer.store(this_thread());
  if (closed.exchange(false)) InterruptSignalHandler::stopping_runs.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace exit_gate
