/*
 * Maps a file extension to a media type through two tables. The built-in one is asked first and
 * wins over the system's file, which is read only when an extension is missing from the first.
 * Both tables use lower-case keys with a leading dot, and neither changes after it is built.
 */
#include "documents/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/strings.h"

namespace orvane::documents {

namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

const TypeTable& builtinTypes() {
  // Built on the first call; the language makes this initialisation thread-safe.
  static const TypeTable table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// "type ext1 ext2 ..." lines; "#" starts a comment. The first type named for an extension wins.
TypeTable loadSystemTypes(const char* path) {
  TypeTable table;
  // If the file cannot be opened, the first getline fails and the table stays empty, so a system
  // without it only knows the built-in types.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    // A line "text/plain txt" is stored as ".txt" with "text/plain; charset=utf-8".
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
      type += "; charset=utf-8";
    }
    while (words >> ext) table.emplace("." + asciiLower(ext), type);
  }
  return table;
}

}  // namespace

std::string mimeTypeByExtension(std::string_view extension) {
  if (extension.empty()) return {};
  std::string ext = unicodeLower(extension);
  if (auto it = builtinTypes().find(ext); it != builtinTypes().end()) return it->second;
  // Loaded once per process, so later edits to the file show only after a restart.
  static const TypeTable system = loadSystemTypes("/etc/mime.types");
  if (auto it = system.find(ext); it != system.end()) return it->second;
  return {};
}

}  // namespace orvane::documents
