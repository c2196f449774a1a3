/*
 * Indexes a Fock space of m modes with up to max_n photons. FockSpace builds, through its
 * FSILookups_t base, a counting table that gives each n-photon state a raw index in a fixed
 * natural order. With a predicate, it also builds per-layer bitsets in which only the top layer
 * asks the predicate and lower layers inherit from the one above. NPhotonStates::State walks or
 * decodes a layer, and get_index encodes a state back to its raw index. Under a filter, rank and
 * select convert between raw indices and positions among kept states. The neighbour iterators
 * derive each one-photon-away index from the base state's index instead of re-encoding it.
 */
#include "states/fock_space.hpp"

#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace {

using count_type = FSILookups_t::count_type;

// Throws overflow_error naming the count type, m and max_n rather than wrapping, so a space too
// large for count_type fails while the table is built.
count_type checked_add(count_type a, count_type b, int m, int max_n) {
  count_type sum;
  if (__builtin_add_overflow(a, b, &sum))
    throw std::overflow_error(fmt::format("Type {} (m={} max_n={}): cannot compute {} + {}",
                                          typeid(count_type).name(), m, max_n, a, b));
  return sum;
}

[[noreturn]] void throw_photon_count(int max_n, int n) {
  throw std::invalid_argument(fmt::format("Invalid FockSpace photon count (max_n={} {})", max_n, n));
}

/// Rejects impossible spaces before anything is built.
int checked_modes(int m, int max_n) {
  // Zero modes are accepted only together with zero photons; negative values throw.
  if (m < 0 || max_n < 0 || (m == 0 && max_n > 0))
    throw std::invalid_argument(fmt::format("Invalid FockSpace parameters (m={} max_n={})", m, max_n));
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FSILookups_t

FSILookups_t::FSILookups_t(int m, int max_n) : m_(m), max_n_(max_n) {
  // With no modes or no photons the table stays empty; get_full_count answers those cases before
  // it would read it.
  if (m <= 0 || max_n <= 0) return;
  const std::size_t cols = static_cast<std::size_t>(max_n);
  table_.assign(static_cast<std::size_t>(m) * cols, 0);
  auto at = [&](int r, int c) -> count_type& { return table_[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)]; };
  for (int r = 0; r < m; ++r) at(r, 0) = 1;
  for (int c = 0; c < max_n; ++c) at(m - 1, c) = static_cast<count_type>(c) + 1;
  // Each cell is the cell to its left plus the one below; for m=2, max_n=2 the rows come out [1,3]
  // and [1,2].
  for (int r = m - 2; r >= 0; --r)
    for (int c = 1; c < max_n; ++c) at(r, c) = checked_add(at(r, c - 1), at(r + 1, c), m, max_n);
  // In that example total_ is 3+2=5, one less than the 6 states of at most 2 photons, which the
  // memory estimate in FockSpace counts as total_+1.
  for (int r = 0; r < m; ++r) total_ = checked_add(total_, at(r, max_n - 1), m, max_n);
}

void FSILookups_t::check_layer(int n) const {
  if (n > max_n_) throw_photon_count(max_n_, n);
}

count_type FSILookups_t::get_full_count(int n) const {
  if (n < 0) return 0;
  check_layer(n);
  if (n == 0) return 1;
  if (m_ <= 0) return 0;
  if (m_ == 1) return 1;
  // The top layer is all states minus those of row 0's last cell; in the example, 5-3+1=3 states
  // of two photons in two modes.
  if (n == max_n_) return total_ - lookup(0, max_n_ - 1) + 1;
  return lookup(1, n);
}

// ---------------------------------------------------------------------------------------------
// N_Filling, FockSpaceFilling

N_Filling::N_Filling(int m, int n, const FockStatePredicate& predicate, unsigned long expected) {
  // expected only sizes the reservation; the bits themselves come from the walk below.
  reserve(expected);
  if (m == 0 && n > 0) return;  // no state holds photons without modes
  FockState state(m, n);
  // Bit i holds the predicate's answer for the i-th state increment() reaches; test, rank and
  // select read these bits by raw index.
  do {
    push_back(predicate(state));
  } while (state.increment());
}

N_Filling::N_Filling(int m, int n, const FockStatePredicate& predicate)
    : N_Filling(m, n, predicate, FSILookups_t(m, n).get_full_count(n)) {}

void N_Filling::push_back(bool kept) {
  // A zeroed word starts every 64 states, so bits past size_ always read 0.
  if ((size_ & 63) == 0) words_.push_back(0);
  if (kept) {
    words_.back() |= std::uint64_t{1} << (size_ & 63);
    ++count_;
  }
  ++size_;
}

unsigned long N_Filling::rank(unsigned long idx) const noexcept {
  unsigned long r = 0;
  // Counts kept states strictly before idx: whole words by popcount, then the low idx%64 bits of
  // the partial word.
  const unsigned long full = idx >> 6;
  for (unsigned long w = 0; w < full; ++w) r += static_cast<unsigned long>(std::popcount(words_[w]));
  if (idx & 63) r += static_cast<unsigned long>(std::popcount(words_[full] & ((std::uint64_t{1} << (idx & 63)) - 1)));
  return r;
}

// Inverse of rank on kept positions; r must be below count(), since the word scan stops only on
// finding it.
unsigned long N_Filling::select(unsigned long r) const noexcept {
  unsigned long w = 0;
  for (;; ++w) {
    const auto c = static_cast<unsigned long>(std::popcount(words_[w]));
    if (r < c) break;
    r -= c;
  }
  std::uint64_t word = words_[w];
  // E.g. word 0b10110 with r=1: dropping one low bit leaves 0b10100, and countr_zero gives
  // position 2.
  for (; r > 0; --r) word &= word - 1;  // drop the r lowest set bits
  return (w << 6) + static_cast<unsigned long>(std::countr_zero(word));
}

FockSpaceFilling::FockSpaceFilling(int m, int max_n, const FockStatePredicate& predicate, const FSILookups_t& table)
    : m_(m), max_n_(max_n) {
  layers_.resize(static_cast<std::size_t>(max_n) + 1);
  for (int k = 0; k < max_n; ++k) layers_[static_cast<std::size_t>(k)].reserve(table.get_full_count(k));
  // Each lower layer keeps a state exactly when adding one photon to some mode gives a kept state
  // of the layer above, so layers must be built from max_n downward.
  layers_[static_cast<std::size_t>(max_n)] = N_Filling(m, max_n, predicate, table.get_full_count(max_n));
  for (int k = max_n - 1; k >= 0; --k) {
    const N_Filling& upper = layers_[static_cast<std::size_t>(k) + 1];
    N_Filling& lower = layers_[static_cast<std::size_t>(k)];
    // An unfiltered walk in natural order, so the bits pushed line up with raw indices.
    for (NPhotonStates::State s(nullptr, m, k); s.valid(); ++s) {
      bool kept = false;
      for (auto it = details::NPhotonAndOneStates(&table, nullptr, &s, s.idx()).begin(); it != details::NPhotonAndOneStates::Sentinel{}; ++it)
        if (upper.test(it.idx())) {
          kept = true;
          break;
        }
      lower.push_back(kept);
    }
  }
}

FockSpaceFilling::FockSpaceFilling(int m, int max_n, const FockStatePredicate& predicate)
    : FockSpaceFilling(m, max_n, predicate, FSILookups_t(m, max_n)) {}

// ---------------------------------------------------------------------------------------------
// Layer walk

DecreasingValues::DecreasingValues(int m, int n) : d_(static_cast<std::size_t>(m > 0 ? m : 0) + 1, 0), m_(m) {
  // d_[j] is the number of photons in modes j..m-1; all photons in mode 0 is the first state,
  // index 0. d_[m] stays 0 and ends the neighbour steps.
  if (m > 0) d_[0] = static_cast<std::uint32_t>(n);
}

NPhotonStates::State NPhotonStates::begin() const { return State(filter_, m_, n_); }

NPhotonStates::State::State(const N_Filling* filter, int m, int n)
    : DecreasingValues(m, n), fs_(m, n), filter_(filter) {
  if (!filter_) return;
  // An empty layer is invalid at once. Otherwise remaining_ counts the kept states after the
  // current one, and the walk moves on when state 0 is not kept.
  if (filter_->count() == 0) {
    valid_ = false;
    return;
  }
  remaining_ = filter_->count();
  if (!filter_->test(0)) advance();
  else --remaining_;
}

NPhotonStates::State::State(const N_Filling* filter, const FSILookups_t& table, int n, unsigned long raw)
    : DecreasingValues(table.m(), n), fs_(table.m(), n), idx_(raw), filter_(filter) {
  // The raw index is sum over j >= 1 of T[j][d_j - 1] for the modes j with d_j > 0: the largest
  // d_j whose term still fits the rest of the index is taken mode by mode.
  const int m = m_;
  // E.g. m=3, n=2, raw 4: mode 1 keeps c=2 (lookup 3 fits), leaving 1; mode 2 drops to c=1 (lookup
  // 1), leaving 0. The result is d=[2,2,1].
  unsigned long rest = raw;
  for (int j = 1; j < m; ++j) {
    std::uint32_t c = d_[static_cast<std::size_t>(j) - 1];
    while (c > 0 && table.lookup(j, static_cast<int>(c) - 1) > rest) --c;
    if (c > 0) rest -= table.lookup(j, static_cast<int>(c) - 1);
    d_[static_cast<std::size_t>(j)] = c;
  }
  // raw must be a kept position for this count to be right.
  if (filter_) remaining_ = filter_->count() - filter_->rank(raw) - 1;
}

NPhotonStates::State& NPhotonStates::State::operator++() {
  advance();
  return *this;
}

void NPhotonStates::State::advance() noexcept {
  if (filter_) {
    // Past the last kept state nothing is left to find: stop without walking the rest.
    if (remaining_ == 0) {
      valid_ = false;
      return;
    }
    --remaining_;
  }
  std::uint32_t* d = d_.data();
  const int m = m_;
  // E.g. m=2, n=2: d goes [2,0], [2,1], [2,2]; then p reaches 0 and the walk ends after three
  // states.
  do {
    // The last p with d[p] < d[p-1] takes one more photon from the modes before it.
    int p = m - 1;
    while (p >= 1 && d[p] == d[p - 1]) --p;
    if (p < 1) {
      valid_ = false;
      return;
    }
    ++d[p];
    // Emptying the modes after p gives the smallest state above the current one.
    for (int q = p + 1; q < m; ++q) d[q] = 0;
    ++idx_;
  } while (filter_ && !filter_->test(idx_));
}

const FockState& NPhotonStates::State::getFS() const {
  const int n = this->n();
  // code_ and fs_ are rebuilt on each call, so the returned reference shows only the position as
  // of the latest call.
  code_.resize(static_cast<std::size_t>(n));
  unsigned char* c = code_.data();
  for (int j = 0; j < m_; ++j)
    for (std::uint32_t k = d_[static_cast<std::size_t>(j)] - d_[static_cast<std::size_t>(j) + 1]; k > 0; --k)
      *c++ = static_cast<unsigned char>(j);
  // Short codes are copied inline; longer ones view this position's own bytes.
  fs_ = FockState(m_, FockState::code_buffer_t::view(code_.data(), code_.size()));
  return fs_;
}

double NPhotonStates::State::prodnfact() const {
  double result = 1.0;
  for (int j = 0; j < m_; ++j) {
    // A mode's photon count is the difference of neighbouring suffix sums; counts of 0 or 1 add a
    // factor of 1.
    const std::uint32_t c = d_[static_cast<std::size_t>(j)] - d_[static_cast<std::size_t>(j) + 1];
    if (c < 2) continue;
    double f = c;
    for (std::uint32_t k = c - 1; k >= 2; --k) f *= k;
    result *= f;
  }
  // A product beyond double range throws rather than returning infinity.
  if (!std::isfinite(result)) throw std::overflow_error("overflow error in FockState::prodnfact()");
  return result;
}

// ---------------------------------------------------------------------------------------------
// Neighbour ranges

namespace details {

template <>
void NPhotonAndOneStates::Iterator::step() noexcept {
  ++mode_;
  // The starting index equals the base's, because adding a photon to mode 0 leaves every d_j with
  // j>=1 unchanged. Each move right adds one table term. E.g. m=3 with the single photon in mode 1
  // (index 1) yields indices 1, 3, 4.
  if (mode_ < end_) idx_ += mode_ + 1 == end_ ? 1 : table_->lookup(mode_ + 1, static_cast<int>((*base_)[mode_]));
}

template <>
void NPhotonMinusOneStates::Iterator::step() noexcept {
  const DecreasingValues& d = *base_;
  // The iterator rests only on occupied modes; d[mode_]==0 means nothing is left at or after
  // mode_.
  if (d[mode_] == 0) {
    mode_ = end_;
    return;
  }
  // Moving the removed photon right past mode j-1 lowers the index by the states in between.
  for (int j = mode_ + 1;; ++j) {
    if (d[j] == 0) {
      mode_ = end_;
      return;
    }
    // E.g. m=3 with photons in modes 1 and 2 (index 4): removal from mode 1 gives index 2, then
    // from mode 2 gives index 1.
    idx_ -= j + 1 == end_ ? 1 : table_->lookup(j + 1, static_cast<int>(d[j]) - 1);
    if (d[j + 1] < d[j]) {
      mode_ = j;
      return;
    }
  }
}

template <>
NPhotonAndOneStates::Iterator::Iterator(const NPhotonAndOneStates& range) noexcept
    : idx_(range.idx_),
      mode_(0),
      end_(range.base_->m()),
      table_(range.table_),
      filter_(range.filling_ ? &range.filling_->layer(range.base_->n() + 1) : nullptr),
      base_(range.base_) {
  // Under a filling, the first neighbour is skipped forward to a kept one of layer n+1.
  if (mode_ < end_ && filter_ && !filter_->test(idx_)) ++*this;
}

template <>
NPhotonMinusOneStates::Iterator::Iterator(const NPhotonMinusOneStates& range) noexcept
    : idx_(range.idx_),
      mode_(0),
      end_(range.base_->m()),
      table_(range.table_),
      filter_(range.filling_ && range.base_->n() > 0 ? &range.filling_->layer(range.base_->n() - 1) : nullptr),
      base_(range.base_) {
  if (end_ == 0) return;
  const DecreasingValues& d = *base_;
  // The index again starts at the base's, since removal from mode 0 leaves d_j for j>=1 unchanged.
  // A state with n=0 ends immediately in step().
  if (!(d[1] < d[0])) step();  // mode 0 is empty
  if (mode_ < end_ && filter_ && !filter_->test(idx_)) ++*this;
}

template <int Delta>
typename NPhotonNeighbours<Delta>::Iterator& NPhotonNeighbours<Delta>::Iterator::operator++() noexcept {
  // Under a filling, neighbours outside the adjacent layer's kept set are skipped.
  do step();
  while (mode_ < end_ && filter_ && !filter_->test(idx_));
  return *this;
}

// Both directions are instantiated here because their member definitions live only in this file.
template class NPhotonNeighbours<1>;
template class NPhotonNeighbours<-1>;

}  // namespace details

// ---------------------------------------------------------------------------------------------
// FockSpace

FockSpace::FockSpace(int m, int max_n, const FockStatePredicate& predicate)
    : FSILookups_t(checked_modes(m, max_n), max_n) {
  // Without a predicate there are no bitsets, and every count and index comes straight from the
  // table.
  if (!predicate) return;
  // One bit per state of every layer: C(m + max_n, max_n) bits.
  check_memory((static_cast<double>(total_) + 1.0) / 8.0,
               fmt::format("the filtered Fock space of {} modes and {} photons", m, max_n),
               fmt::format("{} states", total_ + 1));
  // The filling reads this object's table, which the base constructor has already completed.
  filling_ = std::make_unique<FockSpaceFilling>(m, max_n, predicate, *this);
}

FockSpace::~FockSpace() = default;

double FockSpaceFilling::bytes() const noexcept {
  double bytes = 0;
  for (const N_Filling& layer : layers_) bytes += layer.bytes();
  return bytes;
}

double FockSpace::bytes() const noexcept {
  // Capacity rather than size, so the figure is the memory actually held.
  return static_cast<double>(table_.capacity() * sizeof(count_type)) + (filling_ ? filling_->bytes() : 0.0);
}

NPhotonStates FockSpace::FockStates(int n) const {
  if (n < 0) throw_photon_count(max_n_, n);
  check_layer(n);
  return NPhotonStates(filling_ ? &filling_->layer(n) : nullptr, m_, n);
}

unsigned long FockSpace::get_count(int n) const {
  if (n < 0) return 0;
  check_layer(n);
  return filling_ ? filling_->layer(n).count() : get_full_count(n);
}

std::optional<unsigned long> FockSpace::get_index(const FockState& state) const {
  if (state.m() != m_)
    throw std::invalid_argument(fmt::format("Invalid FockSpace mode count (m={} {})", m_, state.m()));
  const int n = state.n();
  check_layer(n);
  // Raw index in natural order: sum over j >= 1 of T[j][d_j - 1] for the modes j where d_j > 0,
  // d_j being the photons in modes j..m-1 (the states before it that differ first at d_j).
  unsigned long raw = 0;
  const unsigned char* code = state.code().data();
  // The code is read as sorted by mode: p counts photons below mode j, so n-p occupy modes j and
  // up. Once that is 0, every later term would be 0 too.
  int p = 0;
  for (int j = 1; j < m_; ++j) {
    while (p < n && code[p] < j) ++p;
    const int d = n - p;
    if (d == 0) break;
    raw += lookup(j, d - 1);
  }
  if (!filling_) return raw;
  const N_Filling& layer = filling_->layer(n);
  // Filtered spaces report a state's rank among kept states, and nullopt for a state not kept.
  if (!layer.test(raw)) return std::nullopt;
  return layer.rank(raw);
}

NPhotonStates::State FockSpace::state_at(int n, unsigned long position) const {
  if (n < 0) throw_photon_count(max_n_, n);
  check_layer(n);
  const N_Filling* filter = filling_ ? &filling_->layer(n) : nullptr;
  // position counts kept states, so select turns it into the raw index the decoding constructor
  // needs.
  return NPhotonStates::State(filter, *this, n, filter ? filter->select(position) : position);
}

details::NPhotonAndOneStates FockSpace::AddOnePhoton(const NPhotonStates::State& state) const {
  // Only addition needs a layer check; removal from n=0 yields an empty range.
  check_layer(state.n() + 1);
  return details::NPhotonAndOneStates(this, filling_.get(), &state, state.idx());
}

details::NPhotonMinusOneStates FockSpace::RemoveOnePhoton(const NPhotonStates::State& state) const {
  return details::NPhotonMinusOneStates(this, filling_.get(), &state, state.idx());
}
