// The exit gate's bookkeeping. A gate closes for good, so each test closes it in a child process
// of its own, which reports by its exit status: bit k set when check k failed.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "runtime/exit_gate.hpp"
#include "runtime/fork.hpp"
#include "runtime/interrupt.hpp"
#include "test_util.hpp"

namespace {

using exit_gate::Away;
using exit_gate::Call;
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

// Another thread is in a call, then away from the lock inside it, when this thread closes the gate.
TEST(ExitGateThreaded, TheEndStopsOtherThreadsRunsAndWaitsForTheirCalls) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              exit_gate::set_main_thread(exit_gate::this_thread());
              std::promise<void> in_call, go_away, away, closed;
              std::promise<int> seen;
              std::atomic<bool> left{false};
              std::thread other([&] {
                const RunStop run;
                {
                  const Call call;
                  in_call.set_value();
                  go_away.get_future().wait();
                  Away section;
                  away.set_value();
                  closed.get_future().wait();
                  const RunStopScope scope(run);
                  seen.set_value(run.heard() + 2 * InterruptSignalHandler::stop_requested() +
                                 4 * section.may_return());
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  left = true;
                }
              });
              in_call.get_future().wait();
              check(0, exit_gate::others_inside() == 1);
              go_away.set_value();
              away.get_future().wait();
              check(1, exit_gate::others_inside() == 1);  // it may come back into its call's Python code

              const RunStop mine;
              exit_gate::close();
              closed.set_value();
              check(2, seen.get_future().get() == 7);  // its run heard the end; it may come back
              exit_gate::wait_then_shut(std::chrono::seconds(10));
              check(3, left && exit_gate::others_inside() == 0);  // waited for until it left its call
              other.join();
              check(4, !mine.heard() && !exit_gate::closed_here());
              check(5, !hears_on_a_worker(mine));
              check(6, std::async(std::launch::async, [] { return exit_gate::closed_here(); }).get());
              // A call that opens on another thread now runs no Python code: nothing to wait for.
              check(7, std::async(std::launch::async, [] {
                         const Call late;
                         return exit_gate::others_inside() == 0;
                       }).get());
              Away own;
              check(8, own.may_return());
            }),
            0);
}

// Threads away from the lock outside any call: the closing thread waits only for one that was let
// come back before the gate shut; another, coming back later, parks.
TEST(ExitGateThreaded, AThreadAwayFromTheLockComesBackUntilTheGateShutsThenParks) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              exit_gate::set_main_thread(exit_gate::this_thread());
              std::promise<void> late_away, returning, shut;
              std::promise<bool> late_answer;
              std::atomic<bool> returned{false};
              std::thread late([&] {
                Away section;
                late_away.set_value();
                shut.get_future().wait();
                late_answer.set_value(section.may_return());
                // Leaving the section parks the thread, as the end of the program finds it.
              });
              late.detach();
              late_away.get_future().wait();
              check(0, exit_gate::others_inside() == 0);
              exit_gate::close();
              std::thread early([&] {
                Away section;
                const bool yes = section.may_return();
                returning.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                returned = yes;
              });
              returning.get_future().wait();
              check(1, exit_gate::others_inside() == 1);
              exit_gate::wait_then_shut(std::chrono::milliseconds(0));
              check(2, returned);
              early.join();
              shut.set_value();
              check(3, !late_answer.get_future().get());
              check(4, exit_gate::others_inside() == 0);
            }),
            0);
}

// A fork while another thread is in a call, the forking thread too, and the gate closed: the child
// has one thread, which counts alone, and an open gate.
TEST(ExitGateThreaded, AForkChildStartsOpenCountingTheForkingThreadAlone) {
  EXPECT_EQ(failed_checks_in_child([](const auto& check) {
              register_fork_handlers();
              exit_gate::set_main_thread(exit_gate::this_thread());
              std::promise<void> in_call, leave;
              std::thread other([&] {
                const Call call;
                in_call.set_value();
                leave.get_future().wait();
              });
              in_call.get_future().wait();
              std::optional<Call> mine(std::in_place);
              exit_gate::close();
              check(0, exit_gate::others_inside() == 1);

              const int child = failed_checks_in_child([&mine](const auto& check) {
                check(0, exit_gate::others_inside() == 0 && !exit_gate::closed_here());
                const RunStop run;
                const RunStopScope scope(run);
                check(1, !run.heard() && !InterruptSignalHandler::stop_requested());
                mine.reset();
                check(2, exit_gate::others_inside() == 0);
                Away section;
                check(3, section.may_return());
              });
              check(1, child == 0);
              leave.set_value();
              other.join();
              mine.reset();
              check(2, exit_gate::others_inside() == 0);
            }),
            0);
}

}  // namespace
