#include "runtime/memory.hpp"

#include "runtime/allocator_heaps.hpp"
#include "runtime/cgroup_memory.hpp"
#include "runtime/config.hpp"
#include "runtime/parallel.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// MemAvailable of /proc/meminfo: free memory plus what the kernel can reclaim at once.
std::uint64_t available_memory() noexcept {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
  // Kernels without MemAvailable: the free pages, a lower bound.
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : ~std::uint64_t{0};
}

// Bytes this process has mapped (VmSize).
std::uint64_t mapped_bytes() noexcept {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The part of RLIMIT_AS not mapped yet; all ones when no limit is set.
std::uint64_t address_space_left() noexcept {
  const std::optional<AddressSpace> space = address_space();
  if (!space) return ~std::uint64_t{0};
  return space->limit > space->mapped ? space->limit - space->mapped : 0;
}

}  // namespace

namespace {

// Whether the last reading found a cgroup's memory limit above the process.
std::atomic<bool> cgroup_limited{false};
// Whether the last reading of the memory bound found less than short_room left (before any, true):
// workers started outside a counted run read it again only then.
std::atomic<bool> memory_is_short{true};

// The calling thread's counted run (CountedRun): a few words in the module's static thread-local
// storage, which a thread of the program's own has without allocating.
struct RunCount {
  bool open = false;
  double pending = 0;        // what its first check still has to ask for
  double pending_small = 0;  // of which in small blocks
  double worker_room = -1;   // under the memory bound, beside the count; below 0 until its first check
  CountedRun* run = nullptr;  // the open run, which its first check names
  std::uint64_t held = 0;     // its hold on the memory bound (see Holds), once its first check let it through
  std::uint64_t outer_hold = 0;  // the thread's hold before it
};
[[gnu::tls_model("initial-exec")]] thread_local constinit RunCount run_count{};
// The hold of the run that the calling thread's checks belong to: its own run's, or that of the run
// it works for as one of its workers; 0 for none.
[[gnu::tls_model("initial-exec")]] thread_local constinit std::uint64_t thread_hold = 0;
// What the memory bound left beside other runs at the calling thread's last check that read it.
[[gnu::tls_model("initial-exec")]] thread_local constinit double last_memory_room = HUGE_VAL;
// What it leaves beside the calling thread's run at its largest, as that check found it; and what the
// allocator gave back the last time that was short of as many bytes (see memory_left_beside_run).
[[gnu::tls_model("initial-exec")]] thread_local constinit double last_memory_spare = HUGE_VAL;
struct SpareGivenBack {
  double bytes = -1;
  double given = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local constinit SpareGivenBack last_spare_given_back{};

// The counted runs that checks let through under the memory bound, of every thread, until they end:
// what each may still take. A cgroup's limit is shared by the process's threads, and a run that two
// checks let through at once, each finding the room the other would take, went beyond it. A hold
// keeps the level to which the bound may fall while its run lives (its floor): the room its first
// check found, which is below the floors of the runs open then, less its count. A check finds as
// much left as the lowest floor leaves; the checks of a run made after its first one (its own, its
// workers') find its own count beside that; those of the only run that holds the bound, all that
// is left. What the allocator gave back for a run's checks since (given) counts in its spare only:
// beside other runs, the pages that came back may be blocks that one of them let go and makes anew
// within its count, and memory that another run holds is never this one's room.
// Entries by value, in storage taken when the module loads: a check makes none of it, and a fork's
// child finds none of its parent's threads' stacks in it.
struct Hold {
  std::uint64_t id;
  pthread_t owner;
  double floor;
  double bytes;
  double given;
};
class Holds {
 public:
  // The room beside the runs that hold the bound, for a check of the run `own` (0: of none) when
  // the bound leaves `left`.
  double room(double left, std::uint64_t own) noexcept {
    if (count_.load(std::memory_order_acquire) == 0) return left;
    const std::lock_guard lock(mutex_);
    double lowest = HUGE_VAL, own_bytes = 0;
    bool others = false;
    for (std::size_t i = 0; i < size_; ++i) {
      lowest = std::min(lowest, entries_[i].floor);
      if (entries_[i].id == own)
        own_bytes = entries_[i].bytes;
      else
        others = true;
    }
    // The only run that holds the bound finds all that is left: what came back since its first
    // check (blocks it let go before it makes them anew, those of runs that ended) takes nothing
    // from its floor, on which no other run counts yet.
    if (!others && own != 0) return left;
    return std::min(left, lowest + own_bytes);
  }
  // What the bound leaves beside the run `id` at its largest: its floor, with what was given back
  // for it since; nothing where it holds none.
  std::optional<double> spare(std::uint64_t id) noexcept {
    if (id == 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].id == id) return entries_[i].floor + entries_[i].given;
    return std::nullopt;
  }
  // The allocator gave `bytes` back for a check of the run `id`.
  void give(std::uint64_t id, double bytes) noexcept {
    if (id == 0 || !(bytes > 0)) return;
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].id == id) entries_[i].given += bytes;
  }
  // Holds `bytes` below `room` (what the first check found beside the other runs) for a new run;
  // its id, or 0 where no entry is left (the run is let through unheld, as before holds existed).
  std::uint64_t add(double room, double bytes) noexcept {
    const std::lock_guard lock(mutex_);
    if (size_ == entries_.size()) return 0;
    entries_[size_++] = Hold{++last_id_, pthread_self(), room - bytes, bytes, 0};
    count_.store(size_, std::memory_order_release);
    return last_id_;
  }
  void remove(std::uint64_t id) noexcept {
    const std::lock_guard lock(mutex_);
    erase_if([id](const Hold& h) { return h.id == id; });
  }
  void before_fork() noexcept { mutex_.lock(); }
  void after_fork_in_parent() noexcept { mutex_.unlock(); }
  void after_fork_in_child() noexcept {
    // Only the forking thread followed: the runs of the others are gone.
    erase_if([](const Hold& h) { return !pthread_equal(h.owner, pthread_self()); });
    mutex_.unlock();
  }

 private:
  template <class Drop>
  void erase_if(const Drop& drop) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i)
      if (!drop(entries_[i])) entries_[kept++] = entries_[i];
    size_ = kept;
    count_.store(size_, std::memory_order_release);
  }
  std::mutex mutex_;
  std::array<Hold, 256> entries_{};  // guarded by mutex_
  std::size_t size_ = 0;             // guarded by mutex_
  std::uint64_t last_id_ = 0;        // guarded by mutex_
  std::atomic<std::size_t> count_{0};
};
// Never destroyed: a daemon thread's run may still check at the program's end.
Holds& holds() noexcept {
  alignas(Holds) static unsigned char storage[sizeof(Holds)];
  static Holds* const made = new (storage) Holds();
  return *made;
}

std::uint64_t own_hold() noexcept { return thread_hold; }

}  // namespace

namespace memory_detail {
std::atomic<bool> room_is_short{true};  // until a first reading

double run_pending() noexcept { return run_count.pending; }
}  // namespace memory_detail

CountedRun::CountedRun(double bytes, double small) noexcept {
  if (run_count.open || !(bytes >= memory_check_floor)) return;
  run_count = RunCount{true, bytes, std::min(small, bytes), -1, this};
  open_ = true;
}

void CountedRun::name_failure() const {
  if (!what_.empty()) throw_memory_ran_out(bytes_, what_, sizes_);
}

CountedRun::~CountedRun() {
  if (!open_) return;
  if (run_count.held != 0) {
    holds().remove(run_count.held);
    thread_hold = run_count.outer_hold;
  }
  run_count = RunCount{};
}

std::uint64_t CountedRun::working_on() noexcept { return thread_hold; }

CountedRun::Worker::Worker(std::uint64_t run) noexcept : outer_(thread_hold) { thread_hold = run; }

CountedRun::Worker::~Worker() { thread_hold = outer_; }

namespace memory_detail {

std::uint64_t hold_checked(double bytes) noexcept {
  // A counted run holds its count from its first check; a run counted inside it, nothing.
  if (run_count.open || !(bytes >= memory_check_floor) || last_memory_room == HUGE_VAL) return 0;
  const std::uint64_t id = holds().add(last_memory_room, bytes);
  if (id != 0) thread_hold = id;
  return id;
}

void release_hold(std::uint64_t id, std::uint64_t outer) noexcept {
  if (id == 0) return;
  holds().remove(id);
  thread_hold = outer;
}

std::uint64_t current_hold() noexcept { return thread_hold; }

}  // namespace memory_detail

void CountedRun::before_fork() noexcept { holds().before_fork(); }
void CountedRun::after_fork_in_parent() noexcept { holds().after_fork_in_parent(); }
void CountedRun::after_fork_in_child() noexcept { holds().after_fork_in_child(); }

std::string memory_count(double count) {
  return count < 1e15 ? fmt::format("{:.0f}", count) : fmt::format("{:.3g}", count);
}

std::string memory_size(double bytes) {
  // Rounded to a tenth first, so that no size reads "1024.0 MiB".
  const double mib = bytes / (1024.0 * 1024.0);
  if (std::round(mib * 10) < 10240) return fmt::format("{:.1f} MiB", mib);
  const double g = mib / 1024.0;
  return g < 1e15 ? fmt::format("{:.1f} GiB", g) : fmt::format("{:.3g} GiB", g);
}

std::uint64_t thread_stack_bytes() noexcept {
  static const std::uint64_t bytes = [] {
    std::uint64_t stack = std::uint64_t{8} << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      std::size_t size = 0, guard = 0;
      if (pthread_attr_getstacksize(&attr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0)
        stack = size + guard;
      pthread_attr_destroy(&attr);
    }
    return stack;
  }();
  return bytes;
}

namespace {
std::atomic<bool> address_space_found{true};  // by the last reading of the limit
}  // namespace

std::optional<AddressSpace> address_space() noexcept {
  rlimit r{};
  const bool limited = getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
  address_space_found.store(limited, std::memory_order_relaxed);
  if (!limited) return std::nullopt;
  return AddressSpace{r.rlim_cur, mapped_bytes()};
}

bool address_space_limited() noexcept { return address_space_found.load(std::memory_order_relaxed); }

namespace {

// What the process can still get beside its address space: the machine's available memory, or
// what is left under its cgroup's limit when that is smaller, and the end of a refusal that names
// it. A cgroup's page cache is read only where what is left without it is short of `enough`.
struct Bound {
  std::uint64_t bytes;
  const char* name;
};

Bound memory_bound(std::uint64_t enough = ~std::uint64_t{0}) noexcept {
  Bound bound{available_memory(), ""};
  const std::optional<std::uint64_t> cgroup = cgroup_memory_left(enough);
  cgroup_limited.store(cgroup.has_value(), std::memory_order_relaxed);
  if (cgroup && *cgroup < bound.bytes) bound = {*cgroup, " (memory limit of the cgroup)"};
  memory_is_short.store(static_cast<double>(bound.bytes) < short_room, std::memory_order_relaxed);
  return bound;
}

constexpr const char* address_space_limit = " (address-space limit)";

// What a request of `bytes`, `small` of them in small blocks, can still get, and whether it fits.
// Two bounds: the memory bound; and what is left of the address-space limit: the address space not
// mapped yet and the heap that the allocator holds free, where the blocks fit (heap_room: the small
// ones anywhere in it, the large ones in the large free chunks of the calling thread's heap, which
// the large blocks of an earlier run leave), since the next blocks come from there first. A
// refusal names the bound that the request exceeds, or the tighter where both are. A `checked`
// request (check_memory's) within what the calling thread's run counted before it started fits the
// address space as that count did. Under the memory bound, what the runs of other threads hold
// (Holds) is theirs; what the allocator keeps free at the top of other threads' heaps is charged
// and serves none of this run's blocks: it counts as used.
struct Room {
  double left;
  const char* name;
  bool fits;
  bool memory;  // the memory bound's
  double memory_left = 0;  // what the memory bound leaves, either way
};

// The bound for a request of `bytes`: the page cache is read only where it is short of them.
Bound memory_bound_for(double bytes) noexcept {
  return memory_bound(bytes < 0x1p63 ? static_cast<std::uint64_t>(bytes) : ~std::uint64_t{0});
}

// room_for with the memory bound read already.
Room room_within(const Bound& bound, double bytes, double small, bool checked) noexcept {
  // Kept beside a request: the page tables that map its pages, 8 bytes a page, which the memory
  // bound loses too (a cgroup charges them as the process's kernel memory), and the blocks of the
  // run too small for a check to look at. Without them, a run let through with a few kilobytes to
  // spare beside its count was killed. A request beyond the room is refused whatever they take.
  static const double page_table_share = 8.0 / static_cast<double>(sysconf(_SC_PAGESIZE));
  const double whole = holds().room(static_cast<double>(bound.bytes), own_hold());
  const double kept = std::max(bytes, 0.0) * page_table_share + short_check_floor;
  const double memory = bytes <= whole ? std::max(0.0, whole - kept) : whole;
  last_memory_room = memory;
  // The heaps are walked at most once, and only where a bound needs them.
  std::optional<AllocatorHeaps> walked;
  const auto heaps = [&walked]() -> const AllocatorHeaps& {
    if (!walked) walked = allocator_heaps();
    return *walked;
  };
  const Room physical{memory, bound.name, bytes <= memory, true, memory};
  // Less what the runs of other threads have counted and not mapped yet: theirs to take.
  const std::uint64_t free_now = address_space_left(), others = reserved_by_other_threads();
  const double unmapped = static_cast<double>(free_now > others ? free_now - others : 0);
  Room space{unmapped, address_space_limit, bytes <= unmapped, false};
  // Reading the heaps walks them all: only where the unmapped room alone is too small, and not for
  // blocks that the run counted, heaps and all, before it started.
  if (!space.fits && checked && counted_by_reservation(bytes)) space.fits = true;
  if (!space.fits && unmapped < memory) {
    const double left = unmapped + heap_room(heaps(), bytes - small, small);
    space = Room{left, address_space_limit, bytes <= left, false};
  }
  space.memory_left = memory;
  memory_detail::room_is_short.store(std::min(space.left, physical.left) < short_room, std::memory_order_relaxed);
  if (space.fits != physical.fits) return space.fits ? physical : space;
  return space.left < physical.left ? space : physical;
}

Room room_for(double bytes, double small, bool checked = false) noexcept {
  return room_within(memory_bound_for(bytes), bytes, small, checked);
}

#if defined(__GLIBC__)
// glibc keeps the last few small blocks that a thread freed, up to 7 of each of its 64 smallest
// sizes, in a cache of the thread's own, in use as the heap sees them: the last ones that a large
// run freed lie at the top of the heap, which cannot shrink below them, and that much address space
// stays mapped after the run. Taking each size's cached blocks and 7 more, then freeing the new
// ones first, leaves the cache full of those and gives the cached ones back to the heap.
void release_thread_cache() noexcept {
  constexpr std::size_t sizes = 64, cached = 7;
  for (std::size_t k = 0; k < sizes; ++k) {
    const std::size_t bytes = 16 * (k + 2) - 8;  // the block sizes of the cache's bins, 32 to 1040 bytes
    void* volatile taken[2 * cached];             // volatile: a block taken and freed unused is not elided
    for (std::size_t i = 0; i < 2 * cached; ++i) taken[i] = std::malloc(bytes);
    for (std::size_t i = 2 * cached; i-- > 0;) std::free(taken[i]);
  }
}
#endif

// Under the memory bound, the heap that the allocator keeps free for the next blocks is charged as
// used (a cgroup counts it, the machine's available memory leaves it out), although the next run
// would take its blocks there, on the threads whose heaps they are; under an address-space limit,
// the top of the heap above the last block in use stays mapped. Where a request does not fit, the
// allocator gives its free pages and the free top of its heaps back first (malloc_trim, which
// changes none of its settings, and the tops of the thread heaps, which malloc_trim keeps): the
// room is then what the kernel counts. True where some were given back.
bool give_back_free_heap() noexcept {
#if defined(__GLIBC__)
  release_thread_cache();
  const bool trimmed = malloc_trim(0) == 1;
  return release_thread_heap_tops() > 0 || trimmed;
#else
  return false;
#endif
}

// What the allocator gives back (give_back_free_heap) was charged when the first check of the
// calling thread's run read the bound: it counts in the run's spare (Holds). Returns the memory
// bound read afterwards, and what it gained: both readings count the page cache that the kernel can
// reclaim, so that they differ by what was given back.
struct GivenBack {
  Bound bound;
  double given;
};
GivenBack give_back_for_run() noexcept {
  const double before = static_cast<double>(memory_bound().bytes);
  give_back_free_heap();
  const Bound bound = memory_bound();
  const double given = std::max(0.0, static_cast<double>(bound.bytes) - before);
  holds().give(own_hold(), given);
  return {bound, given};
}

// How close a counted run's room at its first check may come to its count before the free heap is
// given back (see check_memory).
constexpr double close_to_count = 1.1;

// room_for, with the allocator's free pages given back where it refuses, or where the memory bound
// leaves less than `enough`.
Room room_given_back(double bytes, double small, bool checked = false, double enough = 0) noexcept {
  const Room room = room_for(bytes, small, checked);
  if (room.fits && room.memory_left >= enough) return room;
  return room_within(give_back_for_run().bound, bytes, small, checked);
}

// Under an address-space limit, where the heaps of the allocator that other threads keep (64 MiB of
// address space each, for good) hold what the request lacks: said, and what avoids them, so that a
// run refused after other runs, which fitted alone, is not a mystery. Where those alone would not
// hold it, and the free chunks of the main heap between blocks still in use would with them (the
// main heap cannot shrink below its last block in use, and no large block of the request goes
// there), those are said too.
std::string with_thread_heaps(double bytes, const std::string& sizes, const Room& room) {
  if (room.name != address_space_limit || thread_heap_bytes() == 0) return sizes;
  const AllocatorHeaps heaps = allocator_heaps();
  // Not the main one, nor the calling thread's own.
  const std::size_t mine = 1 + (own_heap() != nullptr ? 1 : 0);
  const std::size_t others = heaps.count > mine ? heaps.count - mine : 0;
  const double held = static_cast<double>(others) * static_cast<double>(thread_heap_bytes());
  const std::string kept_by_threads =
      fmt::format("{} heaps of the allocator that other threads keep hold {} of the address space, which "
                  "MALLOC_ARENA_MAX=1 in the environment leaves to the main one",
                  others, memory_size(held));
  if (others > 0 && bytes <= room.left + held) return fmt::format("{}; {}", sizes, kept_by_threads);
  const double main_free = heaps.each.empty() ? 0.0 : static_cast<double>(heaps.each.front().free);
  if (main_free < static_cast<double>(large_chunk_bytes) || bytes > room.left + held + main_free) return sizes;
  std::string text = fmt::format("{}; the main heap of the allocator holds {} of the address space free between "
                                 "blocks still in use",
                                 sizes, memory_size(main_free));
  if (others > 0) text += "; " + kept_by_threads;
  return text;
}

[[noreturn]] void throw_refusal(double bytes, const std::string& what, const std::string& sizes, const Room& room) {
  throw MemoryLimitError(fmt::format("Not enough memory for {}: {} needed ({}), {} on this machine{}", what,
                                     memory_size(bytes), with_thread_heaps(bytes, sizes, room),
                                     memory_size(room.left), room.name));
}

}  // namespace

bool under_cgroup_memory_limit() noexcept { return cgroup_limited.load(std::memory_order_relaxed); }

std::uint64_t memory_limit() noexcept {
  return std::min(memory_bound().bytes, address_space_left());
}

void check_memory(double bytes, const std::string& what, const std::string& sizes, double small, bool counted) {
  // Reading the limits means reading a few small files: small requests are not worth it.
  // Before the structure takes the memory: a refusal, or a later std::bad_alloc, is then thrown.
  prepare_thread_state();
  // The first check of a counted run asks for the whole of it.
  const double rest = std::exchange(run_count.pending, 0.0);
  const double rest_small = std::exchange(run_count.pending_small, 0.0);
  const double need = std::max(bytes, rest), need_small = rest > bytes ? rest_small : small;
  if (!memory_looked_at(need)) return;
  // A counted run whose room is within a tenth of its count gives the free heap back first: the pages
  // that come back are the slack beside a count that is close to what the run takes (a superposed
  // strong run let through at its peak was killed without them). With more room, the run takes its
  // blocks from that free heap, charged already, instead of fresh pages.
  const Room room = room_given_back(need, need_small, counted || rest > 0, rest > 0 ? close_to_count * need : 0);
  if (room.fits) {
    if (rest > 0) {
      // The run's workers take their pages beside its count: what the count leaves is theirs.
      run_count.worker_room = room.memory_left - need;
      // And the runs of other threads find the count taken.
      run_count.held = holds().add(room.memory_left, need);
      if (run_count.held != 0) {
        run_count.outer_hold = thread_hold;
        thread_hold = run_count.held;
      }
      // And what fails later is part of what this check let through.
      try {
        run_count.run->what_ = rest > bytes ? what + " with the rest of the run" : what;
        run_count.run->sizes_ = sizes;
        run_count.run->bytes_ = need;
      } catch (const std::bad_alloc&) {
        run_count.run->what_.clear();  // left unnamed: what fails is passed on as it is
      }
    }
    last_memory_spare = std::min(room.memory_left - need, holds().spare(thread_hold).value_or(HUGE_VAL));
    return;
  }
  if (need > bytes) {
    // The structure alone is refused by its own name; beside the rest of the run, as part of it.
    const Room alone = room_for(bytes, small, counted);
    if (!alone.fits) throw_refusal(bytes, what, sizes, alone);
    throw_refusal(need, what + " with the rest of the run", sizes, room);
  }
  throw_refusal(bytes, what, sizes, room);
}

bool memory_left_beside_run(double bytes) noexcept {
  if (!(last_memory_spare < bytes)) return true;
  // The heap that the allocator holds free is charged, and is room once given back, which the next
  // run's check does where it needs it. What the last give-back for as many bytes found stands for
  // it, so that the same run made again gives nothing back (and takes no fresh pages) where that was
  // enough.
  SpareGivenBack& last = last_spare_given_back;
  if (last.bytes == bytes && last_memory_spare + last.given >= bytes) return true;
  last = {bytes, give_back_for_run().given};
  last_memory_spare += last.given;
  return last_memory_spare >= bytes;
}

double worker_memory_room() noexcept {
  if (run_count.open && run_count.worker_room >= 0) return run_count.worker_room;
  if (!memory_is_short.load(std::memory_order_relaxed)) return HUGE_VAL;
  return holds().room(static_cast<double>(memory_bound().bytes), own_hold());
}

void take_worker_room(double bytes) noexcept {
  if (run_count.open && run_count.worker_room >= 0)
    run_count.worker_room = std::max(0.0, run_count.worker_room - bytes);
}

void throw_memory_limit(double bytes, const std::string& what, const std::string& sizes, double small) {
  throw_refusal(bytes, what, sizes, room_given_back(bytes, small));
}

void throw_memory_ran_out(double bytes, const std::string& what, const std::string& sizes) {
  const Bound bound = memory_bound();
  // What the run's own blocks left is free again: the runs of other threads, still going, took
  // the rest, or will.
  const std::uint64_t free_now = address_space_left();
  const std::uint64_t others = reserved_by_other_threads();
  const std::uint64_t unmapped = free_now > others ? free_now - others : 0;
  if (unmapped >= bound.bytes)
    throw_refusal(bytes, what, sizes, Room{static_cast<double>(bound.bytes), bound.name, false, true});
  const Room space{static_cast<double>(unmapped), address_space_limit, false, false};
  // More is left than the run needed: a thread other than the main one takes its blocks from a heap
  // of its own, and it is that heap that could not grow, where a new one maps twice its size to
  // align it (or, without one, each block maps pages of its own).
  const double heap = static_cast<double>(thread_heap_bytes());
  if (static_cast<double>(unmapped) >= bytes && heap > 0 && gettid() != getpid())
    throw_refusal(bytes + 2 * heap, what,
                  fmt::format("{}, and a heap of the allocator of this thread's own, which it could not map: {}, "
                              "mapped inside twice that to align it, where MALLOC_ARENA_MAX=1 in the environment "
                              "gives every thread the main one",
                              sizes, memory_size(heap)),
                  space);
  throw_refusal(bytes, what, sizes, space);
}
