/*
 * Checks how documents become plain text: text files, mail and DOCX from their bytes, PDF and
 * images through external programs. Most tests call Extract, which chooses the method by the file
 * name's extension, and compare the cleaned text or the exact error message. Archives and PDFs are
 * built in memory by helpers, so no sample files are needed. The tests with programs redirect
 * TMPDIR and often PATH for their own scope, which lets small scripts take the place of real tools
 * and shows whether temporary files are left over.
 */
#include "documents/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/process.h"
#include "support/pdf.h"

namespace orvane::documents {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "extract-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string and not a constant.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code reports failures without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; the callers pass
  // literals. The old value is copied before setenv can invalidate it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // The optional tells a variable that was unset from one that was empty, so each gets its
    // former state back.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives an empty string if the file cannot be opened.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeBytes(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Mode 0755 matters: without the execute bits the search in PATH would pass over the script.
void writeScript(const fs::path& path, const std::string& body) {
  writeBytes(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Counts by the "veloran-" prefix, the one the lister test below sees on the file handed to a
// program.
size_t countTempFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("veloran-")) ++n;
  }
  return n;
}

// A ZIP archive with the given entries, made with libzip in a temp directory.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  fs::path file = dir.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip only refers to it until
    // zip_close, so entries must not change or go away before that.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(archive), 0);  // writes the buffers, which are still alive here
  // The bytes are read before dir is destroyed and takes the archive with it.
  return readBytes(file);
}

std::string wordDocument(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body + "</w:body></w:document>";
}

using testing::makePdf;

// Shared by the text and mail tests; name appears only in the trace of a failure.
struct TextCase {
  const char* name;
  std::string file_name;
  std::string data;
  std::string want;
};

TEST(Extract, ReadsTextFormatsByExtension) {
  // Lines are trimmed at both ends but keep their inner blanks, and a run of blank lines shrinks
  // to one. For HTML a tag turns into a blank and nothing else is interpreted: entities and script
  // text stay as they are.
  const TextCase cases[] = {
      {"upper-case extension", "NOTIZEN.TXT", "Milch kaufen\n", "Milch kaufen"},
      {"markdown", "plan.md", "# Woche\n\n- Montag", "# Woche\n\n- Montag"},
      {"windows line endings and blank runs", "a.csv", "a;b\r\n\r\n\r\n\r\nc;d\r\n", "a;b\n\nc;d"},
      {"ics keeps inner spacing", "k.ics", "  BEGIN:VEVENT  \nSUMMARY:Arzt   Termin",
       "BEGIN:VEVENT\nSUMMARY:Arzt   Termin"},
      {"path with dotted folder", "docs.v2/liste.log", "eins", "eins"},
      {"html tag becomes one blank", "seite.html", "eins<b>zwei</b>drei", "eins zwei drei"},
      {"html entities stay", "seite.HTM", "<p>Tom &amp; Jerry</p>", "Tom &amp; Jerry"},
      {"html tag across lines", "s.html", "a<div\nclass=x>b", "a b"},
      {"html lone angle bracket stays", "s.html", "3 < 4 und mehr", "3 < 4 und mehr"},
      {"html script text stays", "s.html", "<script>var x=1;</script>", "var x=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Extract(c.file_name, c.data);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Extract, RejectsUnsupportedExtensions) {
  // The last extension counts, in lower case: "Archiv.ZIP" reports ".zip". A dot in a folder name
  // is none, so "ordner.d/README" reports an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"bericht.pdf.bak", "Dateityp \".bak\" wird noch nicht direkt unterstützt"},
      {"README", "Dateityp \"\" wird noch nicht direkt unterstützt"},
      {"ordner.d/README", "Dateityp \"\" wird noch nicht direkt unterstützt"},
      {"Archiv.ZIP", "Dateityp \".zip\" wird noch nicht direkt unterstützt"},
      {"präsentation.PPTX", "Dateityp \".pptx\" wird noch nicht direkt unterstützt"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto text = Extract(name, "egal");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, want);
  }
}

TEST(CleanText, NormalisesLinesAndBlankRuns) {
  // The case with NUL bytes gives its length, 9, because construction from a plain literal would
  // end at the first NUL. The NULs are dropped before lines are judged blank, which leaves "NUL",
  // one blank line and "x".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \n\t\n  \r\n", ""},
      {"a\n\n\n\nb", "a\n\nb"},
      {"\n\n  a  \n", "a"},
      {"a\r\nb\r\n", "a\nb"},
      {std::string("N\0UL\0\n\0\nx", 9), "NUL\n\nx"},
      {"spalte1    spalte2\n\t eingerückt", "spalte1    spalte2\neingerückt"},
      {"\u00a0Grüße\u00a0\n\u2003\nEnde", "Grüße\n\nEnde"},  // Unicode blanks count as space
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanText(in), want);
  }
}

TEST(ExtractMail, BuildsSubjectFromAndRawBody) {
  // The result has a fixed form: subject line, sender line, blank line, body. A missing header
  // leaves its bare label, as the blank after the colon is trimmed. A folded value is joined with
  // one blank, so "Erster" and " Teil" give "Erster Teil".
  const TextCase cases[] = {
      {"headers and body", "m.eml",
       "From: Oma <oma@example.org>\r\nTo: wir@example.org\r\nSubject: Besuch am Sonntag\r\n"
       "\r\nWir kommen um 15 Uhr.\r\n",
       "Subject: Besuch am Sonntag\nFrom: Oma <oma@example.org>\n\nWir kommen um 15 Uhr."},
      {"no headers at all", "m.eml", "\nNur ein Text.\n", "Subject:\nFrom:\n\nNur ein Text."},
      {"other headers only", "m.EML", "To: x@y\n\nHallo", "Subject:\nFrom:\n\nHallo"},
      {"first subject wins, names ignore case, folded value", "m.eml",
       "SUBJECT: Erster\n Teil\nsubject: Zweiter\nfrom: a@b\n\nText",
       "Subject: Erster Teil\nFrom: a@b\n\nText"},
      {"encoded words and base64 stay raw", "m.eml",
       "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n\nSGFsbG8=",
       "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\nFrom:\n\nSGFsbG8="},
      {"header block without end", "m.eml", "Subject: Nur Kopf", "Subject: Nur Kopf\nFrom:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Extract(c.file_name, c.data);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(ExtractMail, RejectsMalformedHeaders) {
  // An indented line continues the header before it, so as the very first line it has nothing to
  // continue and gets a message of its own. A blank inside the name also makes a line malformed.
  const std::pair<std::string, std::string> cases[] = {
      {"Das ist kein Kopf\n\nText", "malformed MIME header line: Das ist kein Kopf"},
      {" eingerückt: x\n\nText", "malformed MIME header initial line:  eingerückt: x"},
      {"Sub ject: x\n\nText", "malformed MIME header line: Sub ject: x"},
      {"", "mail: empty message"},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data);
    auto text = Extract("post.eml", data);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, want);
  }
}

TEST(ExtractMail, ReadsAtMostFourMiBOfBody) {
  // Four bytes short of the limit, so exactly "ENDE" still fits and the following "-" is the first
  // byte cut.
  std::string body(kMaxMailBody - 4, 'x');
  body += "ENDE-NACH-LIMIT";
  auto text = Extract("gross.eml", "Subject: s\n\n" + body);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("xxxxEND"), std::string::npos);
  EXPECT_EQ(text->find("ENDE-"), std::string::npos);
  // The limit applies to the body alone; the 18 bytes of subject and sender lines come on top.
  EXPECT_EQ(text->size(), std::string("Subject: s\nFrom:\n\n").size() + kMaxMailBody);
}

TEST(ExtractDOCX, JoinsTableCellsAndBreaksParagraphs) {
  // Breaks come from the ends of rows and paragraphs. Cells, tabs and w:br add nothing, hence
  // "EinsZwei" and "Absatzmit", while entities are decoded and comments and processing
  // instructions skipped.
  std::string xml = wordDocument(
      "<w:tbl><w:tr><w:tc><w:t>Eins</w:t></w:tc><w:tc><w:t>Zwei</w:t></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:t>Erster Absatz</w:t><w:tab/><w:t>mit Tab</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Tom &amp; Jerry &#228;</w:t><w:br/></w:r></w:p>"
      "<!-- Kommentar --><?pi nichts?>");
  // The header part comes first in the archive and holds text, yet "Kopf" must not appear: only
  // word/document.xml is read.
  std::string docx = makeZip({{"[Content_Types].xml", "<Types/>"},
                              {"word/header1.xml", wordDocument("<w:p><w:t>Kopf</w:t></w:p>")},
                              {"word/document.xml", xml}});
  auto text = Extract("Vertrag.DOCX", docx);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "EinsZwei\nErster Absatzmit Tab\nTom & Jerry ä");
}

TEST(ExtractDOCX, MatchesElementsByLocalNameWhateverThePrefix) {
  // The unprefixed p and the foreign x: prefix break lines just like w:p. The text in x:para is
  // kept although it is no paragraph element; a break after it would be trimmed anyway.
  std::string xml =
      "<x:document xmlns:x=\"urn:other\"><x:body><x:p>A</x:p><p>B</p><x:tr>C</x:tr>"
      "<x:para>D</x:para></x:body></x:document>";
  auto text = extractDOCX(makeZip({{"word/document.xml", xml}}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "A\nB\nC\nD");
}

TEST(ExtractDOCX, ReportsBrokenArchivesAndParts) {
  struct Case {
    const char* name;
    std::string data;
    std::string want_prefix;
  };
  // The name of the main part is case-sensitive. An end tag that does not match and a missing one
  // both fail the whole document, so no partial text is returned.
  const Case cases[] = {
      {"main part missing", makeZip({{"word/styles.xml", "<a/>"}}), "word/document.xml fehlt"},
      {"main part name differs in case", makeZip({{"Word/Document.xml", "<a/>"}}),
       "word/document.xml fehlt"},
      {"xml broken before the end",
       makeZip({{"word/document.xml", wordDocument("<w:p>offen</w:r>")}}), "XML syntax error"},
      {"xml cut off", makeZip({{"word/document.xml", "<w:document xmlns:w=\"u\"><w:p>Te"}}),
       "XML syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Extract("brief.docx", c.data);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().message.starts_with(c.want_prefix)) << text.error().message;
  }
  auto not_zip = Extract("brief.docx", "das ist keine ZIP-Datei");
  ASSERT_FALSE(not_zip);
  // Only asks for some message, without fixing its wording.
  EXPECT_FALSE(not_zip.error().message.empty());
}

TEST(ExtractDOCX, RefusesEntriesThatDecompressBeyondTheLimit) {
  // Blanks compress about a thousandfold: a small archive that would unpack past the limit.
  std::string xml = "<w:document xmlns:w=\"u\"><w:p>";
  // The blanks alone fill the limit, and the tags around them push the part over it.
  xml.append(kMaxDocxXml, ' ');
  xml += "</w:p></w:document>";
  std::string docx = makeZip({{"word/document.xml", xml}});
  // Frees the large buffer before the extraction; clear alone would keep the memory.
  xml.clear();
  xml.shrink_to_fit();
  // Makes sure the archive itself is small, so the refusal below can only come from the unpacked
  // size.
  ASSERT_LT(docx.size(), 1024u * 1024u);
  auto text = extractDOCX(docx);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "word/document.xml ist entpackt größer als 100 MiB");
}

// External programs: the real pdftotext and tesseract, and small scripts where a test needs a
// program that misbehaves.
// Temporary files go to a directory of the test's own, which must be empty again afterwards.
class ExternalExtract : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.path().string()); }
  void TearDown() override {
    // Checked in TearDown so that it also covers tests that end in an error. It has to come before
    // tmp_ is destroyed, which would remove leftovers unseen.
    EXPECT_EQ(countTempFiles(tmp_.path()), 0u);
    tmpdir_.reset();
  }

  // Scripts and test images go to bin_ and not here, so this directory holds just what the code
  // under test creates.
  TempDir tmp_;
  TempDir bin_;
  // Optional because the variable can only be set once tmp_ has a path, which SetUp does.
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(ExternalExtract, ReadsPdfWithPdftotext) {
  ASSERT_TRUE(lookPath("pdftotext")) << "pdftotext must be installed";
  auto text = Extract("Rechnung.pdf", makePdf({"Rechnung Nummer 4711", "Betrag 25 Euro"}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Rechnung Nummer 4711"), std::string::npos) << *text;
  EXPECT_NE(text->find("Betrag 25 Euro"), std::string::npos) << *text;
  // Cleaning the result again changes nothing, so it was already cleaned.
  EXPECT_EQ(*text, cleanText(*text));
}

TEST_F(ExternalExtract, ReadsImageWithTesseract) {
  ASSERT_TRUE(lookPath("tesseract")) << "tesseract must be installed";
  auto renderer = lookPath("pdftoppm");
  ASSERT_TRUE(renderer) << "pdftoppm (poppler-utils) renders the test image";
  fs::path pdf = bin_.path() / "seite.pdf";
  writeBytes(pdf, makePdf({"Hallo Welt", "Zahnarzt am Montag"}));
  // The image is rendered from a PDF at test time. With -singlefile pdftoppm adds no page number,
  // so the output is "seite.png".
  auto rendered = runProcess(
      Context::Background(), *renderer,
      {"-png", "-r", "150", "-singlefile", pdf.string(), (bin_.path() / "seite").string()});
  ASSERT_TRUE(rendered && rendered->success());
  auto text = Extract("Foto.PNG", readBytes(bin_.path() / "seite.png"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Hallo Welt"), std::string::npos) << *text;
  EXPECT_NE(text->find("Zahnarzt am Montag"), std::string::npos) << *text;
}

TEST(ImageSignature, OnlyFormatsTesseractReadsAsImages) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal; several hold NUL bytes, at which a plain C
  // string would end. The WAVE case shares its first four bytes with WEBP, so the format name
  // further on must be looked at as well.
  const std::pair<std::string, bool> cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, true},
      {"\xff\xd8\xff\xe0\0\x10JFIF\0\x01"s, true},
      {"GIF89a\x01\0\x01\0\0\0"s, true},
      {"II*\0\x08\0\0\0\0\0\0\0"s, true},
      {"MM\0*\0\0\0\x08\0\0\0\0"s, true},
      {"BM\x36\0\0\0\0\0\0\0\x36\0"s, true},
      {"RIFF\x24\0\0\0WEBPVP8 "s, true},
      {"P6\n640 480\n255\n"s, true},
      {"P1 1 1\n0\n0000000"s, true},
      {"/home/x/private.png\n"s, false},  // a list of paths
      {"BM\n/a/b.png"s, false},           // an image's first bytes but under 12 bytes
      {"RIFF\x24\0\0\0WAVEfmt "s, false},
      {"P8\n640 480\n255\n"s, false},
      {"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"s, false},
      {""s, false},
  };
  for (const auto& [data, image] : cases) {
    // Prints the bytes in escaped form, as most of them are not readable text.
    SCOPED_TRACE(::testing::PrintToString(data));
    EXPECT_EQ(hasImageSignature(data), image);
  }
}

TEST_F(ExternalExtract, ImageNameOnTextIsRefusedBeforeTesseractRuns) {
  // A tesseract that leaves a mark when it is run at all.
  fs::path mark = bin_.path() / "ran";
  writeScript(bin_.path() / "tesseract", "touch '" + mark.string() + "'\necho Geheimnis\n");
  // The script's directory comes first and hides an installed tesseract; the system directories
  // stay because the script needs touch.
  ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  auto text = Extract("scan.png", "/home/x/private.png\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, kNotAnImage);
  // The error alone would not prove that the program was never started; the missing mark does.
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ExternalExtract, EndlessOutputIsCutAndTheProgramKilled) {
  // exec puts yes in the place of the shell, so there is one process that writes without end.
  writeScript(bin_.path() / "endless", "exec yes 'Seite mit Text'\n");
  ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  // The 60 seconds are far more than needed for 64 KiB, so it is the size limit that ends the
  // program.
  auto text = externalExtract(
      "gross.pdf", "x", "endless", [](const std::string& p) { return std::vector<std::string>{p}; },
      std::chrono::seconds(60), 64 * 1024);
  // Reaching the size limit is a success with shortened text, unlike running out of time.
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("Seite mit Text\nSeite mit Text\n"));
  EXPECT_LE(text->size(), 64u * 1024u);
  // Trimming can take a little off the end, so the lower bound leaves some room while still
  // showing that reading went on almost to the limit.
  EXPECT_GT(text->size(), 60u * 1024u);
}

TEST_F(ExternalExtract, MissingProgramIsReportedWithoutTempFile) {
  ScopedEnv path("PATH", bin_.path().string());  // an empty directory
  // The extension is repeated as the user wrote it, ".PDF", not in lower case. The data is no
  // image either, yet the second case reports the missing program, so that check comes before the
  // one of the signature.
  const std::pair<std::string, std::string> cases[] = {
      {"scan.PDF", "pdftotext ist nicht installiert; für .PDF bitte lokal installieren"},
      {"foto.jpeg", "tesseract ist nicht installiert; für .jpeg bitte lokal installieren"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto text = Extract(name, "%PDF");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, want);
  }
}

TEST_F(ExternalExtract, FailingProgramGivesStatusAndOutput) {
  ASSERT_TRUE(lookPath("pdftotext"));
  auto text = Extract("kaputt.pdf", "das ist kein PDF");
  ASSERT_FALSE(text);
  // Leaves the number open and fixes only the form: program name, status, then its output.
  EXPECT_TRUE(text.error().message.starts_with("pdftotext: exit status ")) << text.error().message;
  // pdftotext explains itself on standard error, which is part of the message.
  EXPECT_NE(text.error().message.find("Error"), std::string::npos) << text.error().message;
}

TEST_F(ExternalExtract, PassesTempFileWithExtensionAndCollectsBothStreams) {
  // The script shows the file name it got and the file's content, half on each stream.
  writeScript(bin_.path() / "lister",
              "echo \"name=$(basename \"$1\")\"\necho \"args=$#\" >&2\ncat \"$1\"\n");
  ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  auto text = externalExtract("Scan.TiFF", "  Inhalt  \n\n\n", "lister",
                              [](const std::string& p) { return std::vector<std::string>{p}; });
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("name=veloran-")) << *text;
  // One pattern covers three things: the temporary file keeps the extension with its case, the
  // program gets exactly one argument, and the blanks around the content are trimmed. It also
  // shows standard error placed between two pieces of standard output, in the order written.
  EXPECT_NE(text->find(".TiFF\nargs=1\nInhalt"), std::string::npos) << *text;
}

TEST_F(ExternalExtract, KillsAProgramThatRunsTooLong) {
  // "begonnen" is printed before the wait so that there is output to report after the kill.
  writeScript(bin_.path() / "hang", "echo begonnen\nexec sleep 30\n");
  ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  auto text = externalExtract(
      "a.pdf", "x", "hang", [](const std::string& p) { return std::vector<std::string>{p}; },
      std::chrono::milliseconds(300));
  ASSERT_FALSE(text);
  // What the program wrote before it was killed is appended to the error as it is, with its line
  // end, whereas successful output is cleaned.
  EXPECT_EQ(text.error().message, "hang: signal: killed: begonnen\n");
}

}  // namespace
}  // namespace orvane::documents
