// fake-ollama: a stand-in LLM server for development, soak runs and end-to-end tests.
//
// Serves the model list, chat answers and deterministic embeddings until killed, so that the
// agent, the planners, document indexing and search can be driven without a real LLM server.
// `fake-ollama --help` prints the options and the script format (kHelp below).
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"

namespace {

using orvane::fake::Answer;
using orvane::fake::RequestKind;

// Printed by --help. The script part describes what readScript and scriptedAnswer accept, and the
// option part what main parses, so a change to a key, an option or a default there needs the same
// change in this text and, for options, in usage().
constexpr std::string_view kHelp =
    R"(usage: fake-ollama --port N [options]

A stand-in for the Ollama HTTP API (GET /api/tags, POST /api/chat, POST /api/embed) on a
loopback port, with scripted answers.

Options:
  --port N            port to listen on; 0 picks a free one (required)
  --host HOST         address to listen on (default 127.0.0.1)
  --models a,b        installed models, most recently modified first
                      (default qwen3:8b,nomic-embed-text:latest)
  --dimension N       length of the embedding vectors (default 384)
  --reply TEXT        the chat answer when no scripted answer is left ("{}" in JSON mode)
  --script FILE       scripted answers (format below); may be given more than once
  --unscripted TEXT   chat requests whose body contains TEXT never take an answer of the
                      general chat list; they get the default answer (repeatable)
  --quiet             no line per request on standard error
  --help              this text

Script format: a JSON list of chat answers, used in order by the chat requests that arrive
(all kinds alike), or an object that routes answers by the kind of request:
  {"agent":   [...],   the agent's tool-calling request (it carries the tool catalogue)
   "planner": [...],   the workflow planner (JSON mode, "JSON-Workflow-Planner" prompt)
   "kanban":  [...],   the kanban planner ("Kanban-Organizer" prompt)
   "scout":   [...],   the task scout ("Task-Scout" prompt)
   "embed":   [...],   POST /api/embed
   "chat":    [...]}   any chat request, once its kind's list is used up
A request takes the next answer of its kind's list, then of "chat", then the default answer.
Each answer is an object with any of:
  "content":    the answer's text
  "tool_calls": [{"name": "...", "arguments": {...}}, ...]  (arguments sent exactly as given)
  "embeddings": [[0.1, ...], ...]   (an embed answer; default: vectors of the texts)
  "delay_ms":   wait this long before answering
  "error", "status": an error answer {"error": ...} with that HTTP status (default 500)
Example: {"agent": [{"tool_calls": [{"name": "tasks_create", "arguments": {"title": "Müll"}}]},
                    {"content": "Erledigt."}],
          "scout": [{"content": "{\"tasks\": []}"}]}
)";

// Cuts at each comma and drops empty items, so "a,,b," gives "a" and "b", and an empty string
// gives an empty list. Blanks are kept: "a, b" gives "a" and " b".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= because start may equal the size after a trailing comma; substr still accepts
  // that position and yields an empty item. With no comma left, end becomes the size and start one
  // more, which ends the loop.
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string item(s.substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Returns the exit status so that main can write "return usage()". Status 2 means a bad command
// line; an unreadable script or a failed start gives 1.
int usage() {
  std::cerr << "usage: fake-ollama --port N [--host HOST] [--models a,b] [--dimension N] "
               "[--reply TEXT] [--script FILE] [--unscripted TEXT] [--quiet]; see --help\n";
  return 2;
}

// Turns one script object into an Answer. The first key present decides, in the order "error",
// "tool_calls", "embeddings"; otherwise it is a text answer, so {} gives an empty text.
orvane::Result<Answer> scriptedAnswer(const orvane::json::Value& entry) {
  if (!entry.is_object()) return orvane::fail("each answer must be a JSON object");
  Answer answer;
  std::string content = entry.value("content", std::string());
  if (entry.contains("error")) {
    // "status" is read only here: without an "error" key it has no effect.
    answer = Answer::Error(entry.value("status", 500), entry.value("error", std::string()));
  } else if (entry.contains("tool_calls")) {
    if (!entry["tool_calls"].is_array()) return orvane::fail("\"tool_calls\" must be a list");
    // "content" goes along as the text that accompanies the calls.
    answer = Answer::ToolCalls(entry["tool_calls"], content);
  } else if (entry.contains("embeddings")) {
    std::vector<std::vector<double>> vectors;
    const auto& list = entry["embeddings"];
    if (!list.is_array()) return orvane::fail("\"embeddings\" must be a list of vectors");
    // Checks the shape only. The vectors may differ in length from each other and from
    // --dimension, and an empty list passes.
    for (const auto& v : list) {
      if (!v.is_array()) return orvane::fail("\"embeddings\" must be a list of vectors");
      std::vector<double> vector;
      for (const auto& x : v) {
        if (!x.is_number()) return orvane::fail("an embedding holds numbers only");
        vector.push_back(x.get<double>());
      }
      vectors.push_back(std::move(vector));
    }
    answer = Answer::Embeddings(std::move(vectors));
  } else {
    answer = Answer::Text(content);
  }
  // Set last because each branch above assigns a whole new Answer, which would reset an earlier
  // delay to 0.
  answer.after(std::chrono::milliseconds(entry.value("delay_ms", 0)));
  return answer;
}

// Answers for the general chat list (no kind) or for one kind.
struct Scripted {
  std::optional<RequestKind> kind;
  Answer answer;
};

// Appends to out rather than replacing it, so readScript can collect several lists in one vector.
// The first bad entry ends the reading, with the entries before it already in out.
orvane::Result<void> readAnswers(const orvane::json::Value& list, std::optional<RequestKind> kind,
                                 std::vector<Scripted>& out) {
  if (!list.is_array()) return orvane::fail("each script entry must be a list of answers");
  for (const auto& entry : list) {
    auto answer = scriptedAnswer(entry);
    if (!answer) return std::unexpected(answer.error());
    out.push_back(Scripted{kind, std::move(*answer)});
  }
  return {};
}

// Reads both script forms into one flat list in which each answer carries its kind. An error
// anywhere rejects the whole file, since the partly filled list is dropped.
orvane::Result<std::vector<Scripted>> readScript(const std::string& path) {
  auto text = orvane::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto script = orvane::json::parse(*text);
  if (!script) return std::unexpected(script.error());
  std::vector<Scripted> answers;
  if (script->is_array()) {
    if (auto read = readAnswers(*script, std::nullopt, answers); !read) {
      return std::unexpected(read.error());
    }
    return answers;
  }
  if (!script->is_object()) {
    return orvane::fail("the script must be a JSON list of answers or an object of lists");
  }
  // The order of the keys does not matter, as each kind has a queue of its own; the order within a
  // list is what counts.
  for (auto it = script->begin(); it != script->end(); ++it) {
    std::optional<RequestKind> kind;
    // "chat" is no RequestKind, so it is told apart before the lookup, which would refuse it. Its
    // answers keep an empty kind.
    if (it.key() != "chat") {
      kind = orvane::fake::requestKindNamed(it.key());
      if (!kind) return orvane::fail("unknown kind of request \"" + it.key() + "\"");
    }
    if (auto read = readAnswers(it.value(), kind, answers); !read) {
      return std::unexpected(read.error());
    }
  }
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::fake::FakeOptions options;
  // --models replaces this list as a whole; it does not add to it.
  options.models = {"qwen3:8b", "nomic-embed-text:latest"};
  options.log = true;
  bool have_port = false;
  std::vector<Scripted> script;
  std::vector<std::string> unscripted;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    // Options without a value must be handled above the check for a following argument, or --quiet
    // at the end of the line would be refused.
    if (arg == "--quiet") {
      options.log = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    // The next argument is taken as the value whatever it looks like: "--reply --quiet" sets the
    // reply to "--quiet".
    std::string_view value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(std::string(value).c_str());
      // A port out of range, such as 70000, is not refused here but counts as missing after the
      // loop, so a later valid --port still makes up for it.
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
      // Scripts are read during parsing, so a faulty one ends the program before any port is
      // bound.
      auto answers = readScript(std::string(value));
      if (!answers) {
        std::cerr << "fake-ollama: " << value << ": " << answers.error().message << "\n";
        return 1;
      }
      // Several --script files add up in command-line order: for the same kind, the second file's
      // answers follow the first's.
      for (auto& a : *answers) script.push_back(std::move(a));
    } else if (arg == "--unscripted") {
      unscripted.emplace_back(value);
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
  // The server is already serving, so the markers go in before the answers; otherwise a marked
  // request could take a scripted answer.
  for (auto& marker : unscripted) (*server)->AnswerByDefault(std::move(marker));
  for (auto& entry : script) {
    // The answers are queued in script order, which is the order in which requests use them up.
    if (entry.kind) {
      (*server)->QueueFor(*entry.kind, std::move(entry.answer));
    } else {
      (*server)->Queue(orvane::fake::Endpoint::Chat, std::move(entry.answer));
    }
  }
  // Printed once everything is queued, so a caller that waits for this line finds the script in
  // place, and with --port 0 learns the chosen port. std::endl flushes, which a piped output needs
  // because Wait() then blocks.
  std::cout << "fake-ollama listening on " << (*server)->url() << std::endl;
  (*server)->Wait();
  return 0;
}
