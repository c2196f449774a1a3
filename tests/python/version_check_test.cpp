/*
 * Checks `python_version_accepted` against a table of version strings and the verdict each should
 * get. Every accepted row is a 3.10 release, with or without build details. The rejected rows are
 * 3.9, 3.11, "3.100", "3.1" and the empty string. Each case's test name comes from `describe`.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"
#include "version_check.hpp"

struct VersionCase {
  const char* version;
  bool accepted;
};

// The version number alone: the build details add nothing to the name.
std::string describe(const VersionCase& c) {
  const std::string version = c.version;
  // When there is no space, find returns npos and substr keeps the whole string. For example,
  // "3.10" stays "3.10", while "3.10.14 (main) [GCC]" becomes "3.10.14".
  return version.substr(0, version.find(' '));
}
// Failure output shows the full quoted string, build details included.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.version << '"'; }

class PythonVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersion, Predicate) {
  EXPECT_EQ(lucerna_python::python_version_accepted(GetParam().version), GetParam().accepted)
      << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(Table, PythonVersion,
                         testing::Values(VersionCase{"3.10.0 (main, Oct  1 2023) [GCC 12.2.0]", true},
                                         VersionCase{"3.10.14 (main) [GCC]", true},
                                         VersionCase{"3.10", true},
                                         VersionCase{"3.9.18 (main) [GCC]", false},
                                         VersionCase{"3.11.2 (main) [GCC]", false},
                                         VersionCase{"3.100", false},
                                         VersionCase{"3.1", false},
                                         VersionCase{"", false}),
    testutil::named_by([](const VersionCase& c) { return describe(c); }));
