/*
 * Checks the three beam-splitter conventions as output-phase diagonal times core times input-phase
 * diagonal over a grid of angles and phases, then exact half-pi values, describe strings, and how
 * parameters are shared. Further cases cover cloning anonymous and named splitters and the order
 * in which a composite circuit lists and assigns variables. Parameters are shared pointers
 * throughout, so setting a value on one pointer is seen by every splitter holding it.
 */
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

using namespace Circuit;
using cd = std::complex<double>;
using Symb::Parameter;

namespace {

std::shared_ptr<Parameter> value(double v) { return std::make_shared<Parameter>(v); }
std::shared_ptr<Parameter> named(std::string const& name) { return std::make_shared<Parameter>(name); }

// Any convention string other than Rx or Ry builds the H splitter.
std::shared_ptr<ABeamSplitter> make(std::string const& convention, std::shared_ptr<Parameter> theta,
                                    std::shared_ptr<Parameter> tl, std::shared_ptr<Parameter> bl,
                                    std::shared_ptr<Parameter> tr, std::shared_ptr<Parameter> br) {
  if (convention == "Rx") return std::make_shared<BeamSplitter_Rx>(theta, tl, bl, tr, br);
  if (convention == "Ry") return std::make_shared<BeamSplitter_Ry>(theta, tl, bl, tr, br);
  return std::make_shared<BeamSplitter_H>(theta, tl, bl, tr, br);
}

// The core matrices written out from their definitions.
ComplexMatrix core(std::string const& convention, double theta) {
  // Half-angle entries: Rx puts i*s off the diagonal, Ry is a real rotation, and H is a reflection
  // with -c in its bottom-right corner.
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  ComplexMatrix m(2, 2);
  if (convention == "Rx") m << c, cd(0, s), cd(0, s), c;
  if (convention == "Ry") m << c, -s, s, c;
  if (convention == "H") m << c, s, s, -c;
  return m;
}

// Unit-modulus phases e^{ia} and e^{ib} on the diagonal.
ComplexMatrix diag(double a, double b) {
  ComplexMatrix d = ComplexMatrix::Zero(2, 2);
  d(0, 0) = std::polar(1.0, a);
  d(1, 1) = std::polar(1.0, b);
  return d;
}

using Case = std::tuple<std::string, std::array<double, 5>>;

class BeamSplitterConvention : public testing::TestWithParam<Case> {};

// The array holds theta, phi_tl, phi_bl, phi_tr, phi_br; the left phases v[1], v[2] act first
// (rightmost) and the right phases v[3], v[4] act last. The test also checks that the unitary is
// unitary and has two modes.
TEST_P(BeamSplitterConvention, UnitaryIsOutputPhasesTimesCoreTimesInputPhases) {
  auto const& [convention, v] = GetParam();
  auto bs = make(convention, value(v[0]), value(v[1]), value(v[2]), value(v[3]), value(v[4]));
  ComplexMatrix const expected = diag(v[3], v[4]) * core(convention, v[0]) * diag(v[1], v[2]);
  ComplexMatrix const u = bs->unitary();
  EXPECT_LT((u - expected).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT((u * u.adjoint() - ComplexMatrix::Identity(2, 2)).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT((bs->getCoreUnitary() - core(convention, v[0])).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_EQ(bs->convention(), convention);
  EXPECT_EQ(bs->m, 2u);
}

// 3 conventions times 5 phase sets gives 15 cases, each named by its convention and its theta in
// %g form.
INSTANTIATE_TEST_SUITE_P(
    ConventionsAndPhases, BeamSplitterConvention,
    testing::Combine(testing::Values("Rx", "Ry", "H"),
                     testing::Values(std::array<double, 5>{M_PI / 2, 0, 0, 0, 0},
                                     std::array<double, 5>{0, 0.3, -1.2, 0, 0},
                                     std::array<double, 5>{1.1, 0, 0, 0.7, 0},
                                     std::array<double, 5>{2.5, 0.4, 1.9, -0.8, 3.0},
                                     std::array<double, 5>{-4.0, M_PI, 0.1, 0.2, -2.2})),
    testutil::named_by([](const Case& c) {
      const auto& [convention, v] = c;
      return fmt::format("{} theta {:g}", convention, v[0]);
    }, true));

}  // namespace

TEST(BeamSplitter, HalfPiValuesAndSigns) {
  ComplexMatrix const rx = BeamSplitter_Rx(M_PI / 2).unitary();
  // cos(pi/4) and sin(pi/4) round to doubles that differ in the last digit, ...476 against ...475.
  EXPECT_DOUBLE_EQ(rx(0, 0).real(), 0.7071067811865476);
  EXPECT_DOUBLE_EQ(rx(0, 1).imag(), 0.7071067811865475);
  EXPECT_DOUBLE_EQ(rx(1, 0).imag(), 0.7071067811865475);
  EXPECT_DOUBLE_EQ(rx(1, 1).real(), 0.7071067811865476);
  // The negated entries carry a negative-zero imaginary part.
  EXPECT_TRUE(std::signbit(BeamSplitter_Ry(1.0).getCoreUnitary()(0, 1).imag()));
  EXPECT_TRUE(std::signbit(BeamSplitter_H(1.0).getCoreUnitary()(1, 1).imag()));
}

// At theta 0, c = 1 and s = 0: the Rx core is the identity, leaving diag(a, b), while the H core
// is diag(1, -1), and -e^{ib} = e^{i(b + pi)}.
TEST(BeamSplitter, ZeroAngleGivesInputPhasesOnly) {
  double const a = 0.4, b = -1.3;
  ComplexMatrix const rx = BeamSplitter_Rx(value(0), value(a), value(b), value(0), value(0)).unitary();
  ComplexMatrix const h = BeamSplitter_H(value(0), value(a), value(b), value(0), value(0)).unitary();
  EXPECT_LT((rx - diag(a, b)).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((h - diag(a, b + M_PI)).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(BeamSplitter, DescribeStrings) {
  // Theta comes first, then the four phases, each in short %g form; a named parameter prints
  // quoted and an anonymous unset one prints as nothing.
  EXPECT_EQ(BeamSplitter_Rx(M_PI / 2).describe(), "BeamSplitter_Rx(1.5708,0,0,0,0)");
  EXPECT_EQ(BeamSplitter_H(0.5).describe(), "BeamSplitter_H(0.5,0,0,0,0)");
  EXPECT_EQ(BeamSplitter_Ry(std::make_shared<Parameter>(), value(0), value(0), value(0), value(0))
                .describe(),
            "BeamSplitter_Ry(,0,0,0,0)");
  EXPECT_EQ(BeamSplitter_Rx(named("t"), value(0), value(0), value(0), value(M_PI)).describe(),
            "BeamSplitter_Rx(\"t\",0,0,0,3.14159)");
}

TEST(BeamSplitter, AccessorsShareTheirParameters) {
  auto theta = named("t");
  auto phase = value(0.2);
  BeamSplitter_Ry bs(theta, value(0), value(0), phase, value(0));
  EXPECT_EQ(bs.theta(), theta);
  EXPECT_EQ(bs.phi(ABeamSplitter::TopRight), phase);
  // Only the four phase locations are valid, so 5 throws; the unitary needs theta to have a value
  // first.
  EXPECT_THROW(bs.phi(static_cast<ABeamSplitter::PhaseLocation>(5)), std::out_of_range);
  EXPECT_THROW_MSG(bs.unitary(), std::runtime_error, "Parameter has no value");
  theta->setValue(1.0);
  EXPECT_NO_THROW(bs.unitary());
}

TEST(BeamSplitter, SharedThetaMovesBothSplitters) {
  auto theta = named("t");
  BeamSplitter_Rx first(theta, value(0), value(0), value(0), value(0));
  BeamSplitter_H second(theta, value(0), value(0), value(0), value(0));
  theta->setValue(0.8);
  // Both splitters hold the same theta object, so setting 0.8 gives cos(0.4) in both cores.
  EXPECT_EQ(first.getCoreUnitary()(0, 0), cd(std::cos(0.4), 0));
  EXPECT_EQ(second.getCoreUnitary()(0, 0), cd(std::cos(0.4), 0));
}

TEST(BeamSplitter, CloneOfAnonymousSplitterSharesNothing) {
  auto p = [] { return std::make_shared<Parameter>(); };
  BeamSplitter_Rx source(p(), p(), p(), p(), p());
  ASSERT_EQ(source.variableCount(), 5u);
  // Own manager: theta, phi_tl, phi_bl, phi_tr, phi_br.
  auto const& variables = source.variableManager().variables();
  // Each of the five anonymous parameters forms its own variable, in constructor order.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(variables[i][0], source.parameters[i]);

  auto clone = source.clone();
  ASSERT_EQ(clone->parameters.size(), 5u);
  // Strips the two-character "__" prefix and parses the number of the clone's first parameter; the
  // next four follow consecutively.
  auto const first = std::stoull(clone->parameters[0]->name().substr(2));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(clone->parameters[i]->isAnonymous());
    EXPECT_NE(clone->parameters[i], source.parameters[i]);
    EXPECT_EQ(clone->parameters[i]->name(), "__" + std::to_string(first + i));
  }
  // Valuing every parameter of the clone leaves it with no free variables, while the source keeps
  // its five.
  clone->setAllVariableValues({1, 2, 3, 4, 5});
  EXPECT_EQ(clone->variableCount(), 0u);
  EXPECT_EQ(source.variableCount(), 5u);
  EXPECT_EQ(dynamic_cast<BeamSplitter_Rx*>(clone.get())->phi(ABeamSplitter::BottomRight)->value(), 5);
}

TEST(BeamSplitter, CompositeOrdersVariablesByName) {
  // theta .. phi_br named __7 .. __11: the composite's order is byte order.
  auto bs = std::make_shared<BeamSplitter_Rx>(named("__7"), named("__8"), named("__9"),
                                              named("__10"), named("__11"));
  CompositeCircuit circuit(2, "");
  circuit.add(0, bs);
  std::vector<std::string> names;
  for (auto const& variable : circuit.variableManager().variables())
    names.push_back(variable.front()->name());
  EXPECT_EQ(names, (std::vector<std::string>{"__10", "__11", "__7", "__8", "__9"}));

  circuit.setAllVariableValues({1, 2, 3, 4, 5});
  EXPECT_EQ(bs->phi(ABeamSplitter::TopRight)->value(), 1);
  EXPECT_EQ(bs->phi(ABeamSplitter::BottomRight)->value(), 2);
  EXPECT_EQ(bs->theta()->value(), 3);
  EXPECT_EQ(bs->phi(ABeamSplitter::TopLeft)->value(), 4);
  EXPECT_EQ(bs->phi(ABeamSplitter::BottomLeft)->value(), 5);
}

TEST(BeamSplitter, NamedCopiesJoinTheSourceVariables) {
  // A copy keeps the source's names, so in a composite each name becomes one symbol holding two
  // parameters, and one assignment reaches both.
  auto source = std::make_shared<BeamSplitter_Ry>(named("t"), named("a"), named("b"), named("c"),
                                                  named("d"));
  auto copy = source->clone();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(copy->parameters[i]->name(), source->parameters[i]->name());
  CompositeCircuit circuit(2, "");
  circuit.add(0, source).add(0, copy);
  ASSERT_EQ(circuit.variableManager().symbolCount(), 5u);
  for (auto const& variable : circuit.variableManager().variables()) EXPECT_EQ(variable.size(), 2u);
  circuit.setVariableValue("t", 0.6);
  EXPECT_EQ(copy->parameters[0]->value(), 0.6);
  EXPECT_EQ(source->parameters[0]->value(), 0.6);
}

TEST(BeamSplitter, BulkAndNamedAssignmentErrors) {
  // A splitter with only fixed values has no variables: an empty list is accepted and any value
  // throws.
  BeamSplitter_Rx fixed(0.3);
  EXPECT_EQ(fixed.variableCount(), 0u);
  EXPECT_NO_THROW(fixed.setAllVariableValues({}));
  EXPECT_THROW_MSG(fixed.setAllVariableValues({1.0}), std::runtime_error,
                   "ACircuit::setAllVariableValues: invalid values size");
  EXPECT_THROW_MSG(fixed.setVariableValue("nope", 1.0), std::runtime_error,
                   "ACircuit::setVariableValue: symbol 'nope' not found");

  auto theta = named("t");
  BeamSplitter_H bs(theta, value(0), value(0), value(0), value(0));
  theta->setValue(1.0);
  // Registered while free: still a variable, no longer a free one.
  EXPECT_EQ(bs.variableCount(), 0u);
  EXPECT_EQ(bs.variableManager().symbolCount(), 1u);
  EXPECT_NO_THROW(bs.setVariableValue("t", 2.0));
  EXPECT_EQ(theta->value(), 2.0);
  EXPECT_THROW_MSG(bs.setAllVariableValues({}), std::runtime_error,
                   "ACircuit::setAllVariableValues: invalid values size");
  bs.setAllVariableValues({0.5});
  EXPECT_EQ(theta->value(), 0.5);
  // Theta 0.5 gives a core entry of cos(0.25).
  EXPECT_EQ(bs.getCoreUnitary()(0, 0), cd(std::cos(0.25), 0));
}
