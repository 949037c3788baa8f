// The logic behind POST "/api/voice/transcribe" and POST "/api/voice/speak", kept apart from the
// HTTP adapter: the handler reads the upload or decodes the body, calls one of these functions
// and writes the plain reply they return. Both record their input and outcome in the debug
// trace (component "voice"); audio and WAV bytes are never traced.
//
// Thread-safety: stateless; the pipeline is read-only and the logger has its own lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/json.h"
#include "core/reply.h"
#include "trace/logger.h"
#include "voice/pipeline.h"

namespace orvane::voice {

// Reading the transcription form: at most this much of the "audio" part is used (the rest is
// read and dropped), and the multipart parser's memory limit is the same.
inline constexpr std::size_t kMaxAudioBytes = 12582912;  // 12 MiB
// Answers of the form reading that happen before any audio reaches the pipeline.
inline constexpr std::string_view kAudioFormInvalid = "Audio ungültig/zu groß";  // 400
inline constexpr std::string_view kAudioPartMissing = "audio fehlt";             // 400
// A failure while reading the part answers 500 with the error's text.

// The "audio" part of the transcription form, as read by the HTTP handler.
struct AudioUpload {
  std::string filename;     // the part's file name as sent
  std::string contentType;  // the part's "Content-Type" header
  std::string bytes;        // its content; anything past kMaxAudioBytes is cut off here
};

// The body of a speech request.
struct speakRequest {
  std::string Text;
};

constexpr auto jsonFields(const speakRequest*) {
  return std::make_tuple(json::field("text", &speakRequest::Text));
}

// Longest text that is spoken, in characters after trimming (a few minutes of speech; the
// chat model's longest reply is well below it). A longer one answers 413 with
// "Text zu lang für die Sprachausgabe: <n> Zeichen (höchstens <kMaxSpeakChars>)".
inline constexpr std::size_t kMaxSpeakChars = 8000;

// The extension a recording is converted from: from the last "." of the last path element of
// the file name, letter case kept, or ".webm" when there is none.
std::string audioExtension(std::string_view filename);

// Transcribes an uploaded recording under a 75 s deadline (never later than the request's own)
// and answers {"text", "wakeWord"}, or 503 with the pipeline's error text. The request context
// keeps its trace id; without one a fresh "stt" id is made.
Reply transcribeUpload(const Pipeline& pipeline, tracing::Logger* log, const Context& request_ctx,
                       std::string_view wake_word, AudioUpload upload);

// Speaks the request's text under a 90 s deadline and answers the WAV, or 503 with the
// pipeline's error text (also for an empty text), or 413 for a text over kMaxSpeakChars. A
// missing trace id becomes a "tts" id.
Reply speakText(const Pipeline& pipeline, tracing::Logger* log, const Context& request_ctx,
                const speakRequest& request);

}  // namespace orvane::voice
