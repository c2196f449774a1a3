#pragma once

#include <exception>
#include <string>

namespace Circuit {

/// Refusal of a template, a target or a solver input by the optimiser; also
/// raised when no trial of a run converged.
class CircuitOptimizerIncompatibility : public std::exception {
public:
  explicit CircuitOptimizerIncompatibility(std::string message) : message_(std::move(message)) {}
  ~CircuitOptimizerIncompatibility() override = default;
  char const* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

/// The optimiser's own messages, kept in one place.
namespace optimizer_messages {
inline constexpr char const* kSizeMismatch = "Template interferometer and reference unitary size mismatch!";
inline constexpr char const* kNotSquare = "Reference must be a unitary matrix";
inline constexpr char const* kComposite = "Cannot process composite circuit";
inline constexpr char const* kVariableUnitary = "Cannot process variable unitary";
inline constexpr char const* kVariablePermutation = "Cannot process variable permutation";
inline constexpr char const* kVariableBarrier = "Cannot process variable barrier";
inline constexpr char const* kFreePhases = "Cannot process beam splitter with variable phases";
inline constexpr char const* kSharedParameter = "Cannot process parameter shared by several components";
inline constexpr char const* kAllModesEmpty = "Cannot optimise a circuit whose modes are all empty";
inline constexpr char const* kBadInputs = "Bad inputs";
inline constexpr char const* kNoTrialConverged = "Circuit optimizer: No trial converged.";
inline constexpr char const* kFirstGuessSize = "First guess size does not match the number of parameters";
inline constexpr char const* kInterrupted = "Process interrupted by user.";
}  // namespace optimizer_messages

/// Throws CircuitOptimizerIncompatibility with `message`.
[[noreturn]] inline void throw_incompatible(char const* message) {
  throw CircuitOptimizerIncompatibility(message);
}

}  // namespace Circuit
