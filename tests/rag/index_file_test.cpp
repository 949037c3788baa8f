/*
 * Feeds the same text to two decoders of the index file, decodeIndexFile and the generic
 * json::decodeAll. Both must accept it or both reject it, with equal chunks on success and,
 * outside a few kinds of broken text, equal messages on failure. The table holds no expected
 * values, so a row shows agreement and not what the right result is. A separate test states the
 * result for a byte that is not UTF-8.
 */
#include "rag/index_file.h"

#include <gtest/gtest.h>

namespace orvane::rag {
namespace {

// The streaming reader must decode exactly as the generic record decoder does, which reads the
// whole file into a JSON tree first.
TEST(DecodeIndexFile, AgreesWithTheGenericDecoder) {
  // Rows called written form keep the member order in which an index is saved, some with one
  // detail off, such as 01 or 1. as a number. Raw strings pass an escape on as written, so the
  // decoders do the unescaping; the control character row uses a plain string because it must
  // contain a real tab.
  const std::pair<const char*, std::string> cases[] = {
      {"written form",
       R"([{"id":"d#0","documentId":"d","name":"a.txt","text":"x","embedding":[0.5,-1,1e-7]}])"},
      {"empty list", "[]"},
      {"written form, several chunks and escapes",
       R"([{"id":"a#0","documentId":"a","name":"x \u003cy\u003e \u0026 \"q\" \\ \/",)"
       R"("text":"Zeile\nTab\t\u00e4 \ud83d\ude00 \u0000 \b\f\r","embedding":[]},)"
       R"({"id":"a#1","documentId":"a","name":"ä","text":"","embedding":)"
       R"([-0,0,1e-7,1.5e+21,0.10000000149011612,-3.25E-2,123456789]}])"},
      {"written form with a leading zero", R"([{"id":"a","documentId":"a","name":"",)"
                                           R"("text":"","embedding":[01]}])"},
      {"written form with a bare dot", R"([{"id":"a","documentId":"a","name":"",)"
                                       R"("text":"","embedding":[1.]}])"},
      {"written form with a raw control character",
       "[{\"id\":\"a\tb\",\"documentId\":\"a\",\"name\":\"\",\"text\":\"\",\"embedding\":[]}]"},
      {"written form with a lone surrogate", R"([{"id":"\ud800","documentId":"a","name":"",)"
                                             R"("text":"","embedding":[]}])"},
      {"written form with blanks", R"([ {"id":"a","documentId":"a","name":"n","text":"t",)"
                                   R"("embedding":[ 1 , 2 ]} ])"},
      {"null file", "null"},
      {"keys in other case, unknown members skipped",
       R"([{"ID":"d#0","DOCUMENTID":"d","Name":"n","extra":{"embedding":[9],"id":"no"},)"
       R"("more":[[1],{"a":[2]}],"Embedding":[1,2,3],"tExT":"t"}])"},
      {"exact key wins over a folded one", R"([{"ID":"a","id":"b","Id":"c"}])"},
      {"null members and elements",
       R"([null,{"id":null,"embedding":null},{"id":"x","embedding":[1,null,3]}])"},
      {"integers and big numbers", R"([{"embedding":[1,-2,18446744073709551615,1e300]}])"},
      {"escapes and umlauts", R"([{"text":"Gr\u00fc\u00dfe \"zu\" <Hause>\n","name":"ä"}])"},
      {"text not a string", R"([{"id":"d#0","text":5,"embedding":[1]}])"},
      {"embedding not a list", R"([{"embedding":"1,2"}])"},
      {"embedding holds a string", R"([{"embedding":[1,"2"]}])"},
      {"embedding holds a list", R"([{"embedding":[[1]]}])"},
      {"name is an object", R"([{"name":{"a":1}}])"},
      {"element is a number", "[1,{}]"},
      {"file is an object", R"({"id":"x"})"},
      {"file is a string", R"("x")"},
      {"cut off", R"([{"id":"d#0","embed)"},
      {"trailing garbage", "[] x"},
      {"only blanks", "  \n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::vector<Chunk> want;
    auto generic = json::decodeAll(text, want);
    auto got = decodeIndexFile(text);
    // The code after this looks only at got to tell success from failure. The message is built
    // only on a mismatch, when exactly one side holds an error to read.
    ASSERT_EQ(got.has_value(), generic.has_value())
        << (got ? "generic: " + generic.error().message : "stream: " + got.error().message);
    if (!got) {
      // The row's name picks the check: with cut, garbage or blanks in it the wording may differ,
      // so renaming a row can switch the message check on or off.
      if (std::string_view(name).find("cut") == std::string_view::npos &&
          std::string_view(name).find("garbage") == std::string_view::npos &&
          std::string_view(name).find("blanks") == std::string_view::npos) {
        EXPECT_EQ(got.error().message, generic.error().message);  // type errors read the same
      }
      continue;
    }
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].ID, want[i].ID);
      EXPECT_EQ((*got)[i].DocumentID, want[i].DocumentID);
      EXPECT_EQ((*got)[i].Name, want[i].Name);
      EXPECT_EQ((*got)[i].Text, want[i].Text);
      // Compared exactly, since both decoders must round a number to the same float; 0 and -0
      // count as equal.
      EXPECT_EQ((*got)[i].Embedding, want[i].Embedding);
    }
  }
}

TEST(DecodeIndexFile, RepairsInvalidUtf8) {
  // The literal is split because b is a hex digit and would otherwise join the escape before it.
  auto got = decodeIndexFile(
      "[{\"text\":\"a\xff"
      "b\"}]");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)[0].Text,
            "a\uFFFD"
            "b");
}

}  // namespace
}  // namespace orvane::rag
