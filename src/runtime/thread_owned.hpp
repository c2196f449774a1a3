#pragma once

#include <pthread.h>

#include <exception>
#include <memory>
#include <new>

/// Makes the calling thread's thread-local storage of the C++ library (its exception state), which
/// glibc makes at the thread's first exception and, where it cannot, aborts the process: called
/// where memory can still be had, before a run takes it, so that a std::bad_alloc that comes later
/// is thrown instead.
inline void prepare_thread_state() noexcept {
  // Read into a volatile: the call is declared pure, and would go with an unused result.
  [[maybe_unused]] const volatile int uncaught = std::uncaught_exceptions();
}

/// An object of type T for each thread that uses one, made at its first use on that thread and
/// deleted when the thread ends. Only a pointer is thread-local, in storage that the module
/// reserves when it loads (its thread-local variables use the initial-exec model): glibc makes the
/// thread-local storage of a library loaded at run time on a thread's first use of it, and aborts
/// the process where that fails, as under an address-space limit on a thread of the program's own.
/// Making the object fails with std::bad_alloc instead. A use after the thread's object was
/// deleted (in another key's destructor at the thread's end) makes a new one. `Tag` keeps apart the
/// objects of the same type that different users keep.
template <class T, class Tag = T>
class ThreadOwned {
 public:
  /// The calling thread's object.
  static T& get() {
    T* mine = mine_;
    return mine != nullptr ? *mine : make();
  }

 private:
  static T& make() {
    prepare_thread_state();
    // Slots of the first keys live in the thread itself: setting one allocates nothing.
    // At the thread's end the pointer goes before the object: a later destructor on the thread
    // (another key's) that uses it makes a new one, deleted in the next pass of destructors.
    static const pthread_key_t key = [] {
      pthread_key_t k;
      const auto forget = [](void* p) {
        mine_ = nullptr;
        delete static_cast<T*>(p);
      };
      if (pthread_key_create(&k, forget) != 0) throw std::bad_alloc();
      return k;
    }();
    auto made = std::make_unique<T>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    mine_ = made.release();
    return *mine_;
  }

  [[gnu::tls_model("initial-exec")]] static inline thread_local constinit T* mine_ = nullptr;
};
