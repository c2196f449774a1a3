#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "runtime/config.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "runtime/thread_owned.hpp"
#include "test_util.hpp"

TEST(Config, Defaults) {
  const Config fresh{};
  EXPECT_FALSE(fresh.use_single_precision);
  EXPECT_EQ(fresh.compute_max_thread_count, 0u);
  EXPECT_DOUBLE_EQ(fresh.unitary_check_precision, 1e-6);
}

TEST(Config, EffectiveThreadCount) {
  Config cfg{};
  EXPECT_GE(effective_thread_count(cfg), 1u);
  cfg.compute_max_thread_count = 1;
  EXPECT_EQ(effective_thread_count(cfg), 1u);
  cfg.compute_max_thread_count = 5;
  EXPECT_EQ(effective_thread_count(cfg), 5u);
  cfg.compute_max_thread_count = 0x7fffffffu;  // more than a process can start
  EXPECT_EQ(effective_thread_count(cfg), max_worker_threads);
}

TEST(Interrupt, HandlerSetsFlagOnlyForSigint) {
  InterruptSignalHandler::interrupted = false;
  InterruptSignalHandler::handle_sigint(SIGTERM);
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
  InterruptSignalHandler::handle_sigint(SIGINT);
  EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
  InterruptSignalHandler::arm();
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
  std::raise(SIGINT);  // the armed handler only sets the flag
  EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
  InterruptSignalHandler::interrupted = false;
  std::signal(SIGINT, SIG_DFL);
}

namespace {

void other_handler(int) {}

// Each test starts and ends with a handler of its own in place and the flag down.
class InterruptScope : public ::testing::Test {
 protected:
  void SetUp() override {
    InterruptSignalHandler::interrupted = false;
    std::signal(SIGINT, other_handler);
  }
  void TearDown() override {
    InterruptSignalHandler::interrupted = false;
    std::signal(SIGINT, SIG_DFL);
  }
};

TEST_F(InterruptScope, ArmsForItsLifetimeThenRestores) {
  InterruptSignalHandler::interrupted = true;  // stale, from an earlier call
  {
    const InterruptSignalHandler::Scope scope;
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    EXPECT_EQ(installed_sigint_handler(), &InterruptSignalHandler::handle_sigint);
    std::raise(SIGINT);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
  }
  EXPECT_EQ(installed_sigint_handler(), &other_handler);
  EXPECT_TRUE(InterruptSignalHandler::interrupted.load());  // left for the caller to report
}

TEST_F(InterruptScope, RestoresWhenUnwound) {
  try {
    const InterruptSignalHandler::Scope scope;
    throw std::runtime_error("engine failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(installed_sigint_handler(), &other_handler);
}

TEST_F(InterruptScope, ACallNestedInAnotherHearsItsCtrlC) {
  const InterruptSignalHandler::Scope outer;
  std::raise(SIGINT);
  {
    // A callback's call works for the call that runs the callback.
    const InterruptSignalHandler::Scope inner;
    EXPECT_TRUE(inner.interrupted());
    EXPECT_TRUE(InterruptSignalHandler::stop_requested());
  }
  EXPECT_TRUE(outer.interrupted());
  EXPECT_EQ(installed_sigint_handler(), &InterruptSignalHandler::handle_sigint);
}

TEST_F(InterruptScope, ACtrlCStopsTheCallsOpenWhenItCameAndNoLaterOne) {
  const InterruptSignalHandler::Scope open_then;
  std::raise(SIGINT);
  EXPECT_TRUE(open_then.interrupted());
  std::thread([] {
    // Opened after the Ctrl-C, while the first call still runs: neither it nor a run of its
    // own hears it, on this thread or on its workers.
    const InterruptSignalHandler::Scope later;
    EXPECT_FALSE(later.interrupted());
    EXPECT_FALSE(InterruptSignalHandler::stop_requested());
    const InterruptSignalHandler::RunStop run;
    EXPECT_FALSE(run.heard());
    std::thread([&run] {
      const InterruptSignalHandler::RunStopScope worker(run);
      EXPECT_FALSE(InterruptSignalHandler::stop_requested());
    }).join();
    std::raise(SIGINT);  // one of its own
    EXPECT_TRUE(later.interrupted());
    EXPECT_TRUE(run.heard());
  }).join();
}

TEST_F(InterruptScope, ARunHearsItsOwnStopOnlyOnItsWorkers) {
  const InterruptSignalHandler::Scope call;
  InterruptSignalHandler::RunStop run;
  run.request();
  EXPECT_FALSE(InterruptSignalHandler::stop_requested());  // the calling thread is not the run's
  std::thread([&run] {
    const InterruptSignalHandler::RunStopScope worker(run);
    EXPECT_TRUE(InterruptSignalHandler::stop_requested());
  }).join();
  EXPECT_FALSE(call.interrupted());
}

int handed_on = 0;
void counting_handler(int) { ++handed_on; }

TEST_F(InterruptScope, ACtrlCGoesOnToTheReplacedHandlerWhileTheMainThreadIsInNoCall) {
  // This thread plays the interpreter's main thread; raise() delivers to the calling thread.
  InterruptSignalHandler::set_main_thread(static_cast<unsigned long>(pthread_self()));
  std::signal(SIGINT, counting_handler);
  handed_on = 0;
  {
    std::unique_ptr<InterruptSignalHandler::Scope> elsewhere;
    std::thread([&] { elsewhere = std::make_unique<InterruptSignalHandler::Scope>(); }).join();
    std::raise(SIGINT);
    EXPECT_EQ(handed_on, 1);  // the interpreter raises it in the main thread
    EXPECT_TRUE(elsewhere->interrupted());  // and the open call stops
    {
      const InterruptSignalHandler::Scope here;
      std::raise(SIGINT);
      EXPECT_EQ(handed_on, 1);  // the main thread's call reports it itself
      EXPECT_TRUE(here.interrupted());
    }
    std::thread([&] { elsewhere.reset(); }).join();
  }
  EXPECT_EQ(installed_sigint_handler(), &counting_handler);
  InterruptSignalHandler::set_main_thread(0);
}

TEST_F(InterruptScope, AProgramThatIgnoresSigintKeepsIgnoringIt) {
  std::signal(SIGINT, SIG_IGN);
  {
    const InterruptSignalHandler::Scope call;
    EXPECT_EQ(installed_sigint_handler(), SIG_IGN);
    std::raise(SIGINT);
    EXPECT_FALSE(call.interrupted());
    std::thread([] {
      const InterruptSignalHandler::Scope other;
      EXPECT_EQ(installed_sigint_handler(), SIG_IGN);
    }).join();
  }
  EXPECT_EQ(installed_sigint_handler(), SIG_IGN);
  // Once the program hears SIGINT again, so do the calls.
  std::signal(SIGINT, other_handler);
  const InterruptSignalHandler::Scope call;
  EXPECT_EQ(installed_sigint_handler(), &InterruptSignalHandler::handle_sigint);
}

TEST_F(InterruptScope, AProgramThatRestoredTheDefaultKeepsIt) {
  // Its Ctrl-C ends the process, also during a call: nothing is armed.
  std::signal(SIGINT, SIG_DFL);
  {
    const InterruptSignalHandler::Scope call;
    EXPECT_EQ(installed_sigint_handler(), SIG_DFL);
  }
  EXPECT_EQ(installed_sigint_handler(), SIG_DFL);
}

TEST_F(InterruptScope, ScopesOfTwoThreadsClosingOutOfOrderRestore) {
  auto first = std::make_unique<InterruptSignalHandler::Scope>();
  std::unique_ptr<InterruptSignalHandler::Scope> second;
  std::thread([&] { second = std::make_unique<InterruptSignalHandler::Scope>(); }).join();
  first.reset();  // the first opened closes first, while the other call still runs
  EXPECT_EQ(installed_sigint_handler(), &InterruptSignalHandler::handle_sigint);
  std::thread([&] { second.reset(); }).join();
  EXPECT_EQ(installed_sigint_handler(), &other_handler);
}

// What happens inside the outermost call of the main thread, and how many Ctrl-Cs the program
// (the replaced handler) hears once it closed: those that no look of the call acted on.
struct HandOverCase {
  const char* name;
  void (*inside)(const InterruptSignalHandler::Scope& call);
  int handed_on;
};
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class ThreadedCtrlCHandOver : public PlaysTheMainThread<counting_handler, ::testing::TestWithParam<HandOverCase>> {
 protected:
  void SetUp() override {
    PlaysTheMainThread::SetUp();
    handed_on = 0;
  }
};

TEST_P(ThreadedCtrlCHandOver, OnlyACtrlCNoLookActedOnReachesTheProgram) {
  {
    const InterruptSignalHandler::Scope call;
    GetParam().inside(call);
    EXPECT_EQ(handed_on, 0);  // not while the call runs
  }
  EXPECT_EQ(handed_on, GetParam().handed_on);
  EXPECT_EQ(installed_sigint_handler(), &counting_handler);
}

void later_handler(int) { handed_on += 10; }

// The program sets another SIGINT handler during the call (in a progress callback): the call's
// end leaves it, and a Ctrl-C that came before and that no look acted on goes to it.
class CtrlCDisposition : public PlaysTheMainThread<counting_handler> {};

TEST_F(CtrlCDisposition, ADispositionSetDuringTheCallStays) {
  for (const bool unheard : {false, true}) {
    handed_on = 0;
    std::signal(SIGINT, counting_handler);
    {
      const InterruptSignalHandler::Scope call;
      if (unheard) std::raise(SIGINT);
      std::signal(SIGINT, later_handler);
    }
    EXPECT_EQ(installed_sigint_handler(), &later_handler);
    EXPECT_EQ(handed_on, unheard ? 10 : 0);
  }
}

void poll_on_a_worker(const InterruptSignalHandler::RunStop& run) {
  std::thread([&run] {
    const InterruptSignalHandler::RunStopScope worker(run);
    EXPECT_TRUE(InterruptSignalHandler::stop_requested());
  }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadedCtrlCHandOver,
    ::testing::Values(
        HandOverCase{"none", [](const InterruptSignalHandler::Scope&) {}, 0},
        HandOverCase{"after_the_last_poll", [](const InterruptSignalHandler::Scope&) { std::raise(SIGINT); }, 1},
        HandOverCase{"polled",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       EXPECT_TRUE(InterruptSignalHandler::stop_requested());
                     },
                     0},
        HandOverCase{"another_after_the_poll",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       EXPECT_TRUE(InterruptSignalHandler::stop_requested());
                       std::raise(SIGINT);
                     },
                     1},
        HandOverCase{"raised_for",
                     [](const InterruptSignalHandler::Scope& call) {
                       std::raise(SIGINT);
                       EXPECT_TRUE(call.interrupted());
                     },
                     0},
        HandOverCase{"only_passed_on",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       EXPECT_TRUE(InterruptSignalHandler::stop_pending());
                     },
                     1},
        HandOverCase{"in_a_nested_call",
                     [](const InterruptSignalHandler::Scope&) {
                       const InterruptSignalHandler::Scope nested;
                       std::raise(SIGINT);
                     },
                     1},
        HandOverCase{"polled_in_a_nested_call",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       const InterruptSignalHandler::Scope nested;
                       EXPECT_TRUE(InterruptSignalHandler::stop_requested());
                     },
                     0},
        HandOverCase{"polled_by_a_worker",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       const InterruptSignalHandler::RunStop run;
                       poll_on_a_worker(run);
                     },
                     0},
        // The run was asked to stop as well: its worker still acts on the Ctrl-C.
        HandOverCase{"polled_by_a_worker_of_a_stopped_run",
                     [](const InterruptSignalHandler::Scope&) {
                       std::raise(SIGINT);
                       InterruptSignalHandler::RunStop run;
                       run.request();
                       poll_on_a_worker(run);
                     },
                     0}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST(Interrupt, ExceptionKeepsMessage) {
  EXPECT_THROW_MSG(throw KeyboardInterruptException("Cancel requested."), KeyboardInterruptException,
                   "Cancel requested.");
}

TEST(Rng, NewThreadStartsFromDefaultSeed) {
  std::uint32_t a = 0, b = 0;
  std::thread([&] {
    a = RNG::rng();
    b = RNG::rng();
  }).join();
  EXPECT_EQ(a, 3499211612u);
  EXPECT_EQ(b, 581869302u);
}

TEST(Rng, SetSeedReproducesAndStaysOnItsThread) {
  RNG::set_seed(137);
  const auto first = RNG::rng();
  RNG::set_seed(137);
  EXPECT_EQ(RNG::rng(), first);
  std::uint32_t other = 0;
  std::thread([&] { other = RNG::rng(); }).join();
  EXPECT_EQ(other, 3499211612u);
}

namespace {

// An object that counts its makings and deletions, kept by ThreadOwned under a tag of its own.
struct Counted {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> deleted{0};
  Counted() { ++made; }
  ~Counted() { ++deleted; }
};
using OwnedCounted = ThreadOwned<Counted, struct CountedTag>;

// A thread-specific value whose destructor uses the thread's object once that was deleted, as a
// library's thread-exit code that draws would: it asks for it again in the pass after.
pthread_key_t late_user;
void use_late(void* p) {
  if (Counted::deleted.load() == 0) {
    pthread_setspecific(late_user, p);
    return;
  }
  OwnedCounted::get();
}

}  // namespace

// The thread's object is deleted with the thread; a use after that makes a new one (deleted in
// its turn), instead of handing out the deleted one.
TEST(ThreadOwnedThreaded, AUseAfterTheThreadDeletedItsObjectMakesANewOne) {
  ASSERT_EQ(pthread_key_create(&late_user, use_late), 0);
  std::thread([] {
    OwnedCounted::get();
    pthread_setspecific(late_user, &late_user);
  }).join();
  pthread_key_delete(late_user);
  EXPECT_EQ(Counted::made.load(), 2);
  EXPECT_EQ(Counted::deleted.load(), 2);
}
