/*
 * Lists the Fock states of m modes and n photons in natural order, where each state is a
 * non-decreasing code of n mode bytes. The constructor counts the states, by closed form without a
 * mask or by a CountingWalk that tests each state against the mask. generate() later fills one
 * buffer of count × n bytes in the same order. find_idx searches that buffer by binary search, and
 * operator[] and get_buffer read it. Iterators made before generation step a FockState of their
 * own through the mask instead of reading the buffer.
 */
#include "states/fs_array.hpp"

#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void throw_overflow(int m, int n) {
  throw std::runtime_error(fmt::format("FsArray overflow with m={} n={}", m, n));
}

/// Writes into `next` the natural-order successor of the code `prev` (n photons, m >= 1 modes),
/// which must not be the last one. Records are short, so the bytes move in 8-byte words rather
/// than through library calls.
inline void write_successor(unsigned char* next, const unsigned char* prev, std::size_t n, int m) noexcept {
  const unsigned char last = static_cast<unsigned char>(m - 1);
  // The scan stops at the last photon below mode m-1; such a photon exists because prev is not the
  // last code. Example with m=3, n=3: prev 0 2 2 gives p=0 and next 1 1 1.
  std::size_t p = n - 1;
  while (prev[p] == last) --p;
  std::size_t k = 0;
  for (; k + 8 <= p; k += 8) std::memcpy(next + k, prev + k, 8);
  for (; k < p; ++k) next[k] = prev[k];
  const unsigned char v = static_cast<unsigned char>(prev[p] + 1);
  // Multiplying by the repeated 0x01 byte puts v in all eight bytes, so the tail is filled one
  // word at a time.
  const std::uint64_t word = 0x0101010101010101ULL * v;
  for (; k + 8 <= n; k += 8) std::memcpy(next + k, &word, 8);
  for (; k < n; ++k) next[k] = v;
}

/// Walk of every state of m modes and n photons that keeps the per-mode counts up to date,
/// so that a mask can be asked without building a state per step.
class CountingWalk {
 public:
  // Starts at the first state, with every photon in mode 0, so counts_[0] holds all n photons.
  CountingWalk(int m, int n) : code_(static_cast<std::size_t>(n), 0), counts_(static_cast<std::size_t>(m), 0), m_(m), n_(n) {
    if (m > 0) counts_[0] = n;
  }

  const unsigned char* code() const noexcept { return code_.data(); }
  const std::vector<int>& counts() const noexcept { return counts_; }

  // Returns false only once the code is all m-1; for n=0 this happens at the first call, so the
  // walk holds a single empty state.
  bool next() noexcept {
    const int last = m_ - 1;
    int p = n_ - 1;
    while (p >= 0 && code_[static_cast<std::size_t>(p)] == last) --p;
    if (p < 0) return false;
    const int from = code_[static_cast<std::size_t>(p)];
    const int to = from + 1;
    // Photon p moves from `from` to `to`; the photons after it move from the last mode to `to`.
    --counts_[static_cast<std::size_t>(from)];
    // Example with m=3: code 0 2 2 and counts {1,0,2}. Here p=0, so counts[0] becomes 0, counts[2]
    // loses 2 and counts[1] gains 3, which gives 1 1 1 with counts {0,3,0}.
    counts_[static_cast<std::size_t>(last)] -= n_ - 1 - p;
    counts_[static_cast<std::size_t>(to)] += n_ - p;
    std::memset(code_.data() + p, to, static_cast<std::size_t>(n_ - p));
    return true;
  }

 private:
  std::vector<unsigned char> code_;
  std::vector<int> counts_;
  int m_;
  int n_;
};

}  // namespace

FsArray::FsArray(int m, int n, const std::optional<FsMask>& mask) : m_(m), n_(n), mask_(mask) {
  // Outside these bounds no state can be built, and the closed-form count would be meaningless.
  if (static_cast<unsigned>(m) > static_cast<unsigned>(FockState::max_modes) ||
      static_cast<unsigned>(n) > static_cast<unsigned>(FockState::max_photons))
    throw std::invalid_argument(fmt::format("Invalid FsArray parameters (m={} n={})", m, n));
  _count_fs();
}

FsArray::FsArray(const FsArray& other) : m_(other.m_), n_(other.n_), mask_(other.mask_) { _count_fs(); }

FsArray::~FsArray() = default;

void FsArray::_count_fs() {
  if (!mask_) {
    // C(m+n-1, n) by c <- c * (m+i-1) / i; every intermediate product must fit 64 bits.
    unsigned long long c = 1;
    for (int i = 1; i <= n_; ++i) {
      // Each division is exact: c × (m+i-1) equals i × C(m+i-1, i). Example with m=3, n=2: c goes
      // 1, then 3, then 3×4/2 = 6.
      const unsigned __int128 p = static_cast<unsigned __int128>(c) * static_cast<unsigned>(m_ + i - 1);
      if (p >> 64) throw_overflow(m_, n_);
      c = static_cast<unsigned long long>(p / static_cast<unsigned>(i));
    }
    _count = c;
    return;
  }
  _count = 0;
  // Here counts_ would be empty, and the walk's counts_[0] would be out of range.
  if (m_ == 0 && n_ > 0) return;  // photons without modes: an empty space
  CountingWalk walk(m_, n_);
  do {
    // Uses the incomplete test with all n photons present, the same test that generate() applies.
    if (mask_->inner_match_incomplete_state(walk.counts(), n_)) ++_count;
  } while (walk.next());
}

unsigned long long FsArray::size() const {
  const unsigned __int128 bytes = static_cast<unsigned __int128>(_count) * static_cast<unsigned>(n_);
  if (n_ != 0 && (bytes >> 64)) throw_overflow(m_, n_);
  return static_cast<unsigned long long>(bytes);
}

void FsArray::generate() const {
  if (generated_) return;
  const unsigned long long bytes = size();
  // Memory is checked before the allocation, so an oversized array fails here instead.
  check_memory(static_cast<double>(bytes), fmt::format("the FsArray of {} modes and {} photons", m_, n_),
               fmt::format("{} states", _count));
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  const std::size_t n = static_cast<std::size_t>(n_);
  if (n != 0 && _count != 0) {
    unsigned char* out = buffer.get();
    if (!mask_) {
      // Each record is the successor of the one before it.
      std::memset(out, 0, n);
      // Runs count-1 times, so write_successor is never called on the last code.
      for (unsigned long long i = 1; i < _count; ++i, out += n) write_successor(out + n, out, n, m_);
    } else {
      CountingWalk walk(m_, n_);
      unsigned char* const stop = out + bytes;
      do {
        if (mask_->inner_match_incomplete_state(walk.counts(), n_)) {
          std::memcpy(out, walk.code(), n);
          out += n;
        }
      } while (out != stop && walk.next());
    }
  }
  _buffer = std::move(buffer);
  generated_ = true;
}

unsigned long long FsArray::find_idx(const FockState& state) const {
  generate();
  if (state.m() != m_) throw std::invalid_argument("incorrect fock state");
  // An array with no states, or a state with a different photon count, cannot match any record.
  if (_count == 0 || state.n() != n_) return fs_npos;
  // With no photons the only state is the empty one, and the buffer has no bytes to compare.
  if (n_ == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(n_);
  const unsigned char* key = state.code().data();
  const unsigned char* base = _buffer.get();
  unsigned long long lo = 0, hi = _count;
  // Valid because records are in lexicographic order, and a mask only removes records, which keeps
  // that order.
  while (lo < hi) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    const int cmp = std::memcmp(base + mid * n, key, n);
    if (cmp == 0) return mid;
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return fs_npos;
}

FsArray::const_iterator FsArray::find(const FockState& state) const {
  const unsigned long long idx = find_idx(state);
  return idx == fs_npos ? end() : const_iterator(this, idx);
}

void FsArray::check_index(unsigned long long idx) const {
  if (idx >= _count) throw std::out_of_range("index too large");
}

FockState FsArray::operator[](unsigned long long idx) const {
  return FockState(m_, FockState::code_buffer_t::view(get_buffer(idx), static_cast<std::size_t>(n_)));
}

const unsigned char* FsArray::get_buffer(unsigned long long idx) const {
  // The index is checked before generate(), so a bad index throws without building the buffer.
  check_index(idx);
  generate();
  return _buffer.get() + idx * static_cast<unsigned long long>(n_);
}

unsigned long long FsArray::norm_coefs(std::complex<double>* coefs) const {
  generate();
  const std::size_t n = static_cast<std::size_t>(n_);
  // With fewer than two photons every factorial is 1, so no coefficient changes.
  if (n < 2) return _count;
  const unsigned char* rec = _buffer.get();
  for (unsigned long long i = 0; i < _count; ++i, rec += n) {
    double prod = 1.0;
    // run grows along equal bytes, and prod gains each new run length, which builds k! for each
    // run. Example: 0 0 0 1 1 gives 2×3×2 = 12 = 3!·2!.
    std::size_t run = 1;
    for (std::size_t p = 1; p < n; ++p) {
      if (rec[p] == rec[p - 1]) {
        prod *= static_cast<double>(++run);
      } else {
        run = 1;
      }
    }
    if (prod != 1.0) coefs[i] *= std::sqrt(prod);
  }
  return _count;
}

FsArray::const_iterator FsArray::begin() const { return const_iterator(this, true); }

FsArray::const_iterator FsArray::end() const { return const_iterator(this, false); }

FsArray::const_iterator::const_iterator(const FsArray* array, bool begin)
    : array_(array), position_(begin ? 0 : array->_count) {
  // After generation state_ stays null and operator* reads the buffer at position_.
  if (begin && !array->generated_ && array->_count > 0) {
    state_ = std::make_unique<FockState>(array->m_, array->n_);
    _find_next();
  }
}

FsArray::const_iterator::const_iterator(const FsArray* array, unsigned long long position)
    : array_(array), position_(position) {
  // Before generation, reaching a position costs one increment and one mask scan per skipped
  // state.
  if (array->generated_ || position >= array->_count) return;
  state_ = std::make_unique<FockState>(array->m_, array->n_);
  _find_next();
  for (unsigned long long k = 0; k < position; ++k) {
    state_->increment();
    _find_next();
  }
}

FsArray::const_iterator::const_iterator(const const_iterator& other)
    : array_(other.array_),
      state_(other.state_ ? std::make_unique<FockState>(*other.state_) : nullptr),
      position_(other.position_) {}

FsArray::const_iterator& FsArray::const_iterator::operator=(const const_iterator& other) {
  if (this != &other) {
    state_ = other.state_ ? std::make_unique<FockState>(*other.state_) : nullptr;
    array_ = other.array_;
    position_ = other.position_;
  }
  return *this;
}

FsArray::const_iterator::~const_iterator() = default;

void FsArray::const_iterator::_find_next() {
  if (!state_ || !array_->mask_) return;
  // Stops at the first state that passes the incomplete test, or at the last state when increment
  // fails.
  while (!array_->mask_->match(*state_, true))
    if (!state_->increment()) break;
}

FsArray::const_iterator& FsArray::const_iterator::operator++() {
  // An end iterator stays at the end.
  if (position_ >= array_->_count) return *this;
  ++position_;
  // The last kept state is never incremented, so state_ stays valid while position_ equals count.
  if (position_ < array_->_count && state_) {
    state_->increment();
    _find_next();
  }
  return *this;
}

FockState FsArray::const_iterator::operator*() const {
  // Returns a copy of the iterator's own state, even if generate() has since run.
  if (state_) return *state_;
  const std::size_t n = static_cast<std::size_t>(array_->n_);
  return FockState(array_->m_,
                   FockState::code_buffer_t::view(array_->_buffer.get() + position_ * n, n));
}
