#pragma once

// NumPy <-> engine matrices: the one place where arrays cross the wall.
// complex128, float64 and int64 arrays of one or two dimensions map onto
// row-major Eigen matrices (a 1-D array of length k is a k×1 matrix).

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/python_heap.hpp"
#include "runtime/memory.hpp"

namespace py = pybind11;

namespace convert {

/// Owned row-major matrix: a parameter of this type copies any array-like, with conversion.
template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Read-only view onto a C-contiguous array's own buffer ("flags.c_contiguous").
/// With py::arg().noconvert() only an array of the exact dtype is taken; without
/// it, anything else is first converted into a C-contiguous copy.
template <class T>
using MatrixView = Eigen::Ref<const RowMatrix<T>, 0, Eigen::OuterStride<>>;

/// NumPy's reading of `src` as an array, as pybind11's array::ensure makes it (or array_t<T,
/// flags>::ensure, for a T other than void): null where NumPy refuses it. They clear a MemoryError
/// too, and so report an argument that did not fit in memory as one of the wrong type: it is thrown.
template <class T = void, int flags = 0>
py::array read_array(py::handle src) {
  PyObject* dtype = nullptr;
  if constexpr (!std::is_void_v<T>) dtype = py::dtype::of<T>().release().ptr();  // NumPy takes it over
  auto array = py::reinterpret_steal<py::array>(py::detail::npy_api::get().PyArray_FromAny_(
      src.ptr(), dtype, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | flags, nullptr));
  if (!array) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return array;
}

/// A read-only Eigen view argument `View` (such as MatrixView<T>), read by pybind11's own caster
/// from an array that it can view as it is, or else from NumPy's copy of the argument, made with
/// read_array: pybind11's copy would report an argument that did not fit in memory as one of the
/// wrong type. Valid for the call.
template <class View>
struct ViewArg {
  const View* view = nullptr;
  const View& operator*() const { return *view; }
  const View* operator->() const { return view; }
};

/// The matrix of a backend's set_unitary ("[m, n]"): a complex128 copy of any array-like that
/// NumPy reads in one or two dimensions, a 1-D array of length k being a k×1 matrix. Anything else
/// is refused with a TypeError naming what it was read as, which pybind11's own refusal (a list
/// of signatures) does not.
struct UnitaryArg {
  RowMatrix<std::complex<double>> matrix;
};

/// What a refused matrix argument was, for the message: "an array of dtype float64 and shape
/// (2, 2, 2)", "a str, read as an array, of dtype <U3 and shape ()", or, when NumPy could not read
/// it (`given` null), "a list that NumPy cannot read as an array".
inline std::string describe_given(py::handle src, const py::array& given) {
  const bool is_array = py::array::check_(src);
  const std::string kind =
      is_array ? "an array" : "a " + py::str(py::type::handle_of(src).attr("__name__")).cast<std::string>();
  if (!given) return kind + " that NumPy cannot read as an array";
  return kind + (is_array ? "" : ", read as an array,") + " of dtype " + py::str(given.dtype()).cast<std::string>() +
         " and shape " + py::str(given.attr("shape")).cast<std::string>();
}

/// Shape a permanent function reads, named in the TypeError of an argument it cannot take.
enum class MatrixShape { square, one_more_row };

/// Read-only matrix argument of the permanent functions ("[m, n]"): the caller's array itself
/// when it is already a C-contiguous array of T with one or two dimensions (no copy), otherwise a
/// C-contiguous copy of whatever NumPy casts to T without loss (its "safe" casting: integers and
/// reals to complex, int32 to int64, a strided or Fortran-ordered array to a contiguous one).
/// Anything else is refused with a TypeError that names the dtype and shape wanted and given.
template <class T, MatrixShape Shape>
struct LosslessMatrix {
  py::array array;  ///< keeps the buffer alive for the whole call

  /// The matrix; a 1-D array of length k is a k x 1 matrix.
  MatrixView<T> view() const {
    const auto rows = static_cast<Eigen::Index>(array.ndim() == 0 ? 1 : array.shape(0));
    const auto cols = static_cast<Eigen::Index>(array.ndim() == 2 ? array.shape(1) : 1);
    using Map = Eigen::Map<const RowMatrix<T>, 0, Eigen::OuterStride<>>;
    return Map(static_cast<const T*>(array.data()), rows, cols, Eigen::OuterStride<>(cols));
  }
};

/// A 1-D array that takes over `values` without copying; a capsule frees them with the array.
template <class T>
py::array_t<T> to_array(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        owned->data(), base);
}

/// Writeable, C-contiguous complex128 array of one or two dimensions, used in place
/// ("flags.writeable", "flags.c_contiguous"): any other array is refused, never converted.
struct ComplexBufferRef {
  std::complex<double>* data = nullptr;
  std::size_t length = 0;  ///< first dimension, at most `size`
  std::size_t size = 0;    ///< every element
};

/// Contiguous complex128 copy or view of any array-like ("flags.c_contiguous"), read with
/// read_array.
struct ComplexArray : py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> {
  using array_t::array_t;
};

/// First dimension of an array (1 for a scalar array), capped at its element count: a (k, 0)
/// array holds no element at all, whatever k.
inline std::size_t first_dim(const py::array& a) {
  if (a.ndim() == 0) return 1;
  return std::min(static_cast<std::size_t>(a.shape(0)), static_cast<std::size_t>(a.size()));
}

/// Bytes that a list of numbers takes for each: its slot, and a number object, a float of 24 bytes
/// or a complex of 32, in blocks of the interpreter's allocator, which come in steps of 16 bytes
/// (32 for either) and 126 to a pool of 4 KiB.
inline constexpr double list_bytes_per_number = sizeof(void*) + 4096.0 / 126.0;

/// What a list of `count` numbers takes beyond what the interpreter's allocator holds free for its
/// number objects (python_free_number_bytes), checked with `beside` more bytes. With the interpreter
/// lock held.
inline double list_bytes(double count, double beside = 0) {
  const double most = count * list_bytes_per_number;
  // The allocator's report walks all of its pools: asked for only where the check reads the limits.
  if (!memory_looked_at(most + beside)) return most;
  return most - python_free_number_bytes(count * (list_bytes_per_number - sizeof(void*)));
}

/// What a list of T holds, for memory messages.
template <class T>
inline constexpr const char* number_kind = std::is_same_v<T, std::complex<double>> ? "complex numbers" : "floats";

/// A result handed to Python as a list of numbers ("list[float]", "list[complex]"), with what its
/// numbers are ("probabilities"): a list that the memory left cannot hold raises MemoryError
/// naming it and its size, before it is built or where it runs out, never pybind11's TypeError
/// or RuntimeError for a list that could not be completed.
template <class T>
struct NumberList {
  std::vector<T> values;
  const char* what = "";
  /// What the list's making is counted in, kept until the list is made.
  std::shared_ptr<const void> counted;
};

}  // namespace convert

namespace pybind11::detail {

template <>
struct type_caster<convert::ComplexBufferRef> {
  PYBIND11_TYPE_CASTER(convert::ComplexBufferRef,
                       const_name("typing.Annotated[numpy.typing.NDArray[numpy.complex128], "
                                  "\"flags.writeable\", \"flags.c_contiguous\"]"));

  bool load(handle src, bool) {
    if (!array_t<std::complex<double>>::check_(src)) return false;
    auto a = reinterpret_borrow<array>(src);
    if (a.ndim() < 1 || a.ndim() > 2 || !a.writeable() || !(a.flags() & array::c_style)) return false;
    value.data = static_cast<std::complex<double>*>(a.mutable_data());
    value.size = static_cast<std::size_t>(a.size());
    // Capped as first_dim is: the length must never promise more elements than the buffer holds.
    value.length = std::min(static_cast<std::size_t>(a.shape(0)), value.size);
    return true;
  }

  static handle cast(const convert::ComplexBufferRef&, return_value_policy, handle) = delete;
};

template <>
struct type_caster<convert::UnitaryArg> {
  using Matrix = convert::RowMatrix<std::complex<double>>;
  // The signature reads as the plain matrix's does.
  PYBIND11_TYPE_CASTER(convert::UnitaryArg, type_caster<Matrix>::name);

  bool load(handle src, bool convert) {
    if (!convert && !array_t<std::complex<double>>::check_(src)) return false;
    array given = convert::read_array(src);
    // The plain matrix's caster reads a 1-D array as one column and copies with NumPy's casting.
    type_caster<Matrix> matrix;
    if (!given || given.ndim() < 1 || given.ndim() > 2 || !matrix.load(given, convert))
      throw type_error("set_unitary expects a 1-D or 2-D matrix of numbers, got " + convert::describe_given(src, given));
    value.matrix = std::move(static_cast<Matrix&>(matrix));
    return true;
  }

  static handle cast(const convert::UnitaryArg&, return_value_policy, handle) = delete;
};

template <class T, convert::MatrixShape Shape>
struct type_caster<convert::LosslessMatrix<T, Shape>> {
  using Value = convert::LosslessMatrix<T, Shape>;
  PYBIND11_TYPE_CASTER(Value, const_name("typing.Annotated[numpy.typing.ArrayLike, ") +
                                  npy_format_descriptor<T>::name + const_name(", \"[m, n]\"]"));

  // Refuses with its own TypeError instead of declining: the permanent functions have one
  // overload each, and pybind11's generic "incompatible function arguments" names no dtype.
  bool load(handle src, bool) {
    if (array_t<T>::check_(src)) {
      auto a = reinterpret_borrow<array>(src);
      if ((a.ndim() == 1 || a.ndim() == 2) && (a.flags() & array::c_style)) {
        value.array = std::move(a);
        return true;
      }
    }
    array given = convert::read_array(src);
    if (!given) refuse(convert::describe_given(src, given));
    const bool lossless =
        module_::import("numpy").attr("can_cast")(given.dtype(), dtype::of<T>(), "safe").template cast<bool>();
    if (!lossless || given.ndim() < 1 || given.ndim() > 2) refuse(convert::describe_given(src, given));
    value.array = convert::read_array<T, array::c_style | array::forcecast>(given);
    if (!value.array) refuse(convert::describe_given(src, given) + ", which could not be copied");
    return true;
  }

  static handle cast(const Value&, return_value_policy, handle) = delete;

 private:
  [[noreturn]] static void refuse(const std::string& given) {
    const std::string wanted_dtype = str(dtype::of<T>()).cast<std::string>();
    const char* article = wanted_dtype.front() == 'i' ? "an " : "a ";
    const char* shape = Shape == convert::MatrixShape::square ? "[N, N]" : "[N+1, N]";
    throw type_error(std::string("M must be ") + article + wanted_dtype + " matrix of shape " + shape +
                     ", or an array-like of one or two dimensions that NumPy casts to " + wanted_dtype +
                     " without loss; got " + given);
  }
};

template <>
struct type_caster<convert::ComplexArray> {
  using Array = convert::ComplexArray::array_t;
  PYBIND11_TYPE_CASTER(convert::ComplexArray, handle_type_name<Array>::name);

  bool load(handle src, bool convert) {
    if (!convert && !Array::check_(src)) return false;
    array read = convert::read_array<std::complex<double>, array::c_style | array::forcecast>(src);
    if (!read) return false;
    value = reinterpret_steal<convert::ComplexArray>(read.release());
    return true;
  }

  static handle cast(const convert::ComplexArray&, return_value_policy, handle) = delete;
};

template <class View>
struct type_caster<convert::ViewArg<View>> {
  using Scalar = typename View::Scalar;
  static_assert(View::IsRowMajor && View::InnerStrideAtCompileTime == 1,
                "read_array copies to a C-contiguous array");
  PYBIND11_TYPE_CASTER(convert::ViewArg<View>, type_caster<View>::name);

  bool load(handle src, bool convert) {
    if (!viewed.load(src, false)) {
      if (!convert) return false;
      const array copy = convert::read_array<Scalar, array::c_style | array::forcecast>(src);
      if (!copy || !viewed.load(copy, false)) return false;  // the view holds the copy
    }
    value.view = &static_cast<View&>(viewed);
    return true;
  }

  static handle cast(const convert::ViewArg<View>&, return_value_policy, handle) = delete;

 private:
  type_caster<View> viewed;
};

template <class T>
struct type_caster<convert::NumberList<T>> {
  static constexpr bool is_complex = std::is_same_v<T, std::complex<double>>;
  PYBIND11_TYPE_CASTER(convert::NumberList<T>, const_name<is_complex>("list[complex]", "list[float]"));

  bool load(handle, bool) = delete;

  static handle cast(const convert::NumberList<T>& list, return_value_policy, handle) {
    const std::size_t count = list.values.size();
    const double bytes = convert::list_bytes(static_cast<double>(count));
    const auto name = [&] { return "the Python list of " + std::to_string(count) + " " + list.what; };
    const auto sizes = [&] { return std::to_string(count) + " " + convert::number_kind<T>; };
    check_memory(bytes, [&] { return std::pair{name(), sizes()}; });
    // What the check could not see (the interpreter's own pools) ends the same way.
    const auto ran_out = [&] {
      PyErr_Clear();
      throw_memory_limit(bytes, name(), sizes());
    };
    object result = reinterpret_steal<object>(PyList_New(static_cast<ssize_t>(count)));
    if (!result) ran_out();
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* item = nullptr;
      if constexpr (is_complex)
        item = PyComplex_FromDoubles(list.values[i].real(), list.values[i].imag());
      else
        item = PyFloat_FromDouble(list.values[i]);
      if (item == nullptr) ran_out();
      PyList_SET_ITEM(result.ptr(), static_cast<ssize_t>(i), item);
    }
    return result.release();
  }
};

}  // namespace pybind11::detail
