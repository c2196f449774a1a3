#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/// Reports the progress of a long computation to a user function (fraction, text) -> stop?,
/// at most once per interval, with nested sub-task ranges mapped onto the overall range.
/// A stop answer or a Ctrl-C that the run hears ends it with KeyboardInterruptException "Cancel requested.".
class ProgressCallback {
 public:
  /// The user's reporter: takes the overall fraction done and a short text, returns true to stop.
  using callback_t = std::function<bool(double, const std::string&)>;

  /// Keeps the range [start, end] open inside the current one for as long as it lives.
  class SubTaskScopeGuard {
   public:
    SubTaskScopeGuard(ProgressCallback& owner, double start, double end);
    ~SubTaskScopeGuard();
    SubTaskScopeGuard(const SubTaskScopeGuard&) = delete;
    SubTaskScopeGuard& operator=(const SubTaskScopeGuard&) = delete;

   private:
    ProgressCallback* owner_;
  };

  /// Wraps `callback` (possibly empty); interval 1000 ms; the interval starts now.
  explicit ProgressCallback(callback_t callback = {});

  /// The user's reporter (empty when none is set); a new one replaces it without touching the sub-tasks.
  const callback_t& callback() const noexcept { return callback_; }
  void set_callback(callback_t callback) noexcept { callback_ = std::move(callback); }

  /// Minimum time between two calls of the callback, in milliseconds; 0 or less lets every report through.
  std::int64_t interval() const noexcept { return interval_; }
  void set_interval(std::int64_t milliseconds) noexcept { interval_ = milliseconds; }

  /// Opens the sub-range [start, end] of the current range until the guard dies.
  SubTaskScopeGuard sub_task(double start, double end) { return SubTaskScopeGuard(*this, start, end); }

  /// Reports `fraction` of the innermost open range, mapped through every open range:
  /// f <- f*end + (1-f)*start, innermost first.
  void operator()(double fraction, const std::string& text);

 private:
  callback_t callback_;
  std::int64_t interval_ = 1000;
  std::vector<double> starts_;
  std::vector<double> ends_;
  std::chrono::system_clock::time_point last_call_;
};
