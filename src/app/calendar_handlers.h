// The calendar interop routes: the iCalendar feed GET "/calendar.ics" (also under
// "/api/calendar.ics"), the import POST "/api/calendar/import" and the list of subscribed
// calendars GET "/api/calendar/subscriptions".
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> calendarRoutes(App& app);

}  // namespace orvane
