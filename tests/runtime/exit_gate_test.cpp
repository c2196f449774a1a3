// The exit gate's bookkeeping. A gate closes for good, so each test closes it in a child process
// of its own, which reports by its exit status: bit k set when check k failed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <future>
#include <thread>

#include "runtime/exit_gate.hpp"
#include "runtime/fork.hpp"
#include "runtime/interrupt.hpp"
#include "test_util.hpp"

namespace {

using InterruptSignalHandler::RunStop;
using InterruptSignalHandler::RunStopScope;

/// Runs `body` in a forked child; its failed checks, or -1 when it did not exit.
int failed_checks_in_child(const std::function<void(const std::function<void(int, bool)>& check)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int failed = 0;
    body([&failed](int k, bool ok) {
      if (!ok) failed |= 1 << k;
    });
    _exit(failed);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool hears_on_a_worker(const RunStop& call) {
  return std::async(std::launch::async, [&call] {
           const RunStopScope scope(call);
           const RunStop nested;  // a worker's own run belongs to the call it works for
           return nested.heard() || InterruptSignalHandler::stop_requested();
         }).get();
}

// Another thread's run, open before the end and after, and the ending thread's own.
TEST(ExitGateThreaded, TheEndStopsOtherThreadsRunsAndTheirWorkersOnly) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              exit_gate::set_main_thread(exit_gate::this_thread());
              std::promise<void> running, closed;
              std::promise<int> seen;
              std::thread other([&] {
                const RunStop run;
                const bool before = run.heard();
                running.set_value();
                closed.get_future().wait();
                seen.set_value(before + 2 * run.heard() + 4 * hears_on_a_worker(run) +
                               8 * exit_gate::closed_here() + 16 * RunStop().heard());
              });
              running.get_future().wait();
              const RunStop mine;
              exit_gate::close();
              closed.set_value();
              check(0, seen.get_future().get() == 2 + 4 + 8 + 16);
              other.join();
              check(1, !mine.heard() && !exit_gate::closed_here());
              check(2, !hears_on_a_worker(mine));
            }),
            0);
}

// A thread that parks closes the gate first, so that its run's workers stop, and finishes what
// its open scopes left to finish (joining those workers), innermost first; it never comes back.
TEST(ExitGateThreaded, AParkedThreadClosesTheGateFinishesItsWorkAndStays) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              exit_gate::set_main_thread(exit_gate::this_thread());
              std::promise<std::string> finished;
              std::thread parked([&] {
                struct Work {
                  std::string order;
                  std::promise<std::string>* finished;
                  std::thread worker;
                } work{"", &finished, {}};
                // Registered first, run last: tells the test what ran before it.
                const exit_gate::BeforeParking report(
                    [](void* w) { static_cast<Work*>(w)->finished->set_value(static_cast<Work*>(w)->order); }, &work);
                const exit_gate::BeforeParking outer([](void* w) { static_cast<Work*>(w)->order += "outer"; }, &work);
                {
                  const exit_gate::BeforeParking ended([](void* w) { static_cast<Work*>(w)->order += "ended "; }, &work);
                }
                const RunStop run;
                work.worker = std::thread([&] {
                  const RunStopScope scope(run);
                  while (!InterruptSignalHandler::stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  work.order += "stopped ";
                });
                const exit_gate::BeforeParking join([](void* w) { static_cast<Work*>(w)->worker.join(); }, &work);
                exit_gate::park();
              });
              parked.detach();
              auto done = finished.get_future();
              check(0, done.wait_for(std::chrono::seconds(10)) == std::future_status::ready && done.get() == "stopped outer");
              check(1, exit_gate::closed.load() && !exit_gate::closed_here());
            }),
            0);
}

// A fork after the gate closed: the child's one thread ends its own program, with an open gate.
TEST(ExitGateThreaded, AForkChildStartsOpen) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              register_fork_handlers();
              exit_gate::set_main_thread(0);  // another thread ends this program
              exit_gate::close();
              check(0, exit_gate::closed_here());
              const int child = failed_checks_in_child([](const auto& check) {
                check(0, !exit_gate::closed.load() && !exit_gate::closed_here());
                const RunStop run;
                const RunStopScope scope(run);
                check(1, !run.heard() && !InterruptSignalHandler::stop_requested());
              });
              check(1, child == 0);
            }),
            0);
}

}  // namespace
