#pragma once

#include "backend/slos/prob_backend.hpp"
#include "backend/slos/slos_path_computer.hpp"
#include "states/fs_array.hpp"
#include "states/fs_map.hpp"

#include <Eigen/Core>

#include <complex>
#include <map>
#include <optional>
#include <vector>

namespace Backend {

/// First SLOS generation: output arrays and link maps compiled per photon count, amplitudes
/// cached per input state un-normalised. getAmplitudes() gives the raw path sums A(t); the
/// normalised amplitude is A(t) * sqrt(prod t_j! / prod s_i!).
class SLOS : public IProbBackend {
 public:
  /// No unitary, the empty input state, no mask.
  SLOS();
  /// The unitary flattened row-major, m * m elements (std::invalid_argument otherwise).
  SLOS(const std::vector<std::complex<double>>& unitary, unsigned int m);
  ~SLOS() override;

  /// Keeps a flat copy; mode count = columns. Resets.
  void setUnitary(ComplexMatrix unitary) override;
  /// Resets, even for the state already held.
  void setInputState(const FockState& state) override;
  /// Resets unless the new mask equals the held one (or both are absent).
  void setMask(std::optional<FsMask> mask) override;
  /// The compiled output array of the input's photon count; computes no amplitude.
  std::vector<FockState> getFockSpace() override;
  /// The raw amplitudes of the input, from the cache.
  const std::vector<std::complex<double>>& getAmplitudes() override;
  /// |A(t)|^2 * prod t_j! / prod s_i!.
  std::vector<double> computeProbabilities() override;
  /// The states of probability above 1e-16.
  BasicStateDistribution computeProbabilityDistribution() override;
  /// The same divided by its mass, read straight from the output array's codes.
  NormalizedDistribution computeNormalizedDistribution() override;
  /// The compiled arrays and links and the cached amplitudes.
  double heldBytes() const override;
  /// Every new input compiles its layers again.
  std::vector<PlannedMemory> planMemory(const std::vector<PlannedComputation>& run) const override;
  std::optional<PlannedComputation> nextComputation(Reading reading) const override;

  /// Builds the output arrays and link maps of the input's photon count, unless present.
  void compilation();
  /// compilation(), then the input's amplitudes unless cached; true when it computed them.
  bool compile();
  /// One cached amplitude (0 for another photon count), normalised on request; never computes.
  std::complex<double> probampli_be(const FockState& input, const FockState& output,
                                    std::optional<unsigned long long> index, bool normalise) const;
  /// One cached probability |A(t)|^2 * prod t_j! / prod s_i!; never computes.
  double prob_be(const FockState& input, const FockState& output, std::optional<unsigned long long> index) const;

 private:
  void reset();
  BasicStateDistribution kept_distribution(const std::vector<double>& probabilities, double divisor) const;

  std::vector<std::complex<double>> _unitary;
  FockState _inputState;
  AmplitudeCache _amplitudeCache;
  std::map<int, FsArray> _fsArrays;
  std::vector<FsMap> _fsMaps;
  std::vector<unsigned long> _layerSizes{1};
  unsigned int _m = 0;
  std::optional<FsMask> _mask;
  Setup _setup;  // the setters called so far, named by the size error
};

/// c[i] *= prod_j (count_j of state i of fsa)!, for every i of c: the output half of the
/// normalisation of squared raw amplitudes.
void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa);

}  // namespace Backend
