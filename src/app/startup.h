// Start-up: reads the configuration, builds the application record, starts the background
// work and serves HTTP until the process dies. Fatal errors end the process with status 1.
#pragma once

namespace orvane {

[[noreturn]] void runServer();

}  // namespace orvane
