#pragma once

#include "runtime/memory.hpp"
#include "runtime/thread_owned.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace parallel_detail {
/// Set while a ThreadStartFailure lives: the only cost of the hook on a normal start is its load.
extern std::atomic<bool> failure_armed;
/// Counts a thread start against the armed failure; throws on the one chosen.
void count_start();
/// A worker counts as live from just before its start to the end of its task: its stack, and a
/// heap of the allocator, are its own meanwhile.
void worker_started() noexcept;
void worker_ended() noexcept;
}  // namespace parallel_detail

/// The most worker threads that have been live at once in this process: as many new ones find the
/// heaps of the allocator that those made (glibc keeps them for good) and, up to its cache, their
/// stacks, whose pages the process holds already.
std::size_t resident_workers() noexcept;

/// MemoryLimitError "Not enough memory for a worker thread: ..." with what one more thread maps:
/// for a thread that cannot start, or that does not fit where at least one is needed.
[[noreturn]] void throw_no_thread_room();

/// "The system refused to start a worker thread: {reason}": a start refused for lack of resources
/// other than address space (a limit of threads or processes, RLIMIT_NPROC or a pids cgroup).
class ThreadRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A thread start that the system refused for lack of resources (`error`): under an address-space
/// limit that leaves no room for one more thread, throw_no_thread_room's MemoryLimitError (the new
/// thread's stack or heap did not fit); otherwise ThreadRefusedError with the system's reason (a
/// limit of threads refused it).
[[noreturn]] void throw_thread_refused(const std::system_error& error);

/// For a run that goes on without the worker whose start failed: logs on the resources channel that
/// the system refused it (`error`, as start_thread threw it) and that the run computes on the
/// `running` threads it has, of the `wanted` it asked for: the calling thread counts where it
/// computes, beside its workers or alone.
void note_refused_start(const std::exception& error, std::size_t running, std::size_t wanted);

/// Starts `task` on a new thread, as std::async(std::launch::async, task) does. A start that the
/// system refuses for lack of resources (std::system_error resource_unavailable_try_again) is
/// raised as throw_thread_refused does.
template <typename Task>
std::future<void> start_thread(Task&& task) {
  parallel_detail::worker_started();
  try {
    if (parallel_detail::failure_armed.load(std::memory_order_relaxed)) [[unlikely]]
      parallel_detail::count_start();
    return std::async(std::launch::async, [task = std::forward<Task>(task), run = CountedRun::working_on()]() mutable {
      struct Ended {
        ~Ended() { parallel_detail::worker_ended(); }
      } ended;
      prepare_thread_state();
      const CountedRun::Worker working(run);
      task();
    });
  } catch (const std::system_error& e) {
    parallel_detail::worker_ended();
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    throw_thread_refused(e);
  } catch (...) {
    parallel_detail::worker_ended();
    throw;
  }
}

/// How many of `wanted` new worker threads fit: in memory, each takes about half a megabyte beside
/// what its run counted (less for one of as many as were live at once before), out of
/// worker_memory_room(), which the ones started take from a counted run's room. Under an
/// address-space limit (RLIMIT_AS), each new thread maps its stack, and a heap of the allocator
/// unless one that earlier threads left is free for it (glibc's arenas: 64 MiB each, mapped inside
/// twice that to align them, and kept for good); they take what is left beside the bytes that
/// open AddressSpaceReservations keep for their runs. Fewer than wanted are logged.
std::size_t threads_that_fit(std::size_t wanted);

/// How many of `wanted` new worker threads the address-space limit holds now beside what runs keep,
/// as threads_that_fit counts them there, without taking their room or logging: for a run that
/// counts, before its check, what each worker that will start takes. `wanted` without a limit.
std::size_t threads_in_address_space_now(std::size_t wanted);

/// While it lives, under an address-space limit, the `bytes` that a run has counted (`small` of them
/// in small blocks), less the heap that the allocator holds free where they fit (heap_room) and
/// less what the run has mapped since, are kept out of what new worker threads may take
/// (threads_that_fit): a run's workers come beside its structures, not in their place. Made right
/// after the check that let the run through, outside a counted run (CountedRun), it also holds the
/// bytes under the memory bound, as a counted run does, so that other threads' runs find them taken
/// until the run ends. Nothing without a limit, or for fewer bytes than check_memory looks at.
class AddressSpaceReservation {
 public:
  explicit AddressSpaceReservation(double bytes, double small = 0);
  explicit AddressSpaceReservation(const MemoryCount& count) : AddressSpaceReservation(count.bytes, count.small) {}
  ~AddressSpaceReservation();
  AddressSpaceReservation(const AddressSpaceReservation&) = delete;
  AddressSpaceReservation& operator=(const AddressSpaceReservation&) = delete;

  /// Around fork (see register_fork_handlers): no other thread changes the open reservations
  /// meanwhile, and a fork's child keeps only those of the forking thread, with no live worker.
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

 private:
  std::uint64_t id_ = 0;  // its record among the open ones; 0 when not open
  std::uint64_t memory_hold_ = 0, outer_hold_ = 0;  // its hold under the memory bound, and the thread's before
};

/// Under an address-space limit, true where the calling thread has opened a reservation of `bytes`
/// or more: a check of blocks within what the run counted, heaps and all, before it started needs
/// no new reading of the allocator's heaps (its run's peak holds them).
bool counted_by_reservation(double bytes) noexcept;

/// Under an address-space limit, the bytes that the open reservations of other threads' runs keep
/// beyond what is mapped now: the room that a run which ran out saw taken from it.
std::uint64_t reserved_by_other_threads() noexcept;

/// For tests: while it lives, the thread start `k` starts after its making (0: the next one) of
/// start_thread fails as a start that the system refuses does. One at a time.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(std::size_t k);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
  /// Whether the chosen start has failed.
  bool happened() const noexcept;
};

/// Runs body(c) for every c < count, on the calling thread and up to `threads` - 1 workers
/// started with start_thread (as many as threads_that_fit lets start, and the system starts: a
/// refused start is logged and the chunks go to the threads that run), each taking the next chunk
/// in turn. After a failure no new chunk is started; the first failure is rethrown once every
/// worker has stopped.
void for_each_chunk(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

/// Writes a zero into every page of the `bytes` bytes at `p`, several threads at once, so that
/// the kernel provides a large fresh allocation in parallel rather than on the thread that
/// first fills it. `p` must point to allocated storage that holds no object yet.
void touch_pages(void* p, std::size_t bytes, unsigned threads);
