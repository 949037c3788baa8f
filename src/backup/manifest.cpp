/*
 * Supplies the parts of a backup manifest: record counts per list, the lookup of a file entry,
 * SHA-256 digests as hex text and a German summary of the counts. The one-call digest runs its
 * data through the streaming class, so both forms give the same text for the same bytes. A
 * streaming digest takes its add calls first and then one call of hex, which ends it.
 */
#include "backup/manifest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orvane::backup {

RecordCounts countRecords(const State& s) {
  auto n = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };
  // The values are matched by position, so their order must follow the fields of RecordCounts; all
  // have the same type, and a swap would still compile.
  return RecordCounts{n(s.Tasks),     n(s.Events), n(s.Reminders), n(s.Groceries), n(s.Recipes),
                      n(s.MealPlans), n(s.Kanban), n(s.Documents), n(s.Chat),      n(s.Activity)};
}

// The pointer leads into manifest.Files and holds only while that vector lives unchanged. Of
// duplicate names the first wins.
const BackupFile* findFile(const Manifest& manifest, std::string_view name) {
  for (const auto& f : manifest.Files) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

namespace {
std::string hexOf(const unsigned char* digest, unsigned len) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3a gives '3', then 'a'.
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 15];
  }
  return out;
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::add(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return hexOf(digest, len);
}

std::string describeCounts(const RecordCounts& c) {
  struct Part {
    std::int64_t n;
    const char* one;
    const char* many;
  };
  const Part parts[] = {{c.Tasks, "Aufgabe", "Aufgaben"},
                        {c.Events, "Termin", "Termine"},
                        {c.Reminders, "Erinnerung", "Erinnerungen"},
                        {c.Groceries, "Einkaufsposten", "Einkaufsposten"},
                        {c.Recipes, "Rezept", "Rezepte"},
                        {c.MealPlans, "Mahlzeit", "Mahlzeiten"},
                        {c.Kanban, "Kanban-Karte", "Kanban-Karten"},
                        {c.Documents, "Dokument", "Dokumente"},
                        {c.Chat, "Chat-Nachricht", "Chat-Nachrichten"},
                        {c.Activity, "Aktivitätseintrag", "Aktivitätseinträge"}};
  std::string out;
  for (const auto& p : parts) {
    // Empty lists are skipped, so 3 tasks and 1 event give "3 Aufgaben, 1 Termin".
    if (p.n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", p.n, p.n == 1 ? p.one : p.many);
  }
  return out.empty() ? "keine Einträge" : out;
}

}  // namespace orvane::backup
