/*
 * Checks how free-text amounts are multiplied and added: text that reads as a number is
 * calculated, and other text is kept as it was written. Both tests walk a table and compare exact
 * strings, so the way a number is printed is tested along with the arithmetic.
 */
#include <gtest/gtest.h>

#include "automation/home_automation.h"

namespace orvane {
namespace {

TEST(QuantityTest, ScaleQuantity) {
  struct Case {
    const char* q;
    double factor;
    const char* want;
  } cases[] = {
      {"200", 1.5, "300"},
      {"1", 0.5, "0.5"},
      {"1,5", 0.5, "0.75"},  // decimal comma read, point written
      {"1,5", 1, "1,5"},     // factor 1 keeps the written form
      {"  3 ", 1, "3"},      // ...trimmed
      {" 2 ", 2, "4"},
      {"", 2, ""},
      {"eine Prise", 0.5, "eine Prise"},
      {"1/2", 2, "1/2"},
      {"2 EL", 2, "2 EL"},
      {"inf", 2, "inf"},      // not an amount
      {"1e400", 2, "1e400"},  // out of range: kept as text
      {"1e3", 2, "2000"},     // exponent in, plain decimal out
      {"+4", 0.25, "1"},
      {"-1", 3, "-3"},
      {"0.1", 3, "0.30000000000000004"},
      {"1e21", 1.5, "1500000000000000000000"},
      {"3", 1.0 / 3.0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.q) + " x " + std::to_string(c.factor));
    EXPECT_EQ(scaleQuantity(c.q, c.factor), c.want);
  }
}

// Two numbers are added, so "0,5" and "1,25" give "1.75". If either side is not a number, both
// texts are joined with " + " in their given order, even when they are equal. An empty side drops
// out without leaving a separator.
TEST(QuantityTest, MergeQuantity) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"200", "300", "500"},
      {"0,5", "1,25", "1.75"},
      {"200", "etwas", "200 + etwas"},
      {"etwas", "200", "etwas + 200"},
      {"", "300", "300"},
      {"200", "", "200"},
      {"", "", ""},
      {"1 Prise", "1 Prise", "1 Prise + 1 Prise"},
      {"0.1", "0.2", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(mergeQuantity(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace orvane
