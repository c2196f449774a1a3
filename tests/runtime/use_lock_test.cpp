#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "runtime/fork.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/use_lock.hpp"
#include "test_util.hpp"

namespace {

bool taken_by_another_thread(UseLock& lock) {
  return std::async(std::launch::async, [&lock] {
           const bool taken = lock.try_lock();
           if (taken) lock.unlock();
           return taken;
         }).get();
}

TEST(UseLockThreaded, OneHolderAtATimeWhoKnowsItself) {
  UseLock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.held_by_this_thread());
  EXPECT_FALSE(taken_by_another_thread(lock));
  std::async(std::launch::async, [&lock] {
    EXPECT_FALSE(lock.held_by_this_thread());
    lock.unlock();  // not its own: left as it is
  }).get();
  EXPECT_TRUE(lock.held_by_this_thread());
  const UseLock copy(lock);  // a copy is another object, free
  EXPECT_FALSE(copy.held_by_this_thread());
  lock.unlock();
  EXPECT_FALSE(lock.held_by_this_thread());
  EXPECT_TRUE(taken_by_another_thread(lock));
}

// Holds `lock` on a thread of its own until `let_go` is called.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(UseLock& lock)
      : thread_([this, &lock] {
          const bool taken = lock.try_lock();
          held_.set_value(taken);
          release_.get_future().wait();
          lock.unlock();
        }) {}
  ~HeldElsewhere() { let_go(); }
  bool holding() { return held_.get_future().get(); }
  void let_go() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<bool> held_;
  std::promise<void> release_;
  std::thread thread_;
};

// Callers in line are served in the order they came, ahead of any caller that comes later; one
// that leaves the line lets the next through.
TEST(UseLockThreaded, CallersInLineAreServedFirstComeFirstServed) {
  UseLock lock;
  HeldElsewhere holder(lock);
  ASSERT_TRUE(holder.holding());
  std::optional<UseLock::Turn> first(std::in_place, lock), second(std::in_place, lock);
  EXPECT_FALSE(first->try_lock());  // still held
  holder.let_go();
  EXPECT_FALSE(taken_by_another_thread(lock));  // a later caller: behind the line
  EXPECT_FALSE(second->try_lock());             // not first
  ASSERT_TRUE(first->try_lock());
  EXPECT_TRUE(lock.held_by_this_thread());
  EXPECT_FALSE(first->try_lock());  // out of the line once served
  lock.unlock();
  EXPECT_FALSE(taken_by_another_thread(lock));
  ASSERT_TRUE(second->try_lock());
  lock.unlock();
  first.reset();
  second.reset();
  EXPECT_TRUE(taken_by_another_thread(lock));  // nobody in line

  std::optional<UseLock::Turn> leaving(std::in_place, lock), next(std::in_place, lock);
  EXPECT_FALSE(next->try_lock());
  leaving.reset();  // gives up its place (Ctrl-C)
  ASSERT_TRUE(next->try_lock());
  lock.unlock();
}

// The lock goes to the first in line as it is let go, so that nobody takes it in between; a place
// that ends with the lock handed to it (its caller gave up as its turn came: Ctrl-C) hands it to the
// next, whose wait ends there, however long it meant to wait.
TEST(UseLockThreaded, ALockLetGoIsHandedToTheFirstInLineAndWakesIt) {
  constexpr auto kForAges = std::chrono::seconds(60);
  UseLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::promise<void> first_in_line, second_in_line, handed, give_up;
  auto first = std::async(std::launch::async, [&] {
    std::optional<UseLock::Turn> turn(std::in_place, lock);
    first_in_line.set_value();
    handed.get_future().wait();
    const bool holds = lock.held_by_this_thread();
    give_up.get_future().wait();
    turn.reset();
    return holds && !lock.held_by_this_thread();
  });
  first_in_line.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    UseLock::Turn turn(lock);
    second_in_line.set_value();
    const auto start = std::chrono::steady_clock::now();
    const bool served = turn.wait(kForAges);
    const bool woken = std::chrono::steady_clock::now() - start < kForAges / 2;
    const bool holds = lock.held_by_this_thread();
    lock.unlock();
    return served && woken && holds;
  });
  second_in_line.get_future().wait();
  lock.unlock();
  handed.set_value();
  EXPECT_FALSE(lock.held_by_this_thread());
  EXPECT_FALSE(taken_by_another_thread(lock));
  give_up.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(taken_by_another_thread(lock));
}

void quiet_handler(int) {}

// A fork while another thread holds a lock and is inside a Ctrl-C scope, and a third waits in
// line for it: neither follows into the child, which must find the lock free for a caller of its
// own, no scope open, and the handler it had before any scope back. The forking thread keeps its
// own lock.
TEST(UseLockThreaded, AForkChildStartsCleanOfThreadsThatDidNotFollow) {
  register_fork_handlers();
  std::signal(SIGINT, quiet_handler);
  UseLock theirs, mine;
  ASSERT_TRUE(mine.try_lock());
  std::promise<void> holding, leave;
  std::thread other([&] {
    ASSERT_TRUE(theirs.try_lock());
    const InterruptSignalHandler::Scope scope;
    holding.set_value();
    leave.get_future().wait();
    theirs.unlock();
  });
  holding.get_future().wait();
  std::promise<void> in_line;
  std::thread waiting([&] {
    UseLock::Turn turn(theirs);
    in_line.set_value();
    while (!turn.try_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    theirs.unlock();
  });
  in_line.get_future().wait();

  const pid_t pid = fork();
  if (pid == 0) {
    // No test macros here: report by the exit status.
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    int status = 0;
    if (action.sa_handler != quiet_handler) status |= 1;
    // A caller finds the line of the threads that did not follow, then a place of its own first.
    if (!(theirs.try_lock() || UseLock::Turn(theirs).try_lock()) || !theirs.held_by_this_thread()) status |= 2;
    if (!mine.held_by_this_thread()) status |= 4;
    {
      const InterruptSignalHandler::Scope scope;  // the child's first: it arms, then restores
      std::raise(SIGINT);
      if (!scope.interrupted()) status |= 8;
    }
    sigaction(SIGINT, nullptr, &action);
    if (action.sa_handler != quiet_handler) status |= 16;
    _exit(status);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  leave.set_value();
  other.join();
  waiting.join();
  mine.unlock();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent is untouched: the lock is still the other thread's until it let go.
  EXPECT_TRUE(theirs.try_lock());
  theirs.unlock();
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
