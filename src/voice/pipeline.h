// The speech pipeline: speech-to-text through ffmpeg and whisper-cli, text-to-speech through
// piper. All work is done by those external programs; this unit only checks that they and
// their models are present, moves the audio through temporary files and reports errors in the
// household's language.
//
// Ownership: the application record holds one Pipeline, built at start-up from the six
// "VOICE_" settings and never changed afterwards.
// Thread-safety: a Pipeline is read-only; concurrent calls are independent, each with its own
// temporary files and program runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace orvane::voice {

// Readiness of the speech programs, as shown in the "voice" member of the state and health
// answers.
struct Status {
  bool STTReady = false;      // ffmpeg found, whisper-cli found, whisper model present
  bool TTSReady = false;      // piper found, piper model present
  bool FFmpegReady = false;   // ffmpeg found
  bool WhisperReady = false;  // whisper-cli found, whisper model present
  bool PiperReady = false;    // same as TTSReady
  std::string WakeWord;       // the configured wake word, passed in by the caller
};

constexpr auto jsonFields(const Status*) {
  using json::field;
  return std::make_tuple(
      field("sttReady", &Status::STTReady), field("ttsReady", &Status::TTSReady),
      field("ffmpegReady", &Status::FFmpegReady), field("whisperReady", &Status::WhisperReady),
      field("piperReady", &Status::PiperReady), field("wakeWord", &Status::WakeWord));
}

// True when the path, trimmed, is not empty and its lexically cleaned form names an existing
// entry (symbolic links followed) that is not a directory.
bool fileExists(std::string_view path);

// Largest WAV file Speak returns (about 19 minutes of speech at 22.05 kHz); a larger one is an
// error and is not read.
inline constexpr size_t kMaxSpeechBytes = 48 * 1024 * 1024;

// The program names are looked up in the search path when they hold no "/", else used as
// paths. Fields in the order the settings are read: converter, recogniser and its model and
// language, synthesiser and its model.
struct Pipeline {
  std::string FFmpegBin;
  std::string WhisperBin;
  std::string WhisperModel;
  std::string WhisperLanguage;
  std::string PiperBin;
  std::string PiperModel;

  // Looks up the three programs and checks both model files. No side effects; cheap enough to
  // run for every state request.
  voice::Status Status(std::string_view wake_word) const;

  // Converts the recording (its file extension, with the dot, tells ffmpeg the container; empty
  // means ".webm") to 16 kHz mono PCM and returns whisper-cli's trimmed output. Errors:
  // "leere Audiodatei", "ffmpeg fehlt: <lookup error>", "whisper-cli fehlt: <lookup error>",
  // "Whisper-Modell fehlt: <path>", "ffmpeg: <run error>: <output>",
  // "whisper: <run error>: <output>", or a temporary file error. A program still running when
  // the context is done is killed, and the run error is the context's error.
  Result<std::string> Transcribe(const Context& ctx, std::string_view audio,
                                 std::string_view extension) const;

  // Speaks the trimmed text with piper and returns the WAV file it wrote. Errors: "leerer Text",
  // "piper fehlt: <lookup error>", "Piper-Modell fehlt: <path>", "piper: <run error>: <output>",
  // "Sprachausgabe zu groß: <n> Bytes (höchstens <kMaxSpeechBytes>)", or a temporary file or
  // read error. Deadline handling as for Transcribe.
  Result<std::string> Speak(const Context& ctx, std::string_view text) const;
};

}  // namespace orvane::voice
