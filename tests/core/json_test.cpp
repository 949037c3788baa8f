/*
 * Covers the JSON layer in both directions: structs to text, text to structs, and text to a
 * generic value. The structs below describe their members through jsonFields overloads, and encode
 * and decodeFirst work from those descriptions. Encoding tests compare exact text, because key
 * order, omission and escapes are part of the contract. Decoding tests also look at the target
 * after an error, since fields that did decode are kept.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/strings.h"

namespace orvane {

struct Inner {
  std::string Name, Unit;
};
// The pointer has no name and is not read; its type alone selects the overload for the struct.
constexpr auto jsonFields(const Inner*) {
  return std::make_tuple(json::field("name", &Inner::Name),
                         json::field("unit", &Inner::Unit, json::Omit::Empty));
}

// Items is optional so that an unset list (null) and an empty one ([]) stay distinct, while Tags
// is left out when empty.
struct Outer {
  std::string ID;
  std::int64_t Count = 0;
  double Score = 0;
  bool Flag = false;
  std::optional<std::vector<Inner>> Items;
  std::vector<std::string> Tags;
};
constexpr auto jsonFields(const Outer*) {
  using json::field;
  // The order here is the order of the keys in the output.
  return std::make_tuple(field("id", &Outer::ID), field("count", &Outer::Count, json::Omit::Empty),
                         field("score", &Outer::Score), field("flag", &Outer::Flag),
                         field("items", &Outer::Items),
                         field("tags", &Outer::Tags, json::Omit::Empty));
}

// One field for each integer width and sign the range checks must respect.
struct Sized {
  int Servings = 0;
  std::int64_t Total = 0;
  std::uint32_t Port = 0;
};
constexpr auto jsonFields(const Sized*) {
  using json::field;
  return std::make_tuple(field("servings", &Sized::Servings), field("total", &Sized::Total),
                         field("port", &Sized::Port));
}

namespace {

TEST(JsonEncode, KeysInOrderWithOmissionAndEscapes) {
  Outer o;
  o.ID = "<b>&";
  o.Score = 0.15;
  // Count is 0 and Tags is empty, so both vanish; Flag has no Omit and is written although it is
  // false.
  EXPECT_EQ(json::encode(o),
            R"({"id":"\u003cb\u003e\u0026","score":0.15,"flag":false,"items":null})");
  o.Items.emplace();
  o.Count = 3;
  o.Tags = {"a"};
  EXPECT_EQ(
      json::encode(o),
      R"({"id":"\u003cb\u003e\u0026","count":3,"score":0.15,"flag":false,"items":[],"tags":["a"]})");
}

TEST(JsonEncode, PrettyFormUsesTwoSpacesAndEmptyBrackets) {
  Outer o;
  o.ID = "x";
  // The empty Unit is omitted, which leaves "name" as the only key of the item.
  o.Items = std::vector<Inner>{{"Mehl", ""}};
  EXPECT_EQ(json::encode(o, json::Indent::Pretty),
            "{\n  \"id\": \"x\",\n  \"score\": 0,\n  \"flag\": false,\n  \"items\": [\n    {\n"
            "      \"name\": \"Mehl\"\n    }\n  ]\n}");
  std::vector<int> empty;
  EXPECT_EQ(json::encode(empty, json::Indent::Pretty), "[]");
}

TEST(JsonEncode, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{100, "100"},
               {0.1, "0.1"},
               {1e-7, "1e-7"},
               {1e21, "1e+21"},
               {123456789, "123456789"},
               {-2.5, "-2.5"},
               {0.000001, "0.000001"}};
  // The cases sit on both sides of the switch to exponents: 0.000001 stays plain and 1e-7 does
  // not.
  for (const auto& c : cases) {
    std::string out;
    json::appendFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  json::appendString(out, std::string("a\xff") + "b\n");
  EXPECT_EQ(out, "\"a\\ufffdb\\n\"");
}

TEST(JsonEncode, EscapesAtEveryPositionOfLongStrings) {
  // Special characters before, inside and after the sixteen-byte blocks of the fast scan.
  for (const char* special : {"<", ">", "&", "\"", "\\", "\n", "\x01", "\xc3\xa4", "\xff"}) {
    // Positions 0 to 39 place the special character in the first block, on the edges at 16 and 32,
    // and beyond them.
    for (size_t at = 0; at < 40; ++at) {
      std::string text(at, 'a');
      text += special;
      // The tail shrinks from 37 to 31 bytes and starts over, so the total length does not stay
      // aligned with the blocks either.
      text += std::string(37 - at % 7, 'b');
      std::string out;
      json::appendString(out, text);
      auto back = json::parse(out);
      ASSERT_TRUE(back) << out;
      // A lone 0xff cannot survive the round trip; the other characters must come back unchanged.
      std::string want = std::string(special) == "\xff" ? validUTF8(text) : text;
      EXPECT_EQ(back->get<std::string>(), want) << "at " << at;
      EXPECT_EQ(out.find_first_of("<>&\x01"), std::string::npos) << out;
    }
  }
}

TEST(JsonDecode, CaseInsensitiveKeysUnknownKeysIgnoredTrailingBytesIgnored) {
  Outer o;
  ASSERT_TRUE(
      json::decodeFirst(R"({"ID":"a","Count":2,"other":1,"ITEMS":[{"Name":"x"}]} trailing)", o));
  EXPECT_EQ(o.ID, "a");
  EXPECT_EQ(o.Count, 2);
  ASSERT_TRUE(o.Items);
  EXPECT_EQ((*o.Items)[0].Name, "x");
}

TEST(JsonDecode, LaterMemberWinsWhenKeysFoldToTheSameField) {
  Outer o;
  ASSERT_TRUE(json::decodeFirst(R"({"id":"exact","ID":"folded"})", o));
  EXPECT_EQ(o.ID, "folded");  // later members still win, as in any object decode
  Outer p;
  ASSERT_TRUE(json::decodeFirst(R"({"ID":"folded","id":"exact"})", p));
  EXPECT_EQ(p.ID, "exact");
}

TEST(JsonDecode, ErrorsForEmptyTruncatedAndWrongTypes) {
  Outer o;
  // "EOF" means that no value began, "unexpected EOF" that one began and was cut off.
  EXPECT_EQ(json::decodeFirst("", o).error().message, "EOF");
  EXPECT_EQ(json::decodeFirst(R"({"id":"a")", o).error().message, "unexpected EOF");
  auto wrong = json::decodeFirst(R"({"id":5,"count":7})", o);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("id"), std::string::npos);
  EXPECT_EQ(o.Count, 7);  // what did decode is kept
  EXPECT_FALSE(json::decodeFirst("[1,2]", o));
  EXPECT_FALSE(json::decodeFirst(R"({"count":1.5})", o));
}

// A plain cast would hide these errors: 18446744073709551615 is 2^64 - 1 and would turn into -1 as
// an int. The message says "int" for every width, so the field name tells the cases apart.
TEST(JsonDecode, NumbersOutsideTheFieldsRangeAreErrorsNotWrappedValues) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"servings":2147483647,"total":-9223372036854775808,"port":4294967295})", ""},
      {R"({"servings":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field servings of type int"},
      {R"({"servings":2147483648})",
       "json: cannot unmarshal number 2147483648 into field servings of type int"},
      {R"({"total":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field total of type int"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type int"},
      {R"({"total":99999999999999999999})",  // past 64 bits: read as a float
       "json: cannot unmarshal number into field total of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Sized s;
    auto decoded = json::decodeFirst(c.body, s);
    // An empty error text marks the one body that must decode; its port is the largest 32-bit
    // value.
    if (*c.error == 0) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(s.Port, 4294967295u);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.error);
      // Holds for every failing case, as each body sets a single field and the members start at 0.
      EXPECT_EQ(s.Servings, 0);  // never a wrapped value
      EXPECT_EQ(s.Total, 0);
    }
  }
}

TEST(JsonParse, LargeObjectKeepsFirstPositionAndLastValueOfARepeatedKey) {
  std::string body = R"({"id":"erster")";
  for (int i = 0; i < 5000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  body += R"(,"k7":"zuletzt","id":"letzter"})";
  auto v = json::parse(body);
  ASSERT_TRUE(v) << v.error().message;
  // 5000 k-keys and "id"; the two repeated keys at the end add no entries.
  ASSERT_EQ(v->size(), 5001u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "id");
  EXPECT_EQ(it.value(), "letzter");
  // "id" is at position 0 and k0 at 1, so k7 is at 8. Its value is the late one, but it has not
  // moved to the end.
  std::advance(it, 8);
  EXPECT_EQ(it.key(), "k7");
  EXPECT_EQ(it.value(), "zuletzt");
  Outer o;
  ASSERT_TRUE(json::decodeFirst(body, o));
  EXPECT_EQ(o.ID, "letzter");
}

TEST(JsonParse, NestingDeeperThanTenThousandIsAnError) {
  // nested(2) gives "[[]]"; the depth is the number of open brackets.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(10000)));
  auto deep = json::parse(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "exceeded max depth");
  auto syntax = json::parse(R"({"a":1,})");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message.starts_with("parse error at line 1"))
      << syntax.error().message;
}

// null means "no value" for a string, which keeps what it had, but resets an optional list that
// was set.
TEST(JsonDecode, NullLeavesScalarsAndClearsLists) {
  Outer o;
  o.ID = "keep";
  o.Items.emplace();
  ASSERT_TRUE(json::decodeFirst(R"({"id":null,"items":null})", o));
  EXPECT_EQ(o.ID, "keep");
  EXPECT_FALSE(o.Items.has_value());
}

}  // namespace
}  // namespace orvane
