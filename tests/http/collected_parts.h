// A multipart handler for the tests: every part the reader reports, with its headers and its
// content, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace orvane::testing {

struct Collected : http::MultipartReader::Handler {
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
