/*
 * Runs Logging through its single per-process life. Before initialize every call does nothing, and
 * a failed initialize leaves it open to retry. A good initialize makes the General, Resources and
 * User channels at info with both sinks off. The console and file sinks use different line
 * formats, and a second initialize is refused with an error. A second test checks the short-name
 * flag that tags file lines.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/logging.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Logging is initialised once per process, so its whole life is one test.
TEST(Logging, LifeFromFirstCallToSecondInitialisation) {
  // A non-null console sink means an earlier initialize succeeded, and that state cannot be reset
  // here.
  if (Logging::sink_console) GTEST_SKIP() << "logging was initialised by an earlier test of this process";

  const fs::path dir = fs::temp_directory_path() / ("lucerna_logging_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Before initialisation every operation does nothing.
  testing::internal::CaptureStdout();
  Logging::log(Logging::General, spdlog::level::critical, "dropped");
  Logging::log(Logging::User, spdlog::level::err, "{}", std::string("dropped"));
  Logging::setLevel(Logging::General, spdlog::level::trace);
  Logging::enableConsole();
  Logging::enableFile();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(spdlog::get("General"), nullptr);

  // A log file that cannot be opened (here: a directory) fails, and a later attempt can retry.
  EXPECT_THROW(Logging::initialize(dir.string(), spdlog::level::info), spdlog::spdlog_ex);
  EXPECT_EQ(Logging::sink_console, nullptr);
  EXPECT_EQ(spdlog::get("General"), nullptr);

  // The environment cannot leave a channel below info right after initialisation.
  ::setenv("SPDLOG_LEVEL", "General=debug,Resources=trace", 1);
  const fs::path log_path = dir / "run.log";
  testing::internal::CaptureStdout();
  Logging::initialize(log_path.string(), spdlog::level::debug);
  ::unsetenv("SPDLOG_LEVEL");
  Logging::log(Logging::General, spdlog::level::critical, "sinks start switched off");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const char* name : {"General", "Resources", "User"}) {
    ASSERT_NE(spdlog::get(name), nullptr) << name;
    EXPECT_EQ(spdlog::get(name)->level(), spdlog::level::info) << name;
  }

  Logging::enableConsole();
  testing::internal::CaptureStdout();
  Logging::log(Logging::General, spdlog::level::info, "hello");
  Logging::log(Logging::General, spdlog::level::debug, "hidden at info");
  Logging::log(Logging::Resources, spdlog::level::warn, "{} photons", 3u);
  Logging::log(Logging::User, spdlog::level::err, "{}", "c string");
  // The console shows only the bracketed level name and message; the debug line is filtered at
  // info.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[info] hello\n[warning] 3 photons\n[error] c string\n");

  Logging::disableConsole();
  Logging::enableFile();
  // Raising General to debug lets its debug line into the file.
  Logging::setLevel(Logging::General, spdlog::level::debug);
  Logging::log(Logging::Resources, spdlog::level::info, "resources line");
  Logging::log(Logging::General, spdlog::level::debug, "general line");
  Logging::log(Logging::User, spdlog::level::warn, "user line");
  const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])";
  // Each file line is the timestamp, then the channel letter (a space for General), then the level
  // letter in brackets.
  const std::regex expected(time + R"(R\[I\] resources line\n)" + time + R"( \[D\] general line\n)" + time +
                            R"(U\[W\] user line\n)");
  const std::string file = read_file(log_path);
  EXPECT_TRUE(std::regex_match(file, expected)) << file;

  // A second initialisation changes nothing and says so.
  Logging::disableFile();
  Logging::enableConsole();
  const fs::path other_path = dir / "other.log";
  testing::internal::CaptureStdout();
  // The error goes to the console enabled just above. Neither the new path nor the trace level
  // takes effect, so General keeps the debug set earlier.
  Logging::initialize(other_path.string(), spdlog::level::trace);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[error] initialize was already called before, ignoring this call\n");
  EXPECT_FALSE(fs::exists(other_path));
  EXPECT_EQ(spdlog::get("General")->level(), spdlog::level::debug);

  Logging::disableConsole();
  fs::remove_all(dir);
}

TEST(Logging, ShortNameFlag) {
  formatter_short_name flag;
  std::tm tm{};
  // Only the exact name General maps to a space; Generalx gets G.
  for (const auto& [name, letter] : {std::pair{"General", " "}, {"Resources", "R"}, {"User", "U"}, {"Generalx", "G"}}) {
    spdlog::details::log_msg msg(name, spdlog::level::info, "x");
    spdlog::memory_buf_t buf;
    flag.format(msg, tm, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()), letter) << name;
  }
  // clone must return a new flag object, since spdlog's pattern formatter copies custom flags that
  // way.
  EXPECT_NE(flag.clone(), nullptr);
}

}  // namespace
