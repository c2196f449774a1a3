#pragma once

#include <atomic>
#include <exception>
#include <string>

/// Ctrl-C handling: a flag the SIGINT handler sets and long computations poll.
namespace InterruptSignalHandler {

/// Set by SIGINT and by cancelling progress callbacks; cleared only by the
/// next long-running entry point.
extern std::atomic<bool> interrupted;

/// The SIGINT handler: sets `interrupted` for signal 2, ignores any other.
/// Async-signal-safe: it only performs one lock-free atomic exchange.
void handle_sigint(int signum);

/// Clears the flag and installs `handle_sigint` for SIGINT for good (no restore); long calls
/// hold a Scope instead, so that Ctrl-C outside them stays the interpreter's.
void arm();

/// Arms for the lifetime of one long call, then hands SIGINT back to whoever
/// held it before (usually the interpreter), so Ctrl-C outside our calls keeps
/// its usual meaning. Scopes may overlap, nested on one thread or on several
/// threads at once: the first to open clears the flag and saves the previous
/// disposition, the last to close restores it, whatever the closing order.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace InterruptSignalHandler

/// Thrown by interrupted computations; the module turns it into KeyboardInterrupt.
class KeyboardInterruptException : public std::exception {
 public:
  explicit KeyboardInterruptException(std::string message) : message_(std::move(message)) {}
  ~KeyboardInterruptException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
