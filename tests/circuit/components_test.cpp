/*
 * Tests the single-component classes of the circuit library: phase shifters, beam splitters,
 * permutations, barriers and user-supplied unitary matrices. A parameterised suite pairs each
 * misuse with the exception type and message it must raise, and a switch on Kind picks the
 * matching checking macro. The other tests check describe text, the matrices components produce,
 * how copies treat their parameters, and visitor dispatch. One test lowers the global
 * unitary-check precision and relies on PrecisionGuard to put it back, because that precision is
 * read again each time a Unitary is built or copied.
 */
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/permutation.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "runtime/config.hpp"
#include "test_util.hpp"

using namespace Circuit;
using cd = std::complex<double>;
using Symb::Parameter;

namespace {

// Restores the global precision whatever a test does to it.
class PrecisionGuard {
public:
  PrecisionGuard() : saved_(config.unitary_check_precision) {}
  // Runs when the test's scope ends, so a lowered precision cannot carry over into tests that run
  // later in the same process.
  ~PrecisionGuard() { config.unitary_check_precision = saved_; }

private:
  double saved_;
};

// Entries are ±1/√2, so the matrix is unitary up to double rounding; it serves both as a one-mode
// polarization matrix and as a plain two-mode unitary.
ComplexMatrix hadamard() {
  ComplexMatrix h(2, 2);
  h << 1, 1, 1, -1;
  return h / std::sqrt(2.0);
}

// EXPECT_THROW_MSG takes the exception type as a macro argument, so the type cannot be stored in
// ErrorCase as a value and is chosen through this tag instead.
enum class Kind { Runtime, InvalidArgument, OutOfRange };

// label names the generated test instance, action performs the call that must fail, and message is
// the exact text the exception must carry.
struct ErrorCase {
  std::string label;
  std::function<void()> action;
  Kind kind;
  std::string message;
};

// Lets gtest print a case by its label instead of dumping the bytes of a struct that holds a
// std::function.
void PrintTo(ErrorCase const& c, std::ostream* os) { *os << c.label; }

class ComponentErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ComponentErrors, ThrowsTheDocumentedError) {
  auto const& c = GetParam();
  switch (c.kind) {
    case Kind::Runtime: EXPECT_THROW_MSG(c.action(), std::runtime_error, c.message); break;
    case Kind::InvalidArgument: EXPECT_THROW_MSG(c.action(), std::invalid_argument, c.message); break;
    case Kind::OutOfRange: EXPECT_THROW_MSG(c.action(), std::out_of_range, c.message); break;
  }
}

// Identity with a NaN on the diagonal; the matching case expects it to be refused with the same
// message as a non-unitary matrix.
ComplexMatrix nanMatrix() {
  ComplexMatrix m = ComplexMatrix::Identity(2, 2);
  m(1, 1) = std::numeric_limits<double>::quiet_NaN();
  return m;
}

// All-ones matrix; for n = 2, M·M† has every entry equal to 2, far from the identity.
ComplexMatrix nonUnitary(int n) { return ComplexMatrix::Constant(n, n, 1.0); }

// Each label becomes the test name. The 3×3 non-unitary polarization case reports non-unitarity
// rather than odd size, so the unitarity check comes first. does_not_fit places a two-mode
// splitter at mode 3 of 4, one mode past the end.
INSTANTIATE_TEST_SUITE_P(
    Components, ComponentErrors,
    testing::Values(
        ErrorCase{"free_phase", [] { PhaseShifter(std::make_shared<Parameter>("p")).unitary(); },
                  Kind::Runtime, "Parameter has no value"},
        ErrorCase{"free_splitter_phase",
                  [] {
                    // The four shared arguments have a value and only the third is a fresh
                    // anonymous Parameter, so the missing value can only come from that one.
                    auto v = std::make_shared<Parameter>(0.0);
                    BeamSplitter_H(v, v, std::make_shared<Parameter>(), v, v).unitary();
                  },
                  Kind::Runtime, "Parameter has no value"},
        ErrorCase{"empty_matrix", [] { Unitary(ComplexMatrix(0, 0), "U", false); },
                  Kind::InvalidArgument, "Matrix must be unitary and not null"},
        ErrorCase{"empty_columns", [] { Unitary(ComplexMatrix(3, 0), "U", false); },
                  Kind::InvalidArgument, "Matrix must be unitary and not null"},
        ErrorCase{"not_unitary", [] { Unitary(nonUnitary(2), "U", false); },
                  Kind::InvalidArgument, "Matrix must be unitary and not null"},
        ErrorCase{"nan", [] { Unitary(nanMatrix(), "U", false); }, Kind::InvalidArgument,
                  "Matrix must be unitary and not null"},
        ErrorCase{"odd_polarization", [] { Unitary(ComplexMatrix::Identity(3, 3), "U", true); },
                  Kind::InvalidArgument, "Polarization matrix should have an even number of rows/col"},
        ErrorCase{"odd_polarization_not_unitary", [] { Unitary(nonUnitary(3), "U", true); },
                  Kind::InvalidArgument, "Matrix must be unitary and not null"},
        ErrorCase{"empty_permutation", [] { Permutation(std::vector<int>{}); },
                  Kind::InvalidArgument, "permutationVector is empty"},
        ErrorCase{"repeated_value", [] { Permutation({0, 0}); }, Kind::InvalidArgument,
                  "permutationVector is not a permutation"},
        ErrorCase{"value_too_large", [] { Permutation({0, 2}); }, Kind::InvalidArgument,
                  "permutationVector is not a permutation"},
        ErrorCase{"negative_value", [] { Permutation({-1, 0}); }, Kind::InvalidArgument,
                  "permutationVector is not a permutation"},
        ErrorCase{"does_not_fit",
                  [] { CompositeCircuit(4, "").add(3, std::make_shared<BeamSplitter_Rx>(0.1)); },
                  Kind::OutOfRange, "Cannot add a 2-mode component on mode 3"},
        ErrorCase{"start_near_unsigned_max",
                  [] {
                    // Largest 32-bit unsigned start: adding the component's single mode would wrap
                    // to 0 in 32 bits, yet the case expects a refusal that prints the start
                    // unchanged.
                    CompositeCircuit(4, "").add(4294967295u, std::make_shared<PhaseShifter>(0.1));
                  },
                  Kind::OutOfRange, "Cannot add a 1-mode component on mode 4294967295"},
        ErrorCase{"unknown_symbol", [] { PhaseShifter(1.0).setVariableValue("x", 1.0); },
                  Kind::Runtime, "ACircuit::setVariableValue: symbol 'x' not found"}),
    testutil::by_label<ErrorCase>());

}  // namespace

// Numbers print in short form (π/2 as 1.5708), a free named parameter as its quoted name, and a
// free anonymous one as nothing. Barrier prints its flag as 0 or 1, while Unitary prints true or
// false.
TEST(Components, DescribeStrings) {
  EXPECT_EQ(PhaseShifter(M_PI / 2).describe(), "PhaseShifter(1.5708)");
  EXPECT_EQ(PhaseShifter(std::make_shared<Parameter>("phi")).describe(), "PhaseShifter(\"phi\")");
  EXPECT_EQ(PhaseShifter(std::make_shared<Parameter>()).describe(), "PhaseShifter()");
  EXPECT_EQ(Permutation({2, 0, 1}).describe(), "PERM({2, 0, 1})");
  EXPECT_EQ(Permutation({0}).describe(), "PERM({0})");
  EXPECT_EQ(Barrier(4, true).describe(), "Barrier(4, 1)");
  EXPECT_EQ(Barrier(0, false).describe(), "Barrier(0, 0)");
  EXPECT_EQ(Unitary(ComplexMatrix::Identity(2, 2), "id", false).describe(),
            "Unitary(ComplexMatrix((1,0) (0,0)\n(0,0) (1,0)), \"id\", false)");
  ComplexMatrix swap(2, 2);
  swap << 0, cd(0, -1), -1, 0;
  // Matrix text follows Eigen's stream layout, which pads each column to its widest entry:
  // "(-1,0)" and "(0,-1)" are six characters wide, so "(0,0)" gains one leading space in both
  // columns.
  EXPECT_EQ(Unitary(swap, "s", true).describe(),
            "Unitary(ComplexMatrix( (0,0) (0,-1)\n(-1,0)  (0,0)), \"s\", true)");
  std::ostringstream out;
  // Streaming a component gives the same text as describe.
  out << PhaseShifter(0.5);
  EXPECT_EQ(out.str(), "PhaseShifter(0.5)");
}

TEST(Components, PhaseShifterMatrixAndCopies) {
  auto phi = std::make_shared<Parameter>("phi");
  PhaseShifter shifter(phi);
  // m is the mode count; a phase shifter acts on one mode.
  EXPECT_EQ(shifter.m, 1u);
  EXPECT_EQ(shifter.variableCount(), 1u);
  phi->setValue(0.7);
  // The unitary is the 1×1 matrix e^{iφ}; it follows the shared phi, which was set after the
  // shifter was built.
  EXPECT_EQ(shifter.unitary()(0, 0), std::polar(1.0, 0.7));
  // The copy keeps 0.7 after phi changes to 1.9, so copying gives the component its own Parameter
  // objects, holding the name and value they had at copy time.
  PhaseShifter copy(shifter);
  phi->setValue(1.9);
  EXPECT_EQ(copy.unitary()(0, 0), std::polar(1.0, 0.7));
  EXPECT_EQ(copy.parameters[0]->name(), "phi");
  // A shifter built from a plain double has no free variable.
  EXPECT_EQ(PhaseShifter(0.3).variableCount(), 0u);
}

TEST(Components, PermutationMatrix) {
  Permutation perm({1, 2, 0});
  EXPECT_EQ(perm.m, 3u);
  EXPECT_EQ(perm.getName(), "PERM");
  EXPECT_FALSE(perm.supportsPolarization());
  ComplexMatrix expected = ComplexMatrix::Zero(3, 3);
  // Row i has its single 1 in column v[i]: for {1, 2, 0} that gives (0,1), (1,2) and (2,0).
  expected(0, 1) = expected(1, 2) = expected(2, 0) = 1.0;
  EXPECT_EQ(perm.unitary(), expected);
  auto clone = perm.clone();
  // clone returns an ACircuit pointer; the reference dynamic_cast throws std::bad_cast if the
  // clone were of another class, which fails the test.
  EXPECT_EQ(dynamic_cast<Permutation&>(*clone).getPermutationVector(), (std::vector<int>{1, 2, 0}));
  // The static helper builds the matrix straight from a vector; a one-element permutation gives
  // the 1×1 identity.
  EXPECT_EQ(Permutation::_getAssociatedUnitaryMatrix({0}), ComplexMatrix::Identity(1, 1));
}

TEST(Components, UnitaryShapes) {
  Unitary polarized(hadamard(), "H", true);
  // With polarization a 2×2 matrix describes one mode, so m is half the row count.
  EXPECT_EQ(polarized.m, 1u);
  EXPECT_TRUE(polarized.supportsPolarization());
  ComplexMatrix tall = ComplexMatrix::Zero(4, 2);
  tall(0, 0) = tall(3, 1) = 1.0;
  // A 4×2 matrix with orthonormal columns passes the unitarity check, and m is taken from its 4
  // rows.
  Unitary accepted(tall, "tall", false);
  EXPECT_EQ(accepted.m, 4u);
  EXPECT_EQ(accepted.unitary(), tall);
  EXPECT_EQ(Barrier(3, false).unitary(), ComplexMatrix::Identity(3, 3));
  // size() counts coefficients, so a zero-mode barrier yields a 0×0 matrix.
  EXPECT_EQ(Barrier(0, false).unitary().size(), 0);
}

// Builds a Unitary under the precision in effect when the test starts, lowers the precision, then
// checks that every route that builds a Unitary anew checks again and refuses: direct
// construction, clone, the copy constructor and the flattening constructor.
TEST(Components, PrecisionIsReadAtEveryConstructionAndCopy) {
  PrecisionGuard guard;
  // Scaling by √(1+5e-7) makes M·M† equal (1+5e-7)·I, off from the identity by 5e-7, which is more
  // than the later precision of 1e-7.
  ComplexMatrix scaled = ComplexMatrix::Identity(2, 2) * std::sqrt(1 + 5e-7);
  auto accepted = std::make_shared<Unitary>(scaled, "near", false);
  auto circuit = std::make_shared<CompositeCircuit>(2, "");
  circuit->add(0, accepted);
  config.unitary_check_precision = 1e-7;
  EXPECT_THROW_MSG(Unitary(scaled, "near", false), std::invalid_argument,
                   "Matrix must be unitary and not null");
  EXPECT_THROW_MSG(accepted->clone(), std::invalid_argument, "Matrix must be unitary and not null");
  EXPECT_THROW_MSG(CompositeCircuit copy(*circuit), std::invalid_argument,
                   "Matrix must be unitary and not null");
  EXPECT_THROW_MSG(CompositeCircuit(circuit, true), std::invalid_argument,
                   "Matrix must be unitary and not null");
  // The failed copies leave the source circuit as it was, still holding its single component.
  EXPECT_EQ(circuit->componentCount(), 1u);
}

TEST(Components, AcceptCallsTheOwnKind) {
  // Every process overload appends its own tag, so the final string shows which overload each
  // component's accept reached, in vector order.
  struct Recorder : ICircuitVisitor {
    std::string seen;
    void process(BeamSplitter_Rx const&) override { seen += "Rx "; }
    void process(BeamSplitter_Ry const&) override { seen += "Ry "; }
    void process(BeamSplitter_H const&) override { seen += "H "; }
    void process(PhaseShifter const&) override { seen += "PS "; }
    void process(CompositeCircuit const&) override { seen += "C "; }
    void process(Unitary const&) override { seen += "U "; }
    void process(Permutation const&) override { seen += "P "; }
    void process(Barrier const&) override { seen += "B "; }
  } recorder;
  std::vector<std::shared_ptr<ACircuit>> components{
      std::make_shared<BeamSplitter_Rx>(0.1),  std::make_shared<BeamSplitter_Ry>(0.1),
      std::make_shared<BeamSplitter_H>(0.1),   std::make_shared<PhaseShifter>(0.1),
      std::make_shared<CompositeCircuit>(2, ""),
      std::make_shared<Unitary>(hadamard(), "h", false),
      std::make_shared<Permutation>(std::vector<int>{1, 0}), std::make_shared<Barrier>(2, true)};
  for (auto const& component : components) component->accept(recorder);
  EXPECT_EQ(recorder.seen, "Rx Ry H PS C U P B ");
}
