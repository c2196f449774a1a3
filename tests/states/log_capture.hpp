#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

/// Collects the lines that one log channel writes while it lives, whether or not logging was
/// initialised (a stand-in channel is registered and dropped again when it was not).
class LogCapture {
 public:
  explicit LogCapture(const std::string& channel) : name_(channel) {
    logger_ = spdlog::get(name_);
    if (!logger_) {
      logger_ = std::make_shared<spdlog::logger>(name_);
      spdlog::register_logger(logger_);
      registered_ = true;
    }
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
    sink_->set_pattern("[%l] %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    if (registered_) spdlog::drop(name_);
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
  bool registered_ = false;
};
