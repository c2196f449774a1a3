#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

/// Largest number of elements a code buffer (and so any state) can hold: the 13-bit length.
inline constexpr std::size_t code_buffer_max_length = 8191;

/// Throws the code-buffer limit error shared by every state kind.
[[noreturn]] inline void throw_code_buffer_limit() {
  throw std::runtime_error("Fock state code buffer is limited to 8191 photons");
}

/// Throws the code-buffer limit error when `length` exceeds 8191; call before changing anything.
inline void check_code_buffer_length(std::size_t length) {
  if (length > code_buffer_max_length) [[unlikely]]
    throw_code_buffer_limit();
}

/// Small buffer of photon codes: 8 bytes of storage then a 32-bit word whose bits 0-12 hold the
/// length and bit 13 (0x2000) says the buffer owns a heap block of exactly that length.
/// Forms: inline (word <= inline capacity), owned heap (bit 13 set), view of bytes owned elsewhere.
/// `Inline` keeps up to 8 / sizeof(T) elements inside the buffer itself.
template <typename T, bool Inline>
class CodeBuffer_t {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);

 public:
  using value_type = T;
  /// Bit of the word that marks an owned heap block.
  static constexpr std::uint32_t owned_bit = 0x2000;
  /// Mask of the length bits.
  static constexpr std::uint32_t length_mask = 0x1fff;
  /// Largest length kept inside the buffer.
  static constexpr std::uint32_t inline_capacity = Inline ? 8 / sizeof(T) : 0;

  /// Empty inline buffer.
  CodeBuffer_t() noexcept = default;

  /// Buffer of `length` uninitialised elements: inline up to the inline capacity, else an owned
  /// heap block of exactly `length`. More than 8191 raises the code-buffer limit error.
  explicit CodeBuffer_t(std::size_t length) {
    check_code_buffer_length(length);
    word_ = static_cast<std::uint32_t>(length);
    if (length > inline_capacity) {
      storage_.ptr = new T[length];
      word_ |= owned_bit;
    }
  }

  /// Owned (or inline) copy of `length` elements at `data`.
  CodeBuffer_t(const T* data, std::size_t length) : CodeBuffer_t(length) {
    if (length) std::memcpy(mutable_data(), data, length * sizeof(T));
  }

  /// View over `length` elements owned by someone else; short codes are copied inline instead.
  static CodeBuffer_t view(const T* data, std::size_t length) {
    if (length <= inline_capacity) return CodeBuffer_t(data, length);
    check_code_buffer_length(length);
    CodeBuffer_t b;
    b.storage_.ptr = const_cast<T*>(data);  // never written through: writers own their bytes first
    b.word_ = static_cast<std::uint32_t>(length);
    return b;
  }

  /// A copy never shares bytes: a copy of a view owns its own.
  CodeBuffer_t(const CodeBuffer_t& other) : CodeBuffer_t(other.data(), other.size()) {}

  CodeBuffer_t(CodeBuffer_t&& other) noexcept : storage_(other.storage_), word_(other.word_) {
    other.word_ = 0;
  }

  CodeBuffer_t& operator=(const CodeBuffer_t& other) {
    if (this != &other) {
      CodeBuffer_t copy(other);  // allocate first, so a failure leaves *this intact
      release();
      storage_ = copy.storage_;
      word_ = copy.word_;
      copy.word_ = 0;
    }
    return *this;
  }

  CodeBuffer_t& operator=(CodeBuffer_t&& other) noexcept {
    if (this != &other) {
      release();
      storage_ = other.storage_;
      word_ = other.word_;
      other.word_ = 0;
    }
    return *this;
  }

  ~CodeBuffer_t() { release(); }

  /// Number of elements.
  std::size_t size() const noexcept { return word_ & length_mask; }
  /// True when the buffer holds no element.
  bool empty() const noexcept { return size() == 0; }
  /// True when the elements sit inside the buffer.
  bool is_inline() const noexcept { return word_ <= inline_capacity; }
  /// True when the buffer owns a heap block.
  bool is_owned() const noexcept { return (word_ & owned_bit) != 0; }
  /// True when the elements belong to another object.
  bool is_view() const noexcept { return !is_inline() && !is_owned(); }

  /// Read access to the elements.
  const T* data() const noexcept { return is_inline() ? storage_.inline_data : storage_.ptr; }
  /// Write access; a view is first replaced by an owned copy.
  T* mutable_data() {
    if (is_view()) *this = CodeBuffer_t(storage_.ptr, size());
    return is_inline() ? storage_.inline_data : storage_.ptr;
  }

  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }

 private:
  void release() noexcept {
    if (word_ & owned_bit) delete[] storage_.ptr;
  }

  union Storage {
    T inline_data[Inline ? 8 / sizeof(T) : 1];
    T* ptr;
  } storage_{};
  std::uint32_t word_ = 0;
};
