#include "states/distribution_fill.hpp"

#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace distribution_fill {

namespace detail {

std::atomic<bool> linker_held{false};
std::atomic<bool> nodes_here{false};

namespace {
std::atomic<std::chrono::milliseconds::rep> deadline_ms{0};
std::atomic<bool> ring_full{false};
}  // namespace

void hold_linker(const std::atomic<std::size_t>* made, std::size_t ring) {
  const auto full = [&] { return std::all_of(made, made + ring, [](const auto& slot) { return slot.load() != 0; }); };
  // A quiet spell would not do: a maker that the scheduler leaves aside for a while looks done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms.load());
  while (!full() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ring_full.store(full());
}

}  // namespace detail

LinkerHold::LinkerHold(std::chrono::milliseconds deadline) {
  detail::deadline_ms.store(deadline.count());
  detail::ring_full.store(false);
  detail::linker_held.store(true);
}

LinkerHold::~LinkerHold() { detail::linker_held.store(false); }

bool LinkerHold::ring_was_full() const noexcept { return detail::ring_full.load(); }

NodesHere::NodesHere() noexcept { detail::nodes_here.store(true); }

NodesHere::~NodesHere() { detail::nodes_here.store(false); }

namespace {

/// Marks the end of a bucket's chain; also bounds the entry counts of the grouped fill.
constexpr std::uint32_t none = ~std::uint32_t{0};
/// Weights per chunk handed to a worker.
constexpr std::size_t chunk_size = std::size_t{1} << 15;
/// Below this many weights the table stays in cache and entries are inserted as they come.
constexpr std::size_t grouping_threshold = std::size_t{1} << 16;
/// How many entries ahead the calling thread fetches what it is about to touch.
constexpr std::size_t ahead = 16;

template <typename T>
std::unique_ptr<T[]> uninitialised(std::size_t count) {
  return std::make_unique_for_overwrite<T[]>(count);
}

/// Address of the bucket slots of a libstdc++ table (its first word, confirmed by the bucket
/// count that follows), or null; only ever used as a prefetch hint.
const void* const* bucket_slots(const BasicStateDistribution& d) noexcept {
#if defined(__GLIBCXX__)
  std::uintptr_t words[2];
  static_assert(sizeof(BasicStateDistribution::map_t) >= sizeof words);
  std::memcpy(words, static_cast<const void*>(&static_cast<const BasicStateDistribution::map_t&>(d)), sizeof words);
  if (words[1] == d.bucket_count()) return reinterpret_cast<const void* const*>(words[0]);
#endif
  (void)d;
  return nullptr;
}

/// The state of `code` as a key of the table: its own copy of the code.
FockState key(int m, const unsigned char* code, std::size_t n) {
  return FockState(m, FockState::code_buffer_t(code, n));
}

/// The bucket count that reserving room for `count` entries gives the empty table `d`.
std::size_t reserved_bucket_count(const BasicStateDistribution& d, std::size_t count) {
#if defined(__GLIBCXX__)
  const std::__detail::_Prime_rehash_policy policy(d.max_load_factor());
  return policy._M_next_bkt(std::max(policy._M_bkt_for_elements(1), policy._M_bkt_for_elements(count)));
#else
  (void)d;
  return count;
#endif
}

/// Inserts the kept entries as they come: small vectors and other libraries.
BasicStateDistribution fill_in_order(const Source& source, std::size_t kept) {
  BasicStateDistribution d;
  d.reserve(kept);
  const int m = source.m();
  const auto n = static_cast<std::size_t>(source.n());
  std::vector<std::uint32_t> index(std::min(source.size(), chunk_size));
  for (std::size_t lo = 0; lo < source.size(); lo += chunk_size) {
    const std::size_t hi = std::min(source.size(), lo + chunk_size);
    const std::size_t count = source.count(lo, hi);
    source.kept(lo, hi, index.data());
    for (std::size_t k = 0; k < count; ++k)
      d.try_emplace(key(m, source.code(lo + index[k]), n), source.probability(lo + index[k]));
  }
  return d;
}

/// A kept weight: its index among the weights and the bucket of its state.
struct Kept {
  std::uint32_t index;
  std::uint32_t bucket;
};

/// A kept entry by its position among the kept ones, with its bucket.
struct Placed {
  std::uint32_t k;
  std::uint32_t bucket;
};

/// For each kept entry, the following entry of the same bucket (or `none`). The buckets are cut
/// into one range per worker and the entries sorted by range (in order within each range), so
/// that each worker links the entries of its own buckets walking backward, its scattered reads
/// and writes of the last entry of each bucket staying within its share.
std::unique_ptr<std::uint32_t[]> bucket_chains(const Kept* kept, std::size_t count, std::size_t bucket_count,
                                               unsigned threads) {
  auto next = uninitialised<std::uint32_t>(count);
  auto last = uninitialised<std::uint32_t>(bucket_count);
  const auto link = [&](const auto* entries, std::size_t size, const auto& position_of) {
    for (std::size_t i = size; i-- > 0;) {
      if (i >= ahead) __builtin_prefetch(&last[entries[i - ahead].bucket], 1);
      next[position_of(i)] = std::exchange(last[entries[i].bucket], static_cast<std::uint32_t>(position_of(i)));
    }
  };
  const std::size_t chunks = (count + chunk_size - 1) / chunk_size;
  for_each_chunk((bucket_count + chunk_size - 1) / chunk_size, threads, [&](std::size_t c) {
    std::fill(last.get() + c * chunk_size, last.get() + std::min(bucket_count, (c + 1) * chunk_size), none);
  });
  const std::size_t ranges = threads;
  if (ranges == 1) {
    link(kept, count, [](std::size_t i) { return i; });
    return next;
  }
  // range(b) = floor(b * ranges / bucket_count) up to rounding: non-decreasing and below ranges.
  const std::uint64_t scale = (std::uint64_t{ranges} << 32) / bucket_count;
  const auto range = [scale](std::uint32_t b) { return static_cast<std::size_t>((b * scale) >> 32); };
  std::vector<std::size_t> at(chunks * ranges, 0);  // per chunk and range: count, then place
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    std::size_t* counts = &at[c * ranges];
    for (std::size_t k = c * chunk_size; k < std::min(count, (c + 1) * chunk_size); ++k) ++counts[range(kept[k].bucket)];
  });
  std::vector<std::size_t> range_start(ranges + 1, 0);
  std::size_t total = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    range_start[r] = total;
    for (std::size_t c = 0; c < chunks; ++c) total += std::exchange(at[c * ranges + r], total);
  }
  range_start[ranges] = total;
  const auto placed = uninitialised<Placed>(count);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    std::size_t* places = &at[c * ranges];
    for (std::size_t k = c * chunk_size; k < std::min(count, (c + 1) * chunk_size); ++k)
      placed[places[range(kept[k].bucket)]++] = Placed{static_cast<std::uint32_t>(k), kept[k].bucket};
  });
  for_each_chunk(ranges, threads, [&](std::size_t r) {
    const Placed* entries = placed.get() + range_start[r];
    link(entries, range_start[r + 1] - range_start[r], [entries](std::size_t i) { return entries[i].k; });
  });
  return next;
}

/// Writes the kept entries in insertion order into `order`: entry k at its turn when it is the
/// first of its bucket, followed at once by the later entries of the bucket. `done(q)` is told
/// how many are written, every `step` entries and at the end.
template <typename Done>
void insertion_order(const Kept* kept, const std::uint32_t* next, std::size_t count, std::size_t bucket_count,
                     std::uint32_t* order, std::size_t step, const Done& done) {
  std::vector<std::uint64_t> seen((bucket_count + 63) / 64, 0);
  std::size_t q = 0, told = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + ahead < count && next[k + ahead] != none) __builtin_prefetch(&next[next[k + ahead]]);
    const std::uint32_t b = kept[k].bucket;
    std::uint64_t& word = seen[b >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (b & 63);
    if (word & bit) continue;  // already placed after the first entry of its bucket
    word |= bit;
    for (std::uint32_t j = static_cast<std::uint32_t>(k); j != none; j = next[j]) order[q++] = j;
    if (q - told >= step) done(told = q);
  }
  done(q);
}

/// The table of the `kept` entries, `first[c]` of them before chunk c.
BasicStateDistribution fill_kept(const Source& source, const std::vector<std::size_t>& first, std::size_t kept,
                                 unsigned threads, bool nodes_here);

/// The table's node and bucket of a kept state, and the fill's own arrays of kept entries.
double bytes_per_state(int photons) {
  return distribution_node_bytes(photons) + sizeof(void*) + sizeof(Kept) + 2 * sizeof(std::uint32_t);
}

/// What a fill of `kept` entries out of `size` weights takes on `threads` threads: beside the
/// entries, the ring of chunks of nodes, and the heap of the allocator of each thread that makes
/// nodes, which runs up to a megabyte ahead of them; the heaps of as many workers as were live at
/// once before are the process's already, and hold what ran ahead of an earlier fill.
double bytes_of_fill(double kept, double size, int photons, unsigned threads) {
  double bytes = kept * bytes_per_state(photons);
  if (size >= static_cast<double>(grouping_threshold)) {
    const double ring = std::min(std::ceil(kept / static_cast<double>(chunk_size)), 4.0 * threads);
    bytes += ring * chunk_size * (sizeof(BasicStateDistribution::node_type) + sizeof(std::uint32_t));
    const std::size_t makers = threads > 2 ? threads - 2 : 0;
    bytes += static_cast<double>(makers - std::min(makers, resident_workers())) * 1048576.0;
  }
  return bytes;
}

}  // namespace

namespace {

/// The threads of a fill of `size` weights. Under an address-space limit, the calling thread alone:
/// made on workers, the nodes land in the heaps of whichever workers start, which vary from one run
/// to the next with the room left, and a run made again ran out where the one before did not; made
/// here, they take the room that the nodes of the run before left in the same heap.
unsigned fill_threads(double size) {
  return size >= static_cast<double>(grouping_threshold) && !address_space() ? effective_thread_count() : 1;
}

// What the calling thread's last fill made on workers (its nodes and buckets), in bytes; 0 where it
// made them itself.
thread_local double last_fill_on_workers = 0;

// The share of those that the same fill made on workers again takes beyond them: its workers take
// the heaps in which the last ones lie free, charged, though not always each the same, nor all of
// them. Moved to the calling thread instead, the nodes take fresh pages beside those, the run after
// finds less room still and moves them back: each time to fresh pages, a third slower than either
// road.
constexpr double still_needed_again = 0.5;

}  // namespace

double fill_bytes(double kept, int photons) { return bytes_of_fill(kept, kept, photons, fill_threads(kept)); }

BasicStateDistribution fill(const Source& source) {
  const std::size_t size = source.size();
  const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
  const unsigned threads = fill_threads(static_cast<double>(size));
  std::vector<std::size_t> first(chunks + 1, 0);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    first[c + 1] = source.count(c * chunk_size, std::min(size, (c + 1) * chunk_size));
  });
  for (std::size_t c = 0; c < chunks; ++c) first[c + 1] += first[c];
  const std::size_t kept = first[chunks];
  // The table (a node and a bucket per kept state), and beside it the fill's own arrays of the
  // kept entries (their buckets, chains and insertion order). The nodes are small blocks.
  const double nodes = static_cast<double>(kept) * distribution_node_bytes(source.n());
  const double bytes =
      bytes_of_fill(static_cast<double>(kept), static_cast<double>(size), source.n(), threads);
  const auto describe = [&] {
    return std::pair{fmt::format("the output distribution of {} modes and {} photons", source.m(), source.n()),
                     fmt::format("{} states", kept)};
  };
  check_memory(bytes, describe, nodes);
  // Made on workers, the nodes (and the buckets, cleared on a thread of their own) are freed at the
  // top of the workers' heaps of the allocator, which it keeps, charged, for those threads' blocks
  // only, and does not give back: the next run finds that much less room. They are made there only
  // where the memory that the run leaves at its largest holds them (with the heap that the allocator
  // holds free, which a check gives back where it needs it), so that the same run made again finds
  // the room it needs; otherwise on the calling thread.
  const double on_workers =
      (threads > 2 ? nodes : 0) + (threads > 1 ? static_cast<double>(kept) * sizeof(void*) : 0);
  const bool again_on_workers = last_fill_on_workers == on_workers;
  const bool nodes_here =
      detail::nodes_here.load(std::memory_order_relaxed) ||
      (on_workers > 0 && memory_looked_at(bytes) &&
       !memory_left_beside_run(again_on_workers ? on_workers * still_needed_again : on_workers));
  last_fill_on_workers = nodes_here ? 0 : on_workers;
  try {
    return fill_kept(source, first, kept, threads, nodes_here);
  } catch (const MemoryLimitError&) {
    throw;
  } catch (const std::bad_alloc&) {
    // What the check let through and the allocator could not give after all: named all the same.
    const auto [what, sizes] = describe();
    throw_memory_ran_out(bytes, what, sizes);
  }
}

namespace {

BasicStateDistribution fill_kept(const Source& source, const std::vector<std::size_t>& first, std::size_t kept,
                                 unsigned threads, bool nodes_here) {
  const std::size_t size = source.size();
  const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
#if defined(__GLIBCXX__)
  constexpr bool buckets_known = true;  // the bucket of a hash code h is h % bucket_count
#else
  constexpr bool buckets_known = false;
#endif
  if (!buckets_known || size < grouping_threshold || size >= none) return fill_in_order(source, kept);
  // The linking thread writes the table's header at every node, while the makers read the source and
  // their own scalars for every node: on cache lines of its own, the header shares none with them
  // (returned in place, it would lie in the caller's frame, wherever that puts it).
  struct alignas(64) Table {
    BasicStateDistribution d;
  } table;
  BasicStateDistribution& d = table.d;
  const std::size_t bucket_count = reserved_bucket_count(d, kept);
  if (bucket_count >= none) return fill_in_order(source, kept);
  // The table's buckets are cleared while the states are hashed and grouped, on a thread of their
  // own where the run has workers and room: freed, they stay in that thread's heap of the allocator,
  // charged, which a run on the calling thread alone cannot use.
  std::future<void> reserving;
  try {
    if (threads > 1 && !nodes_here && threads_that_fit(1) == 1) reserving = start_thread([&] { d.reserve(kept); });
  } catch (const MemoryLimitError&) {
  } catch (const ThreadRefusedError&) {
  }
  if (!reserving.valid()) d.reserve(kept);

  const int m = source.m();
  const auto n = static_cast<std::size_t>(source.n());

  // The kept entries with the buckets of their states, hashed on the workers.
  auto entries = uninitialised<Kept>(kept);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const std::size_t lo = c * chunk_size, hi = std::min(size, (c + 1) * chunk_size);
    std::vector<std::uint32_t> index(first[c + 1] - first[c]);
    source.kept(lo, hi, index.data());
    for (std::size_t k = first[c]; k < first[c + 1]; ++k) {
      const auto i = static_cast<std::uint32_t>(lo + index[k - first[c]]);  // size < 2^32 here
      const FockState state(m, FockState::code_buffer_t::view(source.code(i), n));
      entries[k] = Kept{i, static_cast<std::uint32_t>(std::hash<FockState>{}(state) % bucket_count)};
    }
  });
  std::unique_ptr<std::uint32_t[]> next = bucket_chains(entries.get(), kept, bucket_count, threads);
  if (reserving.valid()) {
    reserving.get();
    // Joined before the makers start: a thread gives its heap of the allocator back only as it
    // exits, after its task, and a maker that found none free would map a new one.
    reserving = std::future<void>();
  }
  if (d.bucket_count() != bucket_count) return fill_in_order(source, kept);  // not the expected table

  // Three stages run at once, chunk by chunk: one worker writes the insertion order, the others
  // make the nodes of the entries in that order into a ring of chunks, and the calling thread
  // links the chunks made, reading them in sequence. Each bucket's entries go in together: its
  // chain and the nodes around it are the nodes just linked. A node's memory is fresh, and its
  // first touch costs more than all the rest: the workers take it on, each node coming out of
  // a one-entry table of the same type as a node handle, so that the calling thread only links.
  // Where the nodes are made on the calling thread (`nodes_here`), a worker links them meanwhile,
  // which takes no memory of its own.
  const auto order = uninitialised<std::uint32_t>(kept);
  const std::size_t parts = (kept + chunk_size - 1) / chunk_size;
  // Four chunks a thread keep the makers ahead of the linking thread (counted in bytes_of_fill).
  const std::size_t ring = std::min<std::size_t>(parts, 4 * static_cast<std::size_t>(threads));
  const auto nodes = std::make_unique<BasicStateDistribution::node_type[]>(ring * chunk_size);
  const auto buckets = uninitialised<std::uint32_t>(ring * chunk_size);
  const auto made = std::make_unique<std::atomic<std::size_t>[]>(ring);  // 1 + the chunk in each slot
  std::atomic<std::size_t> ordered{0};   // entries whose place is written
  std::atomic<std::size_t> inserted{0};  // chunks inserted
  std::atomic<bool> abandoned{false};
  // After a failure anywhere, every stage stops at its next wait: the flag first, then each
  // watched value changes to one that no wait is for (a wait on a value it still has sleeps on,
  // notified or not; an empty slot holds 0).
  const auto abandon = [&]() noexcept {
    constexpr std::size_t gone = ~std::size_t{0};
    abandoned.store(true);
    ordered.store(gone);
    ordered.notify_all();
    inserted.store(gone);
    inserted.notify_all();
    for (std::size_t s = 0; s < ring; ++s) {
      made[s].store(gone);
      made[s].notify_all();
    }
  };
  // Every stage fails the same way: the others are let go, then the failure goes on.
  const auto or_abandon = [&](const auto& stage) {
    try {
      stage();
    } catch (...) {
      abandon();
      throw;
    }
  };
  const auto write_order = [&] {
    or_abandon([&] {
      insertion_order(entries.get(), next.get(), kept, bucket_count, order.get(), chunk_size, [&](std::size_t q) {
        ordered.store(q);
        ordered.notify_all();
      });
    });
    next.reset();
  };
  const auto make_nodes = [&](std::size_t c) {
    const std::size_t lo = c * chunk_size, hi = std::min(kept, (c + 1) * chunk_size);
    for (std::size_t w = ordered.load(); w < hi && !abandoned.load(); w = ordered.load()) ordered.wait(w);
    // The slot is free once the chunk that held it, ring chunks back, is inserted.
    for (std::size_t i = inserted.load(); c >= ring && i <= c - ring && !abandoned.load(); i = inserted.load())
      inserted.wait(i);
    if (abandoned.load()) return;
    const std::size_t slot = c % ring, base = slot * chunk_size;
    or_abandon([&] {
      BasicStateDistribution maker;
      for (std::size_t q = lo; q < hi; ++q) {
        if (q + 2 * ahead < hi) __builtin_prefetch(&entries[order[q + 2 * ahead]]);
        if (q + ahead < hi) source.prefetch(entries[order[q + ahead]].index);
        const Kept& e = entries[order[q]];
        buckets[base + q - lo] = e.bucket;
        const auto node = maker.try_emplace(key(m, source.code(e.index), n), source.probability(e.index)).first;
        nodes[base + q - lo] = maker.extract(node);
      }
    });
    made[slot].store(c + 1);
    made[slot].notify_all();
  };
  std::atomic<std::size_t> next_part{0};
  std::atomic<bool> helping{false};
  const auto make_parts = [&] {
    for (std::size_t c; !abandoned.load() && (c = next_part.fetch_add(1)) < parts;) make_nodes(c);
  };
  const void* const* slots = bucket_slots(d);
  // Links the chunks in sequence as they are made; `makes`: the linking thread makes each first.
  const auto link_parts = [&](bool makes) {
    // Only makers of their own can get ahead of the linking thread.
    if (detail::linker_held.load(std::memory_order_relaxed) && !makes) [[unlikely]]
      detail::hold_linker(made.get(), ring);
    for (std::size_t c = 0; c < parts; ++c) {
      if (makes) make_nodes(c);
      const std::size_t slot = c % ring, base = slot * chunk_size;
      std::size_t v = made[slot].load();
      for (; v < c + 1 && !abandoned.load(); v = made[slot].load()) made[slot].wait(v);
      if (abandoned.load()) break;
      // A later chunk in the slot took it before this one was linked: its nodes are gone, and
      // waiting for them would never end.
      if (v != c + 1) throw std::logic_error("distribution fill: a ring slot was taken before its chunk was linked");
      const std::size_t count = std::min(kept, (c + 1) * chunk_size) - c * chunk_size;
      for (std::size_t q = 0; q < count; ++q) {
        if (q + ahead < count) {
          if (slots) __builtin_prefetch(slots + buckets[base + q + ahead], 1);
          __builtin_prefetch(&nodes[base + q + ahead].key());
        }
        // A code too long for the state's own buffer lies behind it.
        if (q + ahead / 2 < count) __builtin_prefetch(nodes[base + q + ahead / 2].key().code().data());
        d.insert(std::move(nodes[base + q]));
      }
      inserted.store(c + 1);
      inserted.notify_all();
    }
  };
  // Joined before the arrays they fill go, also on failure (a future of std::async waits), once
  // every stage is let go.
  std::future<void> ordering, making, linking;
  struct Release {
    const decltype(abandon)& let_go;
    ~Release() { let_go(); }
  } release_on_exit{abandon};
  if (threads > 2 && threads_that_fit(2) == 2) {
    try {
      // The workers take the chunks in turn; the one writing the order joins them when it is done.
      ordering = start_thread([&] {
        write_order();
        if (helping.load()) make_parts();
      });
      if (nodes_here) {
        linking = start_thread([&] { or_abandon([&] { link_parts(false); }); });
      } else {
        // A helper that cannot start fails the stage like any other failure: the order's worker may
        // have finished without joining it, and nothing else would make the nodes.
        making = start_thread([&] {
          or_abandon([&] { for_each_chunk(threads - 2, threads - 2, [&](std::size_t) { make_parts(); }); });
        });
        helping.store(true);
      }
    } catch (const MemoryLimitError&) {
      // No thread to spare: what is not running is done here, in turn.
    } catch (const ThreadRefusedError&) {
    }
  }
  if (!ordering.valid()) write_order();
  if (linking.valid())
    make_parts();
  else
    link_parts(!making.valid());
  // The first failure of a stage, once all are joined.
  std::exception_ptr error;
  for (std::future<void>* stage : {&ordering, &making, &linking}) {
    if (!stage->valid()) continue;
    try {
      stage->get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  return std::move(d);
}

}  // namespace

}  // namespace distribution_fill
