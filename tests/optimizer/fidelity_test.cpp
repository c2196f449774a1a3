/*
 * Tests for the fidelity optimisation problem, which flattens a template circuit into an ordered
 * list of wrappers, marks each as fixed or variable, and maps parameter vectors onto the variable
 * ones. The constructor tests check which templates and reference matrices are refused, and with
 * which messages. The fitness tests compare against closed forms and check that a global phase and
 * the columns of masked modes are ignored. The gradient is checked against central finite
 * differences on random nested templates. fitnessAt and gradientAt go through generateCircuit,
 * which writes the values into the problem's own circuit, so a problem is always evaluated at the
 * vector it was last given.
 */
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/optimizer_error.hpp"
#include "optimizer/optimizer_testing.hpp"
#include "test_util.hpp"

using namespace Circuit;
using namespace optimizer_testing;

namespace {

// The base alone, to reach what the fidelity problem's flattening hides.
class BareProblem : public ACircuitOptimizationProblem {
public:
  using ACircuitOptimizationProblem::ACircuitOptimizationProblem;
  std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
    return std::make_unique<BareProblem>(*this);
  }
  // Fitness and gradient are stubs: in this file BareProblem is only constructed, to see what the
  // base constructor refuses, and is never evaluated.
  double computeFitness(ComplexMatrix const&) const override { return 0.0; }
  std::vector<double> computeGradient(ComplexMatrix const&) override { return {}; }
};

// Wraps one component in a composite of m modes starting at mode `at`, since every problem here
// takes a composite template.
std::shared_ptr<CompositeCircuit> circuitOf(unsigned int m, std::shared_ptr<ACircuit> component,
                                            unsigned int at = 0) {
  auto circuit = std::make_shared<CompositeCircuit>(m, "");
  circuit->add(at, std::move(component));
  return circuit;
}

ComplexMatrix identity(int m) { return ComplexMatrix::Identity(m, m); }

}  // namespace

TEST(OptimizationProblem, ClassifiesComponentsAndMapsParameterVectors) {
  auto circuit = std::make_shared<CompositeCircuit>(3, "t");
  circuit->add(0, variablePhaseShifter());
  circuit->add(1, std::make_shared<BeamSplitter_Rx>(0.4));
  circuit->add(0, std::make_shared<Permutation>(std::vector<int>{2, 0, 1}));
  circuit->add(1, variableBeamSplitter<BeamSplitter_H>({0.1, 0.2, 0.3, 0.4}));
  circuit->add(0, std::make_shared<Barrier>(3, true));
  CircuitOptimizationFidelity problem(identity(3), circuit, {});
  // Only the free phase shifter and the splitter with free theta are variables; the fixed Rx, the
  // permutation and the barrier still each get a wrapper, which makes five in all.
  ASSERT_EQ(problem.getVariableCount(), 2u);
  auto const& w = problem.wrappers();
  ASSERT_EQ(w.size(), 5u);
  std::vector<bool> fixed;
  for (auto const& wrapper : w) fixed.push_back(wrapper.fixed);
  EXPECT_EQ(fixed, (std::vector<bool>{false, true, true, false, true}));
  // A fixed wrapper stores its unitary and that unitary's adjoint, computed once when the problem
  // is built.
  EXPECT_LT((w[1].unitary - BeamSplitter_Rx(0.4).unitary()).norm(), 1e-15);
  EXPECT_LT((w[1].adjoint - w[1].unitary.adjoint()).norm(), 1e-15);

  // Extra entries are ignored; the i-th variable wrapper takes entry i.
  problem.setVariableParameterValues({0.5, 0.7, 9.0});
  // Wrappers 0 and 3 are the two variable ones, so entries 0 and 1 land there in wrapper order.
  EXPECT_EQ(w[0].value, 0.5);
  EXPECT_EQ(w[3].value, 0.7);
  // Too few entries is an error, unlike too many.
  EXPECT_THROW(problem.setVariableParameterValues({1.0}), std::out_of_range);

  // generateCircuit writes into the problem's own circuit and hands that circuit out.
  auto generated = problem.generateCircuit({1.25, -0.5});
  EXPECT_EQ(generated, problem.circuit());
  // Components keep their insertion order: the variable phase shifter is first and the variable H
  // splitter is fourth, three steps further on.
  auto it = generated->components().begin();
  EXPECT_EQ(it->component->parameters[0]->value(), 1.25);
  std::advance(it, 3);
  EXPECT_EQ(it->component->parameters[0]->value(), -0.5);
  // generateCircuit needs the exact count; the check that fails belongs to the circuit, not the
  // problem.
  EXPECT_THROW_MSG(problem.generateCircuit({1.0}), std::runtime_error,
                   "ACircuit::setAllVariableValues: invalid values size");
}

TEST(OptimizationProblem, CopiesAreIndependentOfTheirSource) {
  auto problem = std::make_unique<CircuitOptimizationFidelity>(identity(2), meshTemplate(2), std::vector<int>{});
  std::vector<double> const x{0.1, 0.2, 0.3, 0.4};
  // meshTemplate(2) has one (phase, Rx) block in layer 0 and none in layer 1, because 1 + 1 < 2
  // fails, then two output phases, which gives four variables.
  ASSERT_EQ(problem->getVariableCount(), x.size());
  // Both values are taken from the copy before the source is destroyed, so the later calls on the
  // copy alone must reproduce them exactly.
  auto copy = problem->clone();
  double const before = fitnessAt(*copy, x);
  std::vector<double> const gradient = gradientAt(*copy, x);
  // The copy keeps working on its own circuit once the source is gone.
  problem.reset();
  EXPECT_EQ(fitnessAt(*copy, x), before);
  EXPECT_EQ(gradientAt(*copy, x), gradient);
}

TEST(OptimizationProblem, Refusals) {
  using msg = std::runtime_error;
  ComplexMatrix const wide = ComplexMatrix::Zero(3, 4);
  // Mode count is compared with the reference's row count first: 3 rows against a 4-mode mesh
  // fails here, while 3 rows against a 3-mode mesh passes on to the next check, which refuses the
  // 3-by-4 shape.
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(wide, meshTemplate(4), {}), CircuitOptimizerIncompatibility,
                   "Template interferometer and reference unitary size mismatch!");
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(wide, meshTemplate(3), {}), CircuitOptimizerIncompatibility,
                   "Reference must be a unitary matrix");
  // A square matrix that is not unitary is accepted.
  EXPECT_NO_THROW(CircuitOptimizationFidelity(ComplexMatrix::Ones(3, 3), meshTemplate(3), {}));

  auto nested = std::make_shared<CompositeCircuit>(2, "outer");
  nested->add(0, meshTemplate(2));
  // Through BareProblem the nested mesh reaches the base constructor unflattened, and the base
  // refuses it.
  EXPECT_THROW_MSG(BareProblem(identity(2), nested), CircuitOptimizerIncompatibility,
                   "Cannot process composite circuit");

  // Arguments run theta, then the four phases: here theta and the first phase are both free.
  auto freePhase = std::make_shared<BeamSplitter_Rx>(freeParameter(), fixedParameter(0), freeParameter(),
                                                     fixedParameter(0), fixedParameter(0));
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(identity(2), circuitOf(2, freePhase), {}),
                   CircuitOptimizerIncompatibility, "Cannot process beam splitter with variable phases");

  // With theta fixed the splitter does not count as a variable, so its free phase surfaces only
  // when a value is needed, as a plain runtime_error rather than an incompatibility.
  auto fixedThetaFreePhase = std::make_shared<BeamSplitter_Ry>(fixedParameter(0.3), fixedParameter(0),
                                                               fixedParameter(0), freeParameter(), fixedParameter(0));
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(identity(2), circuitOf(2, fixedThetaFreePhase), {}), msg,
                   "Parameter has no value");

  // One parameter object, or one name, driving two components.
  auto shared = std::make_shared<Symb::Parameter>(std::string("phi"));
  auto twice = std::make_shared<CompositeCircuit>(2, "");
  twice->add(0, std::make_shared<PhaseShifter>(shared));
  twice->add(1, std::make_shared<PhaseShifter>(shared));
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(identity(2), twice, {}), CircuitOptimizerIncompatibility,
                   "Cannot process parameter shared by several components");
  // Two distinct parameter objects that share a name are refused just like one shared object.
  auto sameName = std::make_shared<CompositeCircuit>(2, "");
  sameName->add(0, std::make_shared<PhaseShifter>(std::make_shared<Symb::Parameter>(std::string("a"))));
  sameName->add(1, std::make_shared<PhaseShifter>(std::make_shared<Symb::Parameter>(std::string("a"))));
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(identity(2), sameName, {}), CircuitOptimizerIncompatibility,
                   "Cannot process parameter shared by several components");

  // Mask entries 1, 0, 1 cover both modes of the 2-mode template, and the duplicate does no harm.
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(identity(2), meshTemplate(2), {1, 0, 1}),
                   CircuitOptimizerIncompatibility, "Cannot optimise a circuit whose modes are all empty");
  // A zero-mode template has no mode to keep at all, so it gets the same refusal.
  EXPECT_THROW_MSG(CircuitOptimizationFidelity(ComplexMatrix(0, 0), std::make_shared<CompositeCircuit>(0, ""), {}),
                   CircuitOptimizerIncompatibility, "Cannot optimise a circuit whose modes are all empty");
}

TEST(Fidelity, ClosedFormsAgainstTheIdentity) {
  CircuitOptimizationFidelity phase(identity(2), circuitOf(2, variablePhaseShifter()), {});
  CircuitOptimizationFidelity rx(identity(2), circuitOf(2, variableBeamSplitter<BeamSplitter_Rx>()), {});
  for (double angle : {-2.5, -0.3, 0.0, 0.7, M_PI / 2, 2.9, 5.0}) {
    // For both components the closed form is (1 - cos a)/2, since sin²(a/2) equals that; both
    // gradients are therefore sin(a)/2, and fitness is 0 at a = 0.
    EXPECT_NEAR(fitnessAt(phase, {angle}), (1 - std::cos(angle)) / 2, 1e-15) << angle;
    EXPECT_NEAR(gradientAt(phase, {angle})[0], std::sin(angle) / 2, 1e-15) << angle;
    EXPECT_NEAR(fitnessAt(rx, {angle}), std::pow(std::sin(angle / 2), 2), 1e-15) << angle;
    EXPECT_NEAR(gradientAt(rx, {angle})[0], std::sin(angle) / 2, 1e-15) << angle;
  }
  // At a = π/2 the fitness is half way, at 0.5, and the slope is at its largest, also 0.5.
  EXPECT_NEAR(fitnessAt(phase, {M_PI / 2}), 0.5, 1e-15);
  EXPECT_NEAR(gradientAt(phase, {M_PI / 2})[0], 0.5, 1e-15);

  CircuitOptimizationFidelity h(BeamSplitter_H(M_PI / 2).unitary(),
                                circuitOf(2, variableBeamSplitter<BeamSplitter_H>()), {});
  EXPECT_NEAR(fitnessAt(h, {0.0}), 0.5, 1e-15);
  // Starting at theta 0, a quarter turn away from the target, fitness is 0.5 and the negative
  // slope means a larger theta brings the circuit closer.
  EXPECT_NEAR(gradientAt(h, {0.0})[0], -0.5, 1e-15);
}

TEST(Fidelity, IgnoresGlobalPhaseAndEmptyModes) {
  std::mt19937 rng(137);
  ComplexMatrix const target = randomUnitary(4, rng);
  CircuitOptimizationFidelity problem(target, meshTemplate(4), {});
  for (double alpha : {0.0, 0.4, -2.0, M_PI})
    EXPECT_NEAR(problem.computeFitness(target * std::polar(1.0, alpha)), 0.0, 1e-14) << alpha;

  // Column 1 is dropped (7 is out of range, duplicates count once): N = 2.
  CircuitOptimizationFidelity masked(identity(3), meshTemplate(3), {1, 1, 7});
  EXPECT_EQ(masked.keptModeCount(), 2u);
  EXPECT_NEAR(masked.computeFitness(identity(3)), 0.0, 1e-15);
  // Whatever happens to the input of an empty mode does not count.
  ComplexMatrix swapped12 = ComplexMatrix::Zero(3, 3);
  swapped12(0, 0) = 1;
  swapped12(1, 2) = 1;
  swapped12(2, 1) = 1;
  // Swapping modes 1 and 2 spoils kept column 2 but not kept column 0; one of the two kept columns
  // still overlaps, and 1 - (1/2)² gives 0.75.
  EXPECT_NEAR(masked.computeFitness(swapped12), 0.75, 1e-15);
  ComplexMatrix scrambled = identity(3);
  scrambled.col(1) = randomUnitary(3, rng).col(0);
  // Replacing the masked column 1 with an arbitrary unit column changes nothing.
  EXPECT_NEAR(masked.computeFitness(scrambled), 0.0, 1e-15);
}

TEST(Fidelity, FixedTemplateHasEmptyGradient) {
  auto circuit = circuitOf(2, std::make_shared<BeamSplitter_Rx>(0.3));
  CircuitOptimizationFidelity problem(identity(2), circuit, {});
  EXPECT_EQ(problem.getVariableCount(), 0u);
  // An empty vector is accepted when there are no variables, and the gradient then has no entries.
  problem.setVariableParameterValues({});
  EXPECT_TRUE(problem.computeGradient(circuit->unitary()).empty());
}

TEST(Fidelity, NestedTemplatesAreFlattenedInOrder) {
  auto inner = std::make_shared<CompositeCircuit>(2, "inner");
  inner->add(1, variablePhaseShifter());
  inner->add(0, variableBeamSplitter<BeamSplitter_Ry>());
  auto outer = std::make_shared<CompositeCircuit>(3, "outer");
  outer->add(0, variablePhaseShifter());
  outer->add(1, inner);
  CircuitOptimizationFidelity problem(identity(3), outer, {});
  ASSERT_EQ(problem.wrappers().size(), 3u);
  std::vector<unsigned int> modes;
  for (auto const& w : problem.wrappers()) modes.push_back(w.component->startingMode);
  // Starting modes come out absolute: inner mode 1 sits at outer mode 2 and inner mode 0 at outer
  // mode 1, in insertion order after the outer phase at 0.
  EXPECT_EQ(modes, (std::vector<unsigned int>{0, 2, 1}));
  EXPECT_EQ(problem.getVariableCount(), 3u);
  // The template itself is left untouched.
  problem.generateCircuit({0.1, 0.2, 0.3});
  // The problem writes into its own flattened circuit, so the template keeps all three free
  // parameters.
  EXPECT_EQ(outer->variableCount(), 3u);
}

// The analytic gradient against central differences, on random templates that
// mix every component kind, nested sub-circuits, non-zero fixed phases on
// variable beam splitters and empty modes; the unitary rebuilt from the
// wrappers against the circuit's own.
TEST(Fidelity, GradientEqualsFiniteDifferences) {
  std::mt19937 rng(2024);
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Sizes run from 1 to 6 modes, with sub-circuits nested up to two levels deep.
    unsigned int const m = pick(rng, 1, 6);
    auto const tmpl = randomTemplate(m, 2, rng);
    std::vector<int> empty;
    for (unsigned int mode = 0; mode < m; ++mode)
      if (pick(rng, 0, 3) == 0) empty.push_back(static_cast<int>(mode));
    // One mode is always left unmasked, because a mask covering every mode is refused.
    if (empty.size() == m) empty.pop_back();
    CircuitOptimizationFidelity problem(randomUnitary(static_cast<int>(m), rng), tmpl, empty);
    std::vector<double> x(problem.getVariableCount());
    for (double& v : x) v = uniform(rng, -4, 4);
    std::vector<double> const gradient = gradientAt(problem, x);
    ASSERT_EQ(gradient.size(), x.size());
    // The descent's unitary, from the wrappers, is the circuit's.
    EXPECT_LT((problem.computeUnitary() - problem.circuit()->unitary()).cwiseAbs().maxCoeff(), 1e-13);
    // With h = 1e-6 the central-difference truncation error is of order h², about 1e-12, well
    // inside the 1e-7 tolerance.
    double const h = 1e-6;
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::vector<double> up = x, down = x;
      up[i] += h;
      down[i] -= h;
      double const numeric = (fitnessAt(problem, up) - fitnessAt(problem, down)) / (2 * h);
      EXPECT_NEAR(gradient[i], numeric, 1e-7) << "trial " << trial << " entry " << i;
      ++checked;
    }
  }
  // Random templates can draw few variables, so this makes sure that enough gradient entries were
  // actually compared.
  EXPECT_GT(checked, 100);
}
