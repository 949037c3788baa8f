// The dashboard's files (src/ui/static: the page, its style sheet, its ES modules, the service
// worker, the web app manifest and its icons), compiled into the executable.
#pragma once

#include <string_view>
#include <vector>

namespace orvane::ui {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The embedded "static" folder; empty only when the build embedded nothing.
const std::vector<EmbeddedFile>& staticFiles();

}  // namespace orvane::ui
