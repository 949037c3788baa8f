// Normalisation of command texts before they are compared with word lists: the dashboard's
// module prefix is removed, case and German umlauts are folded. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The trimmed text; when it starts (case-insensitively) with "im kontext des moduls " and
// contains a ":", the trimmed part after the first ":".
std::string stripModuleContext(std::string_view text);

// Trimmed, lower-cased, with "ä" "ö" "ü" "ß" spelled "ae" "oe" "ue" "ss".
std::string foldCommand(std::string_view text);

}  // namespace orvane
