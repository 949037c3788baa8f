/*
 * Each handler turns a request into one call of the voice functions and passes the result through
 * toResponse. Input that cannot be read is answered before that call. The handlers hold App by
 * reference, so it must outlive the returned routes.
 */
#include "app/voice_handlers.h"

#include "app/json_body.h"
#include "trace/logger.h"
#include "voice/endpoints.h"

namespace orvane {

std::vector<http::Route> voiceRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(
      http::Route{http::Method::Post, "/api/voice/transcribe",
                  [&app](const http::Request& req) {
                    // Comes before the part lookup, so that a form with a parse error is answered
                    // as invalid and not as lacking its audio part.
                    if (req.multipart_error)
                      return http::Response::Text(400, voice::kAudioFormInvalid);
                    const http::UploadedFile* audio = req.file("audio");
                    if (!audio) return http::Response::Text(400, voice::kAudioPartMissing);
                    return toResponse(voice::transcribeUpload(
                        app.voice, app.debug.get(), req.ctx, app.wakeWord,
                        voice::AudioUpload{audio->filename, audio->content_type, audio->content}));
                  },
                  http::Body::Multipart, voice::kMaxAudioBytes});
  routes.push_back(http::Route{http::Method::Post, "/api/voice/speak",
                               [&app](const http::Request& req) {
                                 auto body_decoded = decodeJSON<voice::speakRequest>(req);
                                 // The decoding error itself becomes the answer; past this line
                                 // body_decoded holds a value, which `body` refers into.
                                 if (!body_decoded) return std::move(body_decoded.error());
                                 voice::speakRequest& body = *body_decoded;
                                 return toResponse(
                                     voice::speakText(app.voice, app.debug.get(), req.ctx, body));
                               },
                               http::Body::Json});
  return routes;
}

}  // namespace orvane
