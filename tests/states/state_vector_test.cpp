/*
 * Checks StateVector, a map from Fock states of any kind to complex amplitudes that also holds a
 * mode count and a normalised flag. The tests cover access, text form, sums, normalisation,
 * equality and hash, tensor products, powers and merges. Scaling by a factor other than 1 or
 * non-const access clears the flag, while normalize and begin_normalized set it, so many tests
 * track the flag as well as the amplitudes. Equality and hash ignore null components and positive
 * factors, whereas map order follows insertion history. UserChannelCapture hooks a ring buffer
 * onto the User logger so a test can read the warnings.
 */
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "runtime/logging.hpp"
#include "states/state_vector.hpp"
#include "test_util.hpp"

namespace {

using cd = std::complex<double>;

AnyFockState fs(std::vector<int> counts) { return FockState(counts); }

StateVector sv(std::vector<int> counts) { return StateVector(fs(std::move(counts))); }

// Sums |amplitude|² without normalising first.
double norm2(const StateVector& v) {
  double sum = 0;
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) sum += std::norm(it->second);
  return sum;
}

// Collects what is logged on the User channel while it lives.
class UserChannelCapture {
 public:
  // The sink keeps the last 16 messages. The level is set to trace so no message is filtered out
  // before the sink, and the old level is saved for the destructor.
  UserChannelCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    initialize_logging_for_tests();
    logger_ = spdlog::get(Logging::channel_name(Logging::User));
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  // pop_back removes the sink the constructor appended, so captures must end in reverse order of
  // creation.
  ~UserChannelCapture() {
    logger_->set_level(level_);
    logger_->sinks().pop_back();
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Copies only the message payloads, without level or time.
    for (const auto& msg : sink_->last_raw()) out.emplace_back(msg.payload.data(), msg.payload.size());
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// A default vector is empty, has 0 modes and is not normalised, and n(), its set of photon counts,
// is empty.
TEST(StateVector, ConstructionAndAccess) {
  const StateVector empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.modeCount(), 0);
  EXPECT_FALSE(empty.isNormalized());
  EXPECT_TRUE(empty.n().empty());

  StateVector v = sv({1, 0}) + fs({1, 1});
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.modeCount(), 2);
  // A perfect |1,1> and a NoisyFockState with the same counts are different keys.
  EXPECT_TRUE(v.hasComponent(fs({1, 1})));
  EXPECT_FALSE(v.hasComponent(NoisyFockState(FockState(std::vector<int>{1, 1}))));
  EXPECT_EQ(v.at(fs({1, 1})), cd(1, 0));
  // n() holds each photon count once: 1 for |1,0> and 2 for |1,1>.
  EXPECT_EQ(v.n(), (std::unordered_set<int>{1, 2}));
  // Both the const and the non-const at throw out_of_range for a missing key, with the standard
  // map's message.
  EXPECT_THROW_MSG((void)std::as_const(v).at(fs({0, 1})), std::out_of_range, "unordered_map::at");
  EXPECT_THROW_MSG((void)v.at(fs({0, 1})), std::out_of_range, "unordered_map::at");

  // operator[] inserts a missing key.
  v[fs({0, 1})] = cd(0, 2);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.at(fs({0, 1})), cd(0, 2));
  std::vector<AnyFockState> in_order;
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) in_order.push_back(it->first);
  // componentAt(i) follows iteration order and checks i against size.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v.componentAt(i), in_order[i]);
  EXPECT_THROW_MSG((void)v.componentAt(3), std::runtime_error, "Out of bounds component (pos=3, size=3)");
  EXPECT_THROW_MSG((void)empty.componentAt(0), std::runtime_error, "Out of bounds component (pos=0, size=0)");
}

TEST(StateVector, TextForms) {
  // The map order follows the insertion history: the two vectors list the same components in turn.
  const StateVector minus = sv({1, 0}) - fs({0, 1});
  const StateVector reordered = -fs({0, 1}) + fs({1, 0});
  // The first key of minus decides which expected string applies; the test only requires reordered
  // to list its components the other way round.
  const bool first_is_10 = minus.componentAt(0) == fs({1, 0});
  ASSERT_NE(first_is_10, reordered.componentAt(0) == fs({1, 0}));
  // Amplitudes are printed after normalising, to three significant digits.
  const char* const ten_first = "0.707*|1,0>-0.707*|0,1>";
  const char* const one_first = "-0.707*|0,1>+0.707*|1,0>";
  EXPECT_EQ(fmt::format("{}", minus), first_is_10 ? ten_first : one_first);
  EXPECT_EQ(fmt::format("{}", reordered), first_is_10 ? one_first : ten_first);
  const StateVector plus = sv({1, 0}) + fs({0, 1});
  EXPECT_EQ(fmt::format("{}", plus), first_is_10 ? "0.707*|1,0>+0.707*|0,1>" : "0.707*|0,1>+0.707*|1,0>");

  EXPECT_EQ(fmt::format("{}", sv({1, 0})), "|1,0>");
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * cd(1, 1)), "(0.707+0.707I)*|1,0>");
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * cd(0, -1)), "-1I*|1,0>");
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * cd(0, 1)), "I*|1,0>");
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * 2.0), "|1,0>");
  EXPECT_EQ(fmt::format("{}", -sv({1, 0})), "-1*|1,0>");
  EXPECT_EQ(fmt::format("{}", StateVector()), "|>");
  // 1e-13 alone counts as null and is dropped, leaving |>.
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * 1e-13), "|>");
  // A component far below the others is written with a zero amplitude.
  EXPECT_EQ(fmt::format("{}", sv({1, 0}) * 1e-8 + fs({0, 1})), first_is_10 ? "(0+0I)*|1,0>+|0,1>" : "|0,1>+(0+0I)*|1,0>");
  EXPECT_EQ(fmt::format("{}", StateVector(AnnotatedFockState("|{P:H},0>")) * cd(0, 1)), "I*|{P:H},0>");
}

// The first sum into an empty vector sets the mode count. Later sums with another count, even the
// 0 of an empty vector, throw and leave v unchanged.
TEST(StateVector, SumSetsOrChecksTheModeCount) {
  StateVector v;
  v += fs({1, 0});
  EXPECT_EQ(v.modeCount(), 2);
  EXPECT_THROW_MSG(v += StateVector(), std::runtime_error, "The mode count in both StateVectors is different");
  EXPECT_THROW_MSG(v += fs({1, 0, 0}), std::runtime_error, "The mode count in both StateVectors is different");
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.at(fs({1, 0})), cd(1, 0));
  // Null components of the added vector are skipped.
  v += sv({0, 1}) * 1e-7;
  EXPECT_FALSE(v.hasComponent(fs({0, 1})));
  // Adding v to itself doubles each amplitude, here 1 to 2.
  v += v;
  EXPECT_EQ(v.at(fs({1, 0})), cd(2, 0));
}

// Perfect and noisy |1,0> stay separate components, and a difference of mixed kinds negates the
// right operand.
TEST(StateVector, MixedKindsAreDistinctComponents) {
  const StateVector v = FockState(std::vector<int>{1, 0}) + NoisyFockState(FockState(std::vector<int>{1, 0}));
  EXPECT_EQ(v.size(), 2u);
  const StateVector w = AnnotatedFockState("|{P:H},0>") - FockState(std::vector<int>{0, 1});
  EXPECT_EQ(w.at(fs({0, 1})), cd(-1, 0));
}

// The zero-amplitude entry stays until normalize, which then finds only null components, logs one
// warning and empties the vector while keeping its 2 modes. The second call adds no message.
TEST(StateVector, CancellationThenNormalisationLeavesAnEmptyVectorAndOneWarning) {
  StateVector v = sv({1, 0}) - fs({1, 0});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.at(fs({1, 0})), cd(0, 0));
  UserChannelCapture capture;
  v.normalize();
  v.normalize();
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(v.isNormalized());
  EXPECT_EQ(v.modeCount(), 2);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Unable to normalize an object with only null components"});
}

// 3 and 4i normalise to 0.6 and 0.8i, and the 1e-7 entry is dropped as null. begin_normalized
// normalises in place, so its result equals begin_unnormalized afterward.
TEST(StateVector, NormalisationDropsNullComponents) {
  StateVector v = sv({1, 0}) * 3.0 + sv({0, 1}) * cd(0, 4);
  v[fs({1, 1})] = 1e-7;
  EXPECT_EQ(v.size(), 3u);
  const auto first = v.begin_normalized();
  EXPECT_TRUE(first == v.begin_unnormalized());
  EXPECT_TRUE(v.isNormalized());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_NEAR(norm2(v), 1.0, 1e-15);
  EXPECT_NEAR(std::as_const(v).at(fs({0, 1})).imag(), 0.8, 1e-15);
  // Scaling by exactly 1 is no change; any other factor is.
  EXPECT_TRUE((v * 1.0).isNormalized());
  EXPECT_FALSE((v * -1.0).isNormalized());
  EXPECT_FALSE((-v).isNormalized());
  // Non-const at returns a writable amplitude, so it clears the normalised flag even when the
  // amplitude is only read.
  StateVector touched(v);
  (void)touched.at(fs({0, 1}));
  EXPECT_FALSE(touched.isNormalized());
}

// v and 2v are equal, but -v and iv are not, since the phase counts.
TEST(StateVector, EqualityUpToAPositiveFactor) {
  const StateVector v = sv({1, 0}) + sv({0, 1}) * cd(0, 1);
  EXPECT_EQ(v, v * 2.0);
  EXPECT_NE(v, v * -1.0);
  EXPECT_NE(v, v * cd(0, 1));
  StateVector normalised = sv({1, 0}) * 2.0;
  normalised.normalize();
  EXPECT_EQ(sv({1, 0}), normalised);
  EXPECT_EQ(normalised, sv({1, 0}) * 2.0);
  EXPECT_NE(sv({1, 0}), sv({1, 0}) * -1.0);
  EXPECT_NE(sv({1, 0}), sv({1, 0, 0}));
  EXPECT_NE(v, sv({1, 0}));
  // Null components do not count; vectors without any are equal at equal mode counts.
  StateVector with_null = sv({1, 0});
  with_null[fs({0, 1})] = 0;
  EXPECT_EQ(with_null, sv({1, 0}));
  // Both sides hold only null components on 2 modes.
  EXPECT_EQ(sv({1, 0}) - fs({1, 0}), sv({0, 1}) * 1e-7);
}

// The hash agrees with equality: it is unchanged by insertion order, positive scaling, normalising
// and added null components, and changes with other components. The 0-mode empty vector and a
// 2-mode all-null vector are unequal, and their hashes are expected to differ too.
TEST(StateVector, HashAgreesWithEquality) {
  const StateVector v = sv({1, 0}) + fs({0, 1}) + fs({1, 1});
  StateVector other_order = sv({1, 1}) + fs({0, 1}) + fs({1, 0});
  ASSERT_EQ(v, other_order);
  EXPECT_EQ(v.hash(), other_order.hash());
  const StateVector doubled = v * 2.0;
  EXPECT_EQ(v.hash(), doubled.hash());
  other_order.normalize();
  EXPECT_EQ(v, other_order);
  EXPECT_EQ(v.hash(), other_order.hash());
  StateVector with_null(v);
  with_null[fs({2, 0})] = 0;
  EXPECT_EQ(v, with_null);
  EXPECT_EQ(std::hash<StateVector>()(v), with_null.hash());
  EXPECT_NE(v.hash(), (sv({1, 0}) + fs({0, 1})).hash());
  EXPECT_NE(StateVector().hash(), (sv({1, 0}) - fs({1, 0})).hash());
}

// Modes of the left factor come first: v * |1> appends the new mode, and |1> * v prepends it.
TEST(StateVector, TensorProduct) {
  const StateVector v = sv({1, 0}) + fs({0, 1});
  const StateVector product = v * sv({1});
  EXPECT_EQ(product.modeCount(), 3);
  EXPECT_EQ(product, sv({1, 0, 1}) + fs({0, 1, 1}));
  EXPECT_EQ(fs({1}) * v, sv({1, 1, 0}) + fs({1, 0, 1}));
  EXPECT_EQ(v * fs({1}), product);

  // The empty vector is neutral on the left and absorbing on the right.
  StateVector normalised(v);
  normalised.normalize();
  const StateVector left = StateVector() * normalised;
  // An empty left factor takes the right operand's 2 modes and its normalised flag.
  EXPECT_EQ(left.modeCount(), 2);
  EXPECT_TRUE(left.isNormalized());
  EXPECT_EQ(left, normalised);
  // An empty right factor gives an empty vector that keeps the left operand's 2 modes.
  const StateVector right = v * StateVector();
  EXPECT_TRUE(right.empty());
  EXPECT_EQ(right.modeCount(), 2);
  // The product is flagged normalised only when both factors are.
  EXPECT_FALSE((normalised * v).isNormalized());
  EXPECT_TRUE((normalised * normalised).isNormalized());
}

// |1> and the noisy |{0}> are distinct keys, but both become the noisy |{0},{0}> once tensored with |{0}>.
TEST(StateVector, TensorProductAddsAmplitudesOfCoincidingKeys) {
  const NoisyFockState tagged("|{0}>");
  const StateVector v = FockState(std::vector<int>{1}) + tagged;
  const StateVector product = v * tagged;
  ASSERT_EQ(product.size(), 1u);
  // Once both keys coincide their amplitudes add, 1 + 1 = 2.
  EXPECT_EQ(product.at(NoisyFockState("|{0},{0}>")), cd(2, 0));
}

// pow(k) is the k-fold product: 2 components give 2^k components on 2k modes, each with amplitude
// 1 × 1 × 1 = 1 here. pow(0) is refused.
TEST(StateVector, Power) {
  const StateVector v = sv({1, 0}) + fs({0, 1});
  EXPECT_EQ(v.pow(1), v);
  EXPECT_EQ(v.pow(1).size(), 2u);
  const StateVector cube = v.pow(3);
  EXPECT_EQ(cube.size(), 8u);
  EXPECT_EQ(cube.modeCount(), 6);
  for (auto it = cube.begin_unnormalized(); it != cube.end(); ++it) {
    EXPECT_EQ(it->second, cd(1, 0));
    EXPECT_EQ(AnyFSUtils::m(it->first), 6);
  }
  EXPECT_EQ(v.pow(5).size(), 32u);
  EXPECT_EQ(v.pow(5), v * v * v * v * v);
  EXPECT_THROW_MSG((void)v.pow(0), std::invalid_argument, "Power must be at least 1");
}

// merge adds photon counts mode by mode over every pair of components and multiplies their
// amplitudes.
TEST(StateVector, Merge) {
  const StateVector v = sv({1, 0}) + fs({0, 1});
  const StateVector merged = v.merge(sv({1, 0}));
  EXPECT_EQ(merged.modeCount(), 2);
  EXPECT_EQ(merged, sv({2, 0}) + fs({1, 1}));
  // (|1,0> + |0,1>) merged with itself: |2,0> + 2|1,1> + |0,2>.
  const StateVector square = v.merge(v);
  EXPECT_EQ(square.at(fs({1, 1})), cd(2, 0));
  EXPECT_EQ(square.at(fs({2, 0})), cd(1, 0));
  EXPECT_THROW_MSG((void)v.merge(sv({1, 0, 0})), std::invalid_argument,
                   "State vectors with different numbers of modes can't be merged");
  // Merging a perfect state with an annotated one gives an annotated state carrying both photons.
  const StateVector promoted = sv({1, 0}).merge(StateVector(AnnotatedFockState("|{P:H},0>")));
  EXPECT_EQ(fmt::format("{}", promoted), "|{P:H}1,0>");
}

// The free merge drops pairs below the threshold: 1 × 0.5 passes 0.1, but the pair through
// 0.01|0,1> does not. The result keeps its amplitude 0.5 unnormalised and leaves the mode count at
// 0.
TEST(StateVector, PrunedMerge) {
  const StateVector v = sv({1, 0}) + sv({0, 1}) * 0.01;
  const StateVector pruned = merge(v, sv({1, 0}) * 0.5, 0.1);
  EXPECT_EQ(pruned.modeCount(), 0);
  EXPECT_FALSE(pruned.isNormalized());
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned.at(fs({2, 0})), cd(0.5, 0));
  // No mode check: the pair is just not merged when it is pruned.
  EXPECT_TRUE(merge(sv({0, 1}) * 0.01, sv({1}), 0.1).empty());
}

// Unary minus on a state gives a vector with amplitude -1 and the state's mode count. Differences
// keep a cancelled component with amplitude 0 instead of removing it, as v - v shows.
TEST(StateVector, NegationsAndDifferences) {
  const StateVector minus = -fs({1, 0});
  EXPECT_EQ(minus.modeCount(), 2);
  EXPECT_EQ(minus.at(fs({1, 0})), cd(-1, 0));
  const StateVector v = sv({1, 0}) * 2.0;
  const StateVector d = fs({0, 1}) - v;
  EXPECT_EQ(d.at(fs({1, 0})), cd(-2, 0));
  EXPECT_EQ(d.at(fs({0, 1})), cd(1, 0));
  EXPECT_EQ((v - fs({1, 0})).at(fs({1, 0})), cd(1, 0));
  EXPECT_EQ((v - v).at(fs({1, 0})), cd(0, 0));
  EXPECT_EQ((cd(0, 1) * fs({1, 0})).at(fs({1, 0})), cd(0, 1));
}

}  // namespace
