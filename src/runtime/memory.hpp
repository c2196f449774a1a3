#pragma once

#include "runtime/thread_owned.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

/// Raised, before anything is allocated, when a structure would need more memory than the
/// process can still get; Python sees it as MemoryError with the same message.
class MemoryLimitError : public std::bad_alloc {
 public:
  explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Bytes that a run counts, and the part of them in small blocks (the nodes of a table), which fit
/// in any free chunk of the allocator's heaps.
struct MemoryCount {
  double bytes = 0;
  double small = 0;
};

/// Bytes this process can still hope to get: the smallest of the machine's available memory, what
/// is left of the process's address-space limit (RLIMIT_AS) and what is left under the memory
/// limits of its cgroups (cgroup_memory_left).
std::uint64_t memory_limit() noexcept;

/// The one memory check of the module, made before a large structure is built (on a thread's first
/// check, while memory can still be had, it also makes the thread's exception state: see
/// prepare_thread_state):
/// "Not enough memory for {what}: {bytes} needed ({sizes}), {limit} on this machine", sizes as
/// memory_size writes them, raised as MemoryLimitError when `bytes` exceeds memory_limit(); when
/// a cgroup's memory limit is the smallest bound, the message ends with " (memory limit of the
/// cgroup)"; when the address-space limit is, with " (address-space limit)".
/// Under that limit, what is not mapped counts as left, and so does the heap that the allocator
/// holds free, which the next blocks take first: the `small` of those bytes that come in small
/// blocks (the nodes of a table) anywhere in it, the others in its free chunks of 1 MiB or more,
/// which the large blocks of an earlier run leave. `bytes` is a double so that products of
/// counts saturate instead of wrapping round; NaN counts as too much. Requests below a few
/// megabytes are not looked at while the room is ample (reading the limits would cost more than
/// they do): see memory_looked_at.
/// `counted`: whether the structure is part of what the calling thread's run counted before it
/// started; a table watched as it grows is not, and the address space that the run counted does not
/// stand for it.
void check_memory(double bytes, const std::string& what, const std::string& sizes, double small = 0,
                  bool counted = true);

/// The refusal that check_memory raises, with the limits as they are now, for a failure that no
/// check foresaw or that needs no check first: a worker thread that did not start, a result that
/// could not be handed over.
[[noreturn]] void throw_memory_limit(double bytes, const std::string& what, const std::string& sizes,
                                     double small = 0);

/// `run()`, with an allocation that fails in it after its checks let it through (what the
/// allocator could not give after all) named by `name()`, which raises the run's refusal
/// (throw_memory_ran_out): a bare std::bad_alloc says nothing of what ran out. A refusal of a
/// check passes as it is, and so does the failure where `name` returns.
template <class Run, class Name>
decltype(auto) naming_failures(const Run& run, const Name& name) {
  try {
    return run();
  } catch (const MemoryLimitError&) {
    throw;
  } catch (const std::bad_alloc&) {
    name();
    throw;
  }
}

/// The refusal for an allocation that failed on the way, after the checks let it through (the
/// heap held free did not fit its blocks after all): as throw_memory_limit, with what is left
/// counted as the address space not mapped. On a thread other than the main one, where that is
/// more than `bytes`, the thread's own heap of the allocator could not grow: the refusal counts
/// and names the new heap it needed.
[[noreturn]] void throw_memory_ran_out(double bytes, const std::string& what, const std::string& sizes);

/// The memory that new worker threads may take beside what runs count (their stacks' pages, the
/// first pages of their heaps of the allocator): in a counted run (CountedRun), what its first check
/// found beside its count, less what its workers took since (take_worker_room); elsewhere, what the
/// memory bound leaves now, read only where the last reading of it found less than short_room
/// (HUGE_VAL where it found more). A cgroup kills the process that goes beyond its limit: a run starts fewer
/// workers rather than go beyond it (see threads_that_fit).
double worker_memory_room() noexcept;

/// Takes `bytes` of the calling thread's counted run's room for workers, for the workers it starts.
void take_worker_room(double bytes) noexcept;

/// Whether the last reading of the limits found the process under the memory limit of a cgroup (a
/// container's), which other processes may share: there the pages that a run takes at once are
/// worth touching at once, so that their checks see them. Reads nothing itself: a run large enough
/// to be worth it has been checked just before.
bool under_cgroup_memory_limit() noexcept;

/// Under an address-space limit (RLIMIT_AS): the limit and the bytes mapped now; nothing without
/// one.
struct AddressSpace {
  std::uint64_t limit = 0;
  std::uint64_t mapped = 0;
};
std::optional<AddressSpace> address_space() noexcept;

/// Whether the last reading of the address-space limit (address_space) found one; true before the
/// first. Reads nothing itself (getrlimit is a system call): a limit set since is seen at the next
/// reading, which a check that looks at the limits, or a thread's start, makes.
bool address_space_limited() noexcept;

/// What a new thread maps for its stack, guard included (`ulimit -s`, the threads' default).
std::uint64_t thread_stack_bytes() noexcept;

/// Under an address-space limit, kept from the module's worker threads: the stack of one more
/// thread of the program's own. The workers' stacks and heaps stay mapped after their run (glibc
/// keeps them for later threads); had they taken the last of it, the program could start no thread.
inline std::uint64_t program_thread_bytes() noexcept { return thread_stack_bytes(); }

/// Requests below this many bytes are let through without reading the limits, while the room is
/// ample; once a reading found it short (below short_room), from short_check_floor up: a run made of
/// many small structures would otherwise go beyond a cgroup's limit, where the kernel kills.
inline constexpr double memory_check_floor = 4.0 * 1024 * 1024;
inline constexpr double short_check_floor = 256.0 * 1024;
inline constexpr double short_room = 64.0 * 1024 * 1024;

namespace memory_detail {
/// Whether the last reading of the limits found less than short_room left (before any, true).
extern std::atomic<bool> room_is_short;
/// What the calling thread's counted run (CountedRun) still asks of its first check; 0 when none.
double run_pending() noexcept;
/// For a run that a check on the calling thread has just let through outside a counted run: holds
/// `bytes` under the memory bound, below the room that check found, as a counted run's first
/// check does, and makes it the thread's run (CountedRun::working_on). Returns the hold, 0 for
/// none (a counted run is open, the check read no limits, or `bytes` is below the check's floor).
std::uint64_t hold_checked(double bytes) noexcept;
/// Ends a hold of hold_checked; the thread's run is `outer` again.
void release_hold(std::uint64_t id, std::uint64_t outer) noexcept;
/// The hold of the calling thread's run (CountedRun::working_on).
std::uint64_t current_hold() noexcept;
}  // namespace memory_detail

/// Whether check_memory reads the limits for a request of `bytes` (NaN included, as too much).
inline bool memory_looked_at(double bytes) noexcept {
  if (!(bytes < memory_check_floor)) return true;
  return bytes >= short_check_floor && memory_detail::room_is_short.load(std::memory_order_relaxed);
}

/// check_memory whose two texts come from `describe()`, a pair of strings, made only for a request
/// that is looked at: for checks made on every call of a quick operation.
template <class Describe>
void check_memory(double bytes, Describe&& describe, double small = 0, bool counted = true) {
  prepare_thread_state();
  if (!memory_looked_at(bytes) && !memory_looked_at(memory_detail::run_pending())) return;
  const auto [what, sizes] = describe();
  check_memory(bytes, what, sizes, small, counted);
}

/// While it lives, the calling thread's run has counted `bytes` that it will take from now to its
/// end, at its largest: its structures, its results and what the caller makes of them (a Python
/// list), `small` of them in small blocks (the nodes of a table). The first check made on the thread
/// meanwhile asks for all of it, and refuses it as "{what} with the rest of the run" where the
/// checked structure alone would fit: a run that the check lets through does not outgrow its room
/// afterwards, where a cgroup's limit would end the process. Once let through, the count is held
/// under the memory bound until the run ends: the checks of other threads' runs find it taken,
/// beside what the run has taken so far. A run counted inside another counts nothing of its own (the
/// outer count holds it), and nothing is counted for fewer bytes than check_memory looks at.
class CountedRun {
 public:
  explicit CountedRun(double bytes, double small = 0) noexcept;
  ~CountedRun();
  CountedRun(const CountedRun&) = delete;
  CountedRun& operator=(const CountedRun&) = delete;

  /// For an allocation of the run that failed after its first check let it through: raises the
  /// refusal of that check with the limits as they are now (throw_memory_ran_out), naming what the
  /// run was making. Returns where no check was made (the caller rethrows what failed).
  void name_failure() const;

  /// The run that the calling thread's checks belong to, for its workers (Worker): its own counted
  /// run, once its first check let it through, or the run it works for; 0 for none.
  static std::uint64_t working_on() noexcept;

  /// While it lives, the calling thread works for the run `run` (working_on of the thread that
  /// started it): its checks find that run's count beside the room, as the run's own do, not taken
  /// by another run.
  class Worker {
   public:
    explicit Worker(std::uint64_t run) noexcept;
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    std::uint64_t outer_;
  };

  /// Around fork (see register_fork_handlers): a fork's child keeps the counts of the forking
  /// thread's runs only.
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

 private:
  friend void check_memory(double, const std::string&, const std::string&, double, bool);
  bool open_ = false;
  // What its first check counted, and named.
  double bytes_ = 0;
  std::string what_, sizes_;
};

/// Whether the memory bound leaves `bytes` beside the calling thread's run at its largest, as the
/// last check on the thread that read the limits found it (for a run that holds its count, the
/// level to which the run may bring the bound; otherwise what the check left beside its request),
/// with the heap that the allocator holds free, charged, which a refusal gives back: where that
/// check found too little, what the allocator gave back the last time for as many bytes, or, where
/// that does not make up for it, what it gives back now (which the run may take). True before any
/// check read the limits.
bool memory_left_beside_run(double bytes) noexcept;

/// Bytes the allocator takes for a block of `size` bytes: 16-byte chunks of at least 32 bytes,
/// a header of 8 included (glibc's malloc, for the blocks of one state's code).
inline double heap_block_bytes(double size) noexcept {
  const double chunk = static_cast<double>(static_cast<std::uint64_t>((size + 8.0 + 15.0) / 16.0)) * 16.0;
  return chunk < 32.0 ? 32.0 : chunk;
}

/// A count for the sizes of a memory message: whole, or three digits and an exponent past 1e15.
std::string memory_count(double count);

/// A byte size for a memory message: "312.4 MiB" below 1 GiB, "2.0 GiB" from there, three digits
/// and an exponent past 1e15 GiB.
std::string memory_size(double bytes);
