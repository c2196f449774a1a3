#pragma once

#include <cstddef>
#include <functional>

/// Runs body(c) for every c < count, on the calling thread and up to `threads` - 1 workers
/// started with std::async, each taking the next chunk in turn. After a failure no new chunk is
/// started; the first failure is rethrown once every worker has stopped.
void for_each_chunk(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);
