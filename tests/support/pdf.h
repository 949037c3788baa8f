// Small PDF files written from scratch for tests and benchmarks: Helvetica text lines on
// letter-sized pages, which pdftotext reads back and pdftoppm renders.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace orvane::testing {

// A PDF of `pages` pages that all show the same lines (one content stream shared by every
// page, so a document of 100,000 pages stays near 14 MB).
inline std::string makePdfPages(size_t pages, const std::vector<std::string>& lines,
                                int font_size = 36) {
  std::string stream = fmt::format("BT /F1 {} Tf 72 700 Td", font_size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) stream += fmt::format(" 0 -{} Td", font_size * 5 / 3);
    stream += " (" + lines[i] + ") Tj";
  }
  stream += " ET";
  // Objects: 1 catalog, 2 page tree, 3 content stream, 4 font, then one per page.
  std::string kids;
  for (size_t p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 5 + p);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  for (size_t p = 0; p < pages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R "
        "/Resources << /Font << /F1 4 0 R >> >> >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

// A one-page PDF showing the lines.
inline std::string makePdf(const std::vector<std::string>& lines) { return makePdfPages(1, lines); }

}  // namespace orvane::testing
