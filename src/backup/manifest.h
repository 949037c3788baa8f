// The manifest of a backup archive: what the archive holds and where it came from. It is the
// archive's first entry ("manifest.json"), so a listing reads it without unpacking the rest.
// Pure records and functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fields.h"
#include "store/records.h"

namespace orvane::backup {

inline constexpr std::int64_t kManifestFormat = 1;
inline constexpr std::string_view kProductName = "ORVANE Home Core";
inline constexpr std::string_view kProductVersion = "1.0.0";

// The entry names inside an archive, whatever the live files are called.
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kStateEntry = "store.json";
inline constexpr std::string_view kIndexEntry = "rag.json";

struct BackupFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;  // lower-case hex
};

constexpr auto jsonFields(const BackupFile*) {
  using json::field;
  return std::make_tuple(field("name", &BackupFile::Name), field("size", &BackupFile::Size),
                         field("sha256", &BackupFile::SHA256));
}

// The records of each list of the state, under the state file's keys.
struct RecordCounts {
  std::int64_t Tasks = 0, Events = 0, Reminders = 0, Groceries = 0, Recipes = 0, MealPlans = 0,
               Kanban = 0, Documents = 0, Chat = 0, Activity = 0;
};

constexpr auto jsonFields(const RecordCounts*) {
  using json::field;
  using R = RecordCounts;
  return std::make_tuple(field("tasks", &R::Tasks), field("events", &R::Events),
                         field("reminders", &R::Reminders), field("groceries", &R::Groceries),
                         field("recipes", &R::Recipes), field("mealPlans", &R::MealPlans),
                         field("kanban", &R::Kanban), field("documents", &R::Documents),
                         field("chat", &R::Chat), field("activity", &R::Activity));
}

struct IndexInfo {
  std::int64_t Chunks = 0;
  std::string EmbeddingModel;  // the model in use when the backup was taken; may be empty
};

constexpr auto jsonFields(const IndexInfo*) {
  using json::field;
  return std::make_tuple(field("chunks", &IndexInfo::Chunks),
                         field("embeddingModel", &IndexInfo::EmbeddingModel));
}

struct Manifest {
  std::int64_t Format = kManifestFormat;
  std::string Product;
  std::string ProductVersion;
  std::string CreatedAt;  // RFC 3339 in the household zone
  std::vector<BackupFile> Files;
  RecordCounts Counts;
  IndexInfo Index;
};

constexpr auto jsonFields(const Manifest*) {
  using json::field;
  using R = Manifest;
  return std::make_tuple(field("format", &R::Format), field("product", &R::Product),
                         field("productVersion", &R::ProductVersion),
                         field("createdAt", &R::CreatedAt), field("files", &R::Files),
                         field("counts", &R::Counts), field("index", &R::Index));
}

RecordCounts countRecords(const State& state);

// The file entry of the manifest with that name, or null.
const BackupFile* findFile(const Manifest& manifest, std::string_view name);

// SHA-256 of data as 64 lower-case hex digits; the streaming form for files read in pieces.
std::string sha256Hex(std::string_view data);
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data);
  std::string hex();  // ends the digest

 private:
  void* ctx_;  // EVP_MD_CTX
};

// "3 Aufgaben, 1 Termin, ...": the non-empty lists in German, for answers and the dashboard.
std::string describeCounts(const RecordCounts& counts);

}  // namespace orvane::backup
