#include "states/distribution_fill.hpp"

#include "runtime/config.hpp"
#include "runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

namespace distribution_fill {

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

/// For each kept entry, the following entry of the same bucket (or `none`), by one backward pass.
std::unique_ptr<std::uint32_t[]> bucket_chains(const Kept* kept, std::size_t count, std::size_t bucket_count) {
  auto next = uninitialised<std::uint32_t>(count);
  std::vector<std::uint32_t> last(bucket_count, none);
  for (std::size_t k = count; k-- > 0;) {
    if (k >= ahead) __builtin_prefetch(&last[kept[k - ahead].bucket], 1);
    std::uint32_t& l = last[kept[k].bucket];
    next[k] = l;
    l = static_cast<std::uint32_t>(k);
  }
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

}  // namespace

BasicStateDistribution fill(const Source& source) {
  const std::size_t size = source.size();
  const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
  const unsigned threads = size >= grouping_threshold ? effective_thread_count() : 1;
  std::vector<std::size_t> first(chunks + 1, 0);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    first[c + 1] = source.count(c * chunk_size, std::min(size, (c + 1) * chunk_size));
  });
  for (std::size_t c = 0; c < chunks; ++c) first[c + 1] += first[c];
  const std::size_t kept = first[chunks];

#if defined(__GLIBCXX__)
  constexpr bool buckets_known = true;  // the bucket of a hash code h is h % bucket_count
#else
  constexpr bool buckets_known = false;
#endif
  if (!buckets_known || size < grouping_threshold || size >= none) return fill_in_order(source, kept);
  BasicStateDistribution d;
  d.reserve(kept);
  const std::size_t bucket_count = d.bucket_count();
  if (bucket_count >= none) return fill_in_order(source, kept);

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
  std::unique_ptr<std::uint32_t[]> next = bucket_chains(entries.get(), kept, bucket_count);

  // Three stages run at once, chunk by chunk: one worker writes the insertion order, the others
  // gather the entries in that order into a ring of chunks, and the calling thread inserts the
  // chunks gathered, reading them in sequence. Each bucket's entries go in together: its chain
  // and the nodes around it are the nodes just linked. Fresh memory comes no faster from several
  // threads, so the nodes are made on the calling thread.
  const auto order = uninitialised<std::uint32_t>(kept);
  const std::size_t parts = (kept + chunk_size - 1) / chunk_size;
  const std::size_t ring = std::min<std::size_t>(parts, 4 * static_cast<std::size_t>(threads));
  const auto probabilities = uninitialised<double>(ring * chunk_size);
  const auto buckets = uninitialised<std::uint32_t>(ring * chunk_size);
  const auto codes = uninitialised<unsigned char>(ring * chunk_size * n);
  const auto gathered = std::make_unique<std::atomic<std::size_t>[]>(ring);  // 1 + the chunk in each slot
  std::atomic<std::size_t> ordered{0};   // entries whose place is written
  std::atomic<std::size_t> inserted{0};  // chunks inserted
  std::atomic<bool> abandoned{false};
  const auto write_order = [&] {
    insertion_order(entries.get(), next.get(), kept, bucket_count, order.get(), chunk_size, [&](std::size_t q) {
      ordered.store(q, std::memory_order_release);
      ordered.notify_all();
    });
    next.reset();
  };
  const auto gather = [&](std::size_t c) {
    const std::size_t lo = c * chunk_size, hi = std::min(kept, (c + 1) * chunk_size);
    for (std::size_t w = ordered.load(std::memory_order_acquire); w < hi; w = ordered.load(std::memory_order_acquire))
      ordered.wait(w, std::memory_order_acquire);
    // The slot is free once the chunk that held it, ring chunks back, is inserted.
    for (std::size_t i = inserted.load(std::memory_order_acquire); i + ring <= c; i = inserted.load(std::memory_order_acquire))
      inserted.wait(i, std::memory_order_acquire);
    if (abandoned.load(std::memory_order_relaxed)) return;
    const std::size_t slot = c % ring, base = slot * chunk_size;
    for (std::size_t q = lo; q < hi; ++q) {
      if (q + 2 * ahead < hi) __builtin_prefetch(&entries[order[q + 2 * ahead]]);
      if (q + ahead < hi) source.prefetch(entries[order[q + ahead]].index);
      const Kept& e = entries[order[q]];
      probabilities[base + q - lo] = source.probability(e.index);
      buckets[base + q - lo] = e.bucket;
      std::memcpy(codes.get() + (base + q - lo) * n, source.code(e.index), n);
    }
    gathered[slot].store(c + 1, std::memory_order_release);
    gathered[slot].notify_one();
  };
  // Joined before the arrays they fill go, also on failure (a future of std::async waits), once
  // any worker waiting for a slot is let go.
  std::future<void> ordering, gathering;
  struct Release {
    std::atomic<bool>& abandoned;
    std::atomic<std::size_t>& inserted;
    ~Release() {
      abandoned.store(true, std::memory_order_relaxed);
      inserted.store(~std::size_t{0}, std::memory_order_release);
      inserted.notify_all();
    }
  } release_on_exit{abandoned, inserted};
  if (threads > 2) {
    try {
      ordering = std::async(std::launch::async, write_order);
      gathering = std::async(std::launch::async, [&] { for_each_chunk(parts, threads - 2, gather); });
    } catch (const std::system_error&) {
      // No thread to spare: what is not running is done here, in turn.
    }
  }
  if (!ordering.valid()) write_order();
  const void* const* slots = bucket_slots(d);
  for (std::size_t c = 0; c < parts; ++c) {
    if (!gathering.valid()) gather(c);
    const std::size_t slot = c % ring, base = slot * chunk_size;
    for (std::size_t v = gathered[slot].load(std::memory_order_acquire); v != c + 1;
         v = gathered[slot].load(std::memory_order_acquire))
      gathered[slot].wait(v, std::memory_order_acquire);
    const std::size_t count = std::min(kept, (c + 1) * chunk_size) - c * chunk_size;
    for (std::size_t q = 0; q < count; ++q) {
      if (slots && q + ahead < count) __builtin_prefetch(slots + buckets[base + q + ahead], 1);
      d.try_emplace(key(m, codes.get() + (base + q) * n, n), probabilities[base + q]);
    }
    inserted.store(c + 1, std::memory_order_release);
    inserted.notify_all();
  }
  if (ordering.valid()) ordering.get();
  if (gathering.valid()) gathering.get();
  return d;
}

}  // namespace distribution_fill
