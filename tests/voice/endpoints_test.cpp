/*
 * Calls the two voice endpoints, transcribeUpload and speakText, as plain functions and checks the
 * reply together with the trace events it leaves. The fixture adds a logger under the test's own
 * root; a test runs an endpoint, with the usual pipeline or an altered copy, and reads the events
 * back: the input first, then the output or the error. Pipeline failures come back as status 503
 * with the pipeline's message. Audio itself must stay out of the trace; its size goes in instead.
 */
#include "voice/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/json.h"
#include "voice_fixture.h"

namespace orvane::voice {
namespace {

class VoiceEndpointTest : public VoiceTest {
 protected:
  // The base SetUp comes first because the logger's directory is built from root_. The fatal
  // assertion on the logger keeps the test body from running with a null log_.
  void SetUp() override {
    VoiceTest::SetUp();
    tracing::Config cfg;
    cfg.Enabled = true;
    cfg.Dir = (root_ / "debug").string();
    auto logger = tracing::Logger::New(cfg);
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    log_ = std::move(*logger);
  }

  // The voice events recorded so far, oldest first.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    for (const auto& line : log_->Events(0)) {
      auto v = json::parse(line);
      // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
      // returns a value. A line that does not parse is reported and left out.
      EXPECT_TRUE(v.has_value()) << line;
      if (v && (*v)["component"] == "voice") out.push_back(*v);
    }
    return out;
  }

  std::string traceFile() const { return read(log_->path()); }

  std::unique_ptr<tracing::Logger> log_;
};

TEST(AudioExtension, FromTheLastDotOfTheLastPathElement) {
  // Without a dot in the last element the answer is ".webm", so the dot in "clips.d/recording"
  // does not count. A final dot yields just ".", and capitals are kept, as in ".OGG".
  struct Case {
    const char* filename;
    const char* want;
  } cases[] = {
      {"recording.webm", ".webm"},
      {"Aufnahme.OGG", ".OGG"},
      {"take.2.wav", ".wav"},
      {"recording", ".webm"},
      {"", ".webm"},
      {"clips.d/recording", ".webm"},
      {"a/b/c.m4a", ".m4a"},
      {"name.", "."},
      {".hidden", ".hidden"},
      {"C:\\x\\rec.mp3", ".mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(audioExtension(c.filename), c.want);
  }
}

TEST_F(VoiceEndpointTest, TranscriptionAnswersTextAndWakeWordAndTracesNoAudio) {
  std::string audio = tone(440, ".webm", 1.0, {"-c:a", "libopus"});
  auto reply = transcribeUpload(pipeline(), log_.get(), Context::Background(), "orvane",
                                {"blob", "audio/webm;codecs=opus", audio});
  ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.message;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::encodeValue(reply.body),
            "{\"text\":\"Orvane, was steht heute an?\",\"wakeWord\":\"orvane\"}");

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["stage"], "stt_input");
  EXPECT_EQ(ev[0]["direction"], "input");
  EXPECT_EQ(ev[0]["level"], "info");
  // The name "blob" has no dot, so the extension is the ".webm" that audioExtension gives for such
  // names.
  EXPECT_EQ(ev[0]["data"],
            json::Value({{"filename", "blob"},
                         {"extension", ".webm"},
                         {"bytes", audio.size()},
                         {"content_type", "audio/webm;codecs=opus"},
                         {"note", "raw audio is intentionally not written to debug log"}}));
  EXPECT_EQ(ev[1]["stage"], "stt_output");
  EXPECT_EQ(ev[1]["direction"], "output");
  EXPECT_EQ(ev[1]["data"], reply.body);
  EXPECT_TRUE(ev[1].contains("duration_ms"));
  // One trace id for the request, made with the speech-to-text prefix.
  std::string id = ev[0]["trace_id"];
  EXPECT_TRUE(id.starts_with("stt_")) << id;
  EXPECT_EQ(ev[1]["trace_id"], id);
  // Nothing of the recording itself is in the trace file.
  std::string file = traceFile();
  EXPECT_EQ(file.find("OpusHead"), std::string::npos);
  EXPECT_LT(file.size(), 2000u);
}

TEST_F(VoiceEndpointTest, RequestTraceIdIsKept) {
  // The empty upload makes transcription fail, but a failed call records two events as well, so
  // both calls together give four. With an id already in the context, no stt_ or tts_ id is made.
  Context request = Context::Background().WithTrace("http_1_abcdef");
  transcribeUpload(pipeline(), log_.get(), request, "orvane", {"a.wav", "audio/wav", ""});
  speakText(pipeline(), log_.get(), request, {"Hallo"});
  auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  for (const auto& e : ev) EXPECT_EQ(e["trace_id"], "http_1_abcdef") << e.dump();
}

TEST_F(VoiceEndpointTest, TranscriptionFailureAnswers503WithTheErrorText) {
  // "RIFF" alone is no usable recording, yet the second case expects the model error: the model is
  // checked before any conversion.
  struct Case {
    const char* name;
    std::string audio;
    std::function<void(Pipeline&)> change;
    std::string want;
  } cases[] = {
      {"empty upload", "", [](Pipeline&) {}, "leere Audiodatei"},
      {"model missing", "RIFF", [&](Pipeline& p) { p.WhisperModel = "/nowhere/ggml-small.bin"; },
       "Whisper-Modell fehlt: /nowhere/ggml-small.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events would otherwise pile up over the cases, and the second one would find four instead of
    // two.
    ASSERT_TRUE(log_->Clear().has_value());
    Pipeline p = pipeline();
    c.change(p);
    auto reply = transcribeUpload(p, log_.get(), Context::Background(), "orvane",
                                  {"x.wav", "audio/wav", c.audio});
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.message, c.want);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["stage"], "stt_output");
    EXPECT_EQ(ev[1]["level"], "error");
    EXPECT_EQ(ev[1]["direction"], "output");
    EXPECT_EQ(ev[1]["error"], c.want);
  }
}

TEST_F(VoiceEndpointTest, RequestDeadlineStopsASlowTranscription) {
  Pipeline p = pipeline();
  p.WhisperModel = write("slow.model", "whisper-stand-in-model\ndelay 30\n");
  // The deadline is already running while the tone is made and converted. Two seconds must cover
  // both, so that the error comes from the recogniser, whose delay outlasts the rest.
  auto request = Context::Background().WithTimeout(std::chrono::seconds(2));
  auto reply = transcribeUpload(p, log_.get(), request, "orvane",
                                {"x.wav", "audio/wav", tone(440, ".wav", 0.3)});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.message, "whisper: context deadline exceeded: ");
}

TEST_F(VoiceEndpointTest, UploadIsCutAt12MiB) {
  // A 16 kHz WAV whose header claims the whole upload: a 440 Hz tone fills the first 12 MiB,
  // an 880 Hz tone follows. Only the first tone may reach the converter.
  const size_t total = kMaxAudioBytes + 4 * 1024 * 1024;
  std::string wav = tone(440, ".wav", 1.0, {"-ar", "16000", "-ac", "1"});
  WavInfo info = wavInfo(wav);
  ASSERT_TRUE(info.valid);
  ASSERT_EQ(info.sample_rate, 16000);
  // Everything before the samples counts as header, whatever chunks it holds; this relies on the
  // data chunk being the last one.
  size_t header = wav.size() - info.data_bytes;
  // One second of 440 Hz is a whole number of cycles, so copies join without a jump in the wave.
  std::string period_440 = wav.substr(header, info.data_bytes);
  std::string high = tone(880, ".wav", 1.0, {"-ar", "16000", "-ac", "1"});
  std::string period_880 = high.substr(high.size() - wavInfo(high).data_bytes);

  std::string upload = wav.substr(0, header);
  while (upload.size() < kMaxAudioBytes) upload += period_440;
  // The loop overshoots by part of a copy; trimming puts the change of tone exactly at the limit.
  upload.resize(kMaxAudioBytes);
  while (upload.size() < total) upload += period_880;
  upload.resize(total);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) upload[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The RIFF size leaves out the first 8 bytes of the file, and the data size sits in the 4 bytes
  // just before the samples. Left at their old values, they would describe only the original
  // second of tone.
  put32(4, static_cast<uint32_t>(total - 8));
  put32(header - 4, static_cast<uint32_t>(total - header));

  // Uncut, the mixture of both tones is no steady tone and is heard as speech.
  auto uncut = pipeline().Transcribe(Context::Background(), upload, ".wav");
  ASSERT_TRUE(uncut.has_value()) << uncut.error().message;
  ASSERT_EQ(*uncut, kTextSpeech);

  auto reply = transcribeUpload(pipeline(), log_.get(), Context::Background(), "orvane",
                                {"long.wav", "audio/wav", upload});
  ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.message;
  // Had the endpoint passed everything on, this would be kTextSpeech, as the uncut run has just
  // shown.
  EXPECT_EQ(reply.body["text"], kText440);
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]["data"]["bytes"], kMaxAudioBytes);
}

TEST_F(VoiceEndpointTest, SpeechAnswersWavAndTracesItsSizeOnly) {
  auto reply = speakText(pipeline(), log_.get(), Context::Background(), {" Grüße aus der Küche "});
  ASSERT_EQ(reply.kind, Reply::Kind::Binary) << reply.message;
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(wavInfo(reply.bytes).valid);

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["stage"], "tts_input");
  EXPECT_EQ(ev[0]["direction"], "input");
  // Characters, not bytes: the umlauts count once.
  EXPECT_EQ(ev[0]["data"], json::Value({{"text", " Grüße aus der Küche "}, {"chars", 21}}));
  EXPECT_EQ(ev[1]["stage"], "tts_output");
  EXPECT_EQ(ev[1]["direction"], "output");
  EXPECT_EQ(ev[1]["level"], "info");
  EXPECT_EQ(ev[1]["data"],
            json::Value({{"wav_bytes", reply.bytes.size()},
                         {"note", "raw WAV is intentionally not written to debug log"}}));
  std::string id = ev[0]["trace_id"];
  EXPECT_TRUE(id.starts_with("tts_")) << id;
  // A WAV file starts with the letters RIFF, so finding them would mean that the audio was
  // written.
  EXPECT_EQ(traceFile().find("RIFF"), std::string::npos);
}

TEST_F(VoiceEndpointTest, SpeechFailureAnswers503) {
  // Blank text is refused like empty text, and the input event is still written ahead of the
  // error.
  for (const std::string text : {"", "   \n "}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(log_->Clear().has_value());
    auto reply = speakText(pipeline(), log_.get(), Context::Background(), {text});
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.message, "leerer Text");
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["stage"], "tts_output");
    EXPECT_EQ(ev[1]["level"], "error");
    EXPECT_EQ(ev[1]["error"], "leerer Text");
  }
  Pipeline p = pipeline();
  p.PiperBin = "no-such-piper";
  auto reply = speakText(p, log_.get(), Context::Background(), {"Hallo"});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.message,
            "piper fehlt: exec: \"no-such-piper\": executable file not found in $PATH");
}

TEST_F(VoiceEndpointTest, WorksWithoutALogger) {
  auto reply = speakText(pipeline(), nullptr, Context::Background(), {"Hallo"});
  EXPECT_EQ(reply.kind, Reply::Kind::Binary) << reply.message;
}

}  // namespace
}  // namespace orvane::voice
