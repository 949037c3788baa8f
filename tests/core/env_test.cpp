/*
 * Sets real environment variables and reads them back through typed readers, each called with a
 * default for unusable values. The variables belong to the whole process and outlast a test, so
 * every group of tests uses names of its own.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane {
namespace {

struct EnvCase {
  const char* value;  // nullptr: unset
  const char* name;
};

// nullptr removes the variable, which differs from setting it to an empty string. An existing
// value is overwritten, so cases can follow each other under one name.
void setVar(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(EnvReaders, IntegerReaderFallsBackOnAnythingButPositiveIntegers) {
  struct Case {
    const char* value;
    // Spaces around a number are accepted, but "12.5" gives the default and isn't cut to 12.
    std::int64_t want;
  } cases[] = {{nullptr, 16384}, {"0", 16384},     {"-5", 16384}, {"abc", 16384},
               {"   ", 16384},   {" 4096 ", 4096}, {"+12", 12},   {"12.5", 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    setVar("ORVANE_TEST_INT", c.value);
    EXPECT_EQ(envInt("ORVANE_TEST_INT", 16384), c.want);
  }
}

TEST(EnvReaders, FloatReaderAcceptsZeroAndExponents) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {{"0", 0}, {"-0.1", 0.15}, {"1e-1", 0.1}, {"x", 0.15}, {" 0.7 ", 0.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setVar("ORVANE_TEST_FLOAT", c.value);
    EXPECT_DOUBLE_EQ(envFloat("ORVANE_TEST_FLOAT", 0.15), c.want);
  }
}

TEST(EnvReaders, BoolReaderKnowsEnglishWordsOnly) {
  struct Case {
    const char* value;
    // "nein" isn't recognised, so it gives the default, here true, and not false.
    bool want;
  } cases[] = {{"Off", false}, {"ON", true},   {" yes ", true},
               {"0", false},   {"nein", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setVar("ORVANE_TEST_BOOL", c.value);
    EXPECT_EQ(envBool("ORVANE_TEST_BOOL", true), c.want);
  }
}

TEST(EnvReaders, PrimaryNameWinsWhenNonEmpty) {
  setenv("ORVANE_TEST_A", "x", 1);
  setenv("VELORAN_TEST_A", "y", 1);
  EXPECT_EQ(envEither("ORVANE_TEST_A", "VELORAN_TEST_A", "d"), "x");
  // An empty primary name counts as unset, so the second name is used, and the default only after
  // that.
  setenv("ORVANE_TEST_A", "", 1);
  EXPECT_EQ(envEither("ORVANE_TEST_A", "VELORAN_TEST_A", "d"), "y");
  unsetenv("VELORAN_TEST_A");
  EXPECT_EQ(envEither("ORVANE_TEST_A", "VELORAN_TEST_A", "d"), "d");
  setenv("ORVANE_TEST_A", "  ", 1);
  EXPECT_EQ(env("ORVANE_TEST_A", "d"), "  ");  // not trimmed
}

}  // namespace
}  // namespace orvane
