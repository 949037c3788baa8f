/*
 * Checks how text is cut into overlapping chunks, counted in characters. A window is cut after the
 * last sentence mark or line feed beyond two thirds of its size, else at full size; the chunk is
 * trimmed and dropped when blank, and the next window normally starts the overlap before the cut.
 * Whole chunk lists are compared for made-up text, and bounds are checked on a long one.
 */
#include "rag/chunking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/repeat.h"

namespace orvane::rag {
namespace {

using testing::repeat;

// n characters without any sentence boundary whose every window is recognisable.
std::string digits(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + (i / 10) % 26);
  return out;
}

// Overwrites one byte rather than inserting it, so all other offsets stay valid. pos must lie
// inside the text.
std::string withCharAt(const std::string& text, size_t pos, char c) {
  return text.substr(0, pos) + c + text.substr(pos + 1);
}

struct Case {
  const char* name;
  std::string text;
  int size, overlap;
  std::vector<std::string> want;
};

TEST(ChunkText, CutsAtBoundariesBeyondTwoThirds) {
  const std::string plain = digits(500);
  // size 200: floor is start + 133; the character at index 133 is the first that may end a
  // chunk, giving a chunk of 134 characters.
  const std::string at_floor = withCharAt(plain, 132, '.');
  const std::string past_floor = withCharAt(plain, 133, '.');
  // Both marks lie beyond the floor and the later one wins: the first chunk ends after index 180
  // and the next starts at 181 - 20 = 161. There the mark is only at offset 19, so that window
  // runs its full 200 to 361, and the last starts at 341.
  const std::string two_marks = withCharAt(withCharAt(plain, 150, '!'), 180, '?');
  // In the last row the full stop at index 200 ends the first chunk at 201; going back 250 would
  // land before its start, so the next one begins at 201 without overlap.
  const Case cases[] = {
      {"empty", "", 1300, 180, {}},
      {"only white space", " \n\t\u3000 ", 1300, 180, {}},
      {"short text is one trimmed chunk", "  Kurzer Text.\n\n  ", 1300, 180, {"Kurzer Text."}},
      {"text of exactly size", digits(200), 200, 50, {digits(200)}},
      {"no boundary: cut every size, overlapping",
       plain,
       200,
       50,
       {plain.substr(0, 200), plain.substr(150, 200), plain.substr(300, 200)}},
      {"boundary exactly at two thirds is not used",
       at_floor,
       200,
       0,
       {at_floor.substr(0, 200), at_floor.substr(200, 200), at_floor.substr(400)}},
      {"boundary just past two thirds ends the chunk",
       past_floor,
       200,
       0,
       {past_floor.substr(0, 134), past_floor.substr(134, 200), past_floor.substr(334)}},
      {"the last boundary in the window wins",
       two_marks,
       200,
       20,
       {two_marks.substr(0, 181), two_marks.substr(161, 200), two_marks.substr(341)}},
      {"line feed is a boundary and the chunk is trimmed",
       withCharAt(plain, 170, '\n'),
       200,
       0,
       {plain.substr(0, 170), plain.substr(171, 200), plain.substr(371)}},
      {"a window of blanks is dropped but cutting goes on",
       repeat("A", 199) + "\n" + repeat(" ", 200) + "BBBB",
       200,
       0,
       {repeat("A", 199), "BBBB"}},
      {"size below 200 means 1200, negative overlap means 0",
       digits(1500),
       50,
       -3,
       {digits(1500).substr(0, 1200), digits(1500).substr(1200)}},
      {"overlap not below size means size / 5",
       digits(700),
       300,
       300,
       {digits(700).substr(0, 300), digits(700).substr(240, 300), digits(700).substr(480)}},
      {"an overlap reaching back past the start does not loop",
       repeat(repeat("x", 200) + ".", 3),
       300,
       250,
       {repeat("x", 200) + ".", repeat("x", 200) + ".", repeat("x", 200) + "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkText(c.text, c.size, c.overlap), c.want);
  }
}

TEST(ChunkText, CountsCodePointsNotBytes) {
  // 450 umlauts: windows of 200 characters (400 bytes each).
  const std::string umlauts = repeat("ä", 450);
  EXPECT_EQ(ChunkText(umlauts, 200, 0),
            (std::vector<std::string>{repeat("ä", 200), repeat("ä", 200), repeat("ä", 50)}));
  // The boundary after 150 umlauts lies beyond two thirds of the first window.
  const std::string sentence = repeat("ö", 150) + "." + repeat("ü", 100);
  // The cut falls after 151 characters and the overlap of 10 moves the start back to 141, which
  // leaves nine ö and the full stop before the 100 ü.
  EXPECT_EQ(
      ChunkText(sentence, 200, 10),
      (std::vector<std::string>{repeat("ö", 150) + ".", repeat("ö", 9) + "." + repeat("ü", 100)}));
  // A byte that is not UTF-8 is one character and comes out as U+FFFD.
  EXPECT_EQ(ChunkText("a\xff"
                      "b",
                      1300, 180),
            (std::vector<std::string>{"a\uFFFD"
                                      "b"}));
}

TEST(ChunkText, SystemSizesKeepChunksWithinBounds) {
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) {
    text += "Satz " + std::to_string(i) + " über die Heizungswartung und den Ölstand";
    text += i % 7 == 0 ? ".\n" : (i % 5 == 0 ? "! " : " ");
  }
  auto chunks = ChunkText(text, kChunkSize, kChunkOverlap);
  ASSERT_GT(chunks.size(), 10u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    size_t runes = 0;
    // UTF-8 continuation bytes have the top bits 10 and are skipped, so ü counts once though it
    // takes two bytes.
    for (unsigned char c : chunks[i]) runes += (c & 0xC0) != 0x80;
    EXPECT_LE(runes, 1300u);
    // The last chunk is whatever remains and has no lower bound. For the others the floor is 1300
    // * 2 / 3 = 866, and a mark at that index gives 867 characters.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(runes, 867u - 2);  // less any blanks trimmed at the ends
    }
  }
  // Consecutive windows overlap: the next chunk begins inside the previous one.
  EXPECT_NE(chunks[0].find(chunks[1].substr(0, 40)), std::string::npos);
}

}  // namespace
}  // namespace orvane::rag
