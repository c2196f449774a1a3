/*
 * Tests CompositeCircuit: how it places components on modes, multiplies their matrices into one
 * unitary, copies and flattens nested circuits, tracks free parameters, and refuses cycles and
 * components that do not fit. Random circuits from circuit_testing, drawn with a fixed seed, are
 * compared against a dense reference product. collectLeaves walks nested circuits so that two
 * circuits can be compared by the addresses of their leaf components and Parameter objects.
 */
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "circuit/circuit_testing.hpp"
#include "test_util.hpp"

using namespace Circuit;
using namespace circuit_testing;
using Symb::Parameter;

namespace {

// Depth-first walk in element order: nested composites are entered, and every other component has
// its address appended and its parameters' addresses inserted. Since only addresses are stored,
// two circuits share a leaf or parameter exactly when the same object appears in both.
void collectLeaves(CompositeCircuit const& circuit, std::vector<ACircuit const*>& leaves,
                   std::set<Parameter const*>& parameters) {
  for (auto const& element : circuit.components()) {
    if (auto const* nested = dynamic_cast<CompositeCircuit const*>(element.component.get())) {
      collectLeaves(*nested, leaves, parameters);
    } else {
      leaves.push_back(element.component.get());
      for (auto const& p : element.component->parameters) parameters.insert(p.get());
    }
  }
}

}  // namespace

TEST(CompositeCircuit, UnitaryMatchesDenseProductOfEmbeddedMatrices) {
  // Seed 137 fixes the sequence of random circuits, so a failure repeats from run to run.
  std::mt19937 rng(137);
  for (int trial = 0; trial < 60; ++trial) {
    auto circuit = randomCircuit(pick(rng, 0, 9), 3, rng, Params::Fixed, true);
    ComplexMatrix const u = circuit->unitary();
    ComplexMatrix const expected = denseUnitary(*circuit);
    // On failure the stream prints the offending circuit's describe text.
    ASSERT_LT(maxDistance(u, expected), 1e-12) << circuit->describe();
    ComplexMatrix const identity = ComplexMatrix::Identity(circuit->m, circuit->m);
    // Beyond matching the reference, the product must itself be unitary to within 1e-12.
    EXPECT_LT(maxDistance(u * u.adjoint(), identity), 1e-12);
  }
}

// Two phases on one mode commute (they give e^{i(a+b)} in either order), so order is shown with a
// splitter and then a phase: the circuit must equal P·B, with the later component on the left, and
// must differ from B·P by more than 1e-3.
TEST(CompositeCircuit, FirstComponentActsFirst) {
  double const a = 0.3, b = 1.1;
  CompositeCircuit phases(1, "");
  phases.add(0, std::make_shared<PhaseShifter>(a)).add(0, std::make_shared<PhaseShifter>(b));
  EXPECT_LT(std::abs(phases.unitary()(0, 0) - std::polar(1.0, a + b)), 1e-15);

  auto bs = std::make_shared<BeamSplitter_Ry>(0.9);
  CompositeCircuit circuit(2, "");
  circuit.add(0, bs).add(0, std::make_shared<PhaseShifter>(a));
  ComplexMatrix p = ComplexMatrix::Identity(2, 2);
  p(0, 0) = std::polar(1.0, a);
  EXPECT_LT(maxDistance(circuit.unitary(), p * bs->unitary()), 1e-15);
  EXPECT_GT(maxDistance(circuit.unitary(), bs->unitary() * p), 1e-3);
}

TEST(CompositeCircuit, SharedComponentCountsTwiceAndFollowsItsParameter) {
  auto phi = std::make_shared<Parameter>("phi");
  auto shifter = std::make_shared<PhaseShifter>(phi);
  CompositeCircuit circuit(2, "");
  // The same shifter object is placed twice on mode 1.
  circuit.add(1, shifter).add(1, shifter);
  EXPECT_EQ(circuit.variableCount(), 1u);
  // One symbol, phi, whose list holds one entry per placement, hence 2.
  EXPECT_EQ(circuit.variableManager().variables()[0].size(), 2u);
  EXPECT_THROW_MSG(circuit.unitary(), std::runtime_error, "Parameter has no value");
  circuit.setVariableValue("phi", 0.4);
  // The phase 0.4 is applied twice on mode 1, giving e^{0.8i}.
  EXPECT_LT(std::abs(circuit.unitary()(1, 1) - std::polar(1.0, 0.8)), 1e-15);
  phi->setValue(0.5);
  // The circuit holds the very Parameter object, so setting it directly is seen too: 0.5 twice
  // gives e^{1.0i}.
  EXPECT_LT(std::abs(circuit.unitary()(1, 1) - std::polar(1.0, 1.0)), 1e-15);
}

// A component fits when start plus its width is at most the mode count. A zero-mode barrier at 0
// fits a zero-mode circuit (0+0 ≤ 0), a one-mode shifter does not (0+1 > 0), and a two-mode
// splitter at mode 2 of 4 fits exactly (2+2 = 4).
TEST(CompositeCircuit, EmptyAndZeroModeCircuits) {
  EXPECT_EQ(CompositeCircuit(3, "").unitary(), ComplexMatrix::Identity(3, 3));
  CompositeCircuit none(0, "");
  none.add(0, std::make_shared<Barrier>(0, true));
  EXPECT_EQ(none.unitary().size(), 0);
  EXPECT_THROW_MSG(none.add(0, std::make_shared<PhaseShifter>(0.0)), std::out_of_range,
                   "Cannot add a 1-mode component on mode 0");
  CompositeCircuit four(4, "");
  EXPECT_NO_THROW(four.add(2, std::make_shared<BeamSplitter_Rx>(0.1)));
  EXPECT_EQ(four.componentCount(), 1u);
}

TEST(CompositeCircuit, DescribeStrings) {
  // The header shows ", name: …" only for a non-empty name. Each element is its own describe text
  // followed by ", h pos: " and its start mode, and a nested circuit's text is inlined unindented.
  EXPECT_EQ(CompositeCircuit(3, "").describe(), "[ modes: 3\n]");
  CompositeCircuit mzi(2, "mzi");
  mzi.add(1, std::make_shared<PhaseShifter>(0.5));
  EXPECT_EQ(mzi.describe(), "[ modes: 2, name: mzi\nPhaseShifter(0.5), h pos: 1\n]");
  auto inner = std::make_shared<CompositeCircuit>(2, "in");
  inner->add(0, std::make_shared<Barrier>(2, false));
  CompositeCircuit outer(3, "");
  outer.add(1, inner);
  EXPECT_EQ(outer.describe(), "[ modes: 3\n[ modes: 2, name: in\nBarrier(2, 0), h pos: 0\n], h pos: 1\n]");
}

TEST(CompositeCircuit, FlatteningKeepsTheUnitary) {
  std::mt19937 rng(137);
  for (int trial = 0; trial < 40; ++trial) {
    // Each trial draws between one and eight components, so the flattened circuit is never built
    // from an empty source.
    auto source = randomCircuit(pick(rng, 1, 8), 3, rng, Params::Fixed, true);
    // true selects flattening. The result is unnamed, holds one component per source leaf, shares
    // no leaf or Parameter with the source, and keeps its unitary.
    CompositeCircuit flat(source, true);
    EXPECT_TRUE(flat.name().empty());
    std::vector<ACircuit const*> sourceLeaves, flatLeaves;
    std::set<Parameter const*> sourceParameters, flatParameters;
    collectLeaves(*source, sourceLeaves, sourceParameters);
    collectLeaves(flat, flatLeaves, flatParameters);
    EXPECT_EQ(flat.componentCount(), sourceLeaves.size());
    EXPECT_EQ(flatLeaves.size(), sourceLeaves.size());
    for (auto const* leaf : flatLeaves)
      EXPECT_EQ(std::count(sourceLeaves.begin(), sourceLeaves.end(), leaf), 0);
    for (auto const* p : flatParameters) EXPECT_EQ(sourceParameters.count(p), 0u);
    EXPECT_LT(maxDistance(flat.unitary(), source->unitary()), 1e-12);
  }
}

TEST(CompositeCircuit, FlatteningPlacesLeavesAtAbsoluteModes) {
  auto inner = std::make_shared<CompositeCircuit>(2, "inner");
  inner->add(1, std::make_shared<PhaseShifter>(0.7));
  auto source = std::make_shared<CompositeCircuit>(4, "outer");
  source->add(2, inner);
  CompositeCircuit flat(source, true);
  ASSERT_EQ(flat.componentCount(), 1u);
  // The inner circuit starts at 2 and its shifter sits at its mode 1, so the flattened leaf lands
  // at absolute mode 2+1 = 3.
  EXPECT_EQ(flat.components().front().startingMode, 3u);
  // The flattened leaf is a copy, not the inner circuit's object.
  EXPECT_NE(flat.components().front().component, inner->components().front().component);
  EXPECT_EQ(flat.describe(), "[ modes: 4\nPhaseShifter(0.7), h pos: 3\n]");
  EXPECT_LT(maxDistance(flat.unitary(), source->unitary()), 1e-15);
}

TEST(CompositeCircuit, CopiesShareNothingAndKeepTheName) {
  std::mt19937 rng(137);
  auto source = randomCircuit(6, 2, rng, Params::Fixed, true);
  auto named = std::make_shared<CompositeCircuit>(6, "kept");
  named->add(0, source);
  // The copy constructor keeps the name, copies every leaf without sharing any Parameter, and
  // reproduces both the unitary and the describe text.
  CompositeCircuit copy(*named);
  EXPECT_EQ(copy.name(), "kept");
  // Built from a shared pointer, the copy has an empty name even without flattening, unlike the
  // copy constructor above.
  EXPECT_TRUE(CompositeCircuit(named, false).name().empty());
  std::vector<ACircuit const*> a, b;
  std::set<Parameter const*> pa, pb;
  collectLeaves(*named, a, pa);
  collectLeaves(copy, b, pb);
  ASSERT_EQ(a.size(), b.size());
  for (auto const* p : pb) EXPECT_EQ(pa.count(p), 0u);
  EXPECT_LT(maxDistance(copy.unitary(), named->unitary()), 1e-15);
  EXPECT_EQ(copy.describe(), named->describe());
}

// Two shifters share one anonymous Parameter and two share "x", so the source has two symbols.
// Copying gives each copied anonymous parameter a fresh generated name, so the two copies of the
// shared one become two symbols, while both copies of "x" keep that name and form one: 3 in all.
TEST(CompositeCircuit, CopiedAnonymousParametersSplitIntoTwoVariables) {
  auto shared = std::make_shared<Parameter>();
  auto named = std::make_shared<Parameter>("x");
  auto source = std::make_shared<CompositeCircuit>(2, "");
  source->add(0, std::make_shared<PhaseShifter>(shared))
      .add(1, std::make_shared<PhaseShifter>(shared))
      .add(0, std::make_shared<PhaseShifter>(named))
      .add(1, std::make_shared<PhaseShifter>(named));
  EXPECT_EQ(source->variableManager().symbolCount(), 2u);
  CompositeCircuit copy(*source);
  EXPECT_EQ(copy.variableManager().symbolCount(), 3u);
  EXPECT_EQ(copy.variableCount(), 3u);
}

// Flattening on add dissolves only sub's own level: its splitter and the nested deepest circuit
// are added as the same objects, and deepest remains a composite.
TEST(CompositeCircuit, AddWithFlattenDissolvesOneLevel) {
  auto deepest = std::make_shared<CompositeCircuit>(1, "deep");
  deepest->add(0, std::make_shared<PhaseShifter>(0.2));
  auto sub = std::make_shared<CompositeCircuit>(3, "sub");
  auto bs = std::make_shared<BeamSplitter_Rx>(0.4);
  sub->add(0, bs).add(2, deepest);
  CompositeCircuit circuit(5, "");
  circuit.add(1, sub, true);
  ASSERT_EQ(circuit.componentCount(), 2u);
  EXPECT_EQ(circuit.components().front().component, bs);  // shared, not copied
  EXPECT_EQ(circuit.components().back().component, deepest);
  // deepest sits at mode 2 inside sub, which starts at 1, so it lands at 1+2 = 3.
  EXPECT_EQ(circuit.components().back().startingMode, 3u);

  // A refused element stops the operation; earlier ones stay.
  CompositeCircuit narrow(3, "");
  // In 3 modes the splitter at 1 fits (1+2 = 3) and is added, then deepest at 3 does not (3+1 > 3)
  // and throws, so one component remains.
  EXPECT_THROW_MSG(narrow.add(1, sub, true), std::out_of_range,
                   "Cannot add a 1-mode component on mode 3");
  EXPECT_EQ(narrow.componentCount(), 1u);
}

// Refuses a self-add with or without the flatten flag, and also indirect loops through a→b→c:
// adding a to c or to b would make a contain itself.
TEST(CompositeCircuit, RefusesToContainItself) {
  auto a = std::make_shared<CompositeCircuit>(3, "a");
  EXPECT_THROW_MSG(a->add(0, a), std::invalid_argument, "A composite circuit cannot contain itself");
  EXPECT_THROW_MSG(a->add(0, a, false), std::invalid_argument,
                   "A composite circuit cannot contain itself");
  auto b = std::make_shared<CompositeCircuit>(3, "b");
  auto c = std::make_shared<CompositeCircuit>(3, "c");
  a->add(0, b);
  b->add(0, c);
  EXPECT_THROW_MSG(c->add(0, a), std::invalid_argument, "A composite circuit cannot contain itself");
  EXPECT_THROW_MSG(b->add(0, a), std::invalid_argument, "A composite circuit cannot contain itself");
  // The refused adds leave c empty.
  EXPECT_EQ(c->componentCount(), 0u);
  // Sharing one sub-circuit twice is not a cycle.
  EXPECT_NO_THROW(a->add(0, c));
  EXPECT_EQ(a->unitary(), ComplexMatrix::Identity(3, 3));

  // Flattening a circuit into itself copies its own elements once, then stops.
  auto d = std::make_shared<CompositeCircuit>(2, "");
  d->add(0, std::make_shared<PhaseShifter>(0.1)).add(1, std::make_shared<PhaseShifter>(0.2));
  // d starts with two elements and ends with four, so flattening copies only the elements present
  // when the call started and does not revisit the ones it appends.
  d->add(0, d, true);
  EXPECT_EQ(d->componentCount(), 4u);
}

TEST(CompositeCircuit, UnitaryRefusesMatricesOfTheWrongShape) {
  ComplexMatrix h(2, 2);
  h << 1, 1, 1, -1;
  CompositeCircuit polarized(2, "");
  // The add succeeds; the polarization matrix is 2×2 while the component reports one mode, and the
  // refusal comes only when unitary() tries to embed it.
  polarized.add(1, std::make_shared<Unitary>(h / std::sqrt(2.0), "pol", true));
  EXPECT_THROW_MSG(polarized.unitary(), std::runtime_error,
                   "Cannot embed a 2x2 matrix as a 1-mode component");

  ComplexMatrix tall = ComplexMatrix::Zero(4, 2);
  tall(0, 0) = tall(1, 1) = 1.0;
  CompositeCircuit wide(4, "");
  // Unitary accepts the 4×2 matrix on its own, but the composite cannot embed a non-square block.
  wide.add(0, std::make_shared<Unitary>(tall, "tall", false));
  EXPECT_THROW_MSG(wide.unitary(), std::runtime_error,
                   "Cannot embed a 4x2 matrix as a 4-mode component");
}
