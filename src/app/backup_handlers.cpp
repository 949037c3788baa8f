/*
 * Serves backups over HTTP: an archive is prepared first and then streamed, snapshots are listed
 * as JSON, and a restore takes either an uploaded archive or the name of a snapshot. The handlers
 * hold no state of their own; they turn the backup service's results and errors into responses.
 * The routes keep a reference to the App, which must outlive them.
 */
#include "app/backup_handlers.h"

#include "app/json_body.h"
#include "backup/backup_service.h"
#include "core/json.h"

namespace orvane {
namespace {

// An uploaded archive is read into memory for its checks: a year of data with its index is a
// few tens of megabytes.
constexpr std::size_t kMaxRestoreUpload = std::size_t{256} << 20;

struct RestoreRequest {
  std::string Snapshot;
};

constexpr auto jsonFields(const RestoreRequest*) {
  return std::make_tuple(json::field("snapshot", &RestoreRequest::Snapshot));
}

std::string_view kindName(backup::SnapshotKind kind) {
  return kind == backup::SnapshotKind::BeforeRestore ? "before-restore" : "daily";
}

// Preparing comes before the response is built, so a failure there can still be answered with
// status 500. Once the stream has begun, the status is already sent and an error can only break
// off the body.
http::Response handleBackupDownload(App& app) {
  auto prepared = app.backups->prepare();
  if (!prepared) {
    return http::Response::Text(500, "Sicherung fehlgeschlagen: " + prepared.error().message);
  }
  http::Response r;
  r.status = 200;
  r.content_type = "application/gzip";
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + app.backups->downloadName() + "\"");
  // The stream closure runs after this function has returned, so it shares ownership of the
  // prepared backup instead of pointing at a local.
  std::shared_ptr<backup::PreparedBackup> backup = std::move(*prepared);
  backup::BackupService* service = app.backups.get();
  r.stream = [service, backup](const http::BodyWriter& write) {
    auto written = service->write(*backup, [&](std::string_view piece) { return write(piece); });
    // A cut answer is the only honest end of an archive that could not be completed.
    if (!written && written.error().message != "Sicherung abgebrochen") {
      // One error is told apart by its exact text and ends the stream without an exception.
      // Rewording that message in the backup service means changing it here too.
      throw std::runtime_error(written.error().message);
    }
  };
  return r;
}

http::Response handleBackupList(App& app) {
  // Starts as an array, so that without snapshots the answer holds an empty list and not null.
  json::Value list = json::Value::array();
  for (const auto& s : app.backups->listSnapshots()) {
    list.push_back(json::Value{{"name", s.name},
                               {"kind", kindName(s.kind)},
                               {"createdAt", s.manifest.CreatedAt},
                               {"size", s.size},
                               {"counts", json::toValue(s.manifest.Counts)},
                               {"chunks", s.manifest.Index.Chunks},
                               {"embeddingModel", s.manifest.Index.EmbeddingModel},
                               {"summary", backup::describeCounts(s.manifest.Counts)}});
  }
  return http::Response::Json(200, json::encodeValue(json::Value{{"snapshots", list}}));
}

// An uploaded file wins over a snapshot name. A request with neither, or with an empty name, falls
// through to the 400 at the end.
http::Response handleRestore(App& app, const http::Request& req) {
  if (req.multipart_error) return http::Response::Text(400, "Upload zu groß oder ungültig");
  if (const http::UploadedFile* file = req.file("file")) {
    if (file->content.size() >= kMaxRestoreUpload) {
      return http::Response::Text(413, "Sicherung zu groß (höchstens 256 MiB)");
    }
    return toResponse(app.backups->restoreArchive(file->content));
  }
  if (!req.body.empty()) {
    auto decoded = decodeJSON<RestoreRequest>(req);
    // The error of a failed decode is already a complete response and goes out as it is.
    if (!decoded) return std::move(decoded.error());
    if (!decoded->Snapshot.empty())
      return toResponse(app.backups->restoreSnapshot(decoded->Snapshot));
  }
  return http::Response::Text(400, "Datei oder Sicherung fehlt");
}

}  // namespace

std::vector<http::Route> backupRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{http::Method::Get, "/api/backup",
                               [&app](const http::Request&) { return handleBackupDownload(app); }});
  routes.push_back(http::Route{http::Method::Get, "/api/backups",
                               [&app](const http::Request&) { return handleBackupList(app); }});
  routes.push_back(http::Route{http::Method::Post, "/api/restore",
                               [&app](const http::Request& req) { return handleRestore(app, req); },
                               http::Body::MultipartOrJson, kMaxRestoreUpload});
  return routes;
}

}  // namespace orvane
