#pragma once

#include "states/fs_array.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

/// djb2 hash of a byte string of fixed length L: h = 5381, then h = h*33 + b per byte.
/// A negative length hashes up to the first zero byte instead.
struct NStrHash {
  int length;
  std::uint64_t operator()(const unsigned char* s) const noexcept;
};

/// Equality of the first `length` bytes of two byte strings.
struct NStrCompare {
  int length;
  bool operator()(const unsigned char* a, const unsigned char* b) const noexcept;
};

/// Links between consecutive photon-count layers: for state r of the smaller array (n photons)
/// and mode k, the index in the larger array (n+1 photons, same modes) of r plus one photon in
/// mode k, or fs_npos. Links take the fewest little-endian bytes that hold every index of the
/// larger array plus the all-0xFF sentinel. Both arrays must outlive the map unless the table was
/// built at construction.
class FsMap {
 public:
  /// Keeps both arrays' addresses; builds the table now when `generate`, else on first use.
  FsMap(const FsArray& larger, const FsArray& smaller, bool generate);
  FsMap(FsMap&&) noexcept = default;
  FsMap& operator=(FsMap&&) noexcept = default;

  /// Number of modes, from the larger array.
  int m() const noexcept { return m_; }
  /// Photon count of the smaller array.
  int n() const noexcept { return n_; }
  /// Number of rows: the states of the smaller array.
  unsigned long long count() const noexcept { return _count; }
  /// Table size in bytes: count * m * link width.
  unsigned long long size() const noexcept;
  /// Width of one link in bytes.
  int link_bytes() const noexcept { return _nbytes; }

  /// Builds the table once; later calls do nothing.
  void generate() const;
  /// Link `mk` of row `idx`, or fs_npos.
  unsigned long long get(unsigned long long idx, int mk) const;

  /// One SLOS step: out[t] = sum over links (i, j) -> t of in[i] * u(j, col), u row-major
  /// m_u x m_u (rows: output modes, columns: input modes), col the input mode of the added photon.
  /// Unchecked hot loop: the caller guarantees m_u == m(), col < m_u, in_count == count(), and
  /// out_count == the larger array's count(), with `in` and `out` that long.
  void compute_slos_layer(const std::complex<double>* u, int m_u, unsigned int col, std::complex<double>* out,
                          unsigned long long out_count, const std::complex<double>* in,
                          unsigned long long in_count) const;

 private:
  template <int Bytes>
  void slos_layer(const std::complex<double>* column, std::complex<double>* out,
                  const std::complex<double>* in, unsigned long long in_count) const;

  int _nbytes;
  unsigned long long _count;
  int m_;
  int n_;
  mutable std::unique_ptr<unsigned char[]> _links;
  const FsArray* _larger;
  const FsArray* _smaller;
};
