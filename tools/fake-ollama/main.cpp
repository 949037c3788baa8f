// fake-ollama: a stand-in LLM server for development.
//
//   fake-ollama --port N [--host 127.0.0.1] [--models a,b] [--dimension 384] [--reply TEXT]
//               [--script FILE]
//
// Serves the model list, chat answers and deterministic embeddings until killed, so that the
// agent, document indexing and search can be watched without a real LLM server.
//
// --script FILE names a JSON file with a list of chat answers, used in order by the chat
// requests that arrive; after the last one the fixed reply answers again. Each answer is an
// object with any of:
//   "content":    the answer's text
//   "tool_calls": [{"name": "...", "arguments": {...}}, ...] (arguments sent as given)
//   "delay_ms":   wait this long before answering
//   "status", "error": an error answer ({"error": ...} with that HTTP status, default 500)
// for example [{"content": "Hallo!"}, {"tool_calls": [{"name": "tasks_list", "arguments": {}}]}].
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"

namespace {

using orvane::fake::Answer;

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
               "[--reply TEXT] [--script FILE]\n";
  return 2;
}

orvane::Result<Answer> scriptedAnswer(const orvane::json::Value& entry) {
  if (!entry.is_object()) return orvane::fail("each answer must be a JSON object");
  Answer answer;
  std::string content = entry.value("content", std::string());
  if (entry.contains("error")) {
    answer = Answer::Error(entry.value("status", 500), entry.value("error", std::string()));
  } else if (entry.contains("tool_calls")) {
    if (!entry["tool_calls"].is_array()) return orvane::fail("\"tool_calls\" must be a list");
    answer = Answer::ToolCalls(entry["tool_calls"], content);
  } else {
    answer = Answer::Text(content);
  }
  answer.after(std::chrono::milliseconds(entry.value("delay_ms", 0)));
  return answer;
}

orvane::Result<std::vector<Answer>> readScript(const std::string& path) {
  auto text = orvane::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto list = orvane::json::parse(*text);
  if (!list) return std::unexpected(list.error());
  if (!list->is_array()) return orvane::fail("the script must be a JSON list of answers");
  std::vector<Answer> answers;
  for (const auto& entry : *list) {
    auto answer = scriptedAnswer(entry);
    if (!answer) return std::unexpected(answer.error());
    answers.push_back(std::move(*answer));
  }
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::fake::FakeOptions options;
  options.models = {"qwen3:8b", "nomic-embed-text:latest"};
  options.log = true;
  bool have_port = false;
  std::vector<Answer> script;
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
    } else if (arg == "--script") {
      auto answers = readScript(std::string(value));
      if (!answers) {
        std::cerr << "fake-ollama: " << value << ": " << answers.error().message << "\n";
        return 1;
      }
      script = std::move(*answers);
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
  for (auto& answer : script) {
    (*server)->Queue(orvane::fake::Endpoint::Chat, std::move(answer));
  }
  std::cout << "fake-ollama listening on " << (*server)->url() << std::endl;
  (*server)->Wait();
  return 0;
}
