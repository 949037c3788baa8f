/*
 * Picks a reader by file extension and returns cleaned plain text. Text, HTML, mail and DOCX are
 * handled in this process, while PDF files and images are written to a temporary file and
 * converted by an external program whose output becomes the text. Images must first pass a content
 * check, because the extension alone does not show what the program would do with the bytes. The
 * overloads without a Context pass a background one to those that do the work.
 */
#include "documents/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/context.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"

namespace orvane::documents {

namespace {

// Entries are lower case with the leading dot, because Extract compares them exactly with an
// extension it has already lower-cased.
constexpr std::array<std::string_view, 10> kPlainTextExtensions = {
    ".txt", ".md", ".markdown", ".csv", ".json", ".xml", ".yml", ".yaml", ".ics", ".log"};
constexpr std::array<std::string_view, 6> kImageExtensions = {".png", ".jpg",  ".jpeg",
                                                              ".tif", ".tiff", ".webp"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view ext) {
  for (auto e : list) {
    if (e == ext) return true;
  }
  return false;
}

// Removes the temporary file however the extraction ends.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, as a destructor has no way to report it.
  ~TempFileGuard() { ::unlink(path_.c_str()); }
  // A copy would remove the file while the other guard's owner still uses it.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Result<std::string> externalExtract(std::string_view name, std::string_view data,
                                    const std::string& program, const ArgumentBuilder& arguments,
                                    std::chrono::nanoseconds timeout, size_t max_output) {
  return externalExtract(Context::Background(), name, data, program, arguments, timeout,
                         max_output);
}

Result<std::string> externalExtract(const Context& parent, std::string_view name,
                                    std::string_view data, const std::string& program,
                                    const ArgumentBuilder& arguments,
                                    std::chrono::nanoseconds timeout, size_t max_output) {
  // Case is kept here, so "Scan.PDF" gets a temporary file ending in ".PDF".
  std::string ext = fileExtension(name);
  auto found = lookPath(program);
  // Looked up before anything is written, so a missing program costs no temporary file.
  if (!found) {
    return fail(
        fmt::format("{} ist nicht installiert; für {} bitte lokal installieren", program, ext));
  }
  auto temp_path = createTempFile("veloran-", ext);
  if (!temp_path) return std::unexpected(temp_path.error());
  // The guard exists before the write, so a partly written file is removed as well.
  TempFileGuard temp(*temp_path);
  if (auto written = overwriteFile(temp.path(), data); !written) {
    return std::unexpected(written.error());
  }
  // Derived from the parent, so the run ends at the timeout or with the caller's context,
  // whichever comes first.
  Context ctx = parent.WithTimeout(timeout);
  auto run = runProcess(ctx, *found, arguments(temp.path()), {}, max_output);
  if (!run) return fail(fmt::format("{}: {}: ", program, run.error().message));
  // A program stopped for printing too much also counts as unsuccessful, so output_limit is tested
  // too and the text read so far is kept.
  if (!run->success() && !run->output_limit) {
    return fail(fmt::format("{}: {}: {}", program, run->statusText(), run->output));
  }
  return cleanText(run->output);
}

bool hasImageSignature(std::string_view data) {
  // tesseract's image library needs twelve bytes to tell a format; a shorter file is read as a
  // list of paths.
  if (data.size() < 12) return false;
  // substr shortens the range when data is smaller than the signature, so the comparison is then
  // simply false.
  auto starts = [&](std::string_view magic) { return data.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return true;
  if (starts("\xff\xd8\xff")) return true;  // JPEG
  if (starts("GIF87a") || starts("GIF89a")) return true;
  // The lengths are explicit because these signatures contain a NUL byte. Built from a plain
  // literal, the second would shrink to "MM" and match far more files.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return true;
  if (starts("BM")) return true;
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The twelve-byte minimum above
  // guarantees that bytes 8 to 11 exist.
  if (starts("RIFF") && data.substr(8, 4) == "WEBP") return true;
  // PNM: "P1" to "P7" followed by white space.
  if (data[0] == 'P' && data[1] >= '1' && data[1] <= '7' &&
      std::string_view(" \t\r\n").find(data[2]) != std::string_view::npos) {
    return true;
  }
  return false;
}

Result<std::string> Extract(std::string_view name, std::string_view data) {
  return Extract(Context::Background(), name, data);
}

Result<std::string> Extract(const Context& ctx, std::string_view name, std::string_view data) {
  // Lower-casing affects only the choice of reader. The external runs get the original name.
  std::string ext = unicodeLower(fileExtension(name));
  if (oneOf(kPlainTextExtensions, ext)) return cleanText(data);
  if (ext == ".htm" || ext == ".html") return cleanText(stripTags(data));
  if (ext == ".eml") return extractMail(data);
  if (ext == ".docx") return extractDOCX(data);
  if (ext == ".pdf") {
    // The final "-" makes pdftotext print to standard output, where runProcess collects the text,
    // instead of writing a file.
    return externalExtract(ctx, name, data, "pdftotext", [](const std::string& path) {
      return std::vector<std::string>{"-layout", path, "-"};
    });
  }
  if (oneOf(kImageExtensions, ext)) {
    // tesseract takes a file it does not recognise as an image for a list of image paths and
    // reads those: content is checked before it is handed over.
    // (A missing tesseract is still reported as such, whatever the content.)
    if (lookPath("tesseract")) {
      if (auto image = checkImageForOCR(data); !image) return std::unexpected(image.error());
    }
    // "stdout" takes the place of an output file name, so the recognised text is printed and
    // collected like that of pdftotext.
    return externalExtract(ctx, name, data, "tesseract", [](const std::string& path) {
      return std::vector<std::string>{path, "stdout", "-l", "deu+eng"};
    });
  }
  return fail(fmt::format("Dateityp {} wird noch nicht direkt unterstützt", quote(ext)));
}

}  // namespace orvane::documents
