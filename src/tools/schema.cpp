/*
 * Writes the parameter schemas shown to the model and reads the model's arguments back through
 * schemas of the same form. The builders produce plain JSON; coerceArguments walks a schema and
 * the arguments together, choosing a conversion by "enum" and "type" and descending into objects
 * and lists. A value that does not fit is handed on unchanged instead of being rejected, so
 * checking stays with whoever uses the result.
 */
#include "tools/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "core/strings.h"
#include "text/fold.h"

namespace orvane::schema {

namespace {

// {"type": ..., "description": ...}: how every leaf schema begins.
json::Value typed(std::string_view type, std::string_view description) {
  json::Value out = json::Value::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

}  // namespace

json::Value properties(std::initializer_list<Property> props) {
  json::Value out = json::Value::object();
  for (const auto& [name, value] : props) out[name] = value;
  return out;
}

json::Value obj(json::Value props, std::vector<std::string> required) {
  json::Value out = json::Value::object();
  out["type"] = "object";
  out["properties"] = props.is_null() ? json::Value::object() : std::move(props);
  // Tells the model not to add members of its own; coerceValue does not enforce it and copies
  // unknown ones through.
  out["additionalProperties"] = false;
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

json::Value str(std::string_view description) { return typed("string", description); }

json::Value integer(std::string_view description, std::int64_t minimum, std::int64_t maximum) {
  json::Value out = typed("integer", description);
  // The bounds are there for the model to see. coerceValue does not read them, so "999" against a
  // maximum of 50 still becomes 999.
  out["minimum"] = minimum;
  out["maximum"] = maximum;
  return out;
}

json::Value enumOf(std::string_view description, std::vector<std::string> allowed) {
  json::Value out = typed("string", description);
  out["enum"] = std::move(allowed);
  return out;
}

json::Value boolean(std::string_view description) { return typed("boolean", description); }

// Only "kind" is required. Which of date, offset_days and weekday belongs to it is told in the
// descriptions alone, so whoever reads the object has to check that pairing.
json::Value temporalSchema(TimeObject form) {
  json::Value out = obj(
      properties({
          {"kind", enumOf("absolute = konkretes Datum; relative = Tage ab heute; weekday = "
                          "nächster genannter Wochentag",
                          {"absolute", "relative", "weekday"})},
          {"date", str("Nur bei absolute: YYYY-MM-DD")},
          {"time", str("Lokale Uhrzeit HH:MM; weglassen, wenn keine Uhrzeit genannt wurde")},
          {"offset_days", integer("Nur bei relative: heute=0, morgen=1, übermorgen=2", 0, 3650)},
          {"weekday", enumOf("Nur bei weekday", {"monday", "tuesday", "wednesday", "thursday",
                                                 "friday", "saturday", "sunday"})},
          {"all_day", boolean("true, wenn ausdrücklich ganztägig oder keine Uhrzeit relevant ist")},
      }),
      {"kind"});
  if (form == TimeObject::Optional) out["description"] = "Optionaler Zeitbezug";
  return out;
}

}  // namespace orvane::schema

namespace orvane::schema {

namespace {

// Lower case, umlauts spelled out, runs of blanks, "-" and "_" as one blank.
std::string enumKey(std::string_view text) {
  std::string folded = foldCommand(text);
  std::string out;
  bool gap = false;
  for (char c : folded) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') {
      // Separators are only remembered here and written before the next other character, so
      // "in_-progress" gives "in progress" and blanks at either end vanish.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The words models use for the catalogue's enum values, by enumKey. A word maps only into an
// enum that has its value.
const std::unordered_map<std::string, std::string>& enumWords() {
  // Keys must have the form enumKey returns; "in-arbeit" as a key would never be found. Some
  // umlaut words appear in two spellings, such as "fruehstueck" and "fruhstuck". The map is never
  // freed, which keeps the returned reference valid even during static destruction.
  static const auto* words = new std::unordered_map<std::string, std::string>{
      // priority
      {"hoch", "high"},
      {"hohe", "high"},
      {"mittel", "normal"},
      {"mittlere", "normal"},
      {"medium", "normal"},
      {"niedrig", "low"},
      {"niedrige", "low"},
      {"gering", "low"},
      // status, and the last kanban column
      {"erledigt", "done"},
      {"fertig", "done"},
      {"abgeschlossen", "done"},
      {"completed", "done"},
      {"complete", "done"},
      {"offen", "open"},
      {"alle", "all"},
      // kanban columns
      {"eingang", "inbox"},
      {"posteingang", "inbox"},
      {"als naechstes", "next"},
      {"als nachstes", "next"},
      {"naechstes", "next"},
      {"in arbeit", "doing"},
      {"in progress", "doing"},
      {"wartet", "waiting"},
      {"warten", "waiting"},
      {"wartend", "waiting"},
      // meals
      {"fruehstueck", "breakfast"},
      {"fruhstuck", "breakfast"},
      {"mittagessen", "lunch"},
      {"mittag", "lunch"},
      {"abendessen", "dinner"},
      {"abendbrot", "dinner"},
      {"abend", "dinner"},
      // weekdays
      {"montag", "monday"},
      {"dienstag", "tuesday"},
      {"mittwoch", "wednesday"},
      {"donnerstag", "thursday"},
      {"freitag", "friday"},
      {"samstag", "saturday"},
      {"sonnabend", "saturday"},
      {"sonntag", "sunday"},
      // kinds of the time object
      {"relativ", "relative"},
      {"absolut", "absolute"},
      {"wochentag", "weekday"},
  };
  return *words;
}

// Returns the schema's own spelling, or nothing when no value fits. The enum's values are tried
// first, so "HIGH" gives "high" without the word table.
std::optional<std::string> enumValue(const json::Value& allowed, std::string_view text) {
  std::string key = enumKey(text);
  auto allows = [&](std::string_view v) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const json::Value& a) { return a.is_string() && a == v; });
  };
  for (const json::Value& a : allowed) {
    if (a.is_string() && enumKey(a.get_ref<const std::string&>()) == key) {
      return a.get<std::string>();
    }
  }
  // One table serves all enums, so the target must be allowed in this one: "mittel" gives "normal"
  // for a priority but nothing for a status.
  if (auto it = enumWords().find(key); it != enumWords().end() && allows(it->second)) {
    return it->second;
  }
  return std::nullopt;
}

// A whole decimal integer with an optional sign, nothing else but surrounding blanks.
std::optional<std::int64_t> exactInteger(std::string_view text) {
  text = trimSpace(text);
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Turns away overflow, trailing text and empty input: "12 kg" and "4.0" stop before the end and
  // yield nothing.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

// An exact name wins over one that differs in case. The pointer leads into `properties`, so that
// value must outlive it.
const json::Value* propertySchema(const json::Value& properties, const std::string& name) {
  if (!properties.is_object()) return nullptr;
  if (auto it = properties.find(name); it != properties.end()) return &*it;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    if (json::keyMatches(it.key(), name)) return &it.value();
  }
  return nullptr;
}

json::Value coerceValue(const json::Value& schema, const json::Value& value) {
  if (!schema.is_object()) return value;
  std::string type = schema.value("type", std::string());
  // Must come before the type branches, because enumOf also sets type "string". A number given for
  // such an enum skips this step and becomes text below.
  if (auto allowed = schema.find("enum"); allowed != schema.end() && value.is_string()) {
    if (auto mapped = enumValue(*allowed, value.get_ref<const std::string&>())) return *mapped;
    return value;
  }
  if (type == "integer") {
    if (value.is_string()) {
      if (auto n = exactInteger(value.get_ref<const std::string&>())) return *n;
    } else if (value.is_number_float()) {
      double d = value.get<double>();
      // Whole numbers below 9.0e15 are exact in a double, whose limit is 2^53 or about 9.007e15,
      // and fit the integer. So 4.0 gives 4, while 4.5 stays as it is.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
        return static_cast<std::int64_t>(d);
      }
    }
    return value;
  }
  if (type == "boolean") {
    if (value.is_string()) {
      std::string text = asciiLower(trimSpace(value.get_ref<const std::string&>()));
      if (text == "true") return true;
      if (text == "false") return false;
    }
    return value;
  }
  if (type == "string") {
    if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
      return json::encodeValue(value);
    }
    return value;
  }
  if (type == "array") {
    if (!value.is_array()) return value;
    json::Value out = json::Value::array();
    // A list schema without "items" gives null here, and the recursive call then returns each
    // entry unchanged.
    const json::Value items = schema.value("items", json::Value());
    for (const json::Value& item : value) out.push_back(coerceValue(items, item));
    return out;
  }
  if (type == "object") {
    if (value.is_string()) {
      auto parsed = json::parse(value.get_ref<const std::string&>());
      // The parsed object goes through the same schema again, so
      // {"kind":"relative","offset_days":"1"} sent as a string ends up with the integer 1. Other
      // text stays a string.
      if (parsed && parsed->is_object()) return coerceValue(schema, *parsed);
      return value;
    }
    if (!value.is_object()) return value;
    const json::Value properties = schema.value("properties", json::Value());
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const json::Value* property = propertySchema(properties, it.key());
      // The member keeps its key as sent: "Title" is converted by the schema of "title" but still
      // stored under "Title".
      out[it.key()] = property != nullptr ? coerceValue(*property, it.value()) : it.value();
    }
    return out;
  }
  return value;
}

}  // namespace

json::Value coerceArguments(const json::Value& parameters, const json::Value& args) {
  // Needed before the walk, because the object branch would otherwise parse a top-level string as
  // JSON.
  if (!args.is_object()) return args;
  return coerceValue(parameters, args);
}

}  // namespace orvane::schema
