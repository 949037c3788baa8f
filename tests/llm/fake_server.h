// Helpers shared by the LLM client tests: a fake server on a free loopback port and a port on
// which nothing listens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake-ollama/fake_ollama.h"

namespace orvane::llm::testing {

inline std::unique_ptr<fake::FakeOllama> startFake(std::vector<std::string> models, int port = 0) {
  fake::FakeOptions options;
  options.models = std::move(models);
  options.port = port;
  auto server = fake::FakeOllama::Start(options);
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
  return server ? std::move(*server) : nullptr;
}

// A loopback port that was free a moment ago and has no listener now.
inline int closedPort() {
  auto server = startFake({});
  int port = server->port();
  server->Stop();
  return port;
}

inline std::string urlFor(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace orvane::llm::testing
