// Query strings of request targets ("limit=20&tag=a&tag=b"), decoded as HTML forms encode them:
// pairs separated by "&", "+" for a blank, "%XX" escapes. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Parameter name to its values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes a raw query string (without the "?"). Empty pairs are skipped, and so are pairs that
// hold a ";" or an invalid escape; a name without "=" has the value "".
QueryValues parseQuery(std::string_view raw);

// The first value of the parameter, or "" when it is missing.
std::string queryValue(std::string_view raw, std::string_view name);

}  // namespace orvane
