// A gtest fixture for end-to-end suites whose tests share one server process.
#pragma once

#include <gtest/gtest.h>

#include "support/server_process.h"

namespace orvane::testing {

// A fixture whose tests share one server with the default environment, started before the
// suite's first test and stopped after its last. Suite is the fixture itself (each suite gets
// its own server): class HttpLayer : public testing::SharedServerTest<HttpLayer> {};
template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline ServerProcess* server = nullptr;
};

}  // namespace orvane::testing
