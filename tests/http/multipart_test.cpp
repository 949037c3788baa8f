// The multipart reader on its own: well-formed forms in any split, and the malformed ones it
// must refuse.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/multipart_parts.h"

namespace orvane::http {
namespace {

// The type must be multipart/form-data, in whatever letter case; multipart/mixed gives nothing
// even with a boundary. A quoted boundary comes back without its quotes and may hold a blank.
TEST(Multipart, BoundaryOfTheMediaType) {
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartReader::boundaryOf("Multipart/Form-Data;boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data"), std::nullopt);
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(MultipartReader::boundaryOf("application/json"), std::nullopt);
  // An opening quote without its closing one gives no boundary, rather than the rest of the text.
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=\"abc"), std::nullopt);
  // RFC 2046 allows at most 70 characters in a boundary, so 71 is the shortest length to refuse.
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'x')),
            std::nullopt);
}

TEST(Multipart, ReadsPartsWhateverTheSplit) {
  // The first content holds \r\n--Xy- and \r\n--X, which begin like the delimiter \r\n--XyZ but
  // must come back as content. The line break before a delimiter belongs to the delimiter, so the
  // second part is empty.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"brief.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "Zeile 1\r\n--Xy-\r\n--X\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  // Pieces of one byte cut through each delimiter and header; body.size() hands over the whole
  // form in one write.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
    SCOPED_TRACE(piece);
    testing::CollectedParts got;
    MultipartReader reader("XyZ", got);
    for (std::size_t i = 0; i < body.size(); i += piece) reader.write(body.substr(i, piece));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(got.parts.size(), 2u);
    EXPECT_EQ(got.parts[0].name, "file");
    EXPECT_EQ(got.parts[0].filename, "brief.txt");
    EXPECT_EQ(got.parts[0].type, "text/plain");
    EXPECT_EQ(got.parts[0].content, "Zeile 1\r\n--Xy-\r\n--X");
    EXPECT_EQ(got.parts[1].name, "note");
    EXPECT_EQ(got.parts[1].content, "");
  }
}

TEST(Multipart, RefusesMalformedForms) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"no closing delimiter",
       "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--b\r\n"},
      {"cut inside a part", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc"},
      {"no content disposition", "--b\r\nContent-Type: text/plain\r\n\r\nabc\r\n--b--"},
      {"disposition without name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b--"},
      {"header line without colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--"},
      {"garbage after delimiter", "--bjunk\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"},
      {"endless part header", "--b\r\nX: " + std::string(10000, 'a')},
      {"empty body", ""},
  };
  // A refusal may arise during the write or at the end of the input; finish() reports both, so the
  // table needs no column for the moment of failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CollectedParts got;
    MultipartReader reader("b", got);
    reader.write(c.body);
    EXPECT_FALSE(reader.finish());
  }
}

TEST(Multipart, TooManyPartsAreRefused) {
  std::string body;
  // The <= writes kMaxParts + 1 well-formed parts and the closing delimiter follows, so the count
  // is what makes this form fail.
  for (std::size_t i = 0; i <= MultipartReader::kMaxParts; ++i) {
    body += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  }
  body += "--b--";
  testing::CollectedParts got;
  MultipartReader reader("b", got);
  reader.write(body);
  EXPECT_TRUE(reader.failed());
  // The parts up to the limit have already reached the receiver when the reader fails.
  EXPECT_EQ(got.parts.size(), MultipartReader::kMaxParts);
}

}  // namespace
}  // namespace orvane::http
