#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/config.hpp"

/// Asserts that `stmt` throws exactly `exc_type` (or a subclass) whose what()
/// is `msg`, character for character.
#define EXPECT_THROW_MSG(stmt, exc_type, msg)                                  \
  do {                                                                         \
    bool lucerna_thrown_ = false;                                              \
    try {                                                                      \
      stmt;                                                                    \
    } catch (const exc_type& e) {                                              \
      lucerna_thrown_ = true;                                                  \
      EXPECT_EQ(std::string(e.what()), std::string(msg));                      \
    } catch (...) {                                                            \
      ADD_FAILURE() << #stmt " threw an exception of another type";           \
      lucerna_thrown_ = true;                                                  \
    }                                                                          \
    if (!lucerna_thrown_) ADD_FAILURE() << #stmt " did not throw " #exc_type; \
  } while (0)

/// Test base that restores the global configuration after each test, so that a test may change
/// thread counts or precision freely. `Base` is ::testing::Test or a TestWithParam.
template <class Base = ::testing::Test>
class RestoresConfig : public Base {
 protected:
  void TearDown() override { config = saved_; }
  Config saved_ = config;
};
