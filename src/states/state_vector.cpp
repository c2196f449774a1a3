/*
 * Holds a superposition as a hash map from AnyFockState to complex amplitude, together with a mode
 * count m_ and a normalized_ flag. Every mutating accessor or arithmetic step clears the flag;
 * normalize() rescales to unit norm, drops components whose squared magnitude is below threshold_,
 * and sets the flag. Equality and hashing ignore below-threshold components and compare amplitudes
 * up to a positive real factor, so an unnormalised vector can equal its normalised form. An m_ of
 * 0 marks an empty vector, which takes its mode count from the first operand added.
 */
#include "states/state_vector.hpp"

#include "runtime/hash.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"

#include <iterator>
#include <stdexcept>

namespace {

using amplitude_t = StateVector::amplitude_t;

const amplitude_t minus_one(-1.0, 0.0);

}  // namespace

// A single state becomes a one-component vector with amplitude exactly 1.
StateVector::StateVector(AnyFockState state) : m_(AnyFSUtils::m(state)) {
  components_.emplace(std::move(state), amplitude_t(1.0, 0.0));
}

// Normalises first, so iteration sees only unit-norm, above-threshold components.
StateVector::const_iterator StateVector::begin_normalized() {
  normalize();
  return components_.cbegin();
}

const amplitude_t& StateVector::at(const AnyFockState& state) const {
  const auto it = components_.find(state);
  if (it == components_.end()) throw std::out_of_range("unordered_map::at");
  return it->second;
}

amplitude_t& StateVector::at(const AnyFockState& state) {
  // The flag is cleared before the lookup because callers may write through the reference; a
  // failed lookup clears it too.
  normalized_ = false;
  const auto it = components_.find(state);
  if (it == components_.end()) throw std::out_of_range("unordered_map::at");
  return it->second;
}

amplitude_t& StateVector::operator[](const AnyFockState& state) {
  // A missing state is inserted with amplitude 0.
  normalized_ = false;
  return components_[state];
}

const AnyFockState& StateVector::componentAt(std::size_t i) const {
  if (i >= components_.size())
    throw std::runtime_error(fmt::format("Out of bounds component (pos={}, size={})", i, components_.size()));
  // Position i follows the map's iteration order, which insertion can change; each call walks i
  // entries.
  auto it = components_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(i));
  return it->first;
}

// Several counts appear when the components hold different photon numbers.
std::unordered_set<int> StateVector::n() const {
  std::unordered_set<int> counts;
  for (const auto& [state, amplitude] : components_) counts.insert(AnyFSUtils::n(state));
  return counts;
}

std::uint64_t StateVector::hash() const noexcept {
  // Summing the per-state mixes makes the hash independent of order, and leaving out amplitudes
  // lets scaled vectors hash alike, as == requires.
  std::uint64_t h = hash_mix(hash_combine_constant + static_cast<std::uint64_t>(static_cast<std::int64_t>(m_)));
  // Equality looks at the non-null states only, in no order and up to a factor: so does the hash.
  std::uint64_t states = 0;
  const AnyFockStateHash state_hash;
  for (const auto& [state, amplitude] : components_)
    if (std::norm(amplitude) >= threshold_) states += hash_mix(hash_combine_constant + state_hash(state));
  hash_combine(h, states);
  return h;
}

bool StateVector::operator==(const StateVector& other) const {
  if (m_ != other.m_) return false;
  // Two normalised vectors are compared exactly, amplitudes included.
  if (normalized_ && other.normalized_) return components_ == other.components_;

  // Scale factor 1/sqrt(S) over the non-null components, and how many there are.
  const auto scale_of = [](const StateVector& v, std::size_t& count) {
    double sum = 0;
    count = 0;
    for (const auto& [state, amplitude] : v.components_) {
      const double p = std::norm(amplitude);
      if (p >= v.threshold_) sum += p, ++count;
    }
    // An all-null vector gets factor 1 rather than dividing by zero.
    return sum == 0 ? 1.0 : 1.0 / std::sqrt(sum);
  };
  std::size_t count = 0;
  std::size_t other_count = 0;
  const double f = scale_of(*this, count);
  const double f_other = scale_of(other, other_count);
  if (count != other_count) return false;
  for (const auto& [state, a] : components_) {
    if (std::norm(a) < threshold_) continue;
    const auto it = other.components_.find(state);
    if (it == other.components_.end()) return false;
    const amplitude_t b = it->second;
    if (std::norm(b) < other.threshold_) return false;
    // Exact floating comparison after scaling. Example: {x: 2i} and {x: 1i} give f = 0.5 and
    // f_other = 1, and both imaginary parts scale to 1, so they are equal. A negated vector is
    // never equal because both factors are positive.
    if (b.real() * f_other != a.real() * f || b.imag() * f_other != a.imag() * f) return false;
  }
  return true;
}

void StateVector::normalize() {
  if (normalized_) return;
  double sum = 0;
  for (const auto& [state, amplitude] : components_) sum += std::norm(amplitude);
  const double norm = std::sqrt(sum);
  // With zero norm the amplitudes are left as they are; the erase below then empties the vector,
  // and it is still flagged normalised.
  if (components_.empty() || norm == 0) {
    Logging::log(Logging::User, spdlog::level::warn, "Unable to normalize an object with only null components");
  } else {
    for (auto& [state, amplitude] : components_) amplitude /= norm;
  }
  _eraseNullAmplitudeComponents();
  normalized_ = true;
}

void StateVector::_eraseNullAmplitudeComponents() {
  for (auto it = components_.begin(); it != components_.end();)
    it = std::norm(it->second) < threshold_ ? components_.erase(it) : std::next(it);
}

StateVector& StateVector::operator+=(const StateVector& other) {
  if (m_ == 0)
    m_ = other.m_;
  else if (m_ != other.m_)
    throw std::runtime_error("The mode count in both StateVectors is different");
  // Iterating a map while inserting into it could invalidate the iterators on rehash, so adding a
  // vector to itself takes its own path.
  if (&other == this) {
    // Adding a vector to itself inserts nothing: every non-null amplitude doubles.
    for (auto& [state, amplitude] : components_)
      if (std::norm(amplitude) > threshold_) amplitude += amplitude;
  } else {
    for (const auto& [state, amplitude] : other.components_) {
      // Components at or below the threshold are never added.
      if (std::norm(amplitude) <= threshold_) continue;
      const auto it = components_.find(state);
      if (it != components_.end())
        it->second += amplitude;
      else
        components_.emplace(state, amplitude);
    }
  }
  normalized_ = false;
  return *this;
}

StateVector& StateVector::add_state(const AnyFockState& state, amplitude_t amplitude) {
  const int m = AnyFSUtils::m(state);
  if (m_ == 0)
    m_ = m;
  else if (m_ != m)
    throw std::runtime_error("The mode count in both StateVectors is different");
  // Unlike +=, any amplitude is added here, null ones included.
  const auto [it, inserted] = components_.try_emplace(state, amplitude);
  if (!inserted) it->second += amplitude;
  normalized_ = false;
  return *this;
}

StateVector& StateVector::operator-=(const StateVector& other) {
  // Goes through +=, so below-threshold components of other are dropped.
  StateVector negated(other);
  negated.scale(minus_one);
  return *this += negated;
}

void StateVector::scale(amplitude_t c) {
  // Only an exact factor of 1 keeps the normalised flag.
  if (c == amplitude_t(1.0, 0.0)) return;
  for (auto& [state, amplitude] : components_) amplitude *= c;
  normalized_ = false;
}

StateVector& StateVector::operator*=(const StateVector& other) {
  // An empty vector becomes a copy of the other factor; an empty vector times itself stays empty.
  if (components_.empty()) {
    if (&other != this) *this = other;
    return *this;
  }
  map_t product;
  product.reserve(components_.size() * other.components_.size());
  for (const auto& [x, a] : components_) {
    for (const auto& [y, b] : other.components_) {
      // Promotion can make two pairs meet in one state: their amplitudes add up.
      const auto [it, inserted] = product.try_emplace(x * y, a * b);
      if (!inserted) it->second += a * b;
    }
  }
  // Mode counts add because the product places other's modes after this vector's.
  m_ += other.m_;
  normalized_ = normalized_ && other.normalized_;
  components_ = std::move(product);
  return *this;
}

// Square-and-multiply. Example k = 5: e starts at 4; the base squares to x², then x⁴; the set bit
// then makes result x·x⁴ = x⁵.
StateVector StateVector::pow(std::uint32_t k) const {
  if (k == 0) throw std::invalid_argument("Power must be at least 1");
  StateVector result(*this);
  StateVector base(*this);
  for (std::uint32_t e = k - 1; e != 0;) {
    if (e & 1) result *= base;
    e >>= 1;
    // The last squaring would go unused.
    if (e) base *= base;
  }
  return result;
}

StateVector StateVector::merge(const StateVector& other) const {
  // Pairs every component with every other one, merging photons in the same modes and summing the
  // amplitudes of colliding results.
  if (m_ != other.m_) throw std::invalid_argument("State vectors with different numbers of modes can't be merged");
  StateVector result;
  result.components_.reserve(components_.size() * other.components_.size());
  for (const auto& [x, a] : components_)
    for (const auto& [y, b] : other.components_) result.components_[::merge(x, y)] += a * b;
  result.m_ = m_;
  result.normalized_ = normalized_ && other.normalized_;
  return result;
}

StateVector merge(const StateVector& a, const StateVector& b, double threshold) {
  StateVector result;
  for (const auto& [x, p] : a.components_) {
    for (const auto& [y, q] : b.components_) {
      const amplitude_t pq = p * q;
      // Pairs whose amplitude product has magnitude below the threshold are dropped before they
      // are merged.
      if (std::abs(pq) >= threshold) result.components_[merge(x, y)] += pq;
    }
  }
  return result;
}

StateVector operator+(const StateVector& v, const StateVector& other) {
  StateVector r(v);
  r += other;
  return r;
}

StateVector operator-(const StateVector& v, const StateVector& other) {
  StateVector r(v);
  r -= other;
  return r;
}

StateVector operator+(const StateVector& v, const AnyFockState& s) {
  StateVector r(v);
  r += s;
  return r;
}

StateVector operator+(const AnyFockState& s, const StateVector& v) { return v + s; }

StateVector operator-(const StateVector& v, const AnyFockState& s) {
  StateVector r(v);
  r -= s;
  return r;
}

// Computed as -v + s.
StateVector operator-(const AnyFockState& s, const StateVector& v) {
  StateVector r(v);
  r.scale(minus_one);
  r += s;
  return r;
}

StateVector operator+(const AnyFockState& s, const AnyFockState& t) {
  StateVector r(s);
  r += t;
  return r;
}

StateVector operator-(const AnyFockState& s, const AnyFockState& t) {
  StateVector r(s);
  r -= t;
  return r;
}

StateVector operator-(const StateVector& v) {
  StateVector r(v);
  r.scale(minus_one);
  return r;
}

StateVector operator-(const AnyFockState& s) {
  StateVector r(s);
  // A vector built from one state has exactly one component, so setting it directly gives
  // amplitude -1.
  r.components_.begin()->second = amplitude_t(-1.0, 0.0);
  return r;
}

StateVector operator*(const StateVector& v, amplitude_t c) {
  StateVector r(v);
  r.scale(c);
  return r;
}

StateVector operator*(amplitude_t c, const StateVector& v) { return v * c; }

StateVector operator*(const AnyFockState& s, amplitude_t c) {
  StateVector r(s);
  r.scale(c);
  return r;
}

StateVector operator*(amplitude_t c, const AnyFockState& s) { return s * c; }

StateVector operator*(const StateVector& v, const StateVector& other) {
  StateVector r(v);
  r *= other;
  return r;
}

StateVector operator*(const StateVector& v, const AnyFockState& s) {
  StateVector r(v);
  r *= s;
  return r;
}

StateVector operator*(const AnyFockState& s, const StateVector& v) {
  StateVector r(s);
  r *= v;
  return r;
}

// Estimates the heap bytes of one map entry holding a noisy state: a node made of the key-value
// pair plus two pointer-sized words, plus a tag block when there are photons, plus a code block
// only when the photons exceed the inline capacity.
double noisy_component_bytes(int photons) {
  const double code =
      photons > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? heap_block_bytes(photons) : 0.0;
  const double tags = photons > 0 ? heap_block_bytes(photons) : 0.0;
  return heap_block_bytes(sizeof(StateVector::map_t::value_type) + 2 * sizeof(void*)) + tags + code;
}
