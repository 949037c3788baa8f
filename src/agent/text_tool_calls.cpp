/*
 * Finds tool calls that a model wrote as text and turns them into the ToolCall records a native
 * answer carries. toolCallsFromText blanks tags and fence lines, lets a Reader scan the rest for
 * JSON, and falls back to name(key=value) syntax when the JSON gave no call. Both roads end in
 * Reader::addCall, which drops a call whose name resolveToolName cannot match to a catalogue tool.
 * The Reader gathers its finds in calls and holds the catalogue by reference, so the catalogue
 * must outlive it.
 */
#include "agent/text_tool_calls.h"

#include <algorithm>
#include <cctype>

#include "core/strings.h"

namespace orvane {

namespace {

// Separators are replaced before the prefixes are cut, which is why the prefixes end in '_'.
// "Functions.Tasks-Create()" becomes "functions_tasks_create()", then "tasks_create()", and the
// last loop takes off the brackets. A name made of nothing but separators and brackets ends up
// empty.
std::string canonicalName(std::string_view name) {
  std::string out;
  for (char c : trimSpace(name)) {
    if (c == '-' || c == '.' || c == ' ' || c == '/') {
      out += '_';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (std::string_view prefix : {"functions_", "function_", "tools_", "tool_"}) {
    if (hasPrefix(out, prefix)) out.erase(0, prefix.size());
  }
  while (!out.empty() && (out.back() == '_' || out.back() == '(' || out.back() == ')')) {
    out.pop_back();
  }
  return out;
}

// The forms an area is written in besides the catalogue's ("task" for "tasks").
std::vector<std::string> areaForms(std::string_view area) {
  std::vector<std::string> forms{std::string(area)};
  if (hasSuffix(area, "ies")) forms.push_back(std::string(area.substr(0, area.size() - 3)) + "y");
  if (hasSuffix(area, "s")) forms.push_back(std::string(area.substr(0, area.size() - 1)));
  if (area == "calendar") {
    forms.insert(forms.end(), {"event", "events", "appointment", "termin"});
  }
  if (area == "mealplan") forms.insert(forms.end(), {"meal_plan", "mealplans", "meal"});
  if (area == "groceries") forms.insert(forms.end(), {"shopping", "shopping_list", "einkauf"});
  return forms;
}

// Splits at the first '_', so "system_get_time" has the area "system" and the verb "get_time". For
// "calendar_create" the form "event" accepts both "event_create" and "create_event". A catalogue
// name without '_' has no area and can be met just by equality in resolveToolName.
bool nameMatches(const std::string& given, std::string_view catalogueName) {
  auto cut = catalogueName.find('_');
  if (cut == std::string_view::npos) return false;
  std::string_view area = catalogueName.substr(0, cut);
  std::string_view verb = catalogueName.substr(cut + 1);
  for (const std::string& form : areaForms(area)) {
    if (given == form + "_" + std::string(verb)) return true;
    if (given == std::string(verb) + "_" + form) return true;
  }
  return false;
}

// ---- JSON found in text ----

// The end (one past) of the balanced JSON value that starts with '{' or '[' at `start`, or
// npos. Strings are skipped with their escapes, so braces inside them do not count.
std::size_t balancedEnd(std::string_view text, std::size_t start) {
  // One counter serves both bracket kinds, so "{]" counts as balanced; the JSON parser that gets
  // the slice turns such text down. For {"a":"}"} the brace at index 6 lies in a string, the one
  // at 8 brings depth to 0, and 9 is returned.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

struct Reader {
  const std::vector<std::string>& catalogue;
  std::vector<llm::ToolCall> calls;

  // Appends a call when the name resolves. Unusable arguments do not drop it: the call is kept
  // with ArgumentsError set, so the agent can report the reason to the model. args may be null,
  // and what it points to is copied.
  void addCall(std::string_view name, const json::Value* args) {
    auto resolved = resolveToolName(name, catalogue);
    if (!resolved) return;
    llm::ToolCall call;
    call.Function.Name = *resolved;
    if (args == nullptr || args->is_null()) {
      // no arguments: an empty map
    } else if (args->is_object()) {
      call.Function.Arguments = *args;
    } else if (args->is_string() && trimSpace(args->get_ref<const std::string&>()).empty()) {
      // an empty text: an empty map
    } else if (args->is_string()) {
      auto parsed = json::parse(args->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) {
        call.Function.Arguments = std::move(*parsed);
      } else {
        call.Function.ArgumentsError =
            parsed ? "arguments ist kein JSON-Objekt" : parsed.error().message;
      }
    } else {
      call.Function.ArgumentsError = "arguments ist kein JSON-Objekt";
    }
    calls.push_back(std::move(call));
  }

  // The first key present wins, even when its value is null. The pointer refers into object and
  // must not outlive it.
  static const json::Value* argumentsOf(const json::Value& object) {
    for (const char* key : {"arguments", "parameters", "args", "input"}) {
      if (auto it = object.find(key); it != object.end()) return &*it;
    }
    return nullptr;
  }

  static std::string nameOf(const json::Value& object) {
    for (const char* key : {"name", "tool", "tool_name", "function"}) {
      if (auto it = object.find(key); it != object.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
    return "";
  }

  // The order of the tests decides the form: a tool_calls list or a function object ends the
  // search, so a name beside it is not read as a second call.
  void fromValue(const json::Value& v) {
    if (v.is_array()) {
      for (const json::Value& element : v) fromValue(element);
      return;
    }
    if (!v.is_object()) return;
    // A tool result the model echoes names its tool too; it is no call.
    if (v.contains("success") || v.contains("request_id")) return;
    if (auto it = v.find("tool_calls"); it != v.end() && it->is_array()) {
      for (const json::Value& element : *it) fromValue(element);
      return;
    }
    if (auto it = v.find("function"); it != v.end() && it->is_object()) {
      addCall(nameOf(*it), argumentsOf(*it));
      return;
    }
    if (std::string name = nameOf(v); !name.empty()) addCall(name, argumentsOf(v));
  }

  // Every JSON object or list in the text, each read once (a value inside a taken one is not
  // looked at again).
  void fromJSONIn(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = text.find_first_of("{[", i);
      if (start == std::string_view::npos) return;
      std::size_t end = balancedEnd(text, start);
      if (end == std::string_view::npos) {
        // An opening bracket that is not closed is skipped alone, so a complete value after it is
        // still found.
        i = start + 1;
        continue;
      }
      auto parsed = json::parse(text.substr(start, end - start));
      if (parsed && (parsed->is_object() || parsed->is_array())) {
        std::size_t before = calls.size();
        fromValue(*parsed);
        // After a taken call, or an object without one, scanning resumes behind the value, so
        // objects nested in a foreign record are not mined for calls. A list without calls, such
        // as [1], is entered from the character after its bracket.
        i = calls.size() > before || parsed->is_object() ? end : start + 1;
      } else {
        i = start + 1;
      }
    }
  }

  // ---- name(key=value, ...) ----

  static bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
  }

  // One value of a call's argument list, read from text[i]; i ends after it.
  static std::optional<json::Value> readValue(std::string_view text, std::size_t& i) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) return std::nullopt;
    char c = text[i];
    if (c == '"' || c == '\'') {
      std::string out;
      // The closing quote must be the kind that opened, so "it's" reads whole. \n becomes a line
      // break, other escaped characters stand for themselves, and a missing closing quote rejects
      // the value.
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          char e = text[++i];
          out += e == 'n' ? '\n' : e;
        } else {
          out += text[i];
        }
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
      return json::Value(out);
    }
    if (c == '{' || c == '[') {
      std::size_t end = balancedEnd(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      auto parsed = json::parse(text.substr(i, end - i));
      if (!parsed) return std::nullopt;
      i = end;
      return *parsed;
    }
    // A bare value runs up to ',' or ')', which stays unread for readArguments. Besides numbers,
    // the JSON and Python spellings of true, false and null are accepted; another bare word, as in
    // title=Milch, rejects the whole call.
    std::size_t start = i;
    while (i < text.size() && text[i] != ',' && text[i] != ')') ++i;
    std::string word(trimSpace(text.substr(start, i - start)));
    if (word == "true" || word == "True") return json::Value(true);
    if (word == "false" || word == "False") return json::Value(false);
    if (word == "null" || word == "None") return json::Value();
    if (auto parsed = json::parse(word); parsed && parsed->is_number()) return *parsed;
    return std::nullopt;
  }

  // The argument list after '(' at text[i]: key=value pairs, or one JSON object.
  static std::optional<json::Value> readArguments(std::string_view text, std::size_t i) {
    // Given title="Milch", done=false) this returns {"title":"Milch","done":false}, and for a lone
    // ')' an empty object. A key given twice keeps its last value. Pairs that end without ')'
    // yield nullopt, so a truncated call is not run.
    json::Value args = json::Value::object();
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && text[j] == '{') {
      auto object = readValue(text, j);
      if (!object || !object->is_object()) return std::nullopt;
      return object;
    }
    while (j < text.size()) {
      while (j < text.size() && (text[j] == ' ' || text[j] == ',' || text[j] == '\n')) ++j;
      if (j < text.size() && text[j] == ')') return args;
      std::size_t keyStart = j;
      while (j < text.size() && isNameChar(text[j])) ++j;
      std::string key(text.substr(keyStart, j - keyStart));
      while (j < text.size() && text[j] == ' ') ++j;
      if (key.empty() || j >= text.size() || (text[j] != '=' && text[j] != ':')) {
        return std::nullopt;
      }
      ++j;
      auto value = readValue(text, j);
      if (!value) return std::nullopt;
      args[key] = std::move(*value);
    }
    return std::nullopt;
  }

  void fromCallSyntax(std::string_view text) {
    // Walks back from the '(' over blanks and name characters to find the word before it.
    // Resolving that word first spares parsing the brackets of ordinary prose.
    for (std::size_t open = text.find('('); open != std::string_view::npos;
         open = text.find('(', open + 1)) {
      std::size_t end = open;
      while (end > 0 && text[end - 1] == ' ') --end;
      std::size_t start = end;
      while (start > 0 && isNameChar(text[start - 1])) --start;
      if (start == end || !resolveToolName(text.substr(start, end - start), catalogue)) continue;
      auto args = readArguments(text, open + 1);
      if (!args) continue;
      addCall(text.substr(start, end - start), &*args);
    }
  }
};

// The text with "<tool_call>" tags and code-fence lines blanked, so that what they held reads
// as plain JSON.
std::string withoutMarkup(std::string_view text) {
  std::string out(text);
  for (std::string_view tag : {"<tool_call>", "</tool_call>", "<|tool_call|>", "<tools>",
                               "</tools>", "<function_call>", "</function_call>"}) {
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
      out.replace(at, tag.size(), std::string(tag.size(), ' '));
    }
  }
  for (auto at = out.find("```"); at != std::string::npos; at = out.find("```", at)) {
    auto lineEnd = out.find('\n', at);
    if (lineEnd == std::string::npos) lineEnd = out.size();
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at),
              out.begin() + static_cast<std::ptrdiff_t>(lineEnd), ' ');
  }
  return out;
}

}  // namespace

std::optional<std::string> resolveToolName(std::string_view name,
                                           const std::vector<std::string>& catalogue) {
  // An exact name wins at once, even if it would also fit another tool loosely.
  if (std::find(catalogue.begin(), catalogue.end(), name) != catalogue.end()) {
    return std::string(name);
  }
  std::string given = canonicalName(name);
  if (given.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const std::string& known : catalogue) {
    if (given == known || nameMatches(given, known)) {
      if (found && *found != known) return std::nullopt;  // two tools fit: no guess
      found = known;
    }
  }
  return found;
}

std::vector<llm::ToolCall> toolCallsFromText(std::string_view text,
                                             const std::vector<std::string>& catalogue) {
  Reader reader{catalogue, {}};
  std::string plain = withoutMarkup(text);
  reader.fromJSONIn(plain);
  // Running both readers could take one call twice, so the call syntax is tried when no JSON call
  // was found. In tasks_create({"title":"Milch"}) the object has no name key, yields no call and
  // is then read as the argument list.
  if (reader.calls.empty()) reader.fromCallSyntax(plain);
  return std::move(reader.calls);
}

}  // namespace orvane
