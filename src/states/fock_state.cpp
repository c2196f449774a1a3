/*
 * Implements FockState on its code, the sorted list of the mode of each photon. The checking
 * constructors refuse mode counts above 256 and photon counts above 256, and they build the code.
 * Every operation that reshapes a state writes a new code buffer sized exactly in advance, then
 * hands it to the unchecked (m, code) constructor. The code stays sorted, so queries use binary
 * search, comparisons compare bytes, and the operations copy and shift bytes instead of rebuilding
 * counts.
 */
#include "states/fock_state.hpp"

#include "runtime/hash.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace {

[[noreturn]] void throw_mode_count() {
  throw std::runtime_error(fmt::format("Fock state size is capped from 0 to {} modes", FockState::max_modes));
}

[[noreturn]] void throw_photon_count(int cap) {
  throw std::runtime_error(fmt::format("Fock state number of photons is capped to {}", cap));
}

// Takes a 64-bit value so that callers can pass the sum of two mode counts without int overflow.
void check_mode_count(std::uint64_t m) {
  if (m > static_cast<std::uint64_t>(FockState::max_modes)) throw_mode_count();
}

using code_buffer_t = FockState::code_buffer_t;

}  // namespace

// The unsigned cast also rejects negative m, because -1 becomes a huge value above 256.
FockState::FockState(int m) : m_(m) {
  if (static_cast<unsigned>(m) > static_cast<unsigned>(max_modes)) throw_mode_count();
}

// Every code byte is 0: all photons sit in mode 0, which is the first state of the layer in
// natural order.
FockState::FockState(int m, int n) : m_(m) {
  if (static_cast<unsigned>(m) > static_cast<unsigned>(max_modes)) throw_mode_count();
  if (static_cast<unsigned>(n) > static_cast<unsigned>(max_photons)) throw_photon_count(max_photons);
  // Photons need a mode to sit in.
  if (m == 0 && n > 0) throw_photon_count(0);
  code_buffer_t code(static_cast<std::size_t>(n));
  if (n) std::memset(code.mutable_data(), 0, static_cast<std::size_t>(n));
  code_ = std::move(code);
}

// Each count lies in 0..256, so the total over at most 256 modes cannot overflow int before it is
// checked. For example, counts {1,0,2} give code {0,2,2}.
FockState::FockState(const std::vector<int>& counts) : m_(static_cast<std::int32_t>(counts.size())) {
  if (counts.size() > static_cast<std::size_t>(max_modes)) throw_mode_count();
  int total = 0;
  for (std::size_t mode = 0; mode < counts.size(); ++mode) {
    if (static_cast<unsigned>(counts[mode]) > static_cast<unsigned>(max_photons))
      throw std::runtime_error(fmt::format("invalid photon count '{}' for mode {}", counts[mode], mode));
    total += counts[mode];
  }
  if (total > max_photons) throw_photon_count(max_photons);
  code_buffer_t code(static_cast<std::size_t>(total));
  unsigned char* c = code.mutable_data();
  // Counts are mostly 0 or 1: a plain loop beats a memset call per mode.
  for (std::size_t mode = 0; mode < counts.size(); ++mode)
    for (int k = counts[mode]; k > 0; --k) *c++ = static_cast<unsigned char>(mode);
  code_ = std::move(code);
}

bool FockState::operator==(const FockState& other) const noexcept {
  return m_ == other.m_ && code_.size() == other.code_.size() &&
         std::memcmp(code_.data(), other.code_.data(), code_.size()) == 0;
}

// Returns memcmp's value, so only its sign is meaningful. Codes of equal length compare as byte
// strings: |2,0> (code {0,0}) comes before |1,1> (code {0,1}), the same order that increment
// follows.
int FockState::spaceship(const FockState& other) const noexcept {
  if (m_ != other.m_) return m_ < other.m_ ? -1 : 1;
  const std::size_t n = code_.size();
  if (n != other.code_.size()) return n < other.code_.size() ? -1 : 1;
  return std::memcmp(code_.data(), other.code_.data(), n);
}

// The equal range of the mode's byte in the sorted code is its run of photons, and the run's
// length is the count.
int FockState::operator[](int mode) const {
  if (mode < 0 || mode >= m_) throw std::out_of_range("invalid mode");
  const auto range = std::equal_range(code_.begin(), code_.end(), static_cast<unsigned char>(mode));
  return static_cast<int>(range.second - range.first);
}

int FockState::photon2mode(int photon) const {
  if (photon < 0 || photon >= n()) throw std::out_of_range("photon index out of range");
  return code_[static_cast<std::size_t>(photon)];
}

// With code {0,2,2}, mode 2 gives 1. For mode 1, lower_bound stops on a 2, so the result is -1.
int FockState::mode2photon(int mode) const {
  if (mode < 0 || mode >= m_) throw std::out_of_range("mode index out of range");
  const auto* it = std::lower_bound(code_.begin(), code_.end(), static_cast<unsigned char>(mode));
  return it != code_.end() && *it == mode ? static_cast<int>(it - code_.begin()) : -1;
}

std::vector<int> FockState::to_vect() const {
  std::vector<int> counts;
  to_vect(counts);
  return counts;
}

// Requires every code byte to be below m, since each byte indexes counts directly.
void FockState::to_vect(std::vector<int>& counts) const {
  counts.assign(static_cast<std::size_t>(m_), 0);
  for (unsigned char c : code_) ++counts[c];
}

// Inside each run of equal bytes, r is multiplied by 2, 3, ..., up to the run length, so a run of
// k photons contributes k!. For code {0,2,2,2}, the result is 2*3 = 6. Beyond 170! a double
// becomes infinity, which the isfinite check catches.
double FockState::prodnfact() const {
  double r = 1.0;
  const unsigned char* c = code_.data();
  const std::size_t n = code_.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    for (; j < n && c[j] == c[i]; ++j) r *= static_cast<double>(j - i + 1);
    i = j;
  }
  if (!std::isfinite(r)) throw std::overflow_error("overflow error in FockState::prodnfact()");
  return r;
}

// Mixes in m and n as operator== does, so equal codes over different mode counts hash apart.
std::uint64_t FockState::hash() const noexcept {
  std::uint64_t h = 0;
  hash_combine(h, static_cast<std::uint64_t>(m_));
  hash_combine(h, code_.size());
  hash_combine(h, hash_bytes(code_.data(), code_.size()));
  return h;
}

std::string FockState::to_str() const { return fmt::format("{}", *this); }

std::ostream& operator<<(std::ostream& os, const FockState& state) { return os << state.to_str(); }

// Both checks run before anything is written, so a throw leaves the state unchanged. With a
// photon-free other, only the mode count grows.
FockState& FockState::operator*=(const FockState& other) {
  const std::size_t n = code_.size();
  const std::size_t on = other.code_.size();
  if (on == 0) {
    check_mode_count(static_cast<std::uint64_t>(m_) + static_cast<std::uint64_t>(other.m_));
    m_ += other.m_;
    return *this;
  }
  check_code_buffer_length(n + on);
  check_mode_count(static_cast<std::uint64_t>(m_) + static_cast<std::uint64_t>(other.m_));
  // Shifting other's bytes by m_ keeps the code sorted. For example, |1,0> (code {0}) times |0,1>
  // (code {1}) gives code {0,3} with m = 4, that is |1,0,0,1>.
  code_buffer_t code(n + on);
  unsigned char* c = code.mutable_data();
  if (n) std::memcpy(c, code_.data(), n);
  const unsigned char shift = static_cast<unsigned char>(m_);
  const unsigned char* oc = other.code_.data();
  for (std::size_t i = 0; i < on; ++i) c[n + i] = static_cast<unsigned char>(oc[i] + shift);
  code_ = std::move(code);
  m_ += other.m_;
  return *this;
}

FockState FockState::pow(unsigned k) const {
  const std::uint64_t n = code_.size();
  // The min keeps a product too large for size_t from being truncated; it is passed as a value
  // just above code_buffer_max_length instead.
  check_code_buffer_length(static_cast<std::size_t>(std::min<std::uint64_t>(n * k, code_buffer_max_length + 1)));
  const std::uint64_t m = static_cast<std::uint64_t>(m_) * k;
  check_mode_count(m);
  code_buffer_t code(static_cast<std::size_t>(n * k));
  unsigned char* c = code.mutable_data();
  const unsigned char* src = code_.data();
  // Copy j is shifted by j*m. |1,0> raised to 2 gives code {0,2} over 4 modes. k = 0 gives an
  // empty state of 0 modes.
  for (unsigned j = 0; j < k; ++j) {
    const unsigned char shift = static_cast<unsigned char>(j * static_cast<unsigned>(m_));
    for (std::size_t i = 0; i < n; ++i) *c++ = static_cast<unsigned char>(src[i] + shift);
  }
  return FockState(static_cast<int>(m), std::move(code));
}

FockState FockState::merge(const FockState& other) const {
  if (m_ != other.m_) throw std::runtime_error("Cannot merge fock states of different length");
  check_code_buffer_length(code_.size() + other.code_.size());
  code_buffer_t code(code_.size() + other.code_.size());
  // Merging two sorted codes keeps the result sorted. For example, {0,2} and {1} give {0,1,2},
  // that is |1,1,1>.
  std::merge(code_.begin(), code_.end(), other.code_.begin(), other.code_.end(), code.mutable_data());
  return FockState(m_, std::move(code));
}

FockState FockState::merge(FockState&& other) const {
  // The noisy sampler folds samples into an empty accumulator: take the sample as it is.
  if (code_.empty()) return std::move(other);
  // The cast selects the copying overload, so the call does not recurse into this one.
  return merge(static_cast<const FockState&>(other));
}

// Finds the trailing run of photons in the last mode. The byte just before that run is
// incremented, and everything after it takes that same value. With m = 3, code {0,2,2} becomes
// {1,1,1}: |1,0,2> is followed by |0,3,0>. When every photon is in the last mode, or the state has
// no photons, the code resets to the first state and the result is false.
bool FockState::increment() {
  const std::size_t n = code_.size();
  if (n == 0) return false;
  const unsigned char* c = code_.data();
  const unsigned char last = static_cast<unsigned char>(m_ - 1);
  std::size_t i = n;
  while (i > 0 && c[i - 1] == last) --i;
  unsigned char* w = code_.mutable_data();
  if (i == 0) {
    std::memset(w, 0, n);
    return false;
  }
  std::memset(w + i - 1, w[i - 1] + 1, n - i + 1);
  return true;
}

// distinct counts the runs, and unique_copy writes the first byte of each run. Code {0,2,2}
// becomes {0,2}.
FockState FockState::threshold_detection() const {
  const std::size_t n = code_.size();
  if (n <= 1) return *this;
  const unsigned char* c = code_.data();
  std::size_t distinct = 1;
  for (std::size_t i = 1; i < n; ++i) distinct += c[i] != c[i - 1];
  code_buffer_t code(distinct);
  std::unique_copy(c, c + n, code.mutable_data());
  return FockState(m_, std::move(code));
}

// run is the 1-based position of a byte within its run of equal bytes; only positions up to k are
// kept. With k = 2, code {1,1,1,3} becomes {1,1,3}. When k is at least n, no run can exceed k, so
// the state is returned as it is.
FockState FockState::threshold_detection(int k) const {
  if (k < 1) throw std::invalid_argument("detections must be positive");
  const std::size_t n = code_.size();
  if (static_cast<std::size_t>(k) >= n) return *this;
  const unsigned char* c = code_.data();
  // Two passes so that the result is allocated once, at its exact size.
  std::size_t kept = 0;
  for (std::size_t i = 0, run = 0; i < n; ++i) {
    run = (i && c[i] == c[i - 1]) ? run + 1 : 1;
    kept += run <= static_cast<std::size_t>(k);
  }
  code_buffer_t code(kept);
  unsigned char* w = code.mutable_data();
  for (std::size_t i = 0, run = 0; i < n; ++i) {
    run = (i && c[i] == c[i - 1]) ? run + 1 : 1;
    if (run <= static_cast<std::size_t>(k)) *w++ = c[i];
  }
  return FockState(m_, std::move(code));
}

// Negative bounds count from m as in Python; bounds are then clamped at 0 and end is capped at m.
// With m = 5, start -4, end -1 and step 2, the bounds become 1 and 4, and modes_out = (4-1-1)/2+1
// = 2, covering modes 1 and 3.
void FockState::_check_slice(int& start, int& end, int step, int& modes_out, int& photons_out) const {
  if (step < 1) throw std::invalid_argument("slice step must be at least 1");
  if (start < 0) start += m_;
  if (end < 0) end += m_;
  if (start < 0) start = 0;
  if (end < 0) end = 0;
  if (end > m_) end = m_;
  modes_out = start < end ? (end - start - 1) / step + 1 : 0;
  photons_out = 0;
  if (modes_out == 0) return;
  for (unsigned char c : code_)
    photons_out += c >= start && c < end && (c - start) % step == 0;
}

// Selected modes map to increasing indices (c-start)/step, so the new code stays sorted. Code
// {1,3,3,4} with the slice above gives {0,1,1}.
FockState FockState::slice(int start, int end, int step) const {
  int modes = 0;
  int photons = 0;
  _check_slice(start, end, step, modes, photons);
  code_buffer_t code(static_cast<std::size_t>(photons));
  if (photons) {
    unsigned char* w = code.mutable_data();
    for (unsigned char c : code_)
      if (c >= start && c < end && (c - start) % step == 0) *w++ = static_cast<unsigned char>((c - start) / step);
  }
  return FockState(modes, std::move(code));
}

FockState FockState::set_slice(const FockState& other, int start, int end) const {
  int modes = 0;
  int photons = 0;
  _check_slice(start, end, 1, modes, photons);
  // An inverted section is empty, as in Python: inserting there must not count photons twice.
  end = std::max(end, start);
  if (other.m_ != modes) throw std::invalid_argument("invalid FockState to replace in slice");
  const std::size_t n = code_.size() + other.code_.size() - static_cast<std::size_t>(photons);
  check_code_buffer_length(n);
  // Code bytes never exceed 255, so a start above 255 has no photons at or after it. The clamp
  // only keeps the search value in range.
  const unsigned char* first = std::lower_bound(code_.begin(), code_.end(), static_cast<unsigned char>(std::min(start, 255)));
  const unsigned char* last = end > 255 ? code_.end() : std::lower_bound(first, code_.end(), static_cast<unsigned char>(end));
  if (start > 255) first = code_.end();
  // With m = 4, code {0,1,2,3}, start 1, end 3 and other |2,0>: photons 1 and 2 give way to {1,1},
  // giving code {0,1,1,3}.
  code_buffer_t code(n);
  unsigned char* w = code.mutable_data();
  w = std::copy(code_.begin(), first, w);
  for (unsigned char c : other.code_) *w++ = static_cast<unsigned char>(c + start);
  std::copy(last, code_.end(), w);
  return FockState(m_, std::move(code));
}

// The 256-bit set covers every byte value, and duplicate modes are harmless. Rebuilding through
// the counts constructor keeps the remaining modes in order.
FockState FockState::remove_modes(const std::vector<unsigned char>& modes) const {
  if (modes.empty()) return *this;
  std::bitset<256> removed;
  int largest = 0;
  for (unsigned char mode : modes) {
    removed.set(mode);
    largest = std::max<int>(largest, mode);
  }
  if (largest >= m_) throw std::runtime_error("Mode index to remove out of bound");
  const std::vector<int> counts = to_vect();
  std::vector<int> kept;
  kept.reserve(counts.size());
  for (std::size_t mode = 0; mode < counts.size(); ++mode)
    if (!removed.test(mode)) kept.push_back(counts[mode]);
  return FockState(kept);
}
