#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/logging.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

/// The channels log only once logging is initialised, as the module's users initialise it: a test
/// that reads a channel initialises it first (console and file off, as by default).
inline void initialize_logging_for_tests() {
  if (!Logging::sink_console) Logging::initialize("", spdlog::level::info);
}

/// Collects the lines that one log channel writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& channel) : name_(channel) {
    initialize_logging_for_tests();
    logger_ = spdlog::get(name_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
    sink_->set_pattern("[%l] %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged so far, one "[level] message" line each.
  std::string text() const { return out_.str(); }

 private:
  std::string name_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};
