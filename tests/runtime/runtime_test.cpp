#include <signal.h>

#include <csignal>
#include <stdexcept>
#include <memory>
#include <thread>

#include "runtime/config.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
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

using SigHandler = void (*)(int);

SigHandler installed_sigint_handler() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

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

TEST_F(InterruptScope, InnerScopeKeepsACtrlCOfTheOuterOne) {
  const InterruptSignalHandler::Scope outer;
  std::raise(SIGINT);
  {
    const InterruptSignalHandler::Scope inner;
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
  }
  EXPECT_EQ(installed_sigint_handler(), &InterruptSignalHandler::handle_sigint);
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
