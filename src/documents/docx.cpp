// DOCX: "word/document.xml" streamed out of the ZIP container straight into a namespace-aware
// XML parser, so only the text (never the whole XML) is held in memory.

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <memory>
#include <string_view>

#include "documents/extract.h"

namespace orvane::documents {

namespace {

// Compared byte for byte with each entry name, so a name that differs in case does not match.
constexpr char kMainPart[] = "word/document.xml";
// Expat reports names as "namespace-uri|local-name".
constexpr char kNamespaceSeparator = '|';

// Discarding writes nothing back and cannot fail the way zip_close can, which suits an archive
// that is only read.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ParserFreer {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// The message belongs to the error object, so it is copied before zip_error_fini releases it. Call
// this at most once for an initialised error.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// The prefix is dropped whatever namespace it names. "uri|p" gives "p", and a name without a
// separator comes back whole.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kNamespaceSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// Expat may deliver one run of text in several calls, so each piece is appended and no break is
// added between them.
void onCharacterData(void* user, const XML_Char* s, int len) {
  static_cast<std::string*>(user)->append(s, static_cast<size_t>(len));
}

// A table row whose two cells hold the paragraphs "A" and "B" yields "A\nB\n\n", one line feed per
// paragraph and one for the row. cleanText later folds surplus empty lines.
void onEndElement(void* user, const XML_Char* name) {
  std::string_view local = localName(name);
  if (local == "p" || local == "tr") *static_cast<std::string*>(user) += '\n';
}

std::string xmlErrorText(XML_Parser parser) {
  return fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser),
                     XML_ErrorString(XML_GetErrorCode(parser)));
}

}  // namespace

Result<std::string> extractDOCX(std::string_view data) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero leaves the bytes with the caller: libzip reads straight from data, which must stay
  // valid until the archive is gone.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) return fail(zipErrorText(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);  // not taken over by a failed open
    return fail(zipErrorText(&error));
  }
  zip_error_fini(&error);

  // The first entry of that exact name; a name lookup might pick a later duplicate.
  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // Stays -1 when the loop finds no match, which is the missing-part error below.
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name) == kMainPart) {
      index = i;
      break;
    }
  }
  if (index < 0) return fail("word/document.xml fehlt");

  // Declared after the archive and therefore closed before it, as the entry reads through it.
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return fail(zip_strerror(archive.get()));

  std::unique_ptr<XML_ParserStruct, ParserFreer> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return fail("XML-Parser konnte nicht angelegt werden");
  std::string text;
  XML_SetUserData(parser.get(), &text);
  XML_SetCharacterDataHandler(parser.get(), onCharacterData);
  XML_SetEndElementHandler(parser.get(), onEndElement);

  // The entry's declared size is not trusted: the byte count is checked while reading.
  char buffer[64 * 1024];
  size_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) return fail(zip_file_strerror(entry.get()));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // Checked before the chunk is parsed, so text from beyond the limit never reaches the string.
    if (total > kMaxDocxXml) {
      return fail(fmt::format("word/document.xml ist entpackt größer als {} MiB",
                              kMaxDocxXml / (1024 * 1024)));
    }
    if (XML_Parse(parser.get(), buffer, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
      return fail(xmlErrorText(parser.get()));
    }
  }
  // The empty final call tells Expat that the input is over. Only here does a document that stops
  // with open elements, or an empty entry, turn into an error.
  if (XML_Parse(parser.get(), buffer, 0, XML_TRUE) != XML_STATUS_OK) {
    return fail(xmlErrorText(parser.get()));
  }
  return cleanText(text);
}

}  // namespace orvane::documents
