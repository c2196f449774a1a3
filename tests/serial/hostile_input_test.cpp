// Inputs an attacker or a corrupted file could hand to the readers: each must
// end in a clean exception or a valid circuit, never in a crash or a huge
// allocation.

#include <limits>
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
namespace schema = orbion::schema;

namespace {

schema::Matrix matrixMessage(int rows, int cols, int entries) {
  schema::Matrix message;
  message.set_rows(rows);
  message.set_cols(cols);
  auto* numeric = message.mutable_numeric();
  for (int i = 0; i < entries; ++i) numeric->add_data()->set_real_value(1.0);
  return message;
}

ComplexMatrix readMatrix(schema::Matrix const& message) {
  std::istringstream in(toBytes(message));
  return Serial::MatrixSerialization::deserialize(in);
}

// Reads the bytes; a circuit that comes out must be usable and must survive
// being written and read again.
void readCleanly(std::string const& bytes) {
  std::shared_ptr<CompositeCircuit> circuit;
  try {
    circuit = fromBytes(bytes);
  } catch (std::runtime_error const&) {
    return;
  } catch (std::invalid_argument const&) {
    return;
  } catch (std::out_of_range const&) {
    return;
  } catch (std::exception const& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what() << " for bytes " << hex(bytes);
    return;
  }
  EXPECT_FALSE(circuit->describe().empty());
  EXPECT_NO_THROW(fromBytes(toBytes(*circuit))) << hex(bytes);
  if (circuit->m <= 16) {
    // Small enough to multiply out.
    try {
      circuit->unitary();
    } catch (std::runtime_error const&) {
      // free parameters, or a matrix of the wrong shape
    }
  }
}

// Rewrites scalar fields anywhere in the message tree with hostile values,
// through reflection, so that every field the reader looks at gets its turn.
void mutateFields(google::protobuf::Message& message, std::mt19937& rng) {
  using google::protobuf::FieldDescriptor;
  auto const* descriptor = message.GetDescriptor();
  auto const* reflection = message.GetReflection();
  auto const hostileInt = [&rng] {
    static int const values[] = {-1, 0, 1, 2, 3, 5, std::numeric_limits<int>::max(),
                                 std::numeric_limits<int>::min()};
    return values[pick(rng, 0, 7)];
  };
  for (int i = 0; i < descriptor->field_count(); ++i) {
    FieldDescriptor const* field = descriptor->field(i);
    bool const message_type = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (field->is_repeated()) {
      if (message_type) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j)
          mutateFields(*reflection->MutableRepeatedMessage(&message, field, j), rng);
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_INT32 && pick(rng, 0, 7) == 0) {
        reflection->AddInt32(&message, field, hostileInt());
      }
      continue;
    }
    if (message_type) {
      if (reflection->HasField(message, field)) {
        if (pick(rng, 0, 15) == 0)
          reflection->ClearField(&message, field);
        else
          mutateFields(*reflection->MutableMessage(&message, field), rng);
      }
      continue;
    }
    if (pick(rng, 0, 9) != 0) continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, hostileInt()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        static double const values[] = {0.0, -0.0, 1e308, std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity()};
        reflection->SetDouble(&message, field, values[pick(rng, 0, 4)]);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        reflection->SetBool(&message, field, !reflection->GetBool(message, field));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        reflection->SetEnumValue(&message, field, pick(rng, -1, 4));
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        static char const* const values[] = {"", "__7", "x", "__", "__0123456789"};
        reflection->SetString(&message, field, values[pick(rng, 0, 4)]);
        break;
      }
      default: break;
    }
  }
}

}  // namespace

TEST(HostileMatrix, SizesAreCheckedBeforeAllocation) {
  EXPECT_THROW_MSG(readMatrix(matrixMessage(-1, 2, 0)), std::runtime_error,
                   "Invalid matrix size: -1 x 2");
  EXPECT_THROW_MSG(readMatrix(matrixMessage(2, -5, 0)), std::runtime_error,
                   "Invalid matrix size: 2 x -5");
  int const huge = std::numeric_limits<int>::max();
  EXPECT_THROW_MSG(readMatrix(matrixMessage(huge, huge, 1)), std::runtime_error,
                   "Matrix holds 1 entries instead of 2147483647 x 2147483647");
  EXPECT_THROW_MSG(readMatrix(matrixMessage(65536, 65536, 0)), std::runtime_error,
                   "Matrix holds 0 entries instead of 65536 x 65536");
  EXPECT_THROW_MSG(readMatrix(matrixMessage(2, 2, 3)), std::runtime_error,
                   "Matrix holds 3 entries instead of 2 x 2");
  EXPECT_THROW_MSG(readMatrix(matrixMessage(2, 2, 5)), std::runtime_error,
                   "Matrix holds 5 entries instead of 2 x 2");
  EXPECT_EQ(readMatrix(matrixMessage(0, 1000000, 0)).cols(), 1000000);
  EXPECT_EQ(readMatrix(matrixMessage(2, 3, 6)), ComplexMatrix::Ones(2, 3));

  // The same checks guard the matrices inside circuits.
  schema::Circuit circuit;
  circuit.set_n_mode(2);
  *circuit.add_components()->mutable_unitary()->mutable_mat() = matrixMessage(huge, 2, 0);
  EXPECT_THROW_MSG(fromBytes(toBytes(circuit)), std::runtime_error,
                   "Matrix holds 0 entries instead of 2147483647 x 2");
}

TEST(HostileCircuit, DeclaredSizesAreCheckedBeforeMemoryIsSpent) {
  // A circuit whose unitary no machine could hold is refused while it is read.
  schema::Circuit message;
  int const huge = std::numeric_limits<int>::max();
  message.set_n_mode(huge);
  auto* barrier = message.add_components();
  barrier->set_n_mode(huge);
  barrier->mutable_barrier();
  try {
    fromBytes(toBytes(message));
    ADD_FAILURE() << "a circuit of 2^31 - 1 modes was read";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Serialized circuit of 2147483647 modes is too large: its unitary needs 6.872e+10 GiB, more than the ",
                  0),
              0u)
        << e.what();
  }

  // A permutation is a dense matrix: one wider than its circuit is refused before it is built
  // (400 KB of input once asked for 160 GB).
  schema::Circuit small;
  small.set_n_mode(3);
  auto* permutation = small.add_components();
  for (int i = 0; i < 100000; ++i) permutation->mutable_permutation()->add_permutations(99999 - i);
  EXPECT_THROW_MSG(fromBytes(toBytes(small)), std::out_of_range, "Cannot add a 100000-mode component on mode 0");
  permutation->set_starting_mode(-2);
  EXPECT_THROW_MSG(fromBytes(toBytes(small)), std::runtime_error, "Invalid starting mode in serialized circuit: -2");

  // A very long generated-looking name is recognised without deep recursion.
  schema::Parameter parameter;
  parameter.set_name("__" + std::string(1000000, '7'));
  EXPECT_TRUE(Serial::ParameterSerializer::deserialize(parameter)->isAnonymous());
  parameter.set_name("__" + std::string(1000000, '7') + "x");
  EXPECT_FALSE(Serial::ParameterSerializer::deserialize(parameter)->isAnonymous());
}

TEST(HostileCircuit, RandomBytesFailCleanly) {
  std::mt19937 rng(137);
  std::uniform_int_distribution<int> byte(0, 255);
  LogCapture quiet;  // random strings are mostly invalid UTF-8
  for (int trial = 0; trial < 4000; ++trial) {
    std::string bytes(pick(rng, 0, 160), '\0');
    for (auto& c : bytes) c = static_cast<char>(byte(rng));
    // Favour plausible openings so the walk gets past the first tag.
    if (!bytes.empty() && trial % 2 == 0) bytes[0] = static_cast<char>((byte(rng) % 4 + 1) * 8 + 2);
    readCleanly(bytes);
  }
}

TEST(HostileCircuit, MutatedEncodingsFailCleanly) {
  std::mt19937 rng(137);
  std::uniform_int_distribution<int> byte(0, 255);
  LogCapture quiet;  // mutated strings may log invalid UTF-8
  for (int trial = 0; trial < 3000; ++trial) {
    auto source = randomCircuit(pick(rng, 1, 6), 3, rng, Params::Free);
    std::string bytes = toBytes(*source);
    int const mutations = pick(rng, 1, 4);
    for (int i = 0; i < mutations && !bytes.empty(); ++i) {
      std::size_t const at = pick(rng, 0, static_cast<int>(bytes.size()) - 1);
      switch (pick(rng, 0, 5)) {
        case 0: bytes[at] = static_cast<char>(byte(rng)); break;
        case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << pick(rng, 0, 7))); break;
        case 2: bytes.insert(at, 1, static_cast<char>(byte(rng))); break;
        case 3: bytes.erase(at, 1); break;
        case 4: bytes.resize(at); break;
        default: bytes.insert(at, bytes.substr(at, pick(rng, 1, 12))); break;
      }
    }
    readCleanly(bytes);
  }
}

TEST(HostileCircuit, MutatedFieldsFailCleanly) {
  std::mt19937 rng(137);
  for (int trial = 0; trial < 3000; ++trial) {
    auto source = randomCircuit(pick(rng, 1, 6), 3, rng, Params::Free);
    auto message = Serial::CircuitSerializer::serialize(*source);
    mutateFields(*message, rng);
    readCleanly(toBytes(*message));
  }
}
