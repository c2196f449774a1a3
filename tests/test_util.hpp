#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/config.hpp"
#include "runtime/interrupt.hpp"

/// Asserts that `stmt` throws exactly `exc_type` (or a subclass) whose what()
/// is `msg`, character for character.
#define EXPECT_THROW_MSG(stmt, exc_type, msg)                                  \
  do {                                                                         \
    bool lucerna_thrown_ = false;                                              \
    try {                                                                      \
      stmt;                                                                    \
    } catch (const exc_type& e) {                                              \
      lucerna_thrown_ = true;                                                  \
      EXPECT_EQ(std::string(e.what()), std::string(msg));                      \
    } catch (...) {                                                            \
      ADD_FAILURE() << #stmt " threw an exception of another type";           \
      lucerna_thrown_ = true;                                                  \
    }                                                                          \
    if (!lucerna_thrown_) ADD_FAILURE() << #stmt " did not throw " #exc_type; \
  } while (0)

/// Caps the address space (RLIMIT_AS) `headroom` bytes above what the process maps now, for its
/// lifetime.
class AddressSpaceHeadroom {
 public:
  explicit AddressSpaceHeadroom(std::uint64_t headroom) {
    unsigned long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    getrlimit(RLIMIT_AS, &saved_);
    rlimit r = saved_;
    r.rlim_cur = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
    setrlimit(RLIMIT_AS, &r);
  }
  ~AddressSpaceHeadroom() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceHeadroom(const AddressSpaceHeadroom&) = delete;
  AddressSpaceHeadroom& operator=(const AddressSpaceHeadroom&) = delete;

 private:
  rlimit saved_{};
};

/// Whether `what` is the MemoryLimitError of a worker thread that could not start.
inline bool is_thread_start_refusal(const std::string& what) {
  static const std::regex refusal(
      R"(Not enough memory for a worker thread: [0-9.]+ [MG]iB needed \(a stack of [0-9.]+ MiB.*\), )"
      R"([0-9.]+ [MG]iB on this machine( \(address-space limit\))?)");
  return std::regex_match(what, refusal);
}

/// The text of the refusal that a ThreadStartFailure stands for, without an address-space limit.
inline constexpr const char* kThreadRefused = "The system refused to start a worker thread: Resource temporarily unavailable";

/// Test base that restores the global configuration after each test, so that a test may change
/// thread counts or precision freely. `Base` is ::testing::Test or a TestWithParam.
template <class Base = ::testing::Test>
class RestoresConfig : public Base {
 protected:
  void TearDown() override { config = saved_; }
  Config saved_ = config;
};

/// The SIGINT handler in place now.
inline void (*installed_sigint_handler())(int) {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

/// Test base in which this thread plays the interpreter's main thread (raise() delivers to the
/// calling thread) with `Handler` as the program's SIGINT handler; after each test, the flag is
/// down and SIGINT has its default disposition again.
template <void (*Handler)(int), class Base = ::testing::Test>
class PlaysTheMainThread : public Base {
 protected:
  void SetUp() override {
    InterruptSignalHandler::set_main_thread(static_cast<unsigned long>(pthread_self()));
    std::signal(SIGINT, Handler);
  }
  void TearDown() override {
    InterruptSignalHandler::set_main_thread(0);
    InterruptSignalHandler::interrupted = false;
    std::signal(SIGINT, SIG_DFL);
  }
};

namespace testutil {

/// Part of a test name made from a text, so that parameterised cases read in `ctest -N` and can be
/// picked with `ctest -R`: ASCII letters and digits kept, every run of other characters one '_',
/// none at either end, "empty" when nothing is left. With `spell_operators`, operators, brackets of
/// expressions and invisible characters become words first ("[0] >= 1" gives "0_ge_1", a tab "tab").
inline std::string name_part(std::string_view text, bool spell_operators = false) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"==", "eq"}, {"!=", "ne"}, {">=", "ge"}, {"<=", "le"}, {"&&", "and_and"}, {"||", "or_or"},
      {"=", "is"},  {">", "gt"},  {"<", "lt"},  {"&", "and"}, {"|", "or"},       {"^", "xor"},
      {"!", "not"}, {"(", "open"}, {")", "close"}, {"-", "minus"}, {"+", "plus"}, {"\t", "tab"},
      {"\n", "nl"}, {"\v", "vt"}, {"\f", "ff"}, {"\r", "cr"}};
  std::string out;
  const auto separate = [&out] {
    if (!out.empty() && out.back() != '_') out += '_';
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::string_view word;
    std::size_t length = 1;
    if (spell_operators) {
      for (const auto& [symbol, spelled] : kWords)
        if (text.substr(i, symbol.size()) == symbol) {
          word = spelled;
          length = symbol.size();
          break;
        }
    }
    separate();
    if (!word.empty()) {
      out += word;
      separate();
    } else if (spell_operators && (c < 0x20 || c >= 0x7f)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      separate();
    }
    i += length;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("empty") : out;
}

/// Parameter-name generator: the name part of `describe(case)`, cut to 48 characters; a name
/// already given to an earlier case gets "__2", "__3", ... (a double '_' that no name part has).
/// The names depend only on the order of the cases, so they stay the same from run to run.
template <class Describe>
auto named_by(Describe describe, bool spell_operators = false) {
  return [describe, spell_operators](const auto& info) {
    // GoogleTest asks again for every test of the suite, through a fresh generator each time:
    // the names given so far live with the generator's type, one per describing lambda.
    static std::map<std::pair<std::size_t, std::string>, std::string> given;
    static std::set<std::string> used;
    std::string base = name_part(describe(info.param), spell_operators).substr(0, 48);
    while (base.size() > 1 && base.back() == '_') base.pop_back();
    auto [it, fresh] = given.try_emplace({info.index, base}, base);
    if (fresh)
      for (int k = 2; !used.insert(it->second).second; ++k) it->second = base + "__" + std::to_string(k);
    return it->second;
  };
}

/// Parameter-name generator for cases that carry a `label`.
template <class Case>
auto by_label() {
  return named_by([](const Case& c) { return std::string(c.label); });
}

}  // namespace testutil
