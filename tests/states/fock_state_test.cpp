/*
 * Checks FockState, a fixed number of modes each holding a photon count. Its code lists each
 * photon's mode in ascending order, as {1,0,2} stored as {0,2,2} shows. The tests cover
 * construction limits and their exact messages, text and fmt output, the increment order and the
 * comparison order, the hash, and the inline, owned and view forms of the code buffer. They also
 * cover building states by product, power, merge, slices, mode removal and threshold detection.
 * Table-driven cases use describe and PrintTo so that parameterised tests get readable names and
 * failure output.
 */
#include "states/fock_state.hpp"

#include "runtime/hash.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/ranges.h>

namespace {

using Counts = std::vector<int>;
using Code = std::vector<unsigned char>;

// The code is copied into a plain vector so gtest can compare and print it.
Code code_of(const FockState& s) { return Code(s.code().begin(), s.code().end()); }

FockState fs(const Counts& counts) { return FockState(counts); }

// One mode holding `n` photons, built by merging so that it may exceed the constructor's 256.
FockState one_mode(int n) {
  // The counts constructor caps a state at 256 photons, but merge does not, so the rest is added
  // 256 at a time. For n=600 that is 256, then 512, then 600.
  FockState s(1, std::min(n, 256));
  for (int left = n - s.n(); left > 0;) {
    const int step = std::min(left, 256);
    s = s.merge(FockState(1, step));
    left -= step;
  }
  return s;
}

// ---------------------------------------------------------------- construction

struct CountsError {
  Counts counts;
  std::string message;
};

std::string describe(const CountsError& c) { return fmt::format("counts {}", fmt::join(c.counts, " ")); }
void PrintTo(const CountsError& c, std::ostream* os) { *os << describe(c); }

class FockCountsErrorTest : public testing::TestWithParam<CountsError> {};

TEST_P(FockCountsErrorTest, RejectsWithExactMessage) {
  EXPECT_THROW_MSG(FockState(GetParam().counts), std::runtime_error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FockCountsErrorTest,
    testing::Values(CountsError{{257}, "invalid photon count '257' for mode 0"},
                    CountsError{{-1, 0}, "invalid photon count '-1' for mode 0"},
                    CountsError{{0, 3, 300, -1}, "invalid photon count '300' for mode 2"},
                    CountsError{{200, 100}, "Fock state number of photons is capped to 256"},
                    CountsError{Counts(257, 0), "Fock state size is capped from 0 to 256 modes"}),
    testutil::named_by([](const CountsError& c) { return describe(c); }, true));

TEST(FockState, SizeConstructorErrors) {
  const char* size = "Fock state size is capped from 0 to 256 modes";
  EXPECT_THROW_MSG(FockState(257), std::runtime_error, size);
  EXPECT_THROW_MSG(FockState(-1), std::runtime_error, size);
  EXPECT_THROW_MSG(FockState(-1, 0), std::runtime_error, size);
  EXPECT_THROW_MSG(FockState(3, 257), std::runtime_error, "Fock state number of photons is capped to 256");
  EXPECT_THROW_MSG(FockState(3, -2), std::runtime_error, "Fock state number of photons is capped to 256");
  // Photons without any mode to hold them.
  EXPECT_THROW_MSG(FockState(0, 1), std::runtime_error, "Fock state number of photons is capped to 0");
  EXPECT_EQ(FockState(256, 256).n(), 256);
  EXPECT_EQ(fs(Counts(256, 1)).m(), 256);
}

TEST(FockState, ConstructionAndText) {
  const FockState s = fs({1, 0, 2});
  EXPECT_EQ(code_of(s), (Code{0, 2, 2}));
  EXPECT_EQ(s.m(), 3);
  EXPECT_EQ(s.n(), 3);
  EXPECT_EQ(s.to_str(), "|1,0,2>");
  EXPECT_EQ(FockState(3).to_str(), "|0,0,0>");
  EXPECT_EQ(FockState().to_str(), "|>");
  EXPECT_EQ(FockState(0).to_str(), "|>");
  EXPECT_EQ(fs({}).to_str(), "|>");
  EXPECT_EQ(FockState(3, 2).to_str(), "|2,0,0>");
  EXPECT_EQ(fs({9, 10, 0, 99}).to_str(), "|9,10,0,99>");
  EXPECT_EQ(FockState(2, 256).to_str(), "|256,0>");
  EXPECT_EQ(fmt::format("[{}]", s), "[|1,0,2>]");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "|1,0,2>");
  // Only the empty format spec is accepted; any other raises fmt's format_error.
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:h}"), s), fmt::format_error, "unknown format specifier");
  EXPECT_EQ(fs(Counts(12, 1)).to_vect(), Counts(12, 1));
}

// ---------------------------------------------------------------- order, equality, increment

TEST(FockState, IncrementWalksNaturalOrderAndWraps) {
  // Photons move from earlier modes toward later ones, and each step is strictly greater under
  // operator<.
  const std::vector<Counts> order = {{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}};
  FockState s(3, 2);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(s.to_vect(), order[i]);
    if (i > 0) {
      EXPECT_LT(fs(order[i - 1]), fs(order[i]));
    }
    // increment returns false on the last state and wraps back to the first.
    EXPECT_EQ(s.increment(), i + 1 < order.size());
  }
  EXPECT_EQ(s, FockState(3, 2));  // wrapped round to the first state

  FockState empty(4);
  // A photon-less state is the only state of its layer, so the first increment already wraps.
  EXPECT_FALSE(empty.increment());
  EXPECT_EQ(empty, FockState(4));
}

TEST(FockState, IncrementCountsEveryStateOnce) {
  // The number of states of m modes and n photons is C(n + m - 1, n).
  FockState s(5, 4);
  int count = 0;
  do ++count;
  while (s.increment());
  // C(4 + 5 - 1, 4) = C(8,4) = 70.
  EXPECT_EQ(count, 70);
}

struct OrderCase {
  Counts a, b;
  // Only the sign is compared; the magnitude of spaceship is not fixed by these tests.
  int sign;  // sign of a.spaceship(b)
};

std::string describe(const OrderCase& c) {
  return fmt::format("{} vs {}", fmt::join(c.a, " "), fmt::join(c.b, " "));
}
void PrintTo(const OrderCase& c, std::ostream* os) { *os << describe(c); }

class FockOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(FockOrderTest, ComparesByModesPhotonsThenCode) {
  const FockState a = fs(GetParam().a), b = fs(GetParam().b);
  const int sign = GetParam().sign;
  const int got = a.spaceship(b);
  EXPECT_EQ((got > 0) - (got < 0), sign);
  EXPECT_EQ(a == b, sign == 0);
  EXPECT_EQ(a != b, sign != 0);
  EXPECT_EQ(a < b, sign < 0);
  EXPECT_EQ(a <= b, sign <= 0);
  EXPECT_EQ(a > b, sign > 0);
  EXPECT_EQ(a >= b, sign >= 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FockOrderTest,
                         testing::Values(OrderCase{{1, 0}, {0, 1}, -1}, OrderCase{{5}, {0, 0}, -1},
                                         OrderCase{{0, 1}, {2, 0}, -1}, OrderCase{{1, 0, 2}, {1, 0, 2}, 0},
                                         OrderCase{{}, {}, 0}, OrderCase{{0, 0}, {0}, 1},
                                         OrderCase{Counts(10, 1), Counts(10, 1), 0},
                                         OrderCase{Counts(10, 1), {2, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 1}),
    testutil::named_by([](const OrderCase& c) { return describe(c); }));

// ---------------------------------------------------------------- hash

TEST(FockState, HashReproducesBoostScheme) {
  // Fixed hash values pin the exact output, so any change to the mixing shows up here.
  EXPECT_EQ(FockState().hash(), 0xd53e17e9696627e0ULL);
  EXPECT_EQ(fs({1, 0, 2}).hash(), 0xcd5d99c015f881e1ULL);
  EXPECT_EQ(fs(Counts(12, 1)).hash(), 0xc41e8ab4075810d4ULL);
  EXPECT_EQ(std::hash<FockState>()(fs({1, 0, 2})), 0xcd5d99c015f881e1ULL);

  // Boost's hash_combine is the documented mix formula.
  for (std::uint64_t seed : {0ULL, 1ULL, 0xdeadbeefcafeULL}) {
    std::uint64_t h = seed;
    // hash_combine(h, v) must equal hash_mix applied to h plus a fixed constant plus v.
    hash_combine(h, 42);
    EXPECT_EQ(h, hash_mix(seed + 0x9e3779b9 + 42));
  }
}

TEST(FockState, HashTellsApartCodesOfEveryTailLength) {
  // Every tail length 0..7 past a full block: shifting one photon must change the hash.
  for (int n = 1; n <= 17; ++n) {
    FockState a(4, n), b(4, n);
    // increment moves one photon from mode 0 to mode 1, which changes only the last code byte.
    b.increment();
    EXPECT_NE(a.hash(), b.hash()) << n;
  }
}

// ---------------------------------------------------------------- buffer forms

TEST(CodeBuffer, FormsCopiesAndMoves) {
  using Buffer = FockState::code_buffer_t;
  // Up to 8 code bytes are stored inline; from 9 bytes the buffer owns heap storage.
  EXPECT_TRUE(Buffer(8).is_inline());
  EXPECT_TRUE(Buffer(9).is_owned());
  EXPECT_TRUE(Buffer(0).is_inline());

  const Code bytes = {0, 0, 1, 1, 2, 2, 3, 3, 3, 3};
  Buffer view = Buffer::view(bytes.data(), bytes.size());
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.data(), bytes.data());
  // A view shorter than 9 bytes is copied inline instead of pointing at the caller's bytes.
  EXPECT_TRUE(Buffer::view(bytes.data(), 8).is_inline());  // short codes are copied in

  // Copying a view makes an owned copy, so the copy outlives the viewed bytes.
  const Buffer copy(view);
  EXPECT_TRUE(copy.is_owned());
  EXPECT_NE(copy.data(), bytes.data());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin(), bytes.end()));

  Buffer assigned(3);
  assigned = view;
  EXPECT_TRUE(assigned.is_owned());

  Buffer moved(std::move(assigned));
  EXPECT_TRUE(moved.is_owned());
  // A moved-from buffer is left empty and inline.
  EXPECT_TRUE(assigned.empty() && assigned.is_inline());

  // 8191 entries is the largest buffer; 8192 is rejected at construction.
  EXPECT_THROW_MSG(Buffer(8192), std::runtime_error, "Fock state code buffer is limited to 8191 photons");
  EXPECT_EQ(Buffer(8191).size(), 8191u);
}

TEST(FockState, ViewStatesBehaveAsOwnedOnes) {
  const Code bytes = {0, 0, 1, 1, 2, 2, 3, 3, 3, 3};
  const Code original = bytes;
  // The bytes {0,0,1,1,2,2,3,3,3,3} describe 4 modes with counts {2,2,2,4}.
  FockState view(4, FockState::code_buffer_t::view(bytes.data(), bytes.size()));
  const FockState owned({2, 2, 2, 4});
  EXPECT_TRUE(view.code().is_view());
  EXPECT_TRUE(owned.code().is_owned());
  EXPECT_EQ(view, owned);
  EXPECT_EQ(view.hash(), owned.hash());

  const FockState copy(view);
  EXPECT_TRUE(copy.code().is_owned());
  EXPECT_EQ(copy, owned);

  // Changing a view state makes it own its bytes first; the owner's bytes stay.
  EXPECT_TRUE(view.increment());
  // The view turns into an owned buffer before changing, so the caller's bytes are never written
  // through.
  EXPECT_TRUE(view.code().is_owned());
  // One photon moves from mode 2 into mode 3, giving {2,2,1,5}.
  EXPECT_EQ(view.to_vect(), (Counts{2, 2, 1, 5}));
  EXPECT_EQ(bytes, original);

  // A zero-length view gives two empty modes; its pointer is never read.
  FockState last(2, FockState::code_buffer_t::view(bytes.data() + 1, 0));
  EXPECT_EQ(last, FockState(2));
}

// ---------------------------------------------------------------- limits of combined states

TEST(FockState, CodeBufferLimitIsCheckedBeforeAnyChange) {
  const char* limit = "Fock state code buffer is limited to 8191 photons";
  FockState a = one_mode(4096);
  // 4096 + 4096 = 8192 photons exceeds the buffer, and a must be left as it was.
  EXPECT_THROW_MSG(a *= one_mode(4096), std::runtime_error, limit);
  EXPECT_EQ(a, one_mode(4096));
  EXPECT_THROW_MSG((void)a.merge(one_mode(4096)), std::runtime_error, limit);
  // One photon raised to the power 8192 gives 8192 photons, one too many.
  EXPECT_THROW_MSG((void)fs({0, 1}).pow(8192), std::runtime_error, limit);
  // An exponent near the top of unsigned range still reports the buffer limit.
  EXPECT_THROW_MSG((void)one_mode(4096).pow(0xffffffffu), std::runtime_error, limit);

  a *= one_mode(4095);
  EXPECT_EQ(a.n(), 8191);
  EXPECT_EQ(a.m(), 2);
  EXPECT_EQ(a[1], 4095);
  EXPECT_EQ(one_mode(4096).merge(one_mode(4095)).n(), 8191);

  const FockState big = one_mode(8191) * FockState(1);
  // Putting one photon into the empty mode 1 gives 8192 photons. Replacing mode 0's 8191 photons
  // with one photon is allowed.
  EXPECT_THROW_MSG((void)big.set_slice(FockState(1, 1), 1, 2), std::runtime_error, limit);
  EXPECT_EQ(big.set_slice(FockState(1, 1), 0, 1), fs({1, 0}));
}

TEST(FockState, ModeCountOfProductsIsCapped) {
  const char* size = "Fock state size is capped from 0 to 256 modes";
  FockState a(200, 1);
  // 200 + 57 = 257 modes is rejected whether or not the added modes hold photons, and a is left
  // unchanged.
  EXPECT_THROW_MSG(a *= FockState(57, 1), std::runtime_error, size);
  EXPECT_THROW_MSG(a *= FockState(57), std::runtime_error, size);
  EXPECT_EQ(a, FockState(200, 1));
  a *= FockState(56, 1);
  EXPECT_EQ(a.m(), 256);
  // The second photon is the single photon of the appended 56-mode state, at mode 200.
  EXPECT_EQ(a.photon2mode(1), 200);
  // 129 modes squared gives 258 modes, and 2 modes to the power 129 gives 258 too.
  EXPECT_THROW_MSG((void)FockState(129, 1).pow(2), std::runtime_error, size);
  EXPECT_THROW_MSG((void)FockState(2).pow(129), std::runtime_error, size);
  EXPECT_EQ(FockState(128, 1).pow(2).photon2mode(1), 128);
  // A zero-mode state stays empty under any power.
  EXPECT_EQ(FockState().pow(1000), FockState());
}

// ---------------------------------------------------------------- building states

TEST(FockState, ProductPowerMerge) {
  // The product appends the second state's modes after the first's.
  EXPECT_EQ(fs({1, 0}) * fs({0, 1}), fs({1, 0, 0, 1}));
  EXPECT_EQ(fs({0, 0}) * fs({2}), fs({0, 0, 2}));
  EXPECT_EQ(fs({1, 2}) * fs({0, 0}), fs({1, 2, 0, 0}));
  EXPECT_EQ(fs({1, 0}).pow(3), fs({1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(fs({3, 1}).pow(3), fs({3, 1, 3, 1, 3, 1}));  // 12 photons: heap result
  EXPECT_EQ(fs({1, 0}).pow(0).to_str(), "|>");
  EXPECT_EQ(FockState(2).pow(3), FockState(6));

  // Merge adds counts mode by mode, so both states need the same number of modes.
  EXPECT_EQ(fs({1, 0}).merge(fs({1, 1})), fs({2, 1}));
  EXPECT_EQ(fs({0, 5, 1}).merge(fs({4, 0, 3})), fs({4, 5, 4}));
  const FockState two_modes = fs({1, 0});
  EXPECT_THROW_MSG((void)fs({1}).merge(two_modes), std::runtime_error, "Cannot merge fock states of different length");
  EXPECT_THROW_MSG((void)FockState(1).merge(two_modes), std::runtime_error,
                   "Cannot merge fock states of different length");

  // A photon-less accumulator takes a temporary over, whatever its mode count.
  EXPECT_EQ(FockState(1).merge(fs({0, 2, 1})), fs({0, 2, 1}));
  // fs({1}) holds a photon, so it no longer takes the other state over, and the lengths must
  // match.
  EXPECT_THROW_MSG((void)fs({1}).merge(fs({1, 0})), std::runtime_error, "Cannot merge fock states of different length");
}

TEST(FockState, ThresholdDetection) {
  EXPECT_EQ(fs({3, 0, 2}).threshold_detection(), fs({1, 0, 1}));
  EXPECT_EQ(fs({0, 1}).threshold_detection(), fs({0, 1}));
  // Each mode is capped at the given count: {3,0,2} at 2 becomes {2,0,2}. The default cap is 1.
  EXPECT_EQ(fs({3, 0, 2}).threshold_detection(2), fs({2, 0, 2}));
  EXPECT_EQ(fs({3, 0, 2}).threshold_detection(5), fs({3, 0, 2}));
  EXPECT_EQ(fs({9, 1, 4}).threshold_detection(3), fs({3, 1, 3}));
  // A cap of zero is rejected rather than yielding the empty counts.
  EXPECT_THROW_MSG((void)fs({3, 0, 2}).threshold_detection(0), std::invalid_argument, "detections must be positive");
}

TEST(FockState, Prodnfact) {
  EXPECT_DOUBLE_EQ(fs({2, 3}).prodnfact(), 12.0);
  EXPECT_DOUBLE_EQ(FockState(4).prodnfact(), 1.0);
  EXPECT_DOUBLE_EQ(fs({4, 1, 0, 5}).prodnfact(), 24.0 * 120.0);
  // 170! still fits in a double; the result is compared with tgamma(171), which is 170!.
  EXPECT_NEAR(FockState(1, 170).prodnfact() / std::tgamma(171.0), 1.0, 1e-12);
  EXPECT_THROW_MSG((void)FockState(1, 171).prodnfact(), std::overflow_error,
                   "overflow error in FockState::prodnfact()");
}

// ---------------------------------------------------------------- queries

TEST(FockState, ModeAndPhotonQueries) {
  const FockState s = fs({1, 0, 2});
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], 2);
  EXPECT_EQ(s.mode2photon(0), 0);
  // mode2photon gives the code position of the mode's first photon, or -1 for an empty mode. For
  // code {0,2,2}, mode 2 starts at position 1.
  EXPECT_EQ(s.mode2photon(1), -1);
  EXPECT_EQ(s.mode2photon(2), 1);
  EXPECT_EQ(s.photon2mode(2), 2);
  EXPECT_THROW_MSG((void)s[3], std::out_of_range, "invalid mode");
  EXPECT_THROW_MSG((void)s[-1], std::out_of_range, "invalid mode");
  EXPECT_THROW_MSG((void)s.photon2mode(3), std::out_of_range, "photon index out of range");
  EXPECT_THROW_MSG((void)s.photon2mode(-1), std::out_of_range, "photon index out of range");
  EXPECT_THROW_MSG((void)s.mode2photon(3), std::out_of_range, "mode index out of range");

  std::vector<int> counts = {7, 7, 7, 7, 7};
  s.to_vect(counts);
  // The output vector is resized to m, so stale trailing entries disappear.
  EXPECT_EQ(counts, (Counts{1, 0, 2}));
}

// ---------------------------------------------------------------- slices

struct SliceCase {
  Counts state;
  int start, end, step;
  Counts expected;
};

std::string describe(const SliceCase& c) {
  return fmt::format("{} from {} to {} by {}", fmt::join(c.state, " "), c.start, c.end, c.step);
}
void PrintTo(const SliceCase& c, std::ostream* os) { *os << describe(c); }

class FockSliceTest : public testing::TestWithParam<SliceCase> {};

TEST_P(FockSliceTest, MatchesPythonSlices) {
  const SliceCase& c = GetParam();
  // Slices follow Python rules: a negative start counts from the end, bounds are clamped, and
  // start >= end gives no modes. For example, 0 to 5 by 3 keeps modes 0 and 3, giving {1,4}.
  const FockState r = fs(c.state).slice(c.start, c.end, c.step);
  EXPECT_EQ(r, fs(c.expected)) << r.to_str();
}

INSTANTIATE_TEST_SUITE_P(Table, FockSliceTest,
                         testing::Values(SliceCase{{1, 2, 3, 4, 5}, 1, 4, 2, {2, 4}},
                                         SliceCase{{1, 2, 3, 4, 5}, -2, 5, 1, {4, 5}},
                                         SliceCase{{1, 2, 3, 4, 5}, 3, 1, 1, {}},
                                         SliceCase{{1, 2, 3, 4, 5}, 0, 99, 1, {1, 2, 3, 4, 5}},
                                         SliceCase{{1, 2, 3, 4, 5}, -99, -3, 1, {1, 2}},
                                         SliceCase{{1, 2, 3, 4, 5}, 0, 5, 3, {1, 4}},
                                         SliceCase{{1, 2, 3, 4, 5}, 7, 9, 1, {}},
                                         SliceCase{{0, 0, 9, 0, 0}, 0, 5, 2, {0, 9, 0}}),
    testutil::named_by([](const SliceCase& c) { return describe(c); }, true));

TEST(FockState, CheckSliceNormalises) {
  const FockState s = fs({1, 2, 3, 4, 5});
  int start = -2, end = 99, modes = -1, photons = -1;
  s._check_slice(start, end, 1, modes, photons);
  // Start -2 on 5 modes becomes 3 and end 99 is clamped to 5, leaving 2 modes that hold 4 + 5 = 9
  // photons.
  EXPECT_EQ(std::vector<int>({start, end, modes, photons}), std::vector<int>({3, 5, 2, 9}));
  start = 7, end = 2;
  s._check_slice(start, end, 2, modes, photons);
  // An inverted range keeps start 7 and end 2 as given and reports 0 modes and 0 photons.
  EXPECT_EQ(std::vector<int>({start, end, modes, photons}), std::vector<int>({7, 2, 0, 0}));
}

TEST(FockState, SliceStepBelowOneIsRejected) {
  const FockState s = fs({1, 2, 3});
  EXPECT_THROW_MSG((void)s.slice(0, 3, 0), std::invalid_argument, "slice step must be at least 1");
  // Unlike Python, a negative step is rejected rather than reversing the slice.
  EXPECT_THROW_MSG((void)s.slice(2, 0, -1), std::invalid_argument, "slice step must be at least 1");
}

struct SetSliceCase {
  Counts state, other;
  int start, end;
  Counts expected;
};

std::string describe(const SetSliceCase& c) {
  return fmt::format("{} set {} from {} to {}", fmt::join(c.state, " "), fmt::join(c.other, " "), c.start, c.end);
}
void PrintTo(const SetSliceCase& c, std::ostream* os) { *os << describe(c); }

class FockSetSliceTest : public testing::TestWithParam<SetSliceCase> {};

TEST_P(FockSetSliceTest, ReplacesModes) {
  const SetSliceCase& c = GetParam();
  const FockState s = fs(c.state);
  // set_slice returns a new state; the next check confirms the source is untouched.
  EXPECT_EQ(s.set_slice(fs(c.other), c.start, c.end), fs(c.expected));
  EXPECT_EQ(s, fs(c.state));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FockSetSliceTest,
    testing::Values(SetSliceCase{{1, 2, 3}, {9}, 1, 2, {1, 9, 3}},
                    SetSliceCase{{1, 2, 3}, {0, 4}, 0, 2, {0, 4, 3}},
                    SetSliceCase{{1, 2, 3}, {5, 6}, -2, 3, {1, 5, 6}},
                    SetSliceCase{{1, 2, 3}, {}, 1, 1, {1, 2, 3}},
                    SetSliceCase{{1, 2, 3}, {7, 7, 7}, 0, 99, {7, 7, 7}},
                    // An inverted section is empty: nothing is replaced, no photon counted twice.
                    SetSliceCase{{1, 2, 3}, {}, 2, 1, {1, 2, 3}},
                    SetSliceCase{{4, 5, 6, 7}, {}, 3, 0, {4, 5, 6, 7}},
                    SetSliceCase{{1, 2, 3}, {}, 200, 0, {1, 2, 3}}),
    testutil::named_by([](const SetSliceCase& c) { return describe(c); }, true));

TEST(FockState, SetSliceRejectsWrongReplacement) {
  EXPECT_THROW_MSG((void)fs({1, 2, 3}).set_slice(fs({9, 9}), 1, 2), std::invalid_argument,
                   "invalid FockState to replace in slice");
  // An inverted section accepts only an empty replacement; one mode there is rejected.
  EXPECT_THROW_MSG((void)fs({1, 2, 3}).set_slice(fs({9}), 2, 1), std::invalid_argument,
                   "invalid FockState to replace in slice");
}

TEST(FockState, RemoveModes) {
  const FockState s = fs({1, 2, 3, 4});
  // Duplicate indices count once and their order does not matter: {0,2,0} removes modes 0 and 2.
  EXPECT_EQ(s.remove_modes({0, 2, 0}), fs({2, 4}));
  EXPECT_EQ(s.remove_modes({3, 1}), fs({1, 3}));
  EXPECT_EQ(s.remove_modes({0, 1, 2, 3}), FockState(0));
  EXPECT_EQ(s.remove_modes({}), s);
  EXPECT_THROW_MSG((void)s.remove_modes({4}), std::runtime_error, "Mode index to remove out of bound");
  // The counts constructor's limits apply to what is left.
  const FockState heavy = FockState(1, 150) * FockState(1, 150) * FockState(1);
  EXPECT_THROW_MSG((void)heavy.remove_modes({2}), std::runtime_error,
                   "Fock state number of photons is capped to 256");
}

}  // namespace
