// Document text extraction: turns an uploaded file into plain text for the document store and
// the vector index.
//
// The kind of file is decided by the extension of its name alone, never by its content. Plain
// text formats are taken as they are, HTML loses its tags, e-mail keeps Subject, From and the
// raw body, DOCX is read from its ZIP container, and PDF files and images go to the external
// programs pdftotext and tesseract (looked up in PATH, run without a shell, killed after
// kExternalProgramTimeout).
//
// Every function here is stateless and thread-safe; each external run has its own temporary
// file, removed before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::documents {

// The error for a file with an image extension whose content is not an image of a known format.
inline constexpr std::string_view kNotAnImage =
    "Datei ist kein lesbares Bild (erwartet PNG, JPEG, GIF, TIFF, BMP, WebP oder PNM)";
// The error for an image whose header claims more than kMaxOCRPixels pixels.
inline constexpr std::string_view kImageTooLarge =
    "Bild ist zu groß für die Texterkennung (höchstens 40 Megapixel)";
// Most pixels of an image handed to tesseract (a page scanned at 600 dpi has 35 million); the
// check below decodes the image once in the server's memory.
inline constexpr std::uint64_t kMaxOCRPixels = 40'000'000;
// Longest run of an external extraction program; it is killed when it takes longer.
inline constexpr std::chrono::seconds kExternalProgramTimeout{120};
// Most bytes read from the body of an e-mail; the rest is ignored.
inline constexpr size_t kMaxMailBody = 4 * 1024 * 1024;
// Most bytes of an external program's output that are read. A document's stored text is cut
// far below this (rag::kMaxStoredText), so the program is stopped once it has printed this
// much and the text so far is the result.
inline constexpr size_t kMaxExternalOutput = 4 * 1024 * 1024;
// Most bytes "word/document.xml" may decompress to. A ZIP bomb hits this limit and fails
// instead of filling the memory.
inline constexpr size_t kMaxDocxXml = 100 * 1024 * 1024;

// The text of a file named `name` with content `data`, chosen by the lower-cased extension of
// the name. Errors:
//   - unsupported or missing extension: "Dateityp \"<ext>\" wird noch nicht direkt unterstützt";
//   - an image extension on content that is no image (checkImageForOCR): kNotAnImage or
//     kImageTooLarge, and tesseract is not run;
//   - the errors of extractDOCX, extractMail and externalExtract below.
// An empty text is a success.
Result<std::string> Extract(std::string_view name, std::string_view data);
// The same, with the external programs also ended when ctx is done (an upload whose client has
// gone stops its converter).
Result<std::string> Extract(const Context& ctx, std::string_view name, std::string_view data);

// Drops NUL bytes, trims white space from every line and from the whole text, and folds every
// run of empty lines into one.
std::string cleanText(std::string_view text);

// Replaces every tag ("<", anything but ">", ">") by one blank. A "<" without a later ">" stays.
// Entities are not decoded.
std::string stripTags(std::string_view html);

// "Subject: <first Subject>\nFrom: <first From>\n\n<body>", cleaned. Header values and the
// body (at most kMaxMailBody bytes) are taken raw: no MIME or encoded-word decoding. Errors: a
// header block that is not RFC 5322 ("malformed MIME header line: ...") or an empty message.
Result<std::string> extractMail(std::string_view data);

// The text of a DOCX file: the character data of "word/document.xml", a line feed after every
// paragraph and table row, cleaned. Errors: the ZIP reader's, "word/document.xml fehlt", the
// XML reader's ("XML syntax error on line N: ..."), and an entry larger than kMaxDocxXml.
Result<std::string> extractDOCX(std::string_view data);

// Builds a program's arguments for the path of the temporary input file.
using ArgumentBuilder = std::function<std::vector<std::string>(const std::string& path)>;

// Writes data to a fresh temporary file "veloran-<random><ext>" (ext from name, case kept), runs
// `program` from PATH on it with the built arguments and returns its cleaned output (standard
// output and standard error together). A program still printing after `max_output` bytes is
// killed and those first bytes are the output. Errors:
//   - program not in PATH: "<program> ist nicht installiert; für <ext> bitte lokal installieren"
//     (no temporary file is made);
//   - temporary file errors, as they come;
//   - program not startable, failing or killed after `timeout`:
//     "<program>: <how it ended>: <output>".
// The temporary file is removed on every path.
Result<std::string> externalExtract(std::string_view name, std::string_view data,
                                    const std::string& program, const ArgumentBuilder& arguments,
                                    std::chrono::nanoseconds timeout = kExternalProgramTimeout,
                                    size_t max_output = kMaxExternalOutput);
// The same, with the program also killed when ctx is done.
Result<std::string> externalExtract(const Context& ctx, std::string_view name,
                                    std::string_view data, const std::string& program,
                                    const ArgumentBuilder& arguments,
                                    std::chrono::nanoseconds timeout = kExternalProgramTimeout,
                                    size_t max_output = kMaxExternalOutput);

// True when the first bytes of data are the signature of an image format tesseract reads:
// PNG, JPEG, GIF, TIFF, BMP, WebP or PNM (P1 to P7), and the file is at least 12 bytes long.
// Anything else would be taken by tesseract as a list of image paths to read.
bool hasImageSignature(std::string_view data);

// Succeeds when data is an image tesseract reads as one: it has an image signature
// (hasImageSignature) and decodes with leptonica, tesseract's own image library, into at most
// kMaxOCRPixels pixels. Errors: kNotAnImage, kImageTooLarge.
Result<void> checkImageForOCR(std::string_view data);

}  // namespace orvane::documents
