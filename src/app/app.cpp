#include "app/app.h"

namespace orvane {

void App::startAutomation(const Context& ctx, const std::string& reason) {
  // FIXME: the home-automation rules are not wired in yet; entity changes start nothing.
  (void)ctx;
  (void)reason;
}

void App::activity(const std::string& kind, const std::string& message) {
  addActivity(*db, kind, message);
}

}  // namespace orvane
