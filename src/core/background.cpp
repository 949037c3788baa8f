/*
 * Moves the name and the job into a detached thread, so neither depends on the caller's frame.
 */
#include "core/background.h"

#include <exception>
#include <thread>

#include "core/log.h"

namespace orvane {

void runDetached(std::string name, std::function<void()> job) {
  std::thread([name = std::move(name), job = std::move(job)] {
    // An exception leaving a thread's function would call std::terminate.
    try {
      job();
    } catch (const std::exception& e) {
      logf("Hintergrundlauf {} fehlgeschlagen: {}", name, e.what());
    } catch (...) {
      logf("Hintergrundlauf {} fehlgeschlagen", name);
    }
  }).detach();
}

}  // namespace orvane
