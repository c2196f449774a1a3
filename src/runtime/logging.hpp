#pragma once

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

/// Settings of one logging initialisation.
struct Config__Logging {
  bool console_enabled = false;          ///< console sink switched on after initialisation
  std::string console_pattern;           ///< spdlog pattern of console lines
  bool file_enabled = false;             ///< file sink switched on after initialisation
  std::string file_path;                 ///< rotating log file; empty for none
  std::string file_pattern;              ///< spdlog pattern of file lines (%N: channel letter)
  bool rotate_on_open = false;           ///< rotate the file when it is opened
  std::uint64_t max_file_size = 0;       ///< bytes before rotation
  std::uint64_t max_files = 0;           ///< rotated files kept
  spdlog::level::level_enum initial_level = spdlog::level::info;  ///< level given to every channel first
  std::string env_var_name;              ///< environment variable of spdlog levels; empty for none
  std::string levels_string;             ///< spdlog levels applied before and after the environment
};

/// Pattern flag %N: a blank for the General channel, else the channel name's first letter.
class formatter_short_name : public spdlog::custom_flag_formatter {
 public:
  ~formatter_short_name() override = default;
  void format(const spdlog::details::log_msg& msg, const std::tm& time, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

/// The module's log channels over spdlog. Nothing is logged before `initialize`.
class Logging {
 public:
  // A fixed underlying type makes every 32-bit value a valid Channel: callers may hold an unknown
  // one (Python's logging.channel(7)) until it is checked, which is undefined for a bare enum.
  /// Log channels; each is an spdlog logger of the same name.
  enum Channel : unsigned { General = 0, Resources = 1, User = 2 };

  /// Console sink shared by the channels; empty before the first initialisation.
  static std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink_console;
  /// Rotating file sink; empty unless initialised with a file path.
  static std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink_file;

  /// Name of a channel's logger.
  static const char* channel_name(Channel channel) noexcept;

  /// Creates the sinks and channels with the module's defaults; both sinks start switched off
  /// and every channel at info. Later calls only log that they are ignored.
  static void initialize(const std::string& file_path, spdlog::level::level_enum level);
  /// Creates the sinks and channels from `config`; see `initialize`.
  static void initialize_(Config__Logging config);
  /// Applies an spdlog levels string ("name=level,...", "=level" for all).
  static void configure(const std::string& levels);
  /// Applies the levels string held by environment variable `name`, when set and not empty.
  static void configureFromEnvironmentVariable(const std::string& name);
  /// Lets every message through the console sink.
  static void enableConsole();
  /// Blocks every message at the console sink.
  static void disableConsole();
  /// Lets every message through the file sink.
  static void enableFile();
  /// Blocks every message at the file sink.
  static void disableFile();
  /// Sets one channel's level; nothing before initialisation.
  static void setLevel(Channel channel, spdlog::level::level_enum level);

  /// Formats and logs a message on `channel` when its level lets it through; does nothing
  /// before initialisation.
  template <typename... Args>
  static void log(Channel channel, spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
                  Args&&... args) {
    spdlog::logger* const logger = channel_logger(channel);
    if (!logger) return;
    if constexpr (sizeof...(Args) == 0) {
      logger->log(level, spdlog::string_view_t(format));
    } else {
      logger->log(level, format, std::forward<Args>(args)...);
    }
  }

 private:
  /// The channel's logger, null before initialisation. Kept for good, as its sinks are by it: a
  /// thread that logs as the program ends finds it after the exit handlers, which destroy the
  /// registry of spdlog.
  static spdlog::logger* channel_logger(Channel channel) noexcept;
};
