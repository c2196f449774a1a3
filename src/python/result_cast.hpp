#pragma once

// Values handed to Python by copy or move (results, and the elements that iterators, lists, tuples
// and variants hand out): running out of memory on the way raises MemoryError, frees nothing twice
// and leaves the process able to compute on.
//
// pybind11's own cast of a value (type_caster_generic::cast) makes the Python object, gives it a
// heap copy of the value to own, and only then builds the holder and registers the instance. Each
// step may find no memory left:
// - an object allocation (tp_alloc) that returns null is dereferenced at once: a crash;
// - a smart holder whose shared_ptr cannot allocate its count deletes the copy, which the half-made
//   object, as its owner, frees a second time when it is deallocated: a double free;
// - a registration that cannot allocate leaves the copy to the object, which frees its memory
//   without destroying it, or, when a holder came with the value, frees what the holder still owns.
// Here the object is allocated and checked first, the copy belongs to its holder before the object
// points to it, and the object takes the holder only once it is registered: whichever step fails,
// one owner is left to free the value once, and the failure passes on as MemoryError.
//
// A class opts in with `template <> class type_caster<T> : public owning_caster<T> {};`, seen by
// every unit that casts T (as engine_casters.hpp and live_iterator.hpp do).

#include "entry_guard.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace result_cast {

/// A new Python object of the registered class `type`, with its value and holder slots and nothing
/// in them: MemoryError when it cannot be allocated.
inline py::object new_instance(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::error_already_set();
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  try {
    inst->allocate_layout();  // allocates the slots of a holder too large to sit inline
  } catch (...) {
    // Deallocated as an object whose one inline slot is empty: tp_alloc zeroed it.
    inst->simple_layout = true;
    Py_DECREF(self);
    throw;
  }
  return py::reinterpret_steal<py::object>(self);
}

/// A new Python object of class `tinfo` that takes over `holder`, a holder of that class's type
/// that owns `value`. On failure the holder still owns the value, and the object never did.
template <class Holder>
py::handle hand_over(const py::detail::type_info* tinfo, void* value, Holder& holder) {
  constexpr auto kind = std::is_same_v<Holder, py::smart_holder> ? py::detail::holder_enum_t::smart_holder
                                                                 : py::detail::holder_enum_t::std_unique_ptr;
  if (tinfo->holder_enum_v != kind) py::pybind11_fail("result_cast: the class is registered with another holder");
  py::object inst = new_instance(tinfo->type);
  auto* raw = reinterpret_cast<py::detail::instance*>(inst.ptr());
  const py::detail::value_and_holder v_h = raw->get_value_and_holder(tinfo);
  v_h.value_ptr() = value;
  try {
    // Registers the object, then moves the holder in: only the registration can fail.
    tinfo->init_instance(raw, std::addressof(holder));
  } catch (...) {
    v_h.value_ptr() = nullptr;
    throw;
  }
  return inst.release();
}

/// `value` copied or moved into a new Python object of class `tinfo`, registered for T with
/// py::classh's smart holder.
template <class T, class Value>
py::handle hand_over_value(const py::detail::type_info* tinfo, Value&& value) {
  T* copy = new T(std::forward<Value>(value));
  // A shared_ptr that cannot allocate its count deletes `copy` itself before it throws.
  py::smart_holder holder = py::smart_holder::from_raw_ptr_take_ownership(copy);
  return hand_over(tinfo, copy, holder);
}

/// A Python object made from a T: signatures name it as T.
template <class T>
class Made : public py::object {
 public:
  using py::object::object;
};

/// `value` made into a Python object, as an iterator's element: MemoryError where the memory left
/// cannot hold it. (pybind11 raises TypeError "Unable to convert function return value to a Python
/// type!" for a result whose caster gave nothing, as a float's does then.)
template <class T>
Made<T> element(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "an element is made from a value of its own");
  PyObject* made = py::detail::make_caster<T>::cast(std::move(value), py::return_value_policy::move, {}).ptr();
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<Made<T>>(made);
}

/// A pair made into a Python tuple, as an iterator's element (pybind11's tuple caster raises
/// RuntimeError "Could not allocate tuple object!" where the tuple does not fit).
template <class A, class B>
py::typing::Tuple<A, B> element(std::pair<A, B>&& pair) {
  py::object first = element(std::move(pair.first));
  py::object second = element(std::move(pair.second));
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(tuple, 0, first.release().ptr());
  PyTuple_SET_ITEM(tuple, 1, second.release().ptr());
  return py::reinterpret_steal<py::typing::Tuple<A, B>>(tuple);
}

}  // namespace result_cast

namespace pybind11::detail {

template <class T>
struct handle_type_name<result_cast::Made<T>> {
  static constexpr auto name = make_caster<T>::name;
};

/// Caster of a class T, registered with py::classh, whose values reach Python through result_cast.
/// Loading, and the casts of pointers and of references handed out as references, are pybind11's own,
/// but for an object that holds no value.
template <class T>
class owning_caster : public type_caster_base<T> {
  static_assert(!std::is_polymorphic_v<T>, "a copy of a polymorphic value would be sliced");
  using base = type_caster_base<T>;

 public:
  using base::cast;

  /// Refuses an object that holds no value, as the module's entry refuses it as an argument: pybind11
  /// would give it a block of raw memory for one, which a call that converts the elements of a list,
  /// a tuple or a dict would read (the entry sees only the arguments themselves).
  bool load(handle src, bool convert) {
    if (src && !entry_guard::initialised(src.ptr())) throw error_already_set();
    return base::load(src, convert);
  }

  static handle cast(const T& src, return_value_policy policy, handle parent) {
    if (policy != return_value_policy::automatic && policy != return_value_policy::automatic_reference &&
        policy != return_value_policy::copy && policy != return_value_policy::move)
      return base::cast(src, policy, parent);
    const auto [value, tinfo] = base::src_and_type(std::addressof(src));
    if (tinfo == nullptr) return {};  // unregistered: pybind11's TypeError is set
    // As in pybind11: a value that a Python object holds is handed back as that object.
    if (handle existing = find_registered_python_instance(const_cast<void*>(value), tinfo)) return existing;
    if (policy == return_value_policy::move)
      return result_cast::hand_over_value<T>(tinfo, std::move(const_cast<T&>(src)));
    return result_cast::hand_over_value<T>(tinfo, src);
  }

  static handle cast(T&& src, return_value_policy, handle) {
    const type_info* tinfo = base::src_and_type(std::addressof(src)).second;
    if (tinfo == nullptr) return {};
    return result_cast::hand_over_value<T>(tinfo, std::move(src));
  }
};

/// Caster of a std::unique_ptr<T> result, T registered with py::class_'s default holder: the new
/// object takes the pointer through result_cast.
template <class T>
class owning_unique_ptr_caster : public move_only_holder_caster<T, std::unique_ptr<T>> {
 public:
  using move_only_holder_caster<T, std::unique_ptr<T>>::cast;

  static handle cast(std::unique_ptr<T>&& src, return_value_policy, handle) {
    if (!src) return none().release();
    const auto [value, tinfo] = type_caster_base<T>::src_and_type(src.get());
    if (tinfo == nullptr) return {};
    return result_cast::hand_over(tinfo, const_cast<void*>(value), src);
  }
};

}  // namespace pybind11::detail
