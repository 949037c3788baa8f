#include "app/app.h"

namespace orvane {

// The kanban planner and the task scout hook in here; until they exist a trigger does nothing.
void App::startKanbanAI(const Context& ctx, std::string reason) {}

void App::startScout(const Context& ctx, std::string reason) {}

}  // namespace orvane
