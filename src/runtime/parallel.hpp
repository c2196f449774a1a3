#pragma once

#include <cstddef>
#include <functional>

/// Runs body(c) for every c < count, on the calling thread and up to `threads` - 1 workers
/// started with std::async, each taking the next chunk in turn. After a failure no new chunk is
/// started; the first failure is rethrown once every worker has stopped.
void for_each_chunk(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

/// Writes a zero into every page of the `bytes` bytes at `p`, several threads at once, so that
/// the kernel provides a large fresh allocation in parallel rather than on the thread that
/// first fills it. `p` must point to allocated storage that holds no object yet.
void touch_pages(void* p, std::size_t bytes, unsigned threads);
