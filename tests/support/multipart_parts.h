// A multipart reader handler that keeps every part it is given, so that a test can check what
// the reader took apart.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"

namespace orvane::testing {

struct CollectedParts : http::MultipartReader::Handler {
  struct Part {
    std::string name, filename, type, content;
  };
  std::vector<Part> parts;
  void part(std::string name, std::string filename, std::string type) override {
    parts.push_back({std::move(name), std::move(filename), std::move(type), {}});
  }
  void content(std::string_view data) override { parts.back().content.append(data); }
};

}  // namespace orvane::testing
