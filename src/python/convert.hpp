#pragma once

// NumPy <-> engine matrices: the one place where arrays cross the wall.
// complex128, float64 and int64 arrays of one or two dimensions map onto
// row-major Eigen matrices (a 1-D array of length k is a k×1 matrix).

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

/// Writeable view onto a C-contiguous array's own buffer ("flags.writeable",
/// "flags.c_contiguous"): never converted or copied.
template <class T>
using WriteableMatrixView = Eigen::Ref<RowMatrix<T>, 0, Eigen::OuterStride<>>;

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

/// Contiguous complex128 copy or view of any array-like ("flags.c_contiguous").
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

/// First dimension of an array (1 for a scalar array), capped at its element count: a (k, 0)
/// array holds no element at all, whatever k.
inline std::size_t first_dim(const py::array& a) {
  if (a.ndim() == 0) return 1;
  return std::min(static_cast<std::size_t>(a.shape(0)), static_cast<std::size_t>(a.size()));
}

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

}  // namespace pybind11::detail
