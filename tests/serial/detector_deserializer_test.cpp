/*
 * Checks that detector deserialization turns encoded messages into the right detector model and
 * rejects everything else with a clean exception. A table of messages is encoded with `toBytes`,
 * read back through `read`, and compared field by field and on its `detect` distribution. Further
 * tests cover the message-object and file overloads, the exact error text for each kind of bad
 * input, and invalid UTF-8 in names. Two seeded random walks then feed random and mutated byte
 * strings through `readCleanly`, which accepts only a defined exception or a detector whose
 * outputs are valid distributions.
 */
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "serial/detector_deserializer.hpp"
#include "serial/serial_testing.hpp"
#include "test_util.hpp"

using namespace serial_testing;
using Serial::DetectorDeserializer;
namespace schema = orbion::schema;

namespace {

// Wraps the bytes in a string stream so the tests go through the stream overload, the same path
// that file reading ends in.
std::shared_ptr<Detector::ADetector> read(std::string const& bytes) {
  std::istringstream in(bytes);
  return DetectorDeserializer::deserialize(in);
}

// Fills the `detector` member of the message, which the table expects to read back as a
// `PPNRDetector`.
schema::IDetector ppnrMessage(std::string const& name, int wires, int max_detections, double efficiency) {
  schema::IDetector message;
  auto* d = message.mutable_detector();
  d->set_name(name);
  d->set_n_wires(wires);
  d->set_max_detections(max_detections);
  d->set_wire_efficiency(efficiency);
  return message;
}

// Fills the `ppnr` member, which the table expects to read back as a `BSLayeredDetector`.
schema::IDetector layeredMessage(std::string const& name, int layers, double reflectivity) {
  schema::IDetector message;
  auto* d = message.mutable_ppnr();
  d->set_name(name);
  d->set_bs_layers(layers);
  d->set_reflectivity(reflectivity);
  return message;
}

// One table row: the message to encode, the expected dynamic type, name, behaviour code and
// efficiency, and the expected `detect(n)` result, which holds n + 1 probabilities.
struct ReadCase {
  std::string label;
  std::function<schema::IDetector()> message;
  bool layered;
  std::string name;
  int behaviour;
  double efficiency;
  int n;
  std::vector<double> detected;
};

// Makes gtest print a failing case by its label rather than by raw struct bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class DetectorMessages : public testing::TestWithParam<ReadCase> {};

TEST_P(DetectorMessages, BecomeTheirModel) {
  auto const& c = GetParam();
  auto const detector = read(toBytes(c.message()));
  ASSERT_NE(detector, nullptr);
  // Each row must produce exactly one of the two concrete types, so these two checks mirror each
  // other.
  EXPECT_EQ(dynamic_cast<Detector::BSLayeredDetector*>(detector.get()) != nullptr, c.layered);
  EXPECT_EQ(dynamic_cast<Detector::PPNRDetector*>(detector.get()) != nullptr, !c.layered);
  EXPECT_EQ(detector->get_name(), c.name);
  EXPECT_EQ(detector->behaviour(), c.behaviour);
  // Exact comparison works because each expected efficiency is a value written straight into the
  // message.
  EXPECT_EQ(detector->efficiency(), c.efficiency);
  auto const& v = detector->detect(c.n);
  ASSERT_EQ(v.size(), c.detected.size());
  // Streams the index so a failure shows which detection count differs.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.detected[i], 1e-15) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DetectorMessages,
    testing::Values(
        ReadCase{"perfect", [] { return ppnrMessage("Perfect", 0, 0, 1.0); }, false, "Perfect", 0, 1.0, 2, {0, 0, 1}},
        ReadCase{"threshold", [] { return ppnrMessage("t", 0, 1, 1.0); }, false, "t", 1, 1.0, 3, {0, 1, 0, 0}},
        ReadCase{"saturating", [] { return ppnrMessage("s", 0, 2, 1.0); }, false, "s", 2, 1.0, 3, {0, 0, 1, 0}},
        ReadCase{"wires", [] { return ppnrMessage("w", 2, 0, 1.0); }, false, "w", 3, 1.0, 2, {0, 0.5, 0.5}},
        ReadCase{"lossy", [] { return ppnrMessage("l", 0, 0, 0.9); }, false, "l", 3, 0.9, 2, {0.01, 0.18, 0.81}},
        ReadCase{"name_only",
                 [] {
                   schema::IDetector m;
                   m.mutable_detector()->set_name("only a name");
                   return m;
                 },
                 false, "only a name", 3, 0.0, 3, {1, 0, 0, 0}},
        ReadCase{"empty_layered",
                 [] {
                   // Selecting the member with no fields set is enough to get a layered detector;
                   // its row expects efficiency 1.0.
                   schema::IDetector m;
                   m.mutable_ppnr();
                   return m;
                 },
                 true, "", 3, 1.0, 3, {0, 1, 0, 0}},
        ReadCase{"layered", [] { return layeredMessage("L", 2, 0.5); }, true, "L", 3, 1.0, 3, {0, 0.0625, 0.5625, 0.375}}),
    testutil::by_label<ReadCase>());

// Exercises the overloads that take the whole message, the layered member or the detector member
// directly, without going through bytes.
TEST(DetectorDeserializer, MessageFormsAndFreshObjects) {
  auto const message = layeredMessage("direct", 1, 0.25);
  auto const a = DetectorDeserializer::deserialize(message);
  auto const b = DetectorDeserializer::deserialize(message.ppnr());
  auto const c = DetectorDeserializer::deserialize(ppnrMessage("p", 3, 0, 0.5).detector());
  // Each call builds a new object, even from the same message.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->get_name(), "direct");
  EXPECT_EQ(b->detect(2), a->detect(2));
  EXPECT_EQ(c->get_name(), "p");
  EXPECT_EQ(c->efficiency(), 0.5);
  // A use count of 1 shows the deserializer keeps no reference to the detector it returns.
  EXPECT_EQ(a.use_count(), 1);

  // Two encodings back to back are one message: the later member replaces the earlier.
  auto const merged = read(toBytes(layeredMessage("first", 1, 0.5)) + toBytes(ppnrMessage("second", 0, 0, 1.0)));
  EXPECT_NE(dynamic_cast<Detector::PPNRDetector*>(merged.get()), nullptr);
  EXPECT_EQ(merged->get_name(), "second");
  EXPECT_EQ(merged->behaviour(), 0);
}

TEST(DetectorDeserializer, Errors) {
  // Empty input parses as a message with no member set, so it fails as an unsupported type, not as
  // a parse error.
  EXPECT_THROW_MSG(read(""), std::runtime_error, "Component type not supported by serialization");
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(schema::IDetector()), std::runtime_error,
                   "Component type not supported by serialization");
  // Bytes that do not parse give a different message from a parse that succeeds but selects no
  // member.
  EXPECT_THROW_MSG(read("\x12\x05\x0a"), std::runtime_error, "Could not parse serialized content");
  EXPECT_THROW_MSG(read("\xff\xff"), std::runtime_error, "Could not parse serialized content");
  // Values the models refuse are refused on the wire too.
  EXPECT_THROW_MSG(read(toBytes(ppnrMessage("", -1, 0, 1.0))), std::invalid_argument,
                   "Invalid detector wire count: -1");
  EXPECT_THROW_MSG(read(toBytes(ppnrMessage("", 0, -3, 1.0))), std::invalid_argument,
                   "Invalid detector maximum detections: -3");
  EXPECT_THROW_MSG(read(toBytes(ppnrMessage("", 0, 0, std::numeric_limits<double>::quiet_NaN()))),
                   std::invalid_argument, "Invalid detector wire efficiency: nan");
  EXPECT_THROW_MSG(read(toBytes(ppnrMessage("", 0, 0, 2.0))), std::invalid_argument,
                   "Invalid detector wire efficiency: 2");
  EXPECT_THROW_MSG(read(toBytes(layeredMessage("", 9, 0.5))), std::invalid_argument,
                   "Invalid detector layer count: 9 (at most 8)");
  EXPECT_THROW_MSG(read(toBytes(layeredMessage("", 1, -0.5))), std::invalid_argument,
                   "Invalid detector reflectivity: -0.5");
}

// A name with invalid UTF-8 fails the whole parse. The captured log must name the field's full
// schema path, for each of the two message kinds.
TEST(DetectorDeserializer, InvalidUtf8FailsTheParse) {
  LogCapture log;
  EXPECT_THROW_MSG(read(toBytes(ppnrMessage("bad\xff\xfe", 0, 0, 1.0))), std::runtime_error,
                   "Could not parse serialized content");
  EXPECT_NE(log.all().find("orbion.schema.Detector.name"), std::string::npos) << log.all();
  EXPECT_THROW_MSG(read(toBytes(layeredMessage("\xc3", 1, 0.5))), std::runtime_error,
                   "Could not parse serialized content");
  EXPECT_NE(log.all().find("orbion.schema.BSLayeredPPNR.name"), std::string::npos) << log.all();
  // Valid multi-byte text is kept as it is.
  EXPECT_EQ(read(toBytes(ppnrMessage("d\xc3\xa9tecteur", 0, 0, 1.0)))->get_name(), "d\xc3\xa9tecteur");
}

TEST(DetectorDeserializer, Files) {
  TempDir dir;
  auto const path = dir / "detector.bin";
  std::ofstream(path, std::ios::binary) << toBytes(ppnrMessage("from file", 0, 1, 1.0));
  // Path overload: the same reader as the stream tests, fed from a file.
  auto const detector = DetectorDeserializer::deserialize(path);
  EXPECT_EQ(detector->get_name(), "from file");
  EXPECT_EQ(detector->behaviour(), 1);

  auto const missing = dir / "missing.bin";
  // A missing path and a directory give the same "File not found" error.
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(missing), std::runtime_error,
                   "File not found: " + missing.native());
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(dir.path()), std::runtime_error,
                   "File not found: " + dir.path().native());
  std::ofstream(dir / "garbage.bin", std::ios::binary) << "\x12\x05";
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(dir / "garbage.bin"), std::runtime_error,
                   "Could not parse serialized content");
  std::ofstream(dir / "empty.bin", std::ios::binary);
  // An empty file behaves like an empty string: it parses, then fails for having no member.
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(dir / "empty.bin"), std::runtime_error,
                   "Component type not supported by serialization");

  // A regular file that even root cannot open for reading.
  std::filesystem::path const unreadable = "/proc/sys/vm/compact_memory";
  // Skips the test when the path is not a regular file or can be opened on this system, so the
  // last check runs only where the open really fails.
  if (!std::filesystem::is_regular_file(unreadable) || std::ifstream(unreadable).is_open())
    GTEST_SKIP() << "no unreadable regular file on this system";
  EXPECT_THROW_MSG(DetectorDeserializer::deserialize(unreadable), std::runtime_error,
                   "Could not open file: " + unreadable.native());
}

// ---- hostile input ---------------------------------------------------------

int pickInt(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Reads the bytes: either a clean error, or a detector whose distributions are laws.
// True when a detector came out.
bool readCleanly(std::string const& bytes) {
  // The handler for `std::exception` must come after the two accepted types, because it would also
  // catch them.
  std::shared_ptr<Detector::ADetector> detector;
  try {
    detector = read(bytes);
  } catch (std::runtime_error const&) {
    return false;
  } catch (std::invalid_argument const&) {
    return false;
  } catch (std::exception const& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what() << " for bytes " << hex(bytes);
    return false;
  }
  EXPECT_NE(detector, nullptr);
  if (!detector) return false;
  EXPECT_TRUE(detector->efficiency() >= 0 && detector->efficiency() <= 1) << hex(bytes);
  // For n from 0 to 6, each distribution needs n + 1 entries in [0, 1] summing to 1 within 1e-12,
  // and each sample must lie in 0..n.
  for (int n = 0; n <= 6; ++n) {
    auto const& v = detector->detect(n);
    EXPECT_EQ(v.size(), static_cast<std::size_t>(n) + 1);
    double sum = 0;
    for (double p : v) {
      EXPECT_TRUE(p >= 0 && p <= 1) << p << " for bytes " << hex(bytes);
      sum += p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << hex(bytes);
    int const drawn = detector->sample(n);
    EXPECT_TRUE(drawn >= 0 && drawn <= n) << hex(bytes);
  }
  return true;
}

TEST(HostileDetector, RandomBytesFailCleanly) {
  // The fixed seed makes every trial reproducible, so a failing byte string can be regenerated.
  std::mt19937 rng(137);
  LogCapture quiet;  // random strings are mostly invalid UTF-8
  int made = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::string bytes(pickInt(rng, 0, 40), '\0');
    for (auto& c : bytes) c = static_cast<char>(pickInt(rng, 0, 255));
    // Favour a member tag, then a short length, so the walk reaches the fields.
    if (bytes.size() >= 2 && trial % 2 == 0) {
      // `pickInt` returns 1 or 2, so the first byte is 10 or 18. The second byte claims the rest
      // of the string; a 12-byte string gets 10.
      bytes[0] = static_cast<char>(pickInt(rng, 1, 2) * 8 + 2);
      bytes[1] = static_cast<char>(bytes.size() - 2);
    }
    made += readCleanly(bytes);
  }
  // Over 50 detectors from 4000 trials shows the random input reaches past the parser into model
  // validation.
  EXPECT_GT(made, 50);  // the walk does reach the models
}

TEST(HostileDetector, MutatedEncodingsFailCleanly) {
  std::mt19937 rng(137);
  LogCapture quiet;
  int made = 0;
  // Boundary values: signed zeros, NaN, infinity, denormals, and counts just inside and outside
  // the limits, such as 8 and 9 for layer count.
  double const doubles[] = {0.0, -0.0, 0.5, 1.0, 1.5, -1.0, 1e308, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()};
  int const ints[] = {-1, 0, 1, 2, 3, 8, 9, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  for (int trial = 0; trial < 3000; ++trial) {
    schema::IDetector message =
        pickInt(rng, 0, 1) ? ppnrMessage("m", ints[pickInt(rng, 0, 8)], ints[pickInt(rng, 0, 8)], doubles[pickInt(rng, 0, 9)])
                           : layeredMessage("m", ints[pickInt(rng, 0, 8)], doubles[pickInt(rng, 0, 9)]);
    std::string bytes = toBytes(message);
    // Zero mutations is allowed, so some trials read an unmodified encoding of a boundary-valued
    // message.
    int const mutations = pickInt(rng, 0, 3);
    for (int i = 0; i < mutations && !bytes.empty(); ++i) {
      // The loop guard keeps this range non-empty; the truncation case with at = 0 can empty the
      // string.
      std::size_t const at = static_cast<std::size_t>(pickInt(rng, 0, static_cast<int>(bytes.size()) - 1));
      switch (pickInt(rng, 0, 5)) {
        case 0: bytes[at] = static_cast<char>(pickInt(rng, 0, 255)); break;
        case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << pickInt(rng, 0, 7))); break;
        case 2: bytes.insert(at, 1, static_cast<char>(pickInt(rng, 0, 255))); break;
        case 3: bytes.erase(at, 1); break;
        case 4: bytes.resize(at); break;
        // Appends a copy of the tail from `at` onward, lengthening the encoding.
        default: bytes += bytes.substr(at); break;
      }
    }
    made += readCleanly(bytes);
  }
  // Unmutated and lightly mutated encodings should yield more than 300 detectors out of 3000
  // trials.
  EXPECT_GT(made, 300);
}

}  // namespace
