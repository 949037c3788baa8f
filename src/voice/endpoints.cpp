/*
 * Turns a voice request into a pipeline call and the outcome into a reply. Both functions first
 * make sure the context has a trace id, record the input, run the pipeline under their own timeout
 * and record the result. The context with the id serves the records and the pipeline call alike,
 * which ties them together. A pipeline failure becomes a 503 reply with the same message that is
 * traced.
 */
#include "voice/endpoints.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/strings.h"
#include "trace/trace_functions.h"

namespace orvane::voice {

namespace {

constexpr auto kTranscribeTimeout = std::chrono::seconds(75);
constexpr auto kSpeakTimeout = std::chrono::seconds(90);

}  // namespace

std::string audioExtension(std::string_view filename) {
  std::string extension = fileExtension(filename);
  return extension.empty() ? ".webm" : extension;
}

Reply transcribeUpload(const Pipeline& pipeline, tracing::Logger* log, const Context& request_ctx,
                       std::string_view wake_word, AudioUpload upload) {
  auto [ctx, trace_id] = tracing::EnsureTrace(request_ctx, "stt");
  // Cut before anything is recorded, so the traced size is what gets transcribed: of 13000000
  // bytes sent, 12582912 are kept and reported.
  if (upload.bytes.size() > kMaxAudioBytes) upload.bytes.resize(kMaxAudioBytes);
  std::string extension = audioExtension(upload.filename);

  trace(log, ctx, "voice", "stt_input", tracing::Direction::Input,
        json::Value{{"filename", upload.filename},
                    {"extension", extension},
                    {"bytes", upload.bytes.size()},
                    {"content_type", upload.contentType},
                    {"note", "raw audio is intentionally not written to debug log"}});

  auto started = std::chrono::steady_clock::now();
  // Only this call gets the shortened deadline; the records around it use ctx itself.
  auto text = pipeline.Transcribe(ctx.WithTimeout(kTranscribeTimeout), upload.bytes, extension);
  if (!text) {
    traceErr(log, ctx, "voice", "stt_output",
             json::Value{{"extension", extension}, {"bytes", upload.bytes.size()}},
             text.error().message, started);
    return Reply::error(503, text.error().message);
  }

  json::Value answer{{"text", *text}, {"wakeWord", std::string(wake_word)}};
  // Must come before the return, which moves answer away.
  traceTimed(log, ctx, "voice", "stt_output", tracing::Direction::Output, answer, started);
  return Reply::json(std::move(answer));
}

Reply speakText(const Pipeline& pipeline, tracing::Logger* log, const Context& request_ctx,
                const speakRequest& request) {
  auto [ctx, trace_id] = tracing::EnsureTrace(request_ctx, "tts");
  // Recorded before the length check, so a text that is then refused appears in the trace as well.
  // This count includes surrounding blanks.
  trace(log, ctx, "voice", "tts_input", tracing::Direction::Input,
        json::Value{{"text", request.Text}, {"chars", runeCount(request.Text)}});

  auto started = std::chrono::steady_clock::now();
  // Counts the trimmed text because that is what Speak hands to the program; blanks around 8000
  // characters do not cause a refusal.
  size_t chars = runeCount(trimSpace(request.Text));
  if (chars > kMaxSpeakChars) {
    std::string message = fmt::format(
        "Text zu lang für die Sprachausgabe: {} Zeichen (höchstens {})", chars, kMaxSpeakChars);
    traceErr(log, ctx, "voice", "tts_output", json::Value{{"chars", chars}}, message, started);
    return Reply::error(413, message);
  }
  // Speak trims the text itself and fails on an empty one, so that case needs no check here and
  // ends as a 503.
  auto wav = pipeline.Speak(ctx.WithTimeout(kSpeakTimeout), request.Text);
  if (!wav) {
    traceErr(log, ctx, "voice", "tts_output", json::Value{{"chars", runeCount(request.Text)}},
             wav.error().message, started);
    return Reply::error(503, wav.error().message);
  }

  // Reads the size while wav still holds the bytes; the return moves them out.
  trace(log, ctx, "voice", "tts_output", tracing::Direction::Output,
        json::Value{{"wav_bytes", wav->size()},
                    {"note", "raw WAV is intentionally not written to debug log"}});
  return Reply::binary(std::move(*wav), "audio/wav");
}

}  // namespace orvane::voice
