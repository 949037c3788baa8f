// Test helpers for the debug trace: an enabled logger in a directory and its events parsed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "trace/logger.h"

namespace orvane::testing {

inline std::unique_ptr<tracing::Logger> openLogger(const std::string& dir) {
  tracing::Config cfg;
  cfg.Enabled = true;
  cfg.Dir = dir;
  auto log = tracing::Logger::New(cfg);
  EXPECT_TRUE(log.has_value());
  return log ? std::move(*log) : nullptr;
}

inline std::vector<json::Value> parsedEvents(const tracing::Logger& log) {
  std::vector<json::Value> out;
  for (const auto& line : log.Events(0)) out.push_back(*json::parse(line));
  return out;
}

}  // namespace orvane::testing
