#include "app/app.h"

namespace orvane {

void App::startAutomation(const Context& ctx, const std::string& reason) {
  startAutomationRun(automationDeps(), ctx, reason);
}

void App::activity(const std::string& kind, const std::string& message) {
  addActivity(*db, kind, message);
}

}  // namespace orvane
