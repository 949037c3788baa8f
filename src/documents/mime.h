// Media types by file extension, for documents uploaded without a Content-Type.
// Thread-safe: the system table is read once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace orvane::documents {

// The media type for an extension such as ".pdf" (compared in lower case): a built-in table of
// common web types first, then the system's /etc/mime.types. Text types carry
// "; charset=utf-8". Empty when the extension is unknown.
std::string mimeTypeByExtension(std::string_view extension);

}  // namespace orvane::documents
