/*
 * Connects the document routes to the ingestion service. Each handler takes its input from the
 * request, calls one method of app.documents and lets toResponse turn the Reply into an HTTP
 * answer. Only upload and search can refuse a request here, before the service is called.
 */
#include "app/document_handlers.h"

#include "app/json_body.h"
#include "rag/ingest.h"

namespace orvane {

std::vector<http::Route> documentRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{http::Method::Post, "/api/documents",
                               [&app](const http::Request& req) {
                                 // Tested before the file lookup, so that a rejected upload is
                                 // reported as such and not as a missing file.
                                 if (req.multipart_error)
                                   return http::Response::Text(400, "Upload zu groß oder ungültig");
                                 const http::UploadedFile* file = req.file("file");
                                 if (!file) return http::Response::Text(400, "Datei fehlt");
                                 return toResponse(app.documents->upload(
                                     req.ctx, file->filename, file->content_type, file->content));
                               },
                               http::Body::Multipart, rag::kMaxUploadBytes});
  routes.push_back(
      http::Route{http::Method::Delete, "/api/documents/{id}", [&app](const http::Request& req) {
                    // Entry 0 is the {id} of the path, the only placeholder in this route.
                    return toResponse(app.documents->deleteDocument(req.params.at(0)));
                  }});
  routes.push_back(http::Route{http::Method::Post, "/api/rag/search",
                               [&app](const http::Request& req) {
                                 auto body_decoded = decodeJSON<rag::RagSearchRequest>(req);
                                 // The error is already a finished response, 400 or 413, and is
                                 // moved out unchanged.
                                 if (!body_decoded) return std::move(body_decoded.error());
                                 rag::RagSearchRequest& body = *body_decoded;
                                 return toResponse(app.documents->search(req.ctx, body));
                               },
                               http::Body::Json});
  routes.push_back(http::Route{
      http::Method::Post, "/api/rag/reindex",
      [&app](const http::Request& req) { return toResponse(app.documents->reindex(req.ctx)); }});
  return routes;
}

}  // namespace orvane
