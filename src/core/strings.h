// Small text helpers on UTF-8 strings: trimming, case mapping, splitting, code points.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// True for the Unicode white-space code points (ASCII blanks, NEL, NBSP, the U+2000 range...).
bool isSpaceRune(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
// Lower-cases with the Unicode simple case mapping for Latin, Greek and Cyrillic letters
// (covers German umlauts and "ẞ"); other code points pass unchanged.
std::string unicodeLower(std::string_view s);
char32_t lowerRune(char32_t c);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool containsText(std::string_view s, std::string_view needle);

// UTF-8 decoding: the code point at s[i] and its byte length; invalid bytes decode as U+FFFD
// with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* length);
void appendRune(std::string& out, char32_t c);
std::vector<char32_t> toRunes(std::string_view s);
std::string fromRunes(const std::vector<char32_t>& runes);
size_t runeCount(std::string_view s);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

// Go-style %q quoting: double quotes, backslash escapes, \u for other controls.
std::string quote(std::string_view s);
// Go-style %v of a list of strings: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// The extension of the last path element of a file name: from its last "." to the end, case
// kept; empty when that element has no ".". "take.2/recording" has none.
std::string fileExtension(std::string_view name);

}  // namespace orvane
