/*
 * Tests Symb::Parameter naming, values, text and copying, and VariableManager, which groups free
 * parameters into variables by name. Anonymous parameters are named "__" plus a counter shared by
 * every Parameter in the process; the helpers parse that number and capture the streamed text.
 * Manager tests check which parameters are registered, how equal names share one variable, and the
 * order that merge gives to new names.
 */
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "circuit/parameter.hpp"
#include "circuit/variable_manager.hpp"
#include "test_util.hpp"

using Symb::Parameter;
using Symb::VariableManager;

namespace {

// Drops the "__" prefix and parses the rest as an unsigned number; std::stoull throws if the rest
// is not numeric.
std::uint64_t anonymousNumber(Parameter const& p) { return std::stoull(p.name().substr(2)); }

std::string text(Parameter const& p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

std::vector<std::string> variableNames(VariableManager const& manager) {
  std::vector<std::string> names;
  for (auto const& variable : manager.variables()) names.push_back(variable.front()->name());
  return names;
}

}  // namespace

// A default Parameter, one with an empty name, and a copy of an anonymous one each draw the next
// counter value, so the three numbers are consecutive as long as nothing else creates a Parameter
// between them.
TEST(Parameter, AnonymousNamesAreConsecutiveWhateverTheirOrigin) {
  Parameter first;
  Parameter second("");
  Parameter third(first);
  ASSERT_TRUE(first.isAnonymous());
  EXPECT_EQ(first.name().substr(0, 2), "__");
  EXPECT_EQ(anonymousNumber(second), anonymousNumber(first) + 1);
  EXPECT_EQ(anonymousNumber(third), anonymousNumber(first) + 2);
  EXPECT_TRUE(second.isAnonymous());
  EXPECT_TRUE(third.isAnonymous());
  EXPECT_FALSE(first.hasValue());
}

TEST(Parameter, FixedNamedAndCopiedParameters) {
  Parameter fixed(1.5);
  // A parameter built from a value has an empty name and does not count as anonymous.
  EXPECT_TRUE(fixed.name().empty());
  EXPECT_FALSE(fixed.isAnonymous());
  EXPECT_EQ(fixed.value(), 1.5);
  EXPECT_EQ(text(fixed), "1.5");

  Parameter named("x");
  named.setValue(0.25);
  Parameter copy(named);
  EXPECT_EQ(copy.name(), "x");
  EXPECT_FALSE(copy.isAnonymous());
  EXPECT_EQ(copy.value(), 0.25);
  // The copy is an independent object: changing its value leaves the source at 0.25.
  copy.setValue(2.0);
  EXPECT_EQ(copy.value(), 2.0);
  EXPECT_EQ(named.value(), 0.25);
}

TEST(Parameter, FreeParameterHasNoValue) {
  Parameter free("x");
  EXPECT_THROW_MSG(free.value(), std::runtime_error, "Parameter has no value");
  EXPECT_FALSE(free.hasValue());
}

// A free named parameter prints as its quoted name and a free anonymous one prints nothing; once a
// value is set, the value prints in short form instead of the name.
TEST(Parameter, TextForms) {
  Parameter named("phi");
  EXPECT_EQ(text(named), "\"phi\"");
  EXPECT_EQ(text(Parameter()), "");
  named.setValue(M_PI);
  EXPECT_EQ(text(named), "3.14159");
  EXPECT_EQ(text(Parameter(0.0)), "0");
}

TEST(Parameter, AssignmentDrawsFreshAnonymousName) {
  Parameter source;
  Parameter target("y");
  // Assigning from an anonymous parameter draws a fresh generated name instead of copying the
  // source's; assigning from a named one copies both name and value.
  target = source;
  EXPECT_TRUE(target.isAnonymous());
  EXPECT_NE(target.name(), source.name());
  EXPECT_FALSE(source.hasValue());

  Parameter named("z");
  named.setValue(3.0);
  target = named;
  EXPECT_EQ(target.name(), "z");
  EXPECT_FALSE(target.isAnonymous());
  EXPECT_EQ(target.value(), 3.0);
}

TEST(Parameter, CounterIsSixtyFourBitsWide) {
  // Beyond 2^32 names keep growing instead of wrapping back to __0.
  Symb::detail::raiseAnonymousCounter(4294967295ull);
  Parameter below;
  Parameter above;
  Parameter further(above);
  EXPECT_EQ(below.name(), "__4294967295");
  EXPECT_EQ(above.name(), "__4294967296");
  EXPECT_EQ(further.name(), "__4294967297");
}

TEST(VariableManager, ValuedParametersAreNotRegistered) {
  VariableManager manager;
  // addParameter skips parameters that already hold a value.
  manager.addParameter(std::make_shared<Parameter>(1.5));
  EXPECT_EQ(manager.symbolCount(), 0u);
  EXPECT_EQ(manager.variableCount(), 0u);
}

TEST(VariableManager, EqualNamesFormOneVariable) {
  auto x = std::make_shared<Parameter>("x");
  auto xCopy = std::make_shared<Parameter>(*x);
  VariableManager direct;
  direct.addParameter(x);
  direct.addParameter(xCopy);
  ASSERT_EQ(direct.symbolCount(), 1u);
  EXPECT_EQ(direct.variables()[0].size(), 2u);
  // variableCount counts symbols that still lack a value, while symbolCount counts all of them, so
  // setting x drops the first to 0 and keeps the second at 1.
  EXPECT_EQ(direct.variableCount(), 1u);
  EXPECT_TRUE(direct.setValue("x", 0.5));
  EXPECT_EQ(x->value(), 0.5);
  EXPECT_EQ(xCopy->value(), 0.5);
  EXPECT_EQ(direct.variableCount(), 0u);
  EXPECT_EQ(direct.symbolCount(), 1u);
  // An unknown name changes nothing and returns false.
  EXPECT_FALSE(direct.setValue("y", 1.0));

  // A creator may pick a name that looks generated: it joins that variable.
  auto anonymous = std::make_shared<Parameter>();
  auto lookalike = std::make_shared<Parameter>(anonymous->name());
  VariableManager left, right;
  left.addParameter(anonymous);
  right.addParameter(lookalike);
  left.merge(right);
  EXPECT_EQ(left.symbolCount(), 1u);
  EXPECT_EQ(left.variables()[0].size(), 2u);
}

// Within one manager, names keep the order they were added in. merge keeps the target's names
// where they are and appends new names sorted by byte value: '7' (0x37) < 'B' (0x42) < '_' (0x5F)
// < 'b' (0x62).
TEST(VariableManager, MergeAppendsNewNamesInByteOrder) {
  VariableManager source;
  for (std::string name : {"x", "b", "__3", "B", "7"})
    source.addParameter(std::make_shared<Parameter>(name));
  EXPECT_EQ(variableNames(source), (std::vector<std::string>{"x", "b", "__3", "B", "7"}));

  VariableManager target;
  auto existing = std::make_shared<Parameter>("x");
  target.addParameter(existing);
  target.merge(source);
  // "x" keeps index 0 and gains the other parameter; digits and capitals sort
  // before "__", lower case after.
  EXPECT_EQ(variableNames(target), (std::vector<std::string>{"x", "7", "B", "__3", "b"}));
  EXPECT_EQ(target.variables()[0].size(), 2u);
  // The target's own parameter stays first in the merged variable.
  EXPECT_EQ(target.variables()[0][0], existing);

  // Numbers in names compare as text.
  VariableManager numbered, merged;
  for (std::string name : {"__9", "__10", "__11"})
    numbered.addParameter(std::make_shared<Parameter>(name));
  merged.merge(numbered);
  // Compared as text, "__10" < "__11" < "__9" because '1' sorts before '9'.
  EXPECT_EQ(variableNames(merged), (std::vector<std::string>{"__10", "__11", "__9"}));
}
