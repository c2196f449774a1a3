#include <csignal>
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
  cfg.compute_max_thread_count = 0x80000000u;  // would be negative as an int
  EXPECT_EQ(effective_thread_count(cfg), 1u);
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
