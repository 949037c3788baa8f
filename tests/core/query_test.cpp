/*
 * Checks the decoding of raw query strings, both into a map from name to values and as the lookup
 * of a single name.
 */
#include "core/query.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Query, DecodesPairsLikeAForm) {
  struct Case {
    std::string raw;
    QueryValues want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"limit=20", {{"limit", {"20"}}}},
      {"tag=a&tag=b&x", {{"tag", {"a", "b"}}, {"x", {""}}}},
      {"q=gr%C3%BC%6E+tee&&", {{"q", {"grün tee"}}}},
      {"a=1=2", {{"a", {"1=2"}}}},
      // Broken escapes and ";" drop only their own pair.
      {"bad=%zz&ok=1&half=%4&semi=1;2", {{"ok", {"1"}}}},
  };
  // In the "q" case %C3%BC becomes ü, %6E becomes n and "+" a blank, while the empty pairs after
  // "&&" vanish.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(parseQuery(tc.raw), tc.want);
  }
  // The first of several values wins.
  EXPECT_EQ(queryValue("limit=5&limit=7", "limit"), "5");
  EXPECT_EQ(queryValue("limits=5", "limit"), "");
}

}  // namespace
}  // namespace orvane
