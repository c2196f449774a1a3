/*
 * Checks the circuit, parameter and matrix serializers in four ways: against fixed expected bytes,
 * through round trips by string, stream and file, by the names and values the reader gives
 * parameters, and by the exceptions raised for bad bytes and bad files. Most checks go through the
 * `toBytes`, `fromBytes` and `hex` helpers. They write a circuit or schema message to a byte
 * string, compare it as spaced lowercase hex, or parse it back into a CompositeCircuit. Round
 * trips compare a copy with its source by description, variable shape and count, and unitary.
 * Error cases are table-driven rows, each naming the exact message the reader throws first.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "circuit/circuit_testing.hpp"
#include "serial/matrix_serialization.hpp"
#include "serial/parameter_serializer.hpp"
#include "serial/serial_testing.hpp"
#include "test_util.hpp"

using namespace Circuit;
using namespace circuit_testing;
using namespace serial_testing;
using Symb::Parameter;
namespace schema = orbion::schema;

namespace {

// Takes the tag by value and appends to that copy, so a string literal can be passed. The result
// is the hex text expected after that tag for a Parameter holding 0.0, spaced to match `hex`
// output.
std::string zeroParameterField(std::string tag) { return tag.append(" 09 09 00 00 00 00 00 00 00 00"); }

// Serializes a two-mode circuit holding only `bs` at mode 0. It returns the bytes of the first
// component's beam-splitter submessage alone, so the expectations below leave out the circuit and
// component framing.
std::string beamSplitterBytes(std::shared_ptr<ACircuit> const& bs) {
  CompositeCircuit circuit(2, "");
  circuit.add(0, bs);
  return toBytes(Serial::CircuitSerializer::serialize(circuit)->components(0).beam_splitter());
}

}  // namespace

// ---- what the writer puts on the wire ------------------------------------

TEST(CircuitSerializer, GoldenBytes) {
  // One four-mode Barrier in a four-mode circuit, compared byte for byte, so a change in field
  // numbers or in what the writer emits shows up here.
  CompositeCircuit barrier(4, "");
  barrier.add(0, std::make_shared<Barrier>(4, false));
  EXPECT_EQ(hex(toBytes(barrier)), "10 04 22 05 10 04 b2 01 00");

  // A nameless circuit with zero modes and no components serializes to an empty string.
  EXPECT_EQ(toBytes(CompositeCircuit(0, "")), "");

  // theta and the four phases, each a Parameter holding 0.0.
  std::string phases;
  // Each field is preceded by a space, so where nothing comes before the five fields, `substr(1)`
  // drops the leading one.
  for (auto tag : {"12", "1a", "22", "2a", "32"}) phases.append(" ").append(zeroParameterField(tag));
  // Only theta is given, yet all five fields match: the phases come out as the same 0.0 field as
  // theta. H and Ry differ only in the bytes before the phases.
  EXPECT_EQ(hex(beamSplitterBytes(std::make_shared<BeamSplitter_H>(0.0))), std::string("08 02") + phases);
  EXPECT_EQ(hex(beamSplitterBytes(std::make_shared<BeamSplitter_Ry>(0.0))), std::string("08 01") + phases);
  // Rx is the enum's default and leaves field 1 out.
  EXPECT_EQ(hex(beamSplitterBytes(std::make_shared<BeamSplitter_Rx>(0.0))), phases.substr(1));

}

TEST(ParameterSerializer, GoldenBytes) {
  // Keeps the serialized message in a unique_ptr so it is freed after each case, then hex-encodes
  // its bytes.
  auto bytes = [](Parameter const& p) {
    std::unique_ptr<schema::Parameter> message(Serial::ParameterSerializer::serialize(p));
    return hex(toBytes(*message));
  };
  // A free parameter bearing the generated name __7: `symbol` then `name`.
  EXPECT_EQ(bytes(Parameter("__7")), "12 03 5f 5f 37 22 03 5f 5f 37");
  // A default-constructed Parameter gets a generated name whose text is not fixed. The expectation
  // is therefore built from `name()`: for each of the two fields, the tag, the name's size as one
  // byte, then the name.
  Parameter anonymous;
  std::string const name = anonymous.name();
  EXPECT_EQ(bytes(anonymous), "12 " + hex(std::string(1, static_cast<char>(name.size()))) + " " +
                                  hex(name) + " 22 " +
                                  hex(std::string(1, static_cast<char>(name.size()))) + " " + hex(name));
  // A value of 0 is still written, as the set member of the oneof.
  EXPECT_EQ(bytes(Parameter(0.0)), "09 00 00 00 00 00 00 00 00");
  // -0.0 differs from 0.0 only in the sign bit, and that bit reaches the last byte instead of
  // being folded into 0.0.
  EXPECT_EQ(bytes(Parameter(-0.0)), "09 00 00 00 00 00 00 00 80");
  // Once a value is set, the expected bytes hold the value and then the name, with nothing where
  // the free parameter had its symbol.
  Parameter valued("x");
  valued.setValue(1.0);
  EXPECT_EQ(bytes(valued), "09 00 00 00 00 00 00 f0 3f 22 01 78");
}

TEST(CircuitSerializer, ComponentsAndMatricesOnTheWire) {
  // The packed permutation bytes in WireRulesOnReading repeat these bytes without the opening name
  // field, so the writer and reader are checked against the same encoding.
  CompositeCircuit circuit(3, "c");
  circuit.add(0, std::make_shared<Permutation>(std::vector<int>{2, 0, 1}));
  EXPECT_EQ(hex(toBytes(circuit)), "0a 01 63 10 03 22 09 10 03 72 05 0a 03 02 00 01");

  // A polarization unitary of one mode carries its 2x2 matrix.
  ComplexMatrix h(2, 2);
  // Dividing by sqrt(2) makes the matrix unitary; for example, column (1, 1)/sqrt(2) has norm 1.
  // The `true` argument is what `use_polarization` reports below.
  h << 1, 1, 1, -1;
  CompositeCircuit polarized(1, "");
  polarized.add(0, std::make_shared<Unitary>(h / std::sqrt(2.0), "pol", true));
  // The fields are inspected on the message itself rather than compared as bytes.
  auto message = Serial::CircuitSerializer::serialize(polarized);
  auto const& component = message->components(0);
  EXPECT_EQ(component.n_mode(), 1);
  EXPECT_EQ(component.unitary().mat().rows(), 2);
  EXPECT_EQ(component.unitary().mat().cols(), 2);
  EXPECT_TRUE(component.unitary().use_polarization());
  EXPECT_EQ(component.unitary().name(), "pol");

  // A zero matrix still carries every entry, each an empty record.
  EXPECT_EQ(hex(toBytes(*Serial::MatrixSerialization::serialize(ComplexMatrix::Zero(2, 2)))),
            "08 02 10 02 1a 08 0a 00 0a 00 0a 00 0a 00");

  // A nested circuit stays nested; its component carries its mode count.
  auto inner = std::make_shared<CompositeCircuit>(2, "in");
  // The inner circuit sits at mode 1 of three, so its component records starting mode 1, the inner
  // two modes and the inner name.
  CompositeCircuit outer(3, "");
  outer.add(1, inner);
  auto nested = Serial::CircuitSerializer::serialize(outer);
  EXPECT_EQ(nested->components(0).type_case(), schema::Component::kCircuit);
  EXPECT_EQ(nested->components(0).n_mode(), 2);
  EXPECT_EQ(nested->components(0).starting_mode(), 1);
  EXPECT_EQ(nested->components(0).circuit().name(), "in");
}

// ---- round trips ----------------------------------------------------------

namespace {

// Compares a copy with its source by description, by the shape and count of variables, and by
// unitary. The unitaries are compared only after `assignFreeParameters` has run on each side; the
// 1e-15 bound leaves room for rounding alone.
void expectSameCircuit(CompositeCircuit const& source, CompositeCircuit const& copy) {
  EXPECT_EQ(copy.describe(), source.describe());
  EXPECT_EQ(variableShape(copy), variableShape(source));
  EXPECT_EQ(copy.variableCount(), source.variableCount());
  assignFreeParameters(source);
  assignFreeParameters(copy);
  EXPECT_LT(maxDistance(copy.unitary(), source.unitary()), 1e-15);
}

}  // namespace

TEST(CircuitRoundTrip, RandomNestedCircuitsThroughBytes) {
  // The fixed seed makes every run draw the same sixty circuits. SCOPED_TRACE prints the failing
  // circuit's description.
  std::mt19937 rng(137);
  for (int trial = 0; trial < 60; ++trial) {
    auto source = randomCircuit(pick(rng, 0, 8), 3, rng, Params::Free);
    auto copy = fromBytes(toBytes(*source));
    SCOPED_TRACE(source->describe());
    expectSameCircuit(*source, *copy);
  }
}

TEST(CircuitRoundTrip, RandomNestedCircuitsThroughFiles) {
  // Each trial writes a file of its own under the temporary directory and reads it back by path,
  // drawing from a seed separate from the byte round trip.
  TempDir dir;
  std::mt19937 rng(1370);
  for (int trial = 0; trial < 10; ++trial) {
    auto source = randomCircuit(pick(rng, 1, 8), 3, rng, Params::Free);
    auto const path = dir / ("circuit" + std::to_string(trial) + ".bin");
    Serial::CircuitSerializer::toFile(*source, path);
    expectSameCircuit(*source, *Serial::CircuitDeserializer::deserialize(path));
  }
}

TEST(CircuitRoundTrip, AnonymousParametersComeBackUnsharedUnderNewNames) {
  // Both phase shifters hold one anonymous Parameter, so the source counts one symbol. The reader
  // makes each occurrence a fresh anonymous parameter: two symbols, neither reusing the old
  // generated name.
  auto shared = std::make_shared<Parameter>();
  auto source = std::make_shared<CompositeCircuit>(2, "");
  source->add(0, std::make_shared<PhaseShifter>(shared)).add(1, std::make_shared<PhaseShifter>(shared));
  auto copy = fromBytes(toBytes(*source));
  EXPECT_EQ(source->variableManager().symbolCount(), 1u);
  EXPECT_EQ(copy->variableManager().symbolCount(), 2u);
  for (auto const& element : copy->components()) {
    auto const& p = element.component->parameters[0];
    EXPECT_TRUE(p->isAnonymous());
    EXPECT_NE(p->name(), shared->name());
  }
}

TEST(CircuitRoundTrip, FileIsReplacedAndMatricesTravelToo) {
  TempDir dir;
  auto const path = dir / "c.bin";
  CompositeCircuit big(3, "big");
  big.add(0, std::make_shared<BeamSplitter_Rx>(0.3)).add(1, std::make_shared<PhaseShifter>(0.2));
  Serial::CircuitSerializer::toFile(big, path);
  CompositeCircuit small(1, "");
  // Writing a small circuit over the larger file must truncate it. The 2-byte size and the bare
  // one-mode description show that nothing of the first circuit survives.
  Serial::CircuitSerializer::toFile(small, path);
  EXPECT_EQ(std::filesystem::file_size(path), 2u);
  EXPECT_EQ(Serial::CircuitDeserializer::deserialize(path)->describe(), "[ modes: 1\n]");

  std::mt19937 rng(137);
  // The matrices cover a 5x5 unitary, a rectangular one holding a complex entry and -0.0, and a
  // 0x4 one with no entries. Each must come back equal through a string stream and through a file.
  ComplexMatrix const u = randomUnitary(5, rng);
  ComplexMatrix rectangular(2, 3);
  rectangular << 1, 2, 3, std::complex<double>(4, -1), 5, -0.0;
  for (ComplexMatrix const& m : {u, rectangular, ComplexMatrix(0, 4)}) {
    std::ostringstream out;
    Serial::MatrixSerialization::toStream(m, out);
    std::istringstream in(out.str());
    EXPECT_EQ(Serial::MatrixSerialization::deserialize(in), m);
    Serial::MatrixSerialization::toFile(m, dir / "m.bin");
    EXPECT_EQ(Serial::MatrixSerialization::deserialize(dir / "m.bin"), m);
  }
}

TEST(CircuitSerializer, WriteFailuresAreReported) {
  TempDir dir;
  CompositeCircuit circuit(2, "c");
  circuit.add(0, std::make_shared<BeamSplitter_Rx>(0.3));
  // A directory and a path under a missing directory both fail for writing. The message names the
  // full path in each case.
  for (auto const& path : {dir.path(), dir / "missing" / "c.bin"})
    EXPECT_THROW_MSG(Serial::CircuitSerializer::toFile(circuit, path), std::runtime_error,
                     "Could not serialize circuit to file: " + path.native());
  EXPECT_THROW_MSG(Serial::MatrixSerialization::toFile(ComplexMatrix::Identity(2, 2), dir.path()),
                   std::runtime_error, "Could not serialize circuit to file: " + dir.path().native());
  // /dev/full opens fine and refuses the bytes when they are flushed.
  if (std::filesystem::exists("/dev/full")) {
    // Here the open succeeds and only the flush fails, so this checks that the writer reports
    // errors after writing as well as on open.
    EXPECT_THROW_MSG(Serial::CircuitSerializer::toFile(circuit, "/dev/full"), std::runtime_error,
                     "Could not serialize circuit to file: /dev/full");
    EXPECT_THROW_MSG(Serial::MatrixSerialization::toFile(ComplexMatrix::Identity(2, 2), "/dev/full"),
                     std::runtime_error, "Could not serialize circuit to file: /dev/full");
  }
}

// ---- what the reader builds -----------------------------------------------

namespace {

// One row of the parameter-reading table. `fill` sets fields on an empty message. `name` is
// checked only when `anonymous` is false, and `value` only when `hasValue` is true.
struct ParameterCase {
  std::string label;
  std::function<void(schema::Parameter&)> fill;
  bool anonymous;
  std::string name;  // expected name of a named or fixed parameter
  bool hasValue;
  double value;
};

// gtest calls this to print a row, so a failure shows the label instead of bytes of the
// std::function.
void PrintTo(ParameterCase const& c, std::ostream* os) { *os << c.label; }

class ParameterReading : public testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterReading, FollowsTheNameRules) {
  auto const& c = GetParam();
  schema::Parameter message;
  c.fill(message);
  auto const parameter = Serial::ParameterSerializer::deserialize(message);
  EXPECT_EQ(parameter->isAnonymous(), c.anonymous);
  // An anonymous result must carry a generated "__" name that differs from both the name and the
  // symbol in the message, so a generated name read from the wire is never reused as it stands.
  if (c.anonymous) {
    EXPECT_EQ(parameter->name().substr(0, 2), "__");
    EXPECT_NE(parameter->name(), message.name());
    EXPECT_NE(parameter->name(), message.symbol());
  } else {
    EXPECT_EQ(parameter->name(), c.name);
  }
  ASSERT_EQ(parameter->hasValue(), c.hasValue);
  if (c.hasValue) {
    EXPECT_EQ(parameter->value(), c.value);
  }
}

// The rows show which names count as generated: "__" followed by digits only, as "__12" or "__3".
// "__" alone, "__1a", "x__1" and "__1\n" stay ordinary names. A name wins over a symbol. An empty
// symbol or an empty message reads as anonymous and free, while a value with no name gives a named
// parameter with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Serial, ParameterReading,
    testing::Values(
        ParameterCase{"value_without_name", [](auto& m) { m.set_real_value(0.0); }, false, "", true, 0.0},
        ParameterCase{"generated_name_with_value",
                      [](auto& m) { m.set_name("__12"); m.set_real_value(1.5); }, true, "", true, 1.5},
        ParameterCase{"generated_name_free",
                      [](auto& m) { m.set_name("__12"); m.set_symbol("__12"); }, true, "", false, 0},
        ParameterCase{"name_wins_over_symbol",
                      [](auto& m) { m.set_name("x"); m.set_symbol("y"); }, false, "x", false, 0},
        ParameterCase{"named_with_value",
                      [](auto& m) { m.set_name("x"); m.set_real_value(2.0); }, false, "x", true, 2.0},
        ParameterCase{"generated_symbol", [](auto& m) { m.set_symbol("__3"); }, true, "", false, 0},
        ParameterCase{"named_symbol", [](auto& m) { m.set_symbol("z"); }, false, "z", false, 0},
        ParameterCase{"empty_symbol", [](auto& m) { m.set_symbol(""); }, true, "", false, 0},
        ParameterCase{"empty_message", [](auto&) {}, true, "", false, 0},
        ParameterCase{"underscores_only", [](auto& m) { m.set_name("__"); }, false, "__", false, 0},
        ParameterCase{"digits_then_letter", [](auto& m) { m.set_name("__1a"); }, false, "__1a", false, 0},
        ParameterCase{"prefix_before_underscores", [](auto& m) { m.set_name("x__1"); }, false, "x__1",
                      false, 0},
        ParameterCase{"trailing_newline", [](auto& m) { m.set_name("__1\n"); }, false, "__1\n", false, 0}),
    testutil::by_label<ParameterCase>());

}  // namespace

TEST(CircuitDeserializer, BuildsWhatTheMessageHolds) {
  // Empty bytes parse to a circuit with zero modes and no components.
  EXPECT_EQ(fromBytes("")->describe(), "[ modes: 0\n]");

  // The message is built by hand: a splitter with only theta, a phase shifter at mode 2 with no
  // phi, a visible barrier with no size, and two phase shifters whose phi carry the same generated
  // name.
  schema::Circuit message;
  message.set_n_mode(3);
  auto* bs = message.add_components();
  bs->mutable_beam_splitter()->mutable_theta()->set_real_value(0.5);
  bs->set_n_mode(7);  // only a barrier takes its size from here
  auto* ps = message.add_components();
  ps->set_starting_mode(2);
  ps->mutable_phase_shifter();
  auto* barrier = message.add_components();
  barrier->mutable_barrier()->set_visible(true);
  auto* twin1 = message.add_components();
  twin1->mutable_phase_shifter()->mutable_phi()->set_name("__5");
  auto* twin2 = message.add_components();
  twin2->mutable_phase_shifter()->mutable_phi()->set_name("__5");

  auto circuit = fromBytes(toBytes(message));
  // The five components come back in message order, which the iterator below relies on.
  ASSERT_EQ(circuit->componentCount(), 5u);
  auto it = circuit->components().begin();
  auto const& splitter = dynamic_cast<BeamSplitter_Rx const&>(*it->component);
  EXPECT_EQ(splitter.theta()->value(), 0.5);
  // Absent phases are free, not zero.
  for (int location = 1; location <= 4; ++location)
    EXPECT_FALSE(splitter.phi(static_cast<ABeamSplitter::PhaseLocation>(location))->hasValue());
  ++it;
  EXPECT_EQ(it->startingMode, 2u);
  // A phase shifter with no phi at all gets an anonymous free parameter.
  EXPECT_TRUE(it->component->parameters[0]->isAnonymous());
  ++it;
  EXPECT_EQ(it->component->describe(), "Barrier(0, 1)");
  auto const& first = *(++it)->component->parameters[0];
  auto const& second = *(++it)->component->parameters[0];
  // The same generated name read twice gives two separate parameters, not one shared parameter.
  EXPECT_NE(first.name(), second.name());
  // Seven variables: the splitter's four free phases, the bare phase shifter's one, and the two
  // twins. Theta has a value and adds none.
  EXPECT_EQ(circuit->variableCount(), 4u + 1u + 2u);
}

TEST(CircuitDeserializer, ReadsEachConvention) {
  // Conventions 0, 1 and 2 read as Rx, Ry and H in that order. Every parameter has a value, so no
  // parameter error comes first.
  for (int convention : {0, 1, 2}) {
    schema::Circuit message;
    message.set_n_mode(2);
    auto* bs = message.add_components()->mutable_beam_splitter();
    bs->set_convention(static_cast<schema::BeamSplitter::Convention>(convention));
    for (auto* p : {bs->mutable_theta(), bs->mutable_phi_tl(), bs->mutable_phi_bl(),
                    bs->mutable_phi_tr(), bs->mutable_phi_br()})
      p->set_real_value(0.25);
    auto const circuit = fromBytes(toBytes(message));
    EXPECT_EQ(dynamic_cast<ABeamSplitter const&>(*circuit->components().front().component).convention(),
              (std::vector<std::string>{"Rx", "Ry", "H"})[convention]);
  }
}

// ---- failures, in the order the reader meets them --------------------------

namespace {

// Selects which exception type a ReadError row expects, because EXPECT_THROW_MSG takes the type at
// compile time.
enum class Kind { Runtime, InvalidArgument, OutOfRange };

// One failing input: `bytes` builds it when the test runs, and `kind` with `message` is what the
// reader must throw.
struct ReadError {
  std::string label;
  std::function<std::string()> bytes;
  Kind kind;
  std::string message;
};

void PrintTo(ReadError const& c, std::ostream* os) { *os << c.label; }

// A circuit message with only its mode count set. Negative counts pass through unchanged for the
// rows that test them.
schema::Circuit circuitOf(int modes) {
  schema::Circuit message;
  message.set_n_mode(modes);
  return message;
}

// Adds a beam splitter with convention 3, past the three read in ReadsEachConvention, and with no
// theta.
void bsWithoutTheta(schema::Circuit& c) {
  c.add_components()->mutable_beam_splitter()->set_convention(
      static_cast<schema::BeamSplitter::Convention>(3));
}

// Adds a component whose only content is a wave plate, a type the reader refuses.
void wavePlate(schema::Circuit& c) { c.add_components()->mutable_wave_plate(); }

class ReaderErrors : public testing::TestWithParam<ReadError> {};

TEST_P(ReaderErrors, ReportsTheFirstFault) {
  auto const& c = GetParam();
  // The bytes are built once, outside the macro, then both the exception type and the exact
  // message are checked.
  auto const bytes = c.bytes();
  switch (c.kind) {
    case Kind::Runtime: EXPECT_THROW_MSG(fromBytes(bytes), std::runtime_error, c.message); break;
    case Kind::InvalidArgument: EXPECT_THROW_MSG(fromBytes(bytes), std::invalid_argument, c.message); break;
    case Kind::OutOfRange: EXPECT_THROW_MSG(fromBytes(bytes), std::out_of_range, c.message); break;
  }
}

// The order of components decides which error comes out: a wave plate before a theta-less splitter
// gives the unsupported-type error, and the reverse gives the missing-theta error, so components
// are read one at a time in order. Within one splitter, the expression parameter is reported
// before the unknown convention 3.
INSTANTIATE_TEST_SUITE_P(
    Serial, ReaderErrors,
    testing::Values(
        ReadError{"truncated", [] { return std::string("\x0a\x05\x41"); }, Kind::Runtime,
                  "Could not parse serialized content"},
        ReadError{"bad_varint", [] { return std::string(11, '\xff'); }, Kind::Runtime,
                  "Could not parse serialized content"},
        ReadError{"unsupported_comes_first",
                  [] {
                    auto c = circuitOf(4);
                    wavePlate(c);
                    bsWithoutTheta(c);
                    return toBytes(c);
                  },
                  Kind::Runtime, "Component type not supported by serialization"},
        ReadError{"no_branch",
                  [] {
                    // A component with only n_mode set holds no type at all and is refused like an
                    // unsupported one.
                    auto c = circuitOf(4);
                    c.add_components()->set_n_mode(1);
                    return toBytes(c);
                  },
                  Kind::Runtime, "Component type not supported by serialization"},
        ReadError{"missing_theta_comes_first",
                  [] {
                    auto c = circuitOf(4);
                    bsWithoutTheta(c);
                    wavePlate(c);
                    return toBytes(c);
                  },
                  Kind::Runtime, "BS needs theta parameter"},
        ReadError{"parameter_before_convention",
                  [] {
                    auto c = circuitOf(4);
                    auto* bs = c.add_components()->mutable_beam_splitter();
                    bs->set_convention(static_cast<schema::BeamSplitter::Convention>(3));
                    bs->mutable_theta()->set_real_value(1.0);
                    bs->mutable_phi_br()->set_expression("a+b");
                    return toBytes(c);
                  },
                  Kind::Runtime, "Symbolic expression deserialization has not been implemented yet"},
        ReadError{"unknown_convention",
                  [] {
                    auto c = circuitOf(4);
                    auto* bs = c.add_components()->mutable_beam_splitter();
                    bs->set_convention(static_cast<schema::BeamSplitter::Convention>(3));
                    bs->mutable_theta()->set_real_value(1.0);
                    return toBytes(c);
                  },
                  Kind::Runtime, "Unknown beam splitter convention"},
        ReadError{"symbolic_matrix",
                  [] {
                    // An empty symbolic matrix is enough to be refused, before any entries would
                    // matter.
                    auto c = circuitOf(4);
                    c.add_components()->mutable_unitary()->mutable_mat()->mutable_symbolic();
                    return toBytes(c);
                  },
                  Kind::Runtime, "Deserialization of symbolic matrices is not yet supported"},
        ReadError{"unitary_without_matrix",
                  [] {
                    // A unitary with no matrix fails as invalid_argument, unlike the runtime
                    // errors of the parse and of unsupported types.
                    auto c = circuitOf(4);
                    c.add_components()->mutable_unitary();
                    return toBytes(c);
                  },
                  Kind::InvalidArgument, "Matrix must be unitary and not null"},
        ReadError{"not_a_permutation",
                  [] {
                    auto c = circuitOf(4);
                    // The duplicate 0 makes the list no permutation.
                    auto* p = c.add_components()->mutable_permutation();
                    p->add_permutations(0);
                    p->add_permutations(0);
                    return toBytes(c);
                  },
                  Kind::InvalidArgument, "permutationVector is not a permutation"},
        ReadError{"does_not_fit",
                  [] {
                    // A beam splitter spans two modes, so starting at mode 3 of four would need a
                    // fifth mode; this is out_of_range.
                    auto c = circuitOf(4);
                    auto* bs = c.add_components();
                    bs->set_starting_mode(3);
                    bs->mutable_beam_splitter()->mutable_theta()->set_real_value(1.0);
                    return toBytes(c);
                  },
                  Kind::OutOfRange, "Cannot add a 2-mode component on mode 3"},
        ReadError{"nested_fault",
                  [] {
                    // An error inside a nested circuit surfaces with the same message as at top
                    // level.
                    auto c = circuitOf(4);
                    auto* inner = c.add_components()->mutable_circuit();
                    inner->set_n_mode(2);
                    wavePlate(*inner);
                    return toBytes(c);
                  },
                  Kind::Runtime, "Component type not supported by serialization"},
        ReadError{"negative_circuit_modes", [] { return toBytes(circuitOf(-1)); }, Kind::Runtime,
                  "Invalid mode count in serialized circuit: -1"},
        ReadError{"negative_starting_mode",
                  [] {
                    // The negative starting mode reaches the reader signed and is named in the
                    // message as -2.
                    auto c = circuitOf(4);
                    auto* ps = c.add_components();
                    ps->set_starting_mode(-2);
                    ps->mutable_phase_shifter();
                    return toBytes(c);
                  },
                  Kind::Runtime, "Invalid starting mode in serialized circuit: -2"},
        ReadError{"negative_barrier",
                  [] {
                    // A barrier takes its size from the component's n_mode, so a negative one is
                    // refused as a mode count.
                    auto c = circuitOf(4);
                    auto* b = c.add_components();
                    b->set_n_mode(-3);
                    b->mutable_barrier();
                    return toBytes(c);
                  },
                  Kind::Runtime, "Invalid mode count in serialized circuit: -3"}),
    testutil::by_label<ReadError>());

}  // namespace

TEST(CircuitDeserializer, FileErrors) {
  TempDir dir;
  // A missing path and a directory both report "File not found", and matrices do the same for a
  // directory.
  auto const missing = dir / "missing.bin";
  EXPECT_THROW_MSG(Serial::CircuitDeserializer::deserialize(missing), std::runtime_error,
                   "File not found: " + missing.native());
  EXPECT_THROW_MSG(Serial::CircuitDeserializer::deserialize(dir.path()), std::runtime_error,
                   "File not found: " + dir.path().native());
  EXPECT_THROW_MSG(Serial::MatrixSerialization::deserialize(dir.path()), std::runtime_error,
                   "File not found: " + dir.path().native());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the read below.
  std::ofstream(dir / "garbage.bin", std::ios::binary) << "\x0a\x05";
  EXPECT_THROW_MSG(Serial::CircuitDeserializer::deserialize(dir / "garbage.bin"), std::runtime_error,
                   "Could not parse serialized content");

  // A regular file that even root cannot open for reading.
  std::filesystem::path const unreadable = "/proc/sys/vm/compact_memory";
  // The test skips where this path is absent, is not a regular file, or opens after all.
  if (!std::filesystem::is_regular_file(unreadable) || std::ifstream(unreadable).is_open())
    GTEST_SKIP() << "no unreadable regular file on this system";
  EXPECT_THROW_MSG(Serial::CircuitDeserializer::deserialize(unreadable), std::runtime_error,
                   "Could not open file: " + unreadable.native());
}

// ---- wire rules ------------------------------------------------------------

TEST(SerialSchema, WireRulesOnReading) {
  using namespace std::string_literals;
  // Two messages back to back merge into one.
  CompositeCircuit first(2, "first");
  // The reader merges the second message into the first. The name stays "first" because the second
  // writes no name, the mode count becomes 3, and the components add up to two.
  first.add(0, std::make_shared<PhaseShifter>(0.1));
  CompositeCircuit second(3, "");
  second.add(2, std::make_shared<PhaseShifter>(0.2));
  auto merged = fromBytes(toBytes(first) + toBytes(second));
  EXPECT_EQ(merged->name(), "first");
  EXPECT_EQ(merged->m, 3u);
  EXPECT_EQ(merged->componentCount(), 2u);

  // Packed and unpacked permutation values give one list.
  auto const packed = "\x10\x03\x22\x09\x10\x03\x72\x05\x0a\x03\x02\x00\x01"s;
  auto const loose = "\x10\x03\x22\x0a\x10\x03\x72\x06\x08\x02\x08\x00\x08\x01"s;
  // Both encodings must give the same permutation, {2, 0, 1}.
  for (auto const& bytes : {packed, loose})
    EXPECT_EQ(fromBytes(bytes)->components().front().component->describe(), "PERM({2, 0, 1})");

  // An unknown field 13 in a component is kept aside; the component is unaffected.
  auto const withField13 = "\x10\x01\x22\x08\x10\x01\x5a\x00\x68\x07\x5a\x00"s;
  // The reader accepts the bytes with the unknown field, while a direct parse shows that field
  // kept among the component's unknown fields.
  auto component = fromBytes(withField13);
  EXPECT_EQ(component->components().front().component->describe(), "PhaseShifter()");
  schema::Circuit parsed;
  ASSERT_TRUE(parsed.ParseFromString(withField13));
  EXPECT_EQ(parsed.components(0).GetReflection()->GetUnknownFields(parsed.components(0)).field_count(), 1);

  // A convention beyond the enum is kept as it is.
  schema::BeamSplitter bs;
  ASSERT_TRUE(bs.ParseFromString("\x08\x03"s));
  EXPECT_EQ(static_cast<int>(bs.convention()), 3);
}

TEST(SerialSchema, NestingLimitIsOneHundredLevels) {
  // Each nested circuit costs two levels: its Component and its Circuit.
  auto nest = [](int circuits, bool extraComponent) {
    schema::Circuit top;
    top.set_n_mode(1);
    schema::Circuit* current = &top;
    for (int i = 0; i < circuits; ++i) {
      auto* component = current->add_components();
      component->set_n_mode(1);
      current = component->mutable_circuit();
      current->set_n_mode(1);
    }
    if (extraComponent) current->add_components();
    return toBytes(top);
  };
  // Fifty circuits sit at the limit and parse; walking down one sole component at a time counts
  // back fifty. The extra component goes one level past it, and the parse fails.
  auto circuit = fromBytes(nest(50, false));
  int depth = 0;
  // The walk stops at the innermost circuit, whose component count is zero.
  for (auto const* c = circuit.get(); c->componentCount() == 1; ++depth)
    c = dynamic_cast<CompositeCircuit const*>(c->components().front().component.get());
  EXPECT_EQ(depth, 50);
  EXPECT_THROW_MSG(fromBytes(nest(50, true)), std::runtime_error, "Could not parse serialized content");
}

TEST(SerialSchema, InvalidUtf8FailsTheParseAnywhere) {
  // LogCapture collects the parser's log so the full name of the failing field can be checked.
  LogCapture log;
  schema::Circuit inSymbol;
  inSymbol.set_n_mode(1);
  inSymbol.add_components()->mutable_phase_shifter()->mutable_phi()->set_symbol("a\xff");
  EXPECT_THROW_MSG(fromBytes(toBytes(inSymbol)), std::runtime_error,
                   "Could not parse serialized content");
  EXPECT_NE(log.all().find("orbion.schema.Parameter.symbol"), std::string::npos) << log.all();

  // Inside a member the reader would refuse anyway, the parse fails first.
  schema::Circuit carried;
  carried.add_components()->mutable_ff_circuit_provider()->mutable_experiment()->set_name("\xc3(");
  EXPECT_THROW_MSG(fromBytes(toBytes(carried)), std::runtime_error,
                   "Could not parse serialized content");

  // A map key is checked as well: the log names the entry's key field.
  schema::Circuit mapKey;
  (*mapKey.add_components()->mutable_ff_configurator()->mutable_default_config()->mutable_mapping())
      ["\xe2\x82"] = 1.0f;
  EXPECT_THROW_MSG(fromBytes(toBytes(mapKey)), std::runtime_error,
                   "Could not parse serialized content");
  EXPECT_NE(log.all().find("orbion.schema.VariableValues.MappingEntry.key"), std::string::npos);

  // Valid UTF-8 beyond ASCII is fine.
  schema::Circuit accented;
  // Valid two-byte sequences such as these must pass through unchanged.
  accented.set_name("circuit \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(fromBytes(toBytes(accented))->name(), "circuit \xc3\xa9t\xc3\xa9");
}
