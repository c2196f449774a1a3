// The exit gate's bookkeeping. A gate closes for good, so each test closes it in a child process
// of its own, which reports by its exit status: bit k set when check k failed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <future>
#include <thread>

#include "runtime/cgroup_memory.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/fork.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/parallel.hpp"
#include "test_util.hpp"

// glibc's: runs the exit handlers registered so far, as exit() does before it ends the process.
extern "C" void __cxa_finalize(void* dso);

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

// The program's end runs the exit handlers, which destroy the statics, while threads that compute
// without the interpreter lock go on, and the workers of their runs: what they read as they check
// a run's memory, log, or reserve address space must still be there. Each is used once first (a
// function's static is made, and destroyed at the end, only once used); then the handlers run in
// the child, which reads them as such a thread would.
TEST(ExitHandlers, LeaveWhatRunningThreadsReadInPlace) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("lucerna_exit_handlers_" + std::to_string(getpid()))).string();
  constexpr double reserved = 16.0 * 1024 * 1024;
  std::fflush(stdout);  // the exit handlers flush it in the child
  EXPECT_EQ(failed_checks_in_child([&](const auto& check) {
              if (!Logging::sink_console) Logging::initialize("", spdlog::level::info);
              Logging::enableConsole();
              Logging::setLevel(Logging::Resources, spdlog::level::info);
              const bool cgroup_read = cgroup_memory_left().has_value();
              const AddressSpaceHeadroom cap(std::uint64_t{1} << 30);
              { const AddressSpaceReservation first(reserved); }
              __cxa_finalize(nullptr);

              const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
              dup2(fd, STDOUT_FILENO);
              Logging::log(Logging::Resources, spdlog::level::warn, "logged after the exit handlers");
              std::fflush(stdout);
              std::string logged(4096, '\0');
              logged.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, logged.data(), logged.size(), 0))));
              check(0, logged.find("[warning] logged after the exit handlers\n") != std::string::npos);
              check(1, cgroup_memory_left().has_value() == cgroup_read);
              const AddressSpaceReservation second(reserved);
              check(2, counted_by_reservation(reserved));
            }),
            0);
  std::filesystem::remove(out);
}

}  // namespace
