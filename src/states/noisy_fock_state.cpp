/*
 * Implements NoisyFockState as a FockState, whose code holds one byte per photon giving its mode
 * in ascending order, paired with a parallel array holding one tag byte per photon. Each operation
 * builds a new code buffer and a new tag buffer in lockstep, so that tag i always belongs to
 * photon i, then hands both to the unchecked constructor. Tags are kept ascending within each
 * mode, by sort_noise or by the order in which an operation copies them. Equality and hashing
 * compare the tag bytes directly, so that ordering is what makes equal states compare equal.
 */
#include "states/noisy_fock_state.hpp"

#include "runtime/hash.hpp"
#include "states/basic_state_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace {

using code_buffer_t = FockState::code_buffer_t;
using tags_t = NoisyFockState::tags_t;

// Returns uninitialised storage, so callers must write every byte; zero photons give a null array,
// which is how a vacuum holds its tags.
tags_t new_tags(std::size_t n) { return n ? std::make_unique_for_overwrite<unsigned char[]>(n) : nullptr; }

// The memcpy is skipped for n == 0 because the source may then be null.
tags_t copy_tags(const unsigned char* tags, std::size_t n) {
  tags_t copy = new_tags(n);
  if (n) std::memcpy(copy.get(), tags, n);
  return copy;
}

// Value-initialised, so every tag starts at 0; used where a plain state becomes noisy.
tags_t zero_tags(std::size_t n) { return n ? std::make_unique<unsigned char[]>(n) : nullptr; }

// The photons of `state` that carry `tag`, as a perfect state of the same modes.
FockState photons_with_tag(const FockState& state, const unsigned char* tags, unsigned char tag, int count) {
  // Because the code is ascending, the kept photons stay ascending. Example: code {0,0,2} with
  // tags {0,1,0} and tag 0 gives count 2 and code {0,2}.
  code_buffer_t code(static_cast<std::size_t>(count));
  if (count) {
    unsigned char* w = code.mutable_data();
    const unsigned char* c = state.code().data();
    for (int i = 0; i < state.n(); ++i)
      if (tags[i] == tag) *w++ = c[i];
  }
  // Keeps all m modes, so the results of separate_state and split_state can be recombined mode by
  // mode.
  return FockState(state.m(), std::move(code));
}

}  // namespace

NoisyFockState::NoisyFockState(const FockState& state) : state_(state), tags_(zero_tags(state.code().size())) {}

// Reads state_ rather than the moved-from argument; state_ is declared before tags_, so it is
// already initialised here.
NoisyFockState::NoisyFockState(FockState&& state)
    : state_(std::move(state)), tags_(zero_tags(state_.code().size())) {}

NoisyFockState::NoisyFockState(FockState state, const std::vector<unsigned char>& tags, bool sorted)
    : state_(std::move(state)) {
  const std::size_t n = state_.code().size();
  // Checked before copying, so a short vector cannot be read past its end.
  if (tags.size() != n) throw std::invalid_argument(fmt::format("Wrong noise size (expected {})", n));
  tags_ = copy_tags(tags.data(), n);
  // Unsorted input must be reordered, because equality compares tag bytes in code order.
  if (!sorted) sort_noise();
}

NoisyFockState::NoisyFockState(const ParsedBasicState& parsed) : state_(parsed.get_fs_vect()) {
  const int n = state_.n();
  // A vacuum keeps null tags and skips the noisy and annotated checks.
  if (n == 0) return;
  if (!parsed.is_noisy() || parsed.is_annotated())
    throw std::runtime_error("Cannot initialise noisy FockState from simple or annotated Fock state.");
  tags_t tags = new_tags(static_cast<std::size_t>(n));
  unsigned char* w = tags.get();
  const std::vector<int>& counts = parsed.get_fs_vect();
  const auto& noisy = parsed.get_noisy_modes();
  std::vector<int> listed;
  for (int mode = 0; mode < static_cast<int>(counts.size()); ++mode) {
    const int count = counts[mode];
    if (count == 0) continue;
    const auto it = noisy.find(mode);
    listed.clear();
    if (it != noisy.end()) listed = it->second;
    // Tags must fit the byte they are stored in; anything outside 0..255 throws instead of
    // wrapping.
    for (int tag : listed)
      if (tag < 0 || tag > 255) throw std::runtime_error(fmt::format("invalid noise tag '{}' for mode {}", tag, mode));
    std::sort(listed.begin(), listed.end());
    // Photons written without a tag block carry tag 0, which sorts first.
    w = std::fill_n(w, count - static_cast<int>(listed.size()), static_cast<unsigned char>(0));
    for (int tag : listed) *w++ = static_cast<unsigned char>(tag);
  }
  tags_ = std::move(tags);
}

NoisyFockState::NoisyFockState(const char* text) : NoisyFockState(ParsedBasicState(text)) {}

NoisyFockState::NoisyFockState(const NoisyFockState& other)
    : state_(other.state_), tags_(copy_tags(other.tags_.get(), other.state_.code().size())) {}

NoisyFockState& NoisyFockState::operator=(const NoisyFockState& other) {
  if (this != &other) {
    // Copies the tags before changing anything, so a failed allocation leaves this object
    // unchanged.
    tags_t tags = copy_tags(other.tags_.get(), other.state_.code().size());
    state_ = other.state_;
    tags_ = std::move(tags);
  }
  return *this;
}

// Each run of equal code bytes is one mode, sorted on its own. Example: code {0,0,1} with tags
// {3,1,2} becomes tags {1,3,2}.
void NoisyFockState::sort_noise() noexcept {
  const unsigned char* c = state_.code().data();
  const int n = state_.n();
  for (int first = 0; first < n;) {
    int last = first + 1;
    while (last < n && c[last] == c[first]) ++last;
    std::sort(tags_.get() + first, tags_.get() + last);
    first = last;
  }
}

std::vector<int> NoisyFockState::get_mode_annotations(unsigned char mode) const {
  const unsigned char* c = state_.code().data();
  // The binary searches rely on the ascending code; an absent mode gives first == last and an
  // empty result.
  const unsigned char* first = std::lower_bound(c, c + n(), mode);
  const unsigned char* last = std::upper_bound(first, c + n(), mode);
  return std::vector<int>(tags_.get() + (first - c), tags_.get() + (last - c));
}

int NoisyFockState::get_photon_annotation(unsigned char photon) const {
  // The argument is a byte, so at most photons 0..255 can be addressed.
  if (photon >= n()) throw std::invalid_argument("Photon mode index out of range");
  return tags_[photon];
}

std::vector<FockState> NoisyFockState::separate_state() const {
  // A vacuum has no tags to group, so it returns itself as one state.
  if (n() == 0) return {state_};
  // Counting first sizes each per-tag state exactly and yields the states in ascending tag order.
  std::array<int, 256> per_tag{};
  for (int i = 0; i < n(); ++i) ++per_tag[tags_[i]];
  std::vector<FockState> states;
  for (int tag = 0; tag < 256; ++tag)
    if (per_tag[tag])
      states.push_back(photons_with_tag(state_, tags_.get(), static_cast<unsigned char>(tag), per_tag[tag]));
  return states;
}

// Unlike separate_state, a vacuum counts no tags and yields an empty map.
std::map<int, FockState> NoisyFockState::split_state() const {
  std::array<int, 256> per_tag{};
  for (int i = 0; i < n(); ++i) ++per_tag[tags_[i]];
  std::map<int, FockState> states;
  for (int tag = 0; tag < 256; ++tag)
    if (per_tag[tag])
      states.emplace(tag, photons_with_tag(state_, tags_.get(), static_cast<unsigned char>(tag), per_tag[tag]));
  return states;
}

std::uint64_t NoisyFockState::hash() const noexcept {
  // The state's hash seeds the hash of the tag bytes; a vacuum hashes zero bytes, so only its
  // state counts.
  return hash_bytes(tags_.get(), state_.code().size(), state_.hash());
}

bool NoisyFockState::operator==(const NoisyFockState& other) const noexcept {
  // Equal states have the same code size, so the memcmp length suits both; a vacuum has null tags
  // and skips the comparison.
  return state_ == other.state_ && (n() == 0 || std::memcmp(tags_.get(), other.tags_.get(), state_.code().size()) == 0);
}

std::string NoisyFockState::to_str(bool show_tags) const {
  return show_tags ? fmt::format("{}", *this) : fmt::format("{:h}", *this);
}

std::ostream& operator<<(std::ostream& os, const NoisyFockState& state) { return os << state.to_str(true); }

NoisyFockState& NoisyFockState::operator*=(const NoisyFockState& other) {
  // Concatenation keeps tags aligned because the product's code lists other's photons after this
  // state's. Example: tags {1} and {0,2} give {1,0,2}.
  FockState product = state_ * other.state_;  // every check happens here, before anything changes
  const std::size_t n = state_.code().size();
  const std::size_t on = other.state_.code().size();
  tags_t tags = new_tags(n + on);
  if (n) std::memcpy(tags.get(), tags_.get(), n);
  if (on) std::memcpy(tags.get() + n, other.tags_.get(), on);
  state_ = std::move(product);
  tags_ = std::move(tags);
  return *this;
}

NoisyFockState NoisyFockState::pow(unsigned k) const {
  // k == 0 yields the default state of 0 modes, not a vacuum of m modes.
  if (k == 0) return {};
  if (k == 1) return *this;
  FockState power = state_.pow(k);
  const std::size_t n = state_.code().size();
  tags_t tags = new_tags(n * k);
  // Writes one copy of the tag block per factor, in factor order, just as repeated *= would append
  // them.
  for (unsigned j = 0; j < k && n; ++j) std::memcpy(tags.get() + j * n, tags_.get(), n);
  return NoisyFockState(std::move(power), std::move(tags));
}

NoisyFockState NoisyFockState::merge(const NoisyFockState& other) const {
  if (m() != other.m()) throw std::runtime_error("Cannot merge fock states of different length");
  const std::size_t n = state_.code().size();
  const std::size_t on = other.state_.code().size();
  // Checked before anything is allocated, so an oversized result throws early.
  check_code_buffer_length(n + on);
  code_buffer_t code(n + on);
  tags_t tags = new_tags(n + on);
  unsigned char* wc = code.mutable_data();
  unsigned char* wt = tags.get();
  const unsigned char* c = state_.code().data();
  const unsigned char* oc = other.state_.code().data();
  const unsigned char* t = tags_.get();
  const unsigned char* ot = other.tags_.get();
  std::size_t i = 0;
  std::size_t j = 0;
  // Merges by (mode, tag), and on a full tie this state's photon goes first. This keeps the code
  // ascending and the tags sorted per mode, as the unchecked constructor requires. Example: this
  // state has code {0,1} with tags {2,0}, other has code {0} with tag {1}; the result is code
  // {0,0,1} with tags {1,2,0}.
  while (i < n && j < on) {
    if (c[i] < oc[j] || (c[i] == oc[j] && t[i] <= ot[j])) {
      *wc++ = c[i];
      *wt++ = t[i++];
    } else {
      *wc++ = oc[j];
      *wt++ = ot[j++];
    }
  }
  for (; i < n; ++i) *wc++ = c[i], *wt++ = t[i];
  for (; j < on; ++j) *wc++ = oc[j], *wt++ = ot[j];
  return NoisyFockState(FockState(m(), std::move(code)), std::move(tags));
}

// Example with m = 5: start -2 becomes 3, and end -7 becomes -2, then 0. Start is never clipped
// above m.
void NoisyFockState::check_slice(int& start, int& end) const noexcept {
  if (start < 0) start += m();
  if (end < 0) end += m();
  if (start < 0) start = 0;
  if (end < 0) end = 0;
  if (end > m()) end = m();
}

NoisyFockState NoisyFockState::slice(int start, int end, int step) const {
  int modes = 0;
  int photons = 0;
  // Same bounds as check_slice; also refuses a step below 1 as the perfect state does.
  state_._check_slice(start, end, step, modes, photons);
  // An empty selection returns the default 0-mode state.
  if (start >= end) return {};
  code_buffer_t code(static_cast<std::size_t>(photons));
  tags_t tags = new_tags(static_cast<std::size_t>(photons));
  unsigned char* wc = code.mutable_data();
  unsigned char* wt = tags.get();
  const unsigned char* c = state_.code().data();
  for (int i = 0; i < n(); ++i) {
    // Keeps mode start + k*step as new mode k. Example: start 1, step 2 maps modes 1, 3, 5 to 0,
    // 1, 2. The mapping is monotonic and keeps whole modes, so order and per-mode tag order
    // survive.
    if (c[i] >= start && c[i] < end && (c[i] - start) % step == 0) {
      *wc++ = static_cast<unsigned char>((c[i] - start) / step);
      *wt++ = tags_[i];
    }
  }
  return NoisyFockState(FockState(modes, std::move(code)), std::move(tags));
}

NoisyFockState NoisyFockState::set_slice(const NoisyFockState& other, int start, int end) const {
  check_slice(start, end);
  // An inverted range is an empty one, as in Python.
  end = std::max(end, start);
  // The replacement must span exactly end - start modes.
  if (other.m() != end - start) throw std::invalid_argument("invalid NoisyFockState to replace in slice");
  const unsigned char* c = state_.code().data();
  const std::size_t n = state_.code().size();
  // before counts the photons below start, and after is the first position at or beyond end;
  // positions before..after-1 are dropped.
  const std::size_t before = static_cast<std::size_t>(
      std::find_if(c, c + n, [&](unsigned char mode) { return mode >= start; }) - c);
  const std::size_t after = static_cast<std::size_t>(
      std::find_if(c + before, c + n, [&](unsigned char mode) { return mode >= end; }) - c);
  const std::size_t on = other.state_.code().size();
  const std::size_t total = before + on + (n - after);
  check_code_buffer_length(total);
  code_buffer_t code(total);
  tags_t tags = new_tags(total);
  unsigned char* wc = code.mutable_data();
  unsigned char* wt = tags.get();
  if (before) {
    wc = std::copy(c, c + before, wc);
    wt = std::copy(tags_.get(), tags_.get() + before, wt);
  }
  const unsigned char* oc = other.state_.code().data();
  // Shifts other's modes into place. Example: start 1 turns other's code {0,1} into modes {1,2}.
  for (std::size_t i = 0; i < on; ++i) *wc++ = static_cast<unsigned char>(oc[i] + start);
  if (on) wt = std::copy(other.tags_.get(), other.tags_.get() + on, wt);
  if (after < n) {
    std::copy(c + after, c + n, wc);
    std::copy(tags_.get() + after, tags_.get() + n, wt);
  }
  return NoisyFockState(FockState(m(), std::move(code)), std::move(tags));
}

NoisyFockState NoisyFockState::remove_modes(std::vector<unsigned char> modes) const {
  if (modes.empty()) return *this;
  // The caller's list is sorted and deduplicated, so repeats remove a mode only once and back() is
  // the largest mode.
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  if (modes.back() >= m()) throw std::runtime_error("Mode index to remove out of bound");
  // New index of every mode; removed modes are marked by -1.
  std::array<int, 256> target{};
  // Table of the new index for every byte value. Example: with m = 4, removing {1} gives 0→0,
  // 1→-1, 2→1, 3→2.
  for (int mode = 0, removed = 0, next = 0; mode < 256; ++mode) {
    const bool drop = next < static_cast<int>(modes.size()) && modes[next] == mode;
    if (drop) ++next, ++removed;
    target[mode] = drop ? -1 : mode - removed;
  }
  const unsigned char* c = state_.code().data();
  std::size_t kept = 0;
  for (int i = 0; i < n(); ++i) kept += target[c[i]] >= 0;
  code_buffer_t code(kept);
  tags_t tags = new_tags(kept);
  unsigned char* wc = code.mutable_data();
  unsigned char* wt = tags.get();
  for (int i = 0; i < n(); ++i) {
    if (target[c[i]] < 0) continue;
    *wc++ = static_cast<unsigned char>(target[c[i]]);
    *wt++ = tags_[i];
  }
  // Subtracts the number of distinct modes removed.
  return NoisyFockState(FockState(m() - static_cast<int>(modes.size()), std::move(code)), std::move(tags));
}
