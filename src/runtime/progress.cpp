#include "runtime/progress.hpp"

#include "runtime/interrupt.hpp"

#include <utility>

namespace {

[[noreturn]] void throw_cancel() { throw KeyboardInterruptException("Cancel requested."); }

}  // namespace

ProgressCallback::SubTaskScopeGuard::SubTaskScopeGuard(ProgressCallback& owner, double start, double end)
    : owner_(&owner) {
  owner_->starts_.push_back(start);
  owner_->ends_.push_back(end);
}

ProgressCallback::SubTaskScopeGuard::~SubTaskScopeGuard() {
  owner_->starts_.pop_back();
  owner_->ends_.pop_back();
}

ProgressCallback::ProgressCallback(callback_t callback)
    : callback_(std::move(callback)), last_call_(std::chrono::system_clock::now()) {}

void ProgressCallback::operator()(double fraction, const std::string& text) {
  // Ctrl-C must end the run even when nobody listens to the progress.
  if (InterruptSignalHandler::stop_requested()) throw_cancel();
  if (!callback_) return;

  const auto now = std::chrono::system_clock::now();
  if (interval_ > 0 && now - last_call_ < std::chrono::nanoseconds(interval_ * 1000000)) return;
  last_call_ = std::chrono::system_clock::now();

  for (std::size_t i = starts_.size(); i-- > 0;) fraction = fraction * ends_[i] + (1 - fraction) * starts_[i];
  // Called through a copy: the callback may replace or remove itself while it runs.
  const callback_t callback = callback_;
  if (callback(fraction, text)) throw_cancel();
}
