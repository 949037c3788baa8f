// A multipart handler for the tests: every part the reader reports, with its headers and its
// content, in order. Parts compare and print whole, so a test states each part in one line.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace orvane::testing {

struct Collected : http::MultipartReader::Handler {
  struct Part {
    std::string name, filename, type, content;
    bool operator==(const Part&) const = default;
    friend void PrintTo(const Part& p, std::ostream* os) {
      *os << "{name " << ::testing::PrintToString(p.name) << ", filename "
          << ::testing::PrintToString(p.filename) << ", type " << ::testing::PrintToString(p.type)
          << ", content " << ::testing::PrintToString(p.content) << "}";
    }
  };
  std::vector<Part> parts;
  void part(std::string name, std::string filename, std::string type) override {
    parts.push_back({std::move(name), std::move(filename), std::move(type), {}});
  }
  void content(std::string_view data) override { parts.back().content.append(data); }
};

}  // namespace orvane::testing
