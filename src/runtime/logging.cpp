/*
 * Builds the module's log channels over spdlog. initialize_ makes a console sink and, given a file
 * path, a rotating file sink, then one logger per channel that shares both. Each logger is
 * registered with spdlog and also published as a raw pointer that log reads without a lock. Sinks
 * gate output by their own level (trace or off), apart from each channel's level. Only the first
 * successful initialisation takes effect; later calls log an error and return.
 */
#include "runtime/logging.hpp"

#include "runtime/never_destroyed.hpp"

#include <spdlog/cfg/helpers.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <vector>

std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> Logging::sink_console;
std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> Logging::sink_file;

namespace {
// Indexed by Channel value, so the order must match the enum: General 0, Resources 1, User 2.
const char* const channel_names[] = {"General", "Resources", "User"};
constexpr std::size_t channel_count = std::size(channel_names);

// The channels' loggers, read without a lock: set once, each after its logger is made and held.
std::atomic<spdlog::logger*> channel_loggers[channel_count];
// What holds them: never destroyed (see channel_logger).
NeverDestroyed<std::array<std::shared_ptr<spdlog::logger>, channel_count>> held_loggers;
}  // namespace

spdlog::logger* Logging::channel_logger(Channel channel) noexcept {
  // An unchecked value such as 7 yields null, so log drops the message instead of indexing past
  // the array. The acquire load pairs with the release store made after the logger is held.
  return channel < channel_count ? channel_loggers[channel].load(std::memory_order_acquire) : nullptr;
}

void formatter_short_name::format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) {
  const spdlog::string_view_t name = msg.logger_name;
  // The whole name is compared, length first: "General" prints a blank, while "Resources" prints
  // 'R'.
  const bool general = name.size() == 7 && std::char_traits<char>::compare(name.data(), "General", 7) == 0;
  dest.push_back(general || name.size() == 0 ? ' ' : name.data()[0]);
}

std::unique_ptr<spdlog::custom_flag_formatter> formatter_short_name::clone() const {
  return std::make_unique<formatter_short_name>();
}

const char* Logging::channel_name(Channel channel) noexcept { return channel_names[channel]; }

void Logging::initialize(const std::string& file_path, spdlog::level::level_enum level) {
  Config__Logging config;
  config.console_enabled = false;
  config.console_pattern = "[%l] %v";
  config.file_enabled = false;
  config.file_path = file_path;
  config.file_pattern = "[%Y-%m-%d %H:%M:%S.%e]%N[%L] %v";
  config.rotate_on_open = false;
  config.max_file_size = 1048576;
  config.max_files = 5;
  config.initial_level = level;
  config.env_var_name = "SPDLOG_LEVEL";
  config.levels_string = "=info";
  initialize_(std::move(config));
}

void Logging::initialize_(Config__Logging config) {
  // A set console sink marks a finished initialisation; the catch below clears it again when
  // building a sink throws.
  if (sink_console) {
    log(General, spdlog::level::err, "initialize was already called before, ignoring this call");
    return;
  }

  try {
    sink_console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink_console->set_pattern(config.console_pattern);

    if (!config.file_path.empty()) {
      sink_file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          config.file_path, config.max_file_size, config.max_files, config.rotate_on_open);
      // Timestamps use local time, and each file line ends with "\n".
      auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
      formatter->add_flag<formatter_short_name>('N').set_pattern(config.file_pattern);
      sink_file->set_formatter(std::move(formatter));
    }
  } catch (...) {
    // Without this a file that cannot be opened would block every later attempt.
    sink_console.reset();
    sink_file.reset();
    throw;
  }

  std::vector<spdlog::sink_ptr> sinks{sink_console};
  if (sink_file) sinks.push_back(sink_file);
  // A channel becomes visible to log only once its store below has run; until then its messages
  // are dropped.
  for (std::size_t c = 0; c < channel_count; ++c) {
    auto logger = std::make_shared<spdlog::logger>(channel_names[c], sinks.begin(), sinks.end());
    logger->set_level(config.initial_level);
    spdlog::register_logger(logger);
    // Trace is the lowest level, so every message that passes is flushed at once.
    logger->flush_on(spdlog::level::trace);
    (*held_loggers)[c] = logger;
    channel_loggers[c].store(logger.get(), std::memory_order_release);
  }

  // A string such as "=info" sets every registered logger, overriding initial_level.
  if (!config.levels_string.empty()) configure(config.levels_string);
  if (config.console_enabled)
    enableConsole();
  else
    disableConsole();
  if (config.file_enabled)
    enableFile();
  else
    disableFile();
  // An unset or empty variable leaves the levels as they are.
  if (!config.env_var_name.empty()) configureFromEnvironmentVariable(config.env_var_name);
  // Applied again so that the environment cannot leave a channel below info.
  if (!config.levels_string.empty()) configure(config.levels_string);
}

void Logging::configure(const std::string& levels) { spdlog::cfg::helpers::load_levels(levels); }

void Logging::configureFromEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value && *value) configure(value);
}

void Logging::enableConsole() {
  if (sink_console) sink_console->set_level(spdlog::level::trace);
}

void Logging::disableConsole() {
  if (sink_console) sink_console->set_level(spdlog::level::off);
}

void Logging::enableFile() {
  if (sink_file) sink_file->set_level(spdlog::level::trace);
}

void Logging::disableFile() {
  if (sink_file) sink_file->set_level(spdlog::level::off);
}

void Logging::setLevel(Channel channel, spdlog::level::level_enum level) {
  // This looks the channel up by name in spdlog's registry, so before initialisation it finds
  // nothing and does nothing.
  if (const auto logger = spdlog::get(channel_name(channel))) logger->set_level(level);
}
