// Shared set-up of the voice tests: a scratch directory per test that is also the temporary
// directory of the pipeline (so leftovers can be counted), model files for the stand-in
// programs, and recordings made with the real ffmpeg and espeak-ng.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/process.h"
#include "voice/pipeline.h"

namespace orvane::voice {

namespace fs = std::filesystem;

// Transcripts of the recogniser model every test uses.
inline constexpr const char* kText440 = "Orvane, was steht heute an?";
inline constexpr const char* kText660 = "Setze Milch auf die Einkaufsliste.";
inline constexpr const char* kText880 = "Erinnere mich morgen um acht an den Müll.";
inline constexpr const char* kTextSpeech = "Hallo Orvane.";

class VoiceTest : public ::testing::Test {
 protected:
  // The order matters: the scratch root is worked out from the system's temporary directory before
  // TMPDIR is pointed inside it. The process id and test name keep parallel runs apart, and
  // remove_all clears what a run with the same name left.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Names of parameterised tests contain slashes, such as "Suite/Case/0", which would otherwise
    // turn into nested directories.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / ("voice-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer from getenv. An unset
    // variable stays nullopt, so TearDown can tell it from an empty one.
    saved_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);

    // One transcript per line. The doubled backslashes put a literal backslash and n into the
    // file, so a transcript with line breaks still takes one line.
    whisper_model_ = write("whisper.model",
                           "whisper-stand-in-model\n"
                           "tone 440 " +
                               std::string(kText440) +
                               "\n"
                               "tone 550 \\n\\nmit Zeilenumbrüchen\\n\\n\n"
                               "tone 660 " +
                               std::string(kText660) +
                               "\n"
                               "tone 880 " +
                               std::string(kText880) +
                               "\n"
                               "speech " +
                               std::string(kTextSpeech) + "\n");
    piper_model_ = write("voice.model", "piper-stand-in-voice\nespeak-voice de\n");
  }

  void TearDown() override {
    // No call may leave its temporary files behind, whatever way it ended.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // Looks only at the top level of the temporary directory and only at the two prefixes, so other
  // files there do not fail a test.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with("orvane-audio-") || n.starts_with("orvane-tts-")) names.push_back(n);
    }
    return names;
  }

  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // A file that cannot be read gives the same empty string as an empty file.
  std::string read(const std::string& path) const { return readFile(path).value_or(""); }

  Pipeline pipeline() const {
    return Pipeline{"ffmpeg", WHISPER_STUB, whisper_model_, "de", PIPER_STUB, piper_model_};
  }

  // A steady tone made by ffmpeg's sine source, encoded as the extension says.
  std::string tone(int hz, const std::string& extension, double seconds = 1.0,
                   const std::vector<std::string>& codec = {}) const {
    // The name holds only frequency and extension, so a second call with both equal overwrites the
    // first file, whatever its length or codec.
    std::string out = (root_ / ("tone-" + std::to_string(hz) + extension)).string();
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=" + std::to_string(hz) +
                                         ":sample_rate=48000:duration=" + std::to_string(seconds)};
    // ffmpeg applies options to the next file named, so the codec options must stand after the
    // input and before the output.
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    return make(args, out);
  }

  // German speech spoken by espeak-ng.
  std::string speech(const std::string& text) const {
    std::string out = (root_ / "speech.wav").string();
    auto espeak = lookPath("espeak-ng");
    // EXPECT is used because the ASSERT macros need a function returning void. The test is marked
    // failed and goes on with the bare name.
    EXPECT_TRUE(espeak.has_value());
    auto r = runProcess(Context::Background(), espeak.value_or("espeak-ng"),
                        {"-v", "de", "-w", out, text});
    EXPECT_TRUE(r && r->success()) << (r ? r->output : r.error().message);
    return read(out);
  }

  std::string make(const std::vector<std::string>& ffmpeg_args, const std::string& out) const {
    auto ffmpeg = lookPath("ffmpeg");
    EXPECT_TRUE(ffmpeg.has_value());
    auto r = runProcess(Context::Background(), ffmpeg.value_or("ffmpeg"), ffmpeg_args);
    EXPECT_TRUE(r && r->success()) << (r ? r->output : r.error().message);
    std::string bytes = read(out);
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  fs::path root_;
  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
  std::string whisper_model_;
  std::string piper_model_;
};

// Fields of a RIFF/WAVE header, enough to tell what a program wrote.
struct WavInfo {
  bool valid = false;
  int channels = 0;
  int sample_rate = 0;
  int bits = 0;
  size_t data_bytes = 0;
};

inline WavInfo wavInfo(const std::string& b) {
  // Reads n bytes, lowest first, starting from the highest: 80 BB 00 00 gives 0xBB80, which is
  // 48000. It checks no bounds, so callers must.
  auto le = [&](size_t at, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  WavInfo w;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    size_t size = le(pos + 4, 4);
    // The chunk body starts at pos + 8. Channels lie 2 bytes into it, the rate 4 and the bit depth
    // 14, so the last byte read is pos + 23.
    if (b.compare(pos, 4, "fmt ") == 0 && pos + 24 <= b.size()) {
      w.channels = static_cast<int>(le(pos + 10, 2));
      w.sample_rate = static_cast<int>(le(pos + 12, 4));
      w.bits = static_cast<int>(le(pos + 22, 2));
    } else if (b.compare(pos, 4, "data") == 0) {
      // A declared size can exceed what is there, so it is capped: with the data chunk at 36 in a
      // file of 1044 bytes, at most 1000 count.
      w.data_bytes = std::min(size, b.size() - pos - 8);
      // Valid only if a format chunk with a non-zero rate came before the data.
      w.valid = w.sample_rate > 0;
      return w;
    }
    // Chunks are padded to even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return w;
}

}  // namespace orvane::voice
