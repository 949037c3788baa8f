// Clean-up of a model's text before anyone reads it: reasoning blocks that some local models
// write into their answers ("<think>…</think>") are removed. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The text without its "<think>…</think>" blocks (tag names in any letter case). A block left
// open runs to the end of the text; a closing tag without an opening one (the opening was part
// of the prompt template) ends a block that began at the start of the text. The rest is
// trimmed.
std::string stripThinkBlocks(std::string_view text);

}  // namespace orvane
