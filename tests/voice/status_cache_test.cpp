#include "voice/status_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"

namespace orvane::voice {
namespace {

namespace fs = std::filesystem;

class StatusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-voice-cache-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    pipeline_.FFmpegBin = dir_ + "/ffmpeg";
    pipeline_.WhisperBin = dir_ + "/whisper-cli";
    pipeline_.WhisperModel = dir_ + "/ggml.bin";
    pipeline_.PiperBin = dir_ + "/piper";
    pipeline_.PiperModel = dir_ + "/voice.onnx";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void install(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n";
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }

  std::string dir_;
  Pipeline pipeline_;
  FixedClock clock_{Clock::TimePoint(std::chrono::hours(24 * 365 * 56))};
};

// A program installed or removed shows only once the refresh period has passed, and then at
// once; the wake word always comes from the caller.
TEST_F(StatusCacheTest, LooksUpAtMostOncePerPeriod) {
  StatusCache cache(pipeline_, clock_, std::chrono::seconds(3));
  Status first = cache.Get("hey orvane");
  EXPECT_FALSE(first.FFmpegReady);
  EXPECT_EQ(first.WakeWord, "hey orvane");

  install("ffmpeg");
  install("piper");
  install("voice.onnx");
  clock_.Advance(std::chrono::milliseconds(2999));
  Status cached = cache.Get("computer");
  EXPECT_FALSE(cached.FFmpegReady);
  EXPECT_FALSE(cached.TTSReady);
  EXPECT_EQ(cached.WakeWord, "computer");

  clock_.Advance(std::chrono::milliseconds(1));
  Status fresh = cache.Get("computer");
  EXPECT_TRUE(fresh.FFmpegReady);
  EXPECT_TRUE(fresh.TTSReady);
  EXPECT_TRUE(fresh.PiperReady);
  EXPECT_FALSE(fresh.STTReady);

  fs::remove(dir_ + "/ffmpeg");
  // A clock that steps back does not keep an old answer forever.
  clock_.Advance(-std::chrono::hours(1));
  EXPECT_FALSE(cache.Get("computer").FFmpegReady);
}

}  // namespace
}  // namespace orvane::voice
