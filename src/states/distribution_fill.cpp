#include "states/distribution_fill.hpp"

#include "runtime/config.hpp"
#include "runtime/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace distribution_fill {

namespace {

using Node = BasicStateDistribution::node_type;

/// Marks the end of a bucket's chain; also bounds the entry counts this path takes.
constexpr std::uint32_t none = ~std::uint32_t{0};
/// Weights (and entries) per chunk handed to a worker.
constexpr std::size_t chunk_size = std::size_t{1} << 15;
/// Below this many weights everything runs on the calling thread, in order.
constexpr std::size_t parallel_threshold = std::size_t{1} << 16;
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

/// Inserts the kept entries in order on the calling thread: small vectors and other libraries.
BasicStateDistribution fill_in_order(const Source& source, std::size_t kept) {
  BasicStateDistribution d;
  d.reserve(kept);
  std::vector<std::uint32_t> index(std::min(source.size(), chunk_size));
  FockState scratch;
  for (std::size_t lo = 0; lo < source.size(); lo += chunk_size) {
    const std::size_t hi = std::min(source.size(), lo + chunk_size);
    const std::size_t count = source.count(lo, hi);
    source.kept(lo, hi, index.data());
    for (std::size_t k = 0; k < count; ++k)
      d.try_emplace(source.state(index[k], scratch), source.probability(index[k]));  // copies own their code
  }
  return d;
}

/// A kept weight: its probability, its index among the weights and the bucket of its state.
struct Kept {
  double probability;
  std::uint32_t index;
  std::uint32_t bucket;
};

/// The kept positions in insertion order: position k at its turn when it is the first of its
/// bucket, followed by the later positions of the bucket.
std::unique_ptr<std::uint32_t[]> insertion_order(const Kept* kept, std::size_t count, std::size_t bucket_count) {
  auto next = uninitialised<std::uint32_t>(count);
  {
    std::vector<std::uint32_t> last(bucket_count, none);
    for (std::size_t k = count; k-- > 0;) {
      if (k >= ahead) __builtin_prefetch(&last[kept[k - ahead].bucket], 1);
      std::uint32_t& l = last[kept[k].bucket];
      next[k] = l;
      l = static_cast<std::uint32_t>(k);
    }
  }
  auto order = uninitialised<std::uint32_t>(count);
  std::vector<std::uint64_t> seen((bucket_count + 63) / 64, 0);
  std::size_t q = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + ahead < count && next[k + ahead] != none) __builtin_prefetch(&next[next[k + ahead]]);
    const std::uint32_t b = kept[k].bucket;
    std::uint64_t& word = seen[b >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (b & 63);
    if (word & bit) continue;  // placed after the first entry of its bucket
    word |= bit;
    for (std::uint32_t j = static_cast<std::uint32_t>(k); j != none; j = next[j]) order[q++] = j;
  }
  return order;
}

/// Nodes made on a worker for one chunk of the insertion order, with their buckets.
struct Batch {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> buckets;
};

}  // namespace

BasicStateDistribution fill(const Source& source) {
  const std::size_t size = source.size();
  const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
  const unsigned threads = size >= parallel_threshold ? effective_thread_count() : 1;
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
  if (!buckets_known || threads <= 1 || size >= none) return fill_in_order(source, kept);
  BasicStateDistribution d;
  d.reserve(kept);
  const std::size_t bucket_count = d.bucket_count();
  if (bucket_count >= none) return fill_in_order(source, kept);

  // The kept entries with their buckets, by chunk on the workers.
  auto entries = uninitialised<Kept>(kept);
  for_each_chunk(chunks, threads, [&](std::size_t c) {
    const std::size_t lo = c * chunk_size, hi = std::min(size, (c + 1) * chunk_size);
    std::uint32_t index[chunk_size];
    source.kept(lo, hi, index);
    FockState scratch;
    for (std::size_t k = first[c]; k < first[c + 1]; ++k) {
      const std::uint32_t i = index[k - first[c]];
      const std::size_t h = std::hash<FockState>{}(source.state(i, scratch));
      entries[k] = Kept{source.probability(i), i, static_cast<std::uint32_t>(h % bucket_count)};
    }
  });
  const std::unique_ptr<std::uint32_t[]> order = insertion_order(entries.get(), kept, bucket_count);

  // The workers make the nodes of the next chunks of the insertion order while the calling thread
  // links the current one; batch c + window reuses the batch of chunk c once it is linked.
  const std::size_t batches = (kept + chunk_size - 1) / chunk_size;
  const std::size_t window = std::min<std::size_t>(batches, 2 * static_cast<std::size_t>(threads));
  std::vector<Batch> ready(window);
  std::vector<std::future<void>> making(window);
  const auto make = [&](std::size_t c) {
    making[c % window] = std::async(std::launch::async, [&, c, batch = &ready[c % window]] {
      batch->nodes.clear();
      batch->buckets.clear();
      BasicStateDistribution scratch_table;  // kept empty: it only makes nodes
      FockState scratch;
      const std::size_t lo = c * chunk_size, hi = std::min(kept, (c + 1) * chunk_size);
      for (std::size_t q = lo; q < hi; ++q) {
        // The later entries of a bucket lie anywhere: their records, then their states, are
        // fetched a few steps ahead.
        if (q + 2 * ahead < hi) __builtin_prefetch(&entries[order[q + 2 * ahead]]);
        if (q + ahead < hi) source.prefetch(entries[order[q + ahead]].index);
        const Kept& e = entries[order[q]];
        const auto it = scratch_table.try_emplace(source.state(e.index, scratch), e.probability).first;
        batch->nodes.push_back(scratch_table.extract(it));
        batch->buckets.push_back(e.bucket);
      }
    });
  };
  const void* const* slots = bucket_slots(d);
  try {
    for (std::size_t c = 0; c < window; ++c) make(c);
    for (std::size_t c = 0; c < batches; ++c) {
      making[c % window].get();
      Batch& batch = ready[c % window];
      const std::size_t count = batch.nodes.size();
      for (std::size_t q = 0; q < count; ++q) {
        if (slots && q + ahead < count) __builtin_prefetch(slots + batch.buckets[q + ahead], 1);
        d.insert(std::move(batch.nodes[q]));
      }
      if (c + window < batches) make(c + window);
    }
  } catch (...) {
    for (auto& f : making)
      if (f.valid()) f.wait();
    throw;
  }
  return d;
}

}  // namespace distribution_fill
