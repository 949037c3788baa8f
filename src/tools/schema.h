// Builders of the tools' parameter schemas (JSON Schema objects), so that every tool offered to
// the model shares one shape. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace orvane::schema {

using Property = std::pair<std::string, json::Value>;

// A property map in the given order.
json::Value properties(std::initializer_list<Property> props);

// {"type": "object", "properties": ..., "additionalProperties": false} plus "required" when at
// least one name is given.
json::Value obj(json::Value props = json::Value::object(), std::vector<std::string> required = {});
// {"type": "string", "description": ...}
json::Value str(std::string_view description);
// {"type": "integer", "description": ..., "minimum": ..., "maximum": ...}
json::Value integer(std::string_view description, std::int64_t minimum, std::int64_t maximum);
// {"type": "string", "description": ..., "enum": [...]}
json::Value enumOf(std::string_view description, std::vector<std::string> allowed);
// {"type": "boolean", "description": ...}
json::Value boolean(std::string_view description);

// The symbolic time object ("when", "due"). It always requires "kind"; the optional form also
// carries the description "Optionaler Zeitbezug". "force_next" is read but not offered.
enum class TimeObject { Required, Optional };
json::Value temporalSchema(TimeObject form);

}  // namespace orvane::schema

namespace orvane::schema {

// The model's arguments read as the parameter schema means them. Each member that a property
// of `parameters` describes (its name matched exactly, else regardless of letter case) is
// converted where the conversion is exact: a string of an integer for an "integer" ("4" → 4,
// also 4.0 → 4), "true"/"false" for a "boolean", a number for a "string" (2 → "2"), a string
// holding an object's JSON for an "object"; an "enum" string is matched regardless of case and
// umlaut spelling, and the German and plain English words for its values are mapped to them
// ("hoch" → "high", "erledigt" → "done", "Als Nächstes" → "next", "Frühstück" → "breakfast",
// "Montag" → "monday"). Objects and lists are walked with their own schemas. Everything else,
// and every member no property describes, stays as it is.
json::Value coerceArguments(const json::Value& parameters, const json::Value& args);

}  // namespace orvane::schema
