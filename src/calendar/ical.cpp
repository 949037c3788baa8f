#include "calendar/ical.h"

#include <unicode/ucal.h>

#include <vector>

namespace orvane::calendar {

std::unique_lock<std::mutex> icalLock() {
  static std::mutex mu;
  static std::once_flag setup;
  std::unique_lock lock(mu);
  std::call_once(setup, [] { icalerror_set_errors_are_fatal(0); });
  return lock;
}

namespace {

icaltimezone* olson(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Z") {
    return icaltimezone_get_utc_timezone();
  }
  return icaltimezone_get_builtin_timezone(name.c_str());
}

// ICU's table of Windows names ("W. Europe Standard Time") to Olson names, for the exporters
// that write a TZID without a VTIMEZONE of the same name.
icaltimezone* windows(const std::string& name) {
  std::vector<UChar> wide(name.begin(), name.end());
  UChar out[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucal_getTimeZoneIDForWindowsID(wide.data(), static_cast<int32_t>(wide.size()),
                                             nullptr, out, 128, &status);
  if (U_FAILURE(status) || n <= 0 || n >= 128) return nullptr;
  std::string id(out, out + n);
  return olson(id);
}

}  // namespace

icaltimezone* zoneByName(std::string_view raw) {
  std::string name(raw);
  while (!name.empty() && (name.front() == '"' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && (name.back() == '"' || name.back() == ' ')) name.pop_back();
  if (icaltimezone* z = olson(name)) return z;
  if (icaltimezone* z = windows(name)) return z;
  // A vendor prefix before the Olson name: try each tail that starts after a "/", longest first.
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    std::string tail = name.substr(slash + 1);
    if (tail.find('/') == std::string::npos) break;  // "Berlin" alone names no zone
    if (icaltimezone* z = olson(tail)) return z;
  }
  return nullptr;
}

}  // namespace orvane::calendar
