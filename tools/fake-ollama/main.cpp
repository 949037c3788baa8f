// fake-ollama: a stand-in LLM server for development.
//
//   fake-ollama --port N [--host 127.0.0.1] [--models a,b] [--dimension 384] [--reply TEXT]
//
// Serves the model list, a fixed chat reply and deterministic embeddings until killed, so that
// document indexing and search can be watched without a real LLM server.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake-ollama/fake_ollama.h"

namespace {

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string item(s.substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

int usage() {
  std::cerr << "usage: fake-ollama --port N [--host HOST] [--models a,b] [--dimension N] "
               "[--reply TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::fake::FakeOptions options;
  options.models = {"qwen3:8b", "nomic-embed-text:latest"};
  options.log = true;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(std::string(value).c_str());
      have_port = options.port >= 0 && options.port <= 65535;
    } else if (arg == "--host") {
      options.host = std::string(value);
    } else if (arg == "--models") {
      options.models = splitList(value);
    } else if (arg == "--dimension") {
      options.dimension = std::atoi(std::string(value).c_str());
      if (options.dimension <= 0) return usage();
    } else if (arg == "--reply") {
      options.reply = std::string(value);
    } else {
      return usage();
    }
  }
  if (!have_port) return usage();

  auto server = orvane::fake::FakeOllama::Start(options);
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  std::cout << "fake-ollama listening on " << (*server)->url() << std::endl;
  (*server)->Wait();
  return 0;
}
