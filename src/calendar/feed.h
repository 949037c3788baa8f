// The household calendar as an iCalendar (RFC 5545) feed for phones and other calendar
// programs to subscribe to: every event, and every open reminder the household set itself.
//
// Pure function of the state; thread-safe (libical is used under its lock).
#pragma once

#include <string>

#include "core/error.h"
#include "store/records.h"

namespace orvane::calendar {

// Timed events without an end last this long in the feed.
inline constexpr int kDefaultEventMinutes = 60;
// Reminders are written as short events of this length.
inline constexpr int kReminderMinutes = 15;

// The feed of `state` with times in the household zone `zone_name` (an Olson name), which gets
// a VTIMEZONE from the zone database. Records whose times cannot be read are left out. Equal
// states give equal bytes. Errors: a zone the zone database does not know.
Result<std::string> encodeFeed(const State& state, const std::string& zone_name);

}  // namespace orvane::calendar
