#include "runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

namespace parallel_detail {

std::atomic<bool> failure_armed{false};

namespace {
constexpr std::size_t disarmed = ~std::size_t{0};
/// Starts left before the one that fails, or `disarmed`.
std::atomic<std::size_t> starts_left{disarmed};
std::atomic<bool> failed{false};
}  // namespace

void count_start() {
  std::size_t left = starts_left.load();
  while (left != disarmed && !starts_left.compare_exchange_weak(left, left == 0 ? disarmed : left - 1)) {
  }
  if (left != 0) return;
  failed.store(true);
  // What std::thread throws when the system has no thread to give.
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace parallel_detail

ThreadStartFailure::ThreadStartFailure(std::size_t k) {
  parallel_detail::failed.store(false);
  parallel_detail::starts_left.store(k);
  parallel_detail::failure_armed.store(true);
}

ThreadStartFailure::~ThreadStartFailure() {
  parallel_detail::failure_armed.store(false);
  parallel_detail::starts_left.store(parallel_detail::disarmed);
}

bool ThreadStartFailure::happened() const noexcept { return parallel_detail::failed.load(); }

void for_each_chunk(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t c; !failed.load(std::memory_order_relaxed) && (c = next.fetch_add(1)) < count;) {
      try {
        body(c);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  };
  std::vector<std::future<void>> workers;
  std::exception_ptr error;
  try {
    const std::size_t helpers = count > 1 && threads > 1 ? std::min<std::size_t>(threads, count) - 1 : 0;
    workers.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) workers.push_back(start_thread(work));
    work();
  } catch (...) {
    error = std::current_exception();
    failed.store(true, std::memory_order_relaxed);
  }
  for (auto& w : workers) {
    try {
      w.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

void touch_pages(void* p, std::size_t bytes, unsigned threads) {
  constexpr std::size_t page = 4096;
  constexpr std::size_t chunk = std::size_t{1} << 24;
  auto* bytes_at = static_cast<volatile unsigned char*>(p);
  for_each_chunk((bytes + chunk - 1) / chunk, threads, [&](std::size_t c) {
    const std::size_t hi = std::min(bytes, (c + 1) * chunk);
    for (std::size_t b = c * chunk; b < hi; b += page) bytes_at[b] = 0;
  });
}
