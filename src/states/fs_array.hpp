#pragma once

#include "states/fock_state.hpp"
#include "states/fs_mask.hpp"

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>

/// Marks a missing state in Fock-space lookups: all 64 bits set.
inline constexpr unsigned long long fs_npos = ~0ULL;

/// The states of `m` modes and `n` photons in natural order (lexicographic photon codes),
/// optionally restricted by a mask: counted at construction, generated on demand into one
/// buffer of `n`-byte codes, found by binary search.
class FsArray {
 public:
  class const_iterator;

  /// Counts the states; m and n must lie in 0..256. Without a mask the count is C(m+n-1, n).
  FsArray(int m, int n, const std::optional<FsMask>& mask = std::nullopt);
  /// Copies m, n and the mask and counts again; the buffer is not copied.
  FsArray(const FsArray& other);
  FsArray& operator=(const FsArray&) = delete;
  ~FsArray();

  /// Number of modes.
  int m() const noexcept { return m_; }
  /// Number of photons of every state.
  int n() const noexcept { return n_; }
  /// The mask, when the array has one.
  const std::optional<FsMask>& mask() const noexcept { return mask_; }

  /// Number of kept states.
  unsigned long long count() const noexcept { return _count; }
  /// Buffer size in bytes, n * count.
  unsigned long long size() const;
  /// Fills the code buffer once; later calls do nothing.
  void generate() const;
  /// Index of the state, or fs_npos; "incorrect fock state" for another mode count.
  unsigned long long find_idx(const FockState& state) const;
  /// Iterator at the state, or end().
  const_iterator find(const FockState& state) const;
  /// The state at an index: an inline copy up to 8 photons, else a view of the buffer.
  FockState operator[](unsigned long long idx) const;
  /// Address of the `n` code bytes of the state at an index.
  const unsigned char* get_buffer(unsigned long long idx) const;
  /// coefs[i] *= sqrt(prod_k count_k!) of state i, for the `count()` first coefficients; returns count().
  unsigned long long norm_coefs(std::complex<double>* coefs) const;

  const_iterator begin() const;
  const_iterator end() const;

  /// Forward iterator over the kept states. Made before generation it walks a state of its own;
  /// made after, it reads the buffer.
  class const_iterator {
   public:
    using value_type = FockState;
    using difference_type = std::ptrdiff_t;

    /// At the first state (`begin`) or at the end.
    const_iterator(const FsArray* array, bool begin);
    /// At the kept state of index `position`.
    const_iterator(const FsArray* array, unsigned long long position);
    const_iterator(const const_iterator& other);
    const_iterator(const_iterator&& other) noexcept = default;
    const_iterator& operator=(const const_iterator& other);
    const_iterator& operator=(const_iterator&& other) noexcept = default;
    ~const_iterator();

    const_iterator& operator++();
    /// The current state (a view of the buffer for more than 8 photons).
    FockState operator*() const;
    /// Same array, same position.
    bool operator==(const const_iterator& other) const noexcept {
      return array_ == other.array_ && position_ == other.position_;
    }
    bool operator!=(const const_iterator& other) const noexcept { return !(*this == other); }

   private:
    void _find_next();

    const FsArray* array_;
    std::unique_ptr<FockState> state_;
    unsigned long long position_;
  };

 private:
  void _count_fs();
  void check_index(unsigned long long idx) const;

  mutable std::unique_ptr<unsigned char[]> _buffer;
  mutable bool generated_ = false;
  int m_;
  int n_;
  unsigned long long _count = 0;
  std::optional<FsMask> mask_;
};
