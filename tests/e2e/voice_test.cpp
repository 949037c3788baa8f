// The voice routes through the real binary, ffmpeg and the whisper-cli and piper stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/server_process.h"

namespace orvane {
namespace {

using testing::Env;
using testing::ServerProcess;

// TMPDIR points the server at a directory owned by the test, which can then be searched for
// leftovers. VOICE_STUBS has to be a string literal, since the paths are joined to it at compile
// time.
Env voiceEnv(const std::string& tmp) {
  return Env{{"VOICE_WHISPER_BIN", VOICE_STUBS "/whisper-cli"},
             {"VOICE_WHISPER_MODEL", VOICE_STUBS "/models/whisper-model.txt"},
             {"VOICE_PIPER_BIN", VOICE_STUBS "/piper"},
             {"VOICE_PIPER_MODEL", VOICE_STUBS "/models/piper-voice.txt"},
             {"TMPDIR", tmp}};
}

TEST(VoiceRoutes, SpeakThenTranscribeLeavesNoTemporaryFiles) {
  // Declared before the server so that it is destroyed after it; the process keeps its directory
  // for as long as it runs.
  testing::TempDir tmp;
  ServerProcess server(voiceEnv(tmp.path()));
  auto c = server.client();
  auto wav = c.Post("/api/voice/speak", R"({"text":"Guten Morgen"})", "application/json");
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->status, 200) << wav->body;
  EXPECT_EQ(wav->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(wav->body.substr(0, 4), "RIFF");

  // The spoken answer is fed back as the recording, so the second request works on real audio made
  // by the first.
  testing::MultipartFormDataItems form = {{"audio", wav->body, "aufnahme.wav", "audio/wav"}};
  auto text = c.Post("/api/voice/transcribe", form);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->status, 200) << text->body;
  auto answer = nlohmann::json::parse(text->body);
  EXPECT_FALSE(answer["text"].get<std::string>().empty());
  EXPECT_EQ(answer["wakeWord"], "orvane");

  // Both answers have arrived by now, so files left from speaking or transcribing would be found
  // here by their prefixes.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind("orvane-audio-", 0), 0u) << name;
    EXPECT_NE(name.rfind("orvane-tts-", 0), 0u) << name;
  }
}

TEST(VoiceRoutes, FormAndProgramErrors) {
  testing::TempDir tmp;
  Env env = voiceEnv(tmp.path());
  // A path that does not exist makes the speech program impossible to start, which has to end in a
  // 503 answer.
  env["VOICE_PIPER_BIN"] = "/nonexistent/piper";
  ServerProcess server(env);
  auto c = server.client();
  auto not_form = c.Post("/api/voice/transcribe", "raw bytes", "audio/webm");
  ASSERT_TRUE(not_form);
  EXPECT_EQ(not_form->status, 400);
  EXPECT_EQ(not_form->body, "Audio ungültig/zu groß\n");

  auto speak = c.Post("/api/voice/speak", R"({"text":"Hallo"})", "application/json");
  ASSERT_TRUE(speak);
  EXPECT_EQ(speak->status, 503);
  EXPECT_EQ(speak->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // The program is still missing, yet 400 is expected: the body is judged before the missing
  // program matters.
  auto bad_json = c.Post("/api/voice/speak", "{", "application/json");
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->status, 400);
}

}  // namespace
}  // namespace orvane
