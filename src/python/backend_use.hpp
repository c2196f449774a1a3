// The use lock of a strong backend, taken by every Python call on the backend and by every run
// of a StrongSimulator, for as long as it lasts. A run calls the progress callback, which is
// Python code: it and other threads (while it lets go of the interpreter) could otherwise change
// the unitary, the input or the mask that the run is working with, or start a run of their own.
#pragma once

#include "backend/slos/prob_backend.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "exit_guard.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/use_lock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace backend_use {

/// Holds `lock` for the current scope. RuntimeError "<class> is in use by a running simulation"
/// when the calling thread holds it already (a callback of the run, a nested run): waiting would
/// never end. Another thread's hold is waited for with the interpreter lock released; Ctrl-C
/// ends the wait with KeyboardInterrupt "Process interrupted by user.", as it would end the
/// call that waits (a cycle of runs waiting for each other's backends ends no other way), and so
/// does the program's end on another thread.
class Hold {
 public:
  Hold(UseLock& lock, const std::type_info& type) : lock_(lock) {
    if (lock.held_by_this_thread()) throw_in_use(type);
    if (!lock.try_lock()) wait_for(lock, type);
  }
  ~Hold() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  // Named by its Python class, as the caller knows it.
  [[noreturn]] static void throw_in_use(const std::type_info& type) {
    const auto* info = py::detail::get_type_info(type);
    const std::string name =
        info ? py::str(py::handle(reinterpret_cast<PyObject*>(info->type)).attr("__name__")).cast<std::string>()
             : std::string(type.name());
    throw std::runtime_error(fmt::format("{} is in use by a running simulation", name));
  }

  // Waits in line, first come first served: the holder that lets go hands the backend on and wakes
  // the first waiter. The wait is timed, so that it hears Ctrl-C, which cannot wake it.
  // Once the interpreter finalizes, no other thread comes back to let a backend go: it parks where
  // it takes the interpreter lock back. So the wait ends there: a thread other than the one that
  // ends the program parks as well, and that one is refused, as it is once a holder has parked.
  static void wait_for(UseLock& lock, const std::type_info& type) {
    bool held = false;
    {
      // A thread that parks rather than coming back leaves the backend to the program's last calls.
      struct Taken {
        UseLock& lock;
        const bool& held;
      } taken{lock, held};
      const exit_gate::BeforeParking let_go(
          [](void* t) {
            if (static_cast<Taken*>(t)->held) static_cast<Taken*>(t)->lock.unlock();
          },
          &taken);
      const InterruptSignalHandler::Scope waiting;
      const exit_guard::Released release;
      UseLock::Turn turn(lock);
      while (!(held = turn.wait(std::chrono::milliseconds(5))) && !exit_gate::closed.load(std::memory_order_relaxed) &&
             !_Py_IsFinalizing()) {  // read without the interpreter lock: it is an atomic of the runtime
        if (waiting.interrupted()) throw KeyboardInterruptException("Process interrupted by user.");
      }
      if (!held && exit_gate::closed_here()) throw KeyboardInterruptException("Process interrupted by user.");
    }
    if (!held) throw_in_use(type);
  }

  UseLock& lock_;
};

/// `method` bound as a method of `Backend_` that holds the backend's use lock for the call. A
/// result comes by value, so that nothing of the backend is read once the lock is let go.
template <class Backend_, class C, class R, class... Args>
auto held(R (C::*method)(Args...)) {
  return [method](Backend_& backend, Args... args) -> std::decay_t<R> {
    const Hold hold(backend.use_lock, typeid(Backend_));
    return (backend.*method)(std::forward<Args>(args)...);
  };
}
template <class Backend_, class C, class R, class... Args>
auto held(R (C::*method)(Args...) noexcept) {
  return [method](Backend_& backend, Args... args) -> std::decay_t<R> {
    const Hold hold(backend.use_lock, typeid(Backend_));
    return (backend.*method)(std::forward<Args>(args)...);
  };
}

/// `method`, held as `held` holds it, returning a vector of numbers that is handed to Python as a
/// list of `what` (convert::NumberList): the computation, the vector and the list are counted
/// before the computation takes anything, and their room is kept from the computation's workers
/// (Backend::ComputationRoom) until the list is made.
template <class Backend_, class C, class R>
auto held_for_list(R (C::*method)(), Backend::Reading reading, const char* what) {
  using Number = typename std::decay_t<R>::value_type;
  return [method, reading, what](Backend_& backend) {
    const Hold hold(backend.use_lock, typeid(Backend_));
    auto room = std::make_shared<const Backend::ComputationRoom>(
        backend, reading, [](const Backend::PlannedMemory& computation, int) {
          const double numbers = computation.outputs * sizeof(Number);
          return MemoryCount{numbers + convert::list_bytes(computation.outputs, numbers)};
        });
    std::vector<Number> values = room->named([&] {
      if constexpr (std::is_reference_v<R>) {
        // A vector that the backend keeps: copied, so that the list is made once the backend is let go.
        const auto& kept = (backend.*method)();
        check_memory(static_cast<double>(kept.size()) * sizeof(Number), [&] {
          return std::pair{fmt::format("the copy of {} {}", kept.size(), what),
                           fmt::format("{} {}", kept.size(), convert::number_kind<Number>)};
        });
        return std::vector<Number>(kept);
      } else {
        return (backend.*method)();
      }
    });
    return convert::NumberList<Number>{std::move(values), what, std::move(room)};
  };
}

/// `method`, held as `held` holds it, returning an output distribution: the computation and the
/// distribution's table are counted before the computation takes anything (Backend::ComputationRoom).
template <class Backend_, class C, class R>
auto held_for_distribution(R (C::*method)()) {
  return [method](Backend_& backend) -> std::decay_t<R> {
    const Hold hold(backend.use_lock, typeid(Backend_));
    const Backend::ComputationRoom room(backend, Backend::Reading::probability_distribution,
                                        &Backend::distribution_table);
    return room.named([&] { return (backend.*method)(); });
  };
}

/// A hold on `backend`, for the bodies of bound lambdas.
template <class Backend_>
Hold hold(Backend_& backend) {
  return Hold(backend.use_lock, typeid(Backend_));
}

}  // namespace backend_use
