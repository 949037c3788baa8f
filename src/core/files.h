// Whole-file reads and durable whole-file replacement.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

// Writes data to "<path>.tmp" (permission 0600 when created), syncs it to disk, renames it over
// path and syncs the directory, so the file holds either the old or the new complete version
// even after a power cut. On error the old file is untouched.
Status writeFileDurably(const std::string& path, std::string_view data);
// The same for a file made of pieces written one after another (no joined copy in memory).
Status writeFileDurably(const std::string& path, std::span<const std::string_view> pieces);

// Reads a whole file. The error code "ENOENT" marks a missing file.
Result<std::string> readFile(const std::string& path);

}  // namespace orvane
