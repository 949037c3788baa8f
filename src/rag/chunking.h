// Cutting a document's text into overlapping chunks of bounded length for embedding.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::rag {

// The sizes the document pipeline uses.
inline constexpr int kChunkSize = 1300;
inline constexpr int kChunkOverlap = 180;

// Cuts text into windows of at most `size` characters (Unicode code points; an invalid byte is
// one character and comes out as U+FFFD). A window ends after the last line feed, ".", "!" or
// "?" that lies beyond two thirds of it, else after `size` characters; the next window starts
// `overlap` characters before the previous end. Windows are trimmed; empty ones are dropped.
// A size below 200 means 1200; a negative overlap means 0; an overlap not below size means
// size / 5. Should the overlap reach back to a window's start, the next window starts at the
// previous end instead, so the cutting always advances.
std::vector<std::string> ChunkText(std::string_view text, int size, int overlap);

}  // namespace orvane::rag
