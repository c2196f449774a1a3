#include "backend/slos/slos.hpp"

#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Backend {

namespace {

/// What compiling and computing an input holds, from the state counts of its layers 0..n.
struct LayerSizes {
  double states = 0;  // states of layers 1..n
  double links = 0;   // links: m per state of layers 0..n-1
  double peak = 0;    // bytes at the largest
  double held = 0;    // bytes afterwards: the link tables, the top layer's codes and its amplitudes
};

LayerSizes layer_sizes(int m, const std::vector<double>& counts) {
  const int n = static_cast<int>(counts.size()) - 1;
  LayerSizes sizes;
  double tables = 0, path = 16.0 * counts[0];
  for (int k = 1; k <= n; ++k) {
    const double count = counts[static_cast<std::size_t>(k)], below = counts[static_cast<std::size_t>(k) - 1];
    int width = 1;  // the link width of FsMap: fewest bytes that hold count + 1
    while (width < 8 && std::ldexp(1.0, 8 * width) <= count + 1) ++width;
    sizes.states += count;
    sizes.links += below * m;
    tables += below * m * width;
    path += 16.0 * count;
  }
  const double top = counts.back();
  const double codes = top * n, below_codes = n > 0 ? counts[static_cast<std::size_t>(n) - 1] * (n - 1) : 0.0;
  // The lower layers' codes go as soon as their links are made, the last one beside the top's; then
  // the path holds one amplitude vector per layer while the cache takes a copy of the top one.
  sizes.held = tables + codes + 16.0 * top;
  sizes.peak = tables + codes + std::max(below_codes, path + 16.0 * top);
  return sizes;
}

std::string layers_name(int m, int n) { return fmt::format("the SLOS layers of {} modes and {} photons", m, n); }

}  // namespace

SLOS::SLOS() = default;

SLOS::SLOS(const std::vector<std::complex<double>>& unitary, unsigned int m) : _unitary(unitary), _m(m) {
  if (unitary.size() != static_cast<std::size_t>(m) * m)
    throw std::invalid_argument(fmt::format("Unitary of {} elements does not match {} modes", unitary.size(), m));
  _setup.unitary = true;
}

SLOS::~SLOS() = default;

void SLOS::reset() {
  _fsArrays.clear();
  _fsMaps.clear();
  _amplitudeCache.clear();
  _layerSizes.assign(1, 1);
}

void SLOS::setUnitary(ComplexMatrix unitary) {
  _m = static_cast<unsigned int>(unitary.cols());
  _unitary.assign(unitary.data(), unitary.data() + unitary.size());
  _setup.unitary = true;
  reset();
}

void SLOS::setInputState(const FockState& state) {
  _inputState = state;
  _setup.input_state = true;
  reset();
}

void SLOS::setMask(std::optional<FsMask> mask) {
  if (!mask && !_mask) return;
  if (!(mask && _mask && *mask == *_mask)) reset();
  _mask = std::move(mask);
}

void SLOS::compilation() {
  const int n = _inputState.n();
  if (_fsArrays.contains(n)) return;
  if (n == 0) {
    _fsArrays.try_emplace(0, static_cast<int>(_m), 0, _mask);
    return;
  }
  // Everything is built aside and committed at the end, so a failure leaves no partial layers.
  // The layers are counted first, so that what their states, their links and the path computer
  // need is known before anything is generated.
  const int m = static_cast<int>(_m);
  std::vector<std::unique_ptr<FsArray>> lower;
  lower.reserve(static_cast<std::size_t>(n));
  lower.push_back(std::make_unique<FsArray>(m, 0));
  for (int k = 1; k < n; ++k) lower.push_back(std::make_unique<FsArray>(m, k, _mask));
  std::map<int, FsArray> arrays;
  const FsArray& top = arrays.try_emplace(n, m, n, _mask).first->second;
  const auto layer = [&](int k) -> const FsArray& { return k < n ? *lower[static_cast<std::size_t>(k)] : top; };
  std::vector<double> counts(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) counts[static_cast<std::size_t>(k)] = static_cast<double>(layer(k).count());
  const LayerSizes need = layer_sizes(m, counts);
  check_memory(need.peak, layers_name(m, n), fmt::format("{:.0f} states, {:.0f} links", need.states, need.links));

  std::vector<unsigned long> sizes{1};
  std::vector<FsMap> maps;
  maps.reserve(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k) {
    sizes.push_back(layer(k).count());
    maps.emplace_back(layer(k), layer(k - 1), true);
    lower[static_cast<std::size_t>(k) - 1].reset();  // its links are made: its codes can go
  }
  _layerSizes = std::move(sizes);
  _fsMaps = std::move(maps);
  _fsArrays = std::move(arrays);
}

bool SLOS::compile() {
  // The recursion reads U(j, i) for every output mode j and input mode i: both must lie in the matrix.
  if (_unitary.size() != static_cast<std::size_t>(_m) * _m || _inputState.m() != static_cast<int>(_m))
    throw_size_mismatch(_setup);
  compilation();
  if (_amplitudeCache.contains(_inputState)) return false;
  SLOSPathComputer root(0, _inputState, _layerSizes, _m, std::nullopt, _amplitudeCache);
  root.compute(_unitary, _fsMaps, std::nullopt, std::nullopt);
  return true;
}

std::vector<FockState> SLOS::getFockSpace() {
  compilation();
  return owned_states(_fsArrays.at(_inputState.n()));
}

const std::vector<std::complex<double>>& SLOS::getAmplitudes() {
  compile();
  return _amplitudeCache.at(_inputState);
}

std::vector<double> SLOS::computeProbabilities() {
  compile();
  // The normalised copy of the amplitudes beside the probabilities.
  const auto count = static_cast<double>(_amplitudeCache.at(_inputState).size());
  check_probabilities_memory(count, static_cast<int>(_m), _inputState.n(), 16.0 * count);
  std::vector<std::complex<double>> coefs = _amplitudeCache.at(_inputState);
  _fsArrays.at(_inputState.n()).norm_coefs(coefs.data());
  const double input_norm = _inputState.prodnfact();
  std::vector<double> probabilities(coefs.size());
  for (std::size_t i = 0; i < coefs.size(); ++i) probabilities[i] = std::norm(coefs[i]) / input_norm;
  return probabilities;
}

BasicStateDistribution SLOS::computeProbabilityDistribution() { return kept_distribution(computeProbabilities(), 1); }

NormalizedDistribution SLOS::computeNormalizedDistribution() {
  const std::vector<double> probabilities = computeProbabilities();
  NormalizedDistribution result;
  result.mass = distribution_fill::kept_mass(probabilities, distribution_threshold);
  if (result.mass != 0) result.distribution = kept_distribution(probabilities, result.mass);
  return result;
}

BasicStateDistribution SLOS::kept_distribution(const std::vector<double>& probabilities, double divisor) const {
  const FsArray& array = _fsArrays.at(_inputState.n());
  const unsigned char* codes = array.count() ? array.get_buffer(0) : nullptr;
  return threshold_distribution(probabilities, distribution_threshold, array.m(), array.n(),
                                distribution_fill::CodeBuffer{codes, static_cast<std::size_t>(array.n())}, divisor);
}

std::complex<double> SLOS::probampli_be(const FockState& input, const FockState& output,
                                        std::optional<unsigned long long> index, bool normalise) const {
  if (output.n() != input.n()) return 0.0;
  if (!index) index = _fsArrays.at(output.n()).find_idx(output);
  const double factor = normalise ? std::sqrt(output.prodnfact() / input.prodnfact()) : 1.0;
  const std::complex<double> amplitude = _amplitudeCache.at(input).at(*index);
  return normalise ? amplitude * factor : amplitude;
}

double SLOS::prob_be(const FockState& input, const FockState& output, std::optional<unsigned long long> index) const {
  const std::complex<double> a = probampli_be(input, output, index, false);
  return std::norm(a) * output.prodnfact() / input.prodnfact();
}

double SLOS::heldBytes() const {
  double bytes = 0;
  for (const auto& [n, array] : _fsArrays) bytes += static_cast<double>(array.size());
  for (const FsMap& map : _fsMaps) bytes += static_cast<double>(map.size());
  for (const auto& [state, amplitudes] : _amplitudeCache) bytes += 16.0 * static_cast<double>(amplitudes.capacity());
  return bytes;
}

std::optional<PlannedComputation> SLOS::nextComputation(Reading reading) const {
  return PlannedComputation{&_inputState, static_cast<int>(_m), _inputState.n(), nullptr, false, reading};
}

std::vector<PlannedMemory> SLOS::planMemory(const std::vector<PlannedComputation>& run) const {
  std::vector<PlannedMemory> plan;
  plan.reserve(run.size());
  PlannedCounts counts;
  for (const PlannedComputation& c : run) {
    // Each new input starts from nothing: its layers are compiled again.
    PlannedMemory& p = plan.emplace_back();
    const LayerCounts& layers = counts(c);
    std::vector<double> states = layers.matching;
    states[0] = 1;  // the vacuum layer is never masked
    const LayerSizes sizes = layer_sizes(c.m, states);
    const double top = states.back();
    // Probabilities are normalised on a copy of the amplitudes, made while they are computed; a
    // distribution is read from them.
    const double normalising = c.reading == Reading::amplitudes ? 0.0 : 24.0 * top;
    p.held = sizes.held + (reads_distribution(c.reading) ? 8.0 * top : 0.0);
    p.peak = std::max(sizes.peak, sizes.held + normalising);
    p.outputs = top;
    p.describe = [m = c.m, n = c.n, count = sizes.states, links = sizes.links] {
      return std::pair{layers_name(m, n), fmt::format("{:.0f} states, {:.0f} links", count, links)};
    };
  }
  return plan;
}

void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa) {
  for (Eigen::Index i = 0; i < c.size(); ++i) c[i] *= fsa[static_cast<unsigned long long>(i)].prodnfact();
}

}  // namespace Backend
