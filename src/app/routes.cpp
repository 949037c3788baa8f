/*
 * Gathers the route lists of the feature areas into the single table that runServer hands to the
 * HTTP server.
 */
#include "app/routes.h"

#include "app/backup_handlers.h"
#include "app/calendar_handlers.h"
#include "app/chat_handlers.h"
#include "app/debug_handlers.h"
#include "app/document_handlers.h"
#include "app/entity_handlers.h"
#include "app/planner_handlers.h"
#include "app/system_handlers.h"
#include "app/voice_handlers.h"

namespace orvane {

std::vector<http::Route> apiRoutes(App& app) {
  std::vector<http::Route> routes;
  // Takes the list by value, so its routes can be moved into the table, handlers included, rather
  // than copied.
  auto add = [&](std::vector<http::Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  add(systemRoutes(app));
  add(entityRoutes(app));
  add(documentRoutes(app));
  add(plannerRoutes(app));
  add(voiceRoutes(app));
  add(debugRoutes(app));
  add(chatRoutes(app));
  add(backupRoutes(app));
  add(calendarRoutes(app));
  return routes;
}

}  // namespace orvane
