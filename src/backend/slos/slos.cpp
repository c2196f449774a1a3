#include "backend/slos/slos.hpp"

#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Backend {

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
  double bytes = 16.0 * static_cast<double>(top.count());  // the cached amplitudes
  double states = 0, links = 0;
  for (int k = 1; k <= n; ++k) {
    const double count = static_cast<double>(layer(k).count()), below = static_cast<double>(layer(k - 1).count());
    int width = 1;  // the link width of FsMap: fewest bytes that hold count + 1
    while (width < 8 && std::ldexp(1.0, 8 * width) <= count + 1) ++width;
    states += count;
    links += below * m;
    bytes += count * k + below * m * width + 2 * 16.0 * count;  // states, links, path amplitudes
  }
  check_memory(bytes, fmt::format("the SLOS layers of {} modes and {} photons", m, n),
               fmt::format("{:.0f} states, {:.0f} links", states, links));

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

void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa) {
  for (Eigen::Index i = 0; i < c.size(); ++i) c[i] *= fsa[static_cast<unsigned long long>(i)].prodnfact();
}

}  // namespace Backend
