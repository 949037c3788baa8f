// Decoding the index file ("rag.json"): a JSON array of chunk objects. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "rag/index.h"

namespace orvane::rag {

// The chunks of a non-empty file, in file order. Errors: malformed JSON, or the first member of
// the wrong type ("json: cannot unmarshal string into field embedding of type array").
Result<std::vector<Chunk>> decodeIndexFile(std::string_view text);

}  // namespace orvane::rag
