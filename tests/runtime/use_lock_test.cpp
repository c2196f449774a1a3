#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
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

void quiet_handler(int) {}

// A fork while another thread holds a lock and is inside a Ctrl-C scope: that thread does not
// follow into the child, which must find its lock free and no scope open, and the handler it
// had before any scope back. The forking thread keeps its own lock.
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

  const pid_t pid = fork();
  if (pid == 0) {
    // No test macros here: report by the exit status.
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    int status = 0;
    if (action.sa_handler != quiet_handler) status |= 1;
    if (!theirs.try_lock() || !theirs.held_by_this_thread()) status |= 2;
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
  mine.unlock();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent is untouched: the lock is still the other thread's until it let go.
  EXPECT_TRUE(theirs.try_lock());
  theirs.unlock();
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
