#include "runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <vector>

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
    for (std::size_t t = 0; t < helpers; ++t) workers.push_back(std::async(std::launch::async, work));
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
