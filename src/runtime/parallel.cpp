#include "runtime/parallel.hpp"

#include "runtime/allocator_heaps.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"
#include "runtime/never_destroyed.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::atomic<std::size_t> live_workers{0};     // started by start_thread, task not ended
std::atomic<std::uint64_t> worker_starts{0};  // every start so far
std::atomic<std::size_t> most_live_workers{0};  // live at once, at most

// What a new thread maps: its stack with its guard, and glibc's heap for a thread (HEAP_MAX_SIZE,
// twice the largest threshold for mapping a block on its own).
struct ThreadBytes {
  std::uint64_t stack;
  std::uint64_t heap;
};

ThreadBytes thread_bytes() noexcept { return ThreadBytes{thread_stack_bytes(), thread_heap_bytes()}; }

// glibc makes no more heaps than 8 per core; threads beyond share them.
std::size_t most_heaps() noexcept {
  return 8 * static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
}

// glibc keeps the stacks of ended threads mapped for new ones, up to 40 MiB.
constexpr std::uint64_t cached_stack_bytes = std::uint64_t{40} << 20;

// The open reservations, by value: a record never points into the stack of the thread that
// opened it, which a fork's child has not.
struct Reservation {
  std::uint64_t id;
  pthread_t owner;
  std::uint64_t mark;   // the mapped size that the run may reach
  std::size_t heaps;    // the allocator's heaps when it opened
  std::uint64_t starts; // worker starts made before it opened
  std::uint64_t credit; // of the run's bytes, those counted in the heap that the allocator held free
  double bytes;         // the run's bytes, where they fitted when it opened; else 0
};
std::mutex reservations_mutex;
// Never destroyed: a thread that checks a run's memory as the program ends reads it after the exit
// handlers.
NeverDestroyed<std::vector<Reservation>> open_reservations;
std::vector<Reservation>& reservations = *open_reservations;  // guarded by the mutex
std::uint64_t last_reservation = 0;     // guarded by the mutex

// The address space that `count` new threads map when `free_heaps` heaps are free for them and
// `heaps` exist: each its stack, the ones without a free heap a heap each, and the first of
// those as much again, the heap being mapped inside twice its size to align it.
std::uint64_t new_thread_bytes(std::size_t count, std::size_t free_heaps, std::size_t heaps) noexcept {
  const ThreadBytes bytes = thread_bytes();
  std::size_t made = count > free_heaps ? count - free_heaps : 0;
  made = std::min(made, heaps < most_heaps() ? most_heaps() - heaps : 0);
  return count * bytes.stack + made * bytes.heap + (made > 0 ? bytes.heap : 0);
}

std::size_t free_heaps(std::size_t heaps) noexcept {
  // The main heap, one per live worker (it takes one, if it has not yet), and, on a thread other
  // than the main one, its own, which it keeps while it lives; and no more than the allocator holds
  // for no thread, as a thread that ended may hold its heap yet.
  const HeapHandle own = own_heap();
  const std::optional<std::size_t> unheld = unheld_heap_count(own);
  const std::size_t taken = 1 + live_workers.load() + (own != nullptr ? 1 : 0);
  const std::size_t free = heaps > taken ? heaps - taken : 0;
  return unheld ? std::min(free, *unheld) : free;
}

}  // namespace

namespace parallel_detail {

std::atomic<bool> failure_armed{false};

void worker_started() noexcept {
  const std::size_t live = live_workers.fetch_add(1) + 1;
  for (std::size_t most = most_live_workers.load(std::memory_order_relaxed);
       live > most && !most_live_workers.compare_exchange_weak(most, live, std::memory_order_relaxed);) {
  }
  worker_starts.fetch_add(1);
}

void worker_ended() noexcept {
  // On the worker: its heap leads to the others, whose tops a give-back releases.
  remember_own_heap();
  live_workers.fetch_sub(1);
}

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

std::size_t resident_workers() noexcept { return most_live_workers.load(std::memory_order_relaxed); }

void throw_no_thread_room() {
  const ThreadBytes bytes = thread_bytes();
  std::size_t heaps = 0;
  if (address_space()) heaps = allocator_heaps().count;
  const std::uint64_t needed = new_thread_bytes(1, free_heaps(heaps), heaps);
  const std::string sizes =
      needed > bytes.stack
          ? fmt::format("a stack of {}, a heap of the allocator of {} and as much again to align it",
                        memory_size(static_cast<double>(bytes.stack)), memory_size(static_cast<double>(bytes.heap)))
          : fmt::format("a stack of {}", memory_size(static_cast<double>(bytes.stack)));
  throw_memory_limit(static_cast<double>(needed), "a worker thread", sizes);
}

void throw_thread_refused(const std::system_error& error) {
  // Under a cap, only where the thread did not fit: with room left, a limit of threads refused it.
  if (address_space() && threads_that_fit(1) == 0) throw_no_thread_room();
  throw ThreadRefusedError(fmt::format("The system refused to start a worker thread: {}", error.code().message()));
}

namespace {

// The room that new worker threads may take under the limit `space`, when the allocator has
// `heaps` heaps: beside what is mapped, what the open reservations keep (the bytes each run
// counted, less what it has mapped since, which is what is mapped now less the heaps made since it
// opened and the stacks of the workers started since, live or kept by glibc for the next ones),
// and one more thread of the program's own.
std::uint64_t room_for_threads(const AddressSpace& space, std::size_t heaps) {
  const ThreadBytes bytes = thread_bytes();
  std::uint64_t kept = 0;
  {
    const std::lock_guard lock(reservations_mutex);
    const std::uint64_t starts = worker_starts.load();
    for (const Reservation& r : reservations) {
      const std::uint64_t heaps_since = heaps > r.heaps ? heaps - r.heaps : 0;
      const std::uint64_t started_since = starts - r.starts;
      const std::uint64_t stacks_since =
          std::min<std::uint64_t>(started_since, live_workers.load() + cached_stack_bytes / bytes.stack);
      const std::uint64_t ours = r.mark + heaps_since * bytes.heap + stacks_since * bytes.stack;
      if (ours > space.mapped) kept = std::max(kept, ours - space.mapped);
    }
  }
  const std::uint64_t taken = space.mapped + kept + program_thread_bytes();
  return space.limit > taken ? space.limit - taken : 0;
}

// What the open reservations counted in the heap that the allocator held free.
std::uint64_t heap_credit() {
  std::uint64_t credit = 0;
  const std::lock_guard lock(reservations_mutex);
  for (const Reservation& r : reservations) credit += r.credit;
  return credit;
}

}  // namespace

namespace {

// What `count` new workers take of memory beside their runs' counts: about half a megabyte for one
// beyond as many as were live at once before (its stack's pages, the first pages of its heap of
// the allocator, its buffers), and the few pages of stack that one of those touches anew (glibc
// keeps their heaps, and some of their stacks, for the next threads).
double worker_memory(std::size_t count) noexcept {
  constexpr double new_thread = 512 * 1024, known_thread = 64 * 1024;
  const std::size_t live = live_workers.load(), resident = most_live_workers.load(std::memory_order_relaxed);
  const std::size_t known = std::min(count, resident > live ? resident - live : 0);
  return new_thread * static_cast<double>(count - known) + known_thread * static_cast<double>(known);
}

// How many of `wanted` new workers the memory bound holds beside what runs count.
std::size_t threads_with_memory(std::size_t wanted) {
  const double room = worker_memory_room();
  if (worker_memory(wanted) <= room) return wanted;
  std::size_t fit = wanted;
  while (fit > 0 && worker_memory(fit) > room) --fit;
  Logging::log(Logging::Resources, spdlog::level::warn,
               "Starting at most {} of {} worker threads: {} of memory is left beside what the run counted, and a "
               "new thread takes up to {}",
               fit, wanted, memory_size(std::max(0.0, room)), memory_size(worker_memory(1)));
  return fit;
}

std::size_t threads_in_address_space(std::size_t wanted, bool quiet = false);

}  // namespace

std::size_t threads_in_address_space_now(std::size_t wanted) { return threads_in_address_space(wanted, true); }

std::size_t threads_that_fit(std::size_t wanted) {
  if (wanted == 0) return 0;
  const std::size_t fit = threads_in_address_space(threads_with_memory(wanted));
  take_worker_room(worker_memory(fit));
  return fit;
}

namespace {

std::size_t threads_in_address_space(std::size_t wanted, bool quiet) {
  if (wanted == 0) return 0;
  const std::optional<AddressSpace> space = address_space();
  if (!space) return wanted;
  // First with the heaps that a reading found already, fewer than there may be now: fewer free
  // heaps for the new threads and fewer made since a run opened, so a room that holds them all
  // holds them now. Only otherwise are the heaps walked, which can take a quarter of a second
  // where millions of small blocks were freed: once workers have started since the last walk
  // here (the threads that make heaps), and not more than once a second; between walks, the
  // heaps found last count, which starts no more workers than fit.
  // A thread that makes a new heap makes its share of the run's blocks there, not in the free heap
  // that a run counted as its room: beyond the free heaps, threads start only where the room holds
  // that too. Otherwise a run made again would map its blocks anew beside the heap that the one
  // before left free, and run out after computing where the first one did not.
  const std::uint64_t credit = heap_credit();
  const auto fits = [credit](std::size_t count, std::size_t free_count, std::size_t heap_count, std::uint64_t left) {
    return new_thread_bytes(count, free_count, heap_count) + (count > free_count ? credit : 0) <= left;
  };
  std::size_t heaps = known_heap_count();
  std::uint64_t room = room_for_threads(*space, heaps);
  if (fits(wanted, free_heaps(heaps), heaps, room)) return wanted;
  static std::atomic<std::uint64_t> starts_at_walk{~std::uint64_t{0}};
  static std::atomic<std::int64_t> last_walk{0};  // steady-clock milliseconds
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::uint64_t starts = worker_starts.load();
  if (starts_at_walk.load() != starts && now - last_walk.load() >= 1000) {
    starts_at_walk.store(starts);
    last_walk.store(now);
    heaps = allocator_heaps().count;
    room = room_for_threads(*space, heaps);
  }
  const std::size_t free = free_heaps(heaps);
  std::size_t fit = wanted;
  while (fit > 0 && !fits(fit, free, heaps, room)) --fit;
  if (fit < wanted && !quiet) {
    const ThreadBytes bytes = thread_bytes();
    Logging::log(Logging::Resources, spdlog::level::warn,
                 "Starting at most {} of {} worker threads: the address-space limit leaves {} beside what the run "
                 "keeps, and a new thread maps a stack of {} and, without a free heap of the allocator, a heap of {} "
                 "mapped inside twice that to align it",
                 fit, wanted, memory_size(static_cast<double>(room)), memory_size(static_cast<double>(bytes.stack)),
                 memory_size(static_cast<double>(bytes.heap)));
  }
  return fit;
}

}  // namespace

AddressSpaceReservation::AddressSpaceReservation(double bytes, double small)
    : outer_hold_(memory_detail::current_hold()) {
  memory_hold_ = memory_detail::hold_checked(bytes);
  if (!(bytes >= memory_check_floor)) return;
  const std::optional<AddressSpace> space = address_space();
  if (!space) return;
  // The run takes its blocks from the heap that the allocator holds free first, where they fit
  // (heap_room): only the rest maps more. Counted whole, a run made again would find no room for
  // the workers whose heaps hold the free memory of the one before, and make their blocks on the
  // calling thread's heap instead; counted where they do not fit (large blocks in another thread's
  // heap, or in the holes between small ones), the run's checks would trust a count that the
  // allocator cannot hold, and its blocks would fail after them.
  const AllocatorHeaps heaps = recent_allocator_heaps(std::chrono::milliseconds(100));
  const double credit = heap_room(heaps, bytes - small, small);
  const double mark = static_cast<double>(space->mapped) + std::max(0.0, bytes - credit);
  const std::uint64_t reach = mark < static_cast<double>(space->limit) ? static_cast<std::uint64_t>(mark) : space->limit;
  Reservation r{0, pthread_self(), reach, heaps.count, 0, static_cast<std::uint64_t>(credit), 0};
  const std::lock_guard lock(reservations_mutex);
  // Only a count that fitted beside the other runs' is one that the run's checks may trust.
  double kept = mark;
  for (const Reservation& other : reservations)
    if (other.mark > space->mapped) kept += static_cast<double>(other.mark - space->mapped);
  if (kept <= static_cast<double>(space->limit)) r.bytes = bytes;
  r.id = id_ = ++last_reservation;
  r.starts = worker_starts.load();
  reservations.push_back(r);
}

AddressSpaceReservation::~AddressSpaceReservation() {
  memory_detail::release_hold(memory_hold_, outer_hold_);
  if (id_ == 0) return;
  const std::lock_guard lock(reservations_mutex);
  // Gone already in a fork's child that the run's thread did not follow.
  std::erase_if(reservations, [this](const Reservation& r) { return r.id == id_; });
}

bool counted_by_reservation(double bytes) noexcept {
  if (!(bytes >= 0)) return false;
  const std::lock_guard lock(reservations_mutex);
  return std::any_of(reservations.begin(), reservations.end(), [&](const Reservation& r) {
    return pthread_equal(r.owner, pthread_self()) && r.bytes >= bytes;
  });
}

std::uint64_t reserved_by_other_threads() noexcept {
  const std::optional<AddressSpace> space = address_space();
  if (!space) return 0;
  std::uint64_t kept = 0;
  const std::lock_guard lock(reservations_mutex);
  for (const Reservation& r : reservations)
    if (!pthread_equal(r.owner, pthread_self()) && r.mark > space->mapped) kept += r.mark - space->mapped;
  return kept;
}

void AddressSpaceReservation::before_fork() noexcept { reservations_mutex.lock(); }

void AddressSpaceReservation::after_fork_in_parent() noexcept { reservations_mutex.unlock(); }

void AddressSpaceReservation::after_fork_in_child() noexcept {
  // Only the forking thread followed: the other threads' runs and every worker are gone.
  std::erase_if(reservations, [](const Reservation& r) { return !pthread_equal(r.owner, pthread_self()); });
  live_workers.store(0);
  reservations_mutex.unlock();
}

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

void note_refused_start(const std::exception& error, std::size_t running, std::size_t wanted) {
  Logging::log(Logging::Resources, spdlog::level::warn, "{}: computing on {} of {} threads", error.what(), running,
               wanted);
}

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
    const std::size_t helpers =
        threads_that_fit(count > 1 && threads > 1 ? std::min<std::size_t>(threads, count) - 1 : 0);
    workers.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
      // A worker that does not start leaves its chunks to the threads that run.
      try {
        workers.push_back(start_thread(work));
      } catch (const ThreadRefusedError& e) {
        note_refused_start(e, 1 + workers.size(), 1 + helpers);
        break;
      } catch (const MemoryLimitError& e) {
        note_refused_start(e, 1 + workers.size(), 1 + helpers);
        break;
      }
    }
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
