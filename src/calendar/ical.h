// The few libical helpers the feed and the import share: one lock around the library, owned
// components, and time zones by name (Olson names from the system zone database, Windows
// names through ICU's mapping).
//
// Thread-safety: libical keeps process-wide state (its error number, the table of built-in
// zones it loads lazily), so every use of the library in this folder holds icalLock().
#pragma once

#include <libical/ical.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::calendar {

// Held for every call into libical.
std::unique_lock<std::mutex> icalLock();

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// The built-in (zone database) zone for an Olson name, or for a Windows zone name that ICU maps
// to one; null when neither knows the name. Names written with a vendor prefix
// ("/mozilla.org/20050126_1/Europe/Berlin") are found by their Olson tail. Call under icalLock.
icaltimezone* zoneByName(std::string_view name);

}  // namespace orvane::calendar
