#include "tools/schema.h"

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
  out["additionalProperties"] = false;
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

json::Value str(std::string_view description) { return typed("string", description); }

json::Value integer(std::string_view description, std::int64_t minimum, std::int64_t maximum) {
  json::Value out = typed("integer", description);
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
