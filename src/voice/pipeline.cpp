/*
 * Runs external programs to turn audio into text and text into audio, with temporary files
 * carrying the audio between them. Each call first checks for its input, programs and model, so a
 * missing piece is reported before any file is created or program started. It then creates its
 * files through a guard object that removes them when the call returns, and runs its programs
 * through one helper that gives their failures a common form. Nothing is shared between calls
 * except the read-only settings.
 */
#include "voice/pipeline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"

namespace orvane::voice {

namespace {

// Removes the temporary files of one call on every way out of it.
class TempFiles {
 public:
  TempFiles() = default;
  // A copy would list the same paths and remove them while the other object still needs them.
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& p : paths_) unlink(p.c_str());
  }

  Result<std::string> create(const std::string& prefix, const std::string& suffix) {
    auto path = createTempFile(prefix, suffix);
    // Only paths that were really created are remembered, so the destructor does not touch
    // anything else.
    if (path) paths_.push_back(*path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// Runs one program of the pipeline and turns every kind of failure into
// "<label>: <how it failed>: <its trimmed output>".
Result<std::string> runStep(const Context& ctx, std::string_view label, const std::string& program,
                            const std::vector<std::string>& args, const std::string& input = {}) {
  auto run = runProcess(ctx, program, args, input);
  // No output is available when the run itself returned an error, so the message ends after the
  // second colon.
  if (!run) return fail(fmt::format("{}: {}: ", label, run.error().message));
  if (run->deadline || !run->success()) {
    // A program killed because the context ended failed because of the context, not by itself.
    std::string why = run->deadline ? ctx.Err() : run->statusText();
    // Covers a run marked as past its deadline while the context reports no error; the message
    // would otherwise have an empty middle.
    if (why.empty()) why = run->statusText();
    return fail(fmt::format("{}: {}: {}", label, why, trimSpace(run->output)));
  }
  return std::move(run->output);
}

}  // namespace

bool fileExists(std::string_view path) {
  std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return false;
  // Cleaned lexically first, so "model.bin/" and "dir/../model.bin" are judged by the name they
  // stand for.
  std::string cleaned = std::filesystem::path(trimmed).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // push_back, not = ".": GCC 12 sees a false -Wstringop-overflow in the assignment.
  if (cleaned.empty()) cleaned.push_back('.');
  // The trailing slashes had to go first, because stat rejects "model.bin/" when model.bin is a
  // regular file. The root "/" keeps its slash and is then turned down as a directory.
  struct stat st {};
  return stat(cleaned.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status Pipeline::Status(std::string_view wake_word) const {
  // Needs the namespace, since inside Pipeline the plain name Status means this method.
  voice::Status s;
  s.FFmpegReady = lookPath(FFmpegBin).has_value();
  s.WhisperReady = lookPath(WhisperBin).has_value() && fileExists(WhisperModel);
  s.STTReady = s.FFmpegReady && s.WhisperReady;
  s.PiperReady = lookPath(PiperBin).has_value() && fileExists(PiperModel);
  s.TTSReady = s.PiperReady;
  s.WakeWord = std::string(wake_word);
  return s;
}

Result<std::string> Pipeline::Transcribe(const Context& ctx, std::string_view audio,
                                         std::string_view extension) const {
  if (audio.empty()) return fail("leere Audiodatei");
  auto ffmpeg = lookPath(FFmpegBin);
  if (!ffmpeg) return fail("ffmpeg fehlt: " + ffmpeg.error().message);
  auto whisper = lookPath(WhisperBin);
  if (!whisper) return fail("whisper-cli fehlt: " + whisper.error().message);
  if (!fileExists(WhisperModel)) return fail("Whisper-Modell fehlt: " + WhisperModel);

  // Lives until the function returns, so the files outlast both program runs, and each early
  // return below still removes those made so far.
  TempFiles temps;
  auto input = temps.create("orvane-audio-", extension.empty() ? ".webm" : std::string(extension));
  if (!input) return std::unexpected(input.error());
  if (auto written = overwriteFile(*input, audio); !written)
    return std::unexpected(written.error());
  auto wav = temps.create("orvane-audio-", ".wav");
  if (!wav) return std::unexpected(wav.error());

  // The option -y is needed because the output file was already created above. Both programs get
  // the same ctx, so one deadline covers conversion and recognition together.
  auto converted = runStep(ctx, "ffmpeg", *ffmpeg,
                           {"-hide_banner", "-loglevel", "error", "-y", "-i", *input, "-ar",
                            "16000", "-ac", "1", "-c:a", "pcm_s16le", *wav});
  if (!converted) return std::unexpected(converted.error());

  // -nt leaves out timestamps and -np leaves out messages other than the result, so the output can
  // be returned as the transcript.
  auto transcript = runStep(ctx, "whisper", *whisper,
                            {"-m", WhisperModel, "-f", *wav, "-l", WhisperLanguage, "-nt", "-np"});
  if (!transcript) return std::unexpected(transcript.error());
  return std::string(trimSpace(*transcript));
}

Result<std::string> Pipeline::Speak(const Context& ctx, std::string_view text) const {
  std::string trimmed(trimSpace(text));
  if (trimmed.empty()) return fail("leerer Text");
  auto piper = lookPath(PiperBin);
  if (!piper) return fail("piper fehlt: " + piper.error().message);
  if (!fileExists(PiperModel)) return fail("Piper-Modell fehlt: " + PiperModel);

  TempFiles temps;
  auto wav = temps.create("orvane-tts-", ".wav");
  if (!wav) return std::unexpected(wav.error());
  // The text goes in as the program's input, not as an argument, so neither its length nor a
  // leading dash can disturb the command line.
  auto spoken =
      runStep(ctx, "piper", *piper, {"--model", PiperModel, "--output_file", *wav}, trimmed);
  if (!spoken) return std::unexpected(spoken.error());
  struct stat st {};
  // Exactly 50331648 bytes still pass. When stat fails the check is skipped, and reading the file
  // decides the result.
  if (stat(wav->c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kMaxSpeechBytes) {
    return fail(
        fmt::format("Sprachausgabe zu groß: {} Bytes (höchstens {})", st.st_size, kMaxSpeechBytes));
  }
  // The bytes are read into the result before temps is destroyed and deletes the file.
  return readFile(*wav);
}

}  // namespace orvane::voice
