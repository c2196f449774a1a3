#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

/// Raised, before anything is allocated, when a structure would need more memory than the
/// machine has; Python sees it as MemoryError with the same message.
class MemoryLimitError : public std::bad_alloc {
 public:
  explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Bytes this process can hope to hold: the machine's physical memory, or the process's
/// address-space or data limit when lower.
std::uint64_t memory_limit() noexcept;

/// "Not enough memory for {what}: {bytes} needed ({sizes}), {limit} on this machine", raised as
/// MemoryLimitError when `bytes` exceeds memory_limit(). `bytes` is a double so that products of
/// counts saturate instead of wrapping round.
void check_memory(double bytes, const std::string& what, const std::string& sizes);
