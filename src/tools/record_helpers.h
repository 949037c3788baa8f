// Small helpers the tool families share for making and finding records and shaping their
// answers. Thread-safe.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/ids.h"
#include "core/json.h"
#include "store/store.h"

namespace orvane {

// A record as the tools make it: a fresh id with `prefix`, source "orvane-tool", in the
// assistant's care (AIManaged) and created and updated at the clock's now.
template <class R>
R newToolRecord(std::string_view prefix, const Clock& clock) {
  R record;
  record.ID = id(prefix, clock);
  record.Source = "orvane-tool";
  record.AIManaged = true;
  record.CreatedAt = Store::Now(clock);
  record.UpdatedAt = record.CreatedAt;
  return record;
}

// The first record, in stored order, whose ID equals `id` exactly. An empty id finds nothing.
template <class List, class R = typename List::value_type>
std::optional<R> findByID(const List& records, std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto it = std::find_if(records.begin(), records.end(), [&](const R& r) { return r.ID == id; });
  if (it == records.end()) return std::nullopt;
  return *it;
}

// Removes every record with the id; returns how many went.
template <class R>
size_t eraseByID(CowList<R>& records, std::string_view id) {
  return erase_if(records, [&](const R& r) { return r.ID == id; });
}

// A record or a list of records in its stored JSON form.
template <class T>
json::Value recordData(const T& value) {
  return json::toValue(value);
}

// {"deleted": the record as it was}.
template <class R>
json::Value deletedData(const R& record) {
  json::Value out = json::Value::object();
  out["deleted"] = json::toValue(record);
  return out;
}

}  // namespace orvane
