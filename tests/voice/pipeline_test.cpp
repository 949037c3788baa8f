#include "voice/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "voice_fixture.h"

namespace orvane::voice {
namespace {

// The message for a bare name searched in $PATH. A path with a slash fails with a different
// ending, so that case below compares only the start.
std::string notFound(const std::string& name) {
  return "exec: \"" + name + "\": executable file not found in $PATH";
}

// Lines of a file written by a recording wrapper: one argument per line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The line feed after the last argument adds no empty entry, so the size of the result is the
  // number of arguments, as long as none contains a line feed itself.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(VoiceTest, TranscribesRecordingsOfTheUsualFormats) {
  // The pitch selects the expected transcript, while extension and codec only decide how the same
  // kind of tone is stored. The passed extension can differ from the stored one: an empty one and
  // one in capitals must both still lead to a readable recording.
  struct Case {
    const char* name;
    int hz;
    std::string extension;  // as stored for the recording
    std::vector<std::string> codec;
    std::string passed;  // extension given to Transcribe
    std::string want;
  } cases[] = {
      {"browser webm/opus", 440, ".webm", {"-c:a", "libopus"}, ".webm", kText440},
      {"ogg/vorbis", 660, ".ogg", {"-c:a", "libvorbis"}, ".ogg", kText660},
      {"stereo 44.1 kHz wav", 880, ".wav", {"-ac", "2", "-ar", "44100"}, ".wav", kText880},
      {"webm without extension", 440, ".webm", {"-c:a", "libopus"}, "", kText440},
      {"extension in capitals", 660, ".ogg", {"-c:a", "libvorbis"}, ".OGG", kText660},
      // The recogniser prints line feeds around this one; the caller gets it trimmed.
      {"transcript with line feeds", 550, ".wav", {}, ".wav", "mit Zeilenumbrüchen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = pipeline().Transcribe(Context::Background(), tone(c.hz, c.extension, 1.0, c.codec),
                                      c.passed);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.want);
  }
}

TEST_F(VoiceTest, TranscribesSpokenGerman) {
  auto text = pipeline().Transcribe(Context::Background(), speech("Guten Morgen, Orvane"), ".wav");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, kTextSpeech);
}

TEST_F(VoiceTest, ProgramsGetTheirExactArguments) {
  // Wrappers record their arguments and hand over to the real converter and the stand-in.
  std::string ffmpeg_log = (root_ / "ffmpeg.args").string();
  std::string whisper_log = (root_ / "whisper.args").string();
  // Resolved up front so that the wrapper can call the real converter by its path.
  auto real_ffmpeg = lookPath("ffmpeg");
  ASSERT_TRUE(real_ffmpeg.has_value());
  Pipeline p = pipeline();
  // printf repeats its format for each argument, which gives one line per argument. exec then
  // replaces the shell, so the output and exit status the pipeline sees are those of the program
  // itself.
  p.FFmpegBin = write("bin/ffmpeg-recording", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + ffmpeg_log +
                                                  "'\nexec '" + *real_ffmpeg + "' \"$@\"\n");
  p.WhisperBin =
      write("bin/whisper-recording", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + whisper_log +
                                         "'\nexec '" + std::string(WHISPER_STUB) + "' \"$@\"\n");
  // The scripts are started as programs, so they need the execute bit.
  chmod(p.FFmpegBin.c_str(), 0755);
  chmod(p.WhisperBin.c_str(), 0755);
  p.WhisperLanguage = "en";

  auto text = p.Transcribe(Context::Background(), tone(440, ".webm", 0.5, {"-c:a", "libopus"}), "");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, kText440);

  auto ff = lines(read(ffmpeg_log));
  // The size must be right before positions 5 and 12 are read. These two paths are taken from the
  // log itself, so the comparison below fixes only the other arguments; the loop after it checks
  // the paths.
  ASSERT_EQ(ff.size(), 13u) << read(ffmpeg_log);
  std::string input = ff[5], wav = ff[12];
  EXPECT_EQ(ff, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-i", input,
                                          "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav}));
  // Both files live in the temporary directory under the audio prefix; a recording without
  // extension is handed over as ".webm".
  for (const auto& [path, suffix] : {std::pair{input, ".webm"}, std::pair{wav, ".wav"}}) {
    fs::path f(path);
    EXPECT_EQ(f.parent_path(), tmp_);
    EXPECT_TRUE(f.filename().string().starts_with("orvane-audio-")) << path;
    EXPECT_EQ(f.extension().string(), suffix);
  }
  // The recogniser must get the very file the converter wrote, hence the same wav path as above.
  // -nt and -np turn off timestamps and progress output, which would otherwise mix with the
  // transcript.
  EXPECT_EQ(lines(read(whisper_log)),
            (std::vector<std::string>{"-m", whisper_model_, "-f", wav, "-l", "en", "-nt", "-np"}));
}

TEST_F(VoiceTest, TranscriptionErrors) {
  std::string recording = tone(440, ".wav", 0.3);
  fs::create_directories(root_ / "model-dir");
  // The literal is split because \x7f would otherwise take the following E as another hex digit.
  // The length 9 is given because the two zero bytes at the end would be lost in a plain C string.
  std::string not_a_model = write("random.bin", std::string("\x7f"
                                                            "ELF\x02\x01\x01\0\0",
                                                            9));

  // Each case breaks one thing in a working pipeline, except the second, which has empty audio and
  // a missing converter and so shows that the audio is checked first. Most messages are compared
  // whole; where the ending comes from the system or from ffmpeg, prefix limits the check to the
  // start. The case with the blank model path shows that the message carries the path as
  // configured: the two blanks follow the usual one after the colon.
  struct Case {
    const char* name;
    std::string audio;
    std::function<void(Pipeline&)> change;
    std::string want;  // the whole message, or its start when `prefix` is set
    bool prefix = false;
  } cases[] = {
      {"empty audio", "", [](Pipeline&) {}, "leere Audiodatei"},
      {"empty audio comes before missing programs", "",
       [](Pipeline& p) { p.FFmpegBin = "no-such-ffmpeg"; }, "leere Audiodatei"},
      {"converter not on the search path", recording,
       [](Pipeline& p) { p.FFmpegBin = "no-such-ffmpeg"; },
       "ffmpeg fehlt: " + notFound("no-such-ffmpeg")},
      {"recogniser not on the search path", recording,
       [](Pipeline& p) { p.WhisperBin = "no-such-whisper"; },
       "whisper-cli fehlt: " + notFound("no-such-whisper")},
      {"recogniser path that does not exist", recording,
       [&](Pipeline& p) { p.WhisperBin = (root_ / "absent").string(); },
       "whisper-cli fehlt: exec: \"" + (root_ / "absent").string() + "\": ", true},
      {"model missing", recording,
       [&](Pipeline& p) { p.WhisperModel = (root_ / "none.bin").string(); },
       "Whisper-Modell fehlt: " + (root_ / "none.bin").string()},
      {"model path is a directory", recording,
       [&](Pipeline& p) { p.WhisperModel = (root_ / "model-dir").string(); },
       "Whisper-Modell fehlt: " + (root_ / "model-dir").string()},
      {"model path empty", recording, [](Pipeline& p) { p.WhisperModel = "  "; },
       "Whisper-Modell fehlt:   "},
      {"audio the converter cannot read", "this is not audio at all", [](Pipeline&) {},
       "ffmpeg: exit status 1: ", true},
      {"model the recogniser cannot load", recording,
       [&](Pipeline& p) { p.WhisperModel = not_a_model; },
       "whisper: exit status 3: whisper_model_load: invalid model data (bad magic)\n"
       "error: failed to initialize whisper context"},
      {"language the recogniser does not know", recording,
       [](Pipeline& p) { p.WhisperLanguage = "xx"; },
       "whisper: exit status 1: error: unknown language 'xx'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p = pipeline();
    c.change(p);
    auto text = p.Transcribe(Context::Background(), c.audio, ".wav");
    // The text is streamed only when the assertion fails, which is just when there is a value to
    // read.
    ASSERT_FALSE(text.has_value()) << *text;
    if (c.prefix) {
      EXPECT_TRUE(text.error().message.starts_with(c.want)) << text.error().message;
      // The program's own complaint follows the status.
      EXPECT_GT(text.error().message.size(), c.want.size()) << text.error().message;
    } else {
      EXPECT_EQ(text.error().message, c.want);
    }
  }
}

TEST_F(VoiceTest, SlowRecogniserIsKilledAtTheDeadlineAndItsFilesRemoved) {
  Pipeline p = pipeline();
  // The delay outlasts the deadline, so the text in the last line must never be returned.
  p.WhisperModel = write("slow.model", "whisper-stand-in-model\ndelay 30\nspeech zu spät\n");

  // While the recogniser sleeps, both temporary files exist; afterwards none may remain.
  std::atomic<bool> running{true};
  std::atomic<size_t> most_seen{0};
  std::thread watcher([&] {
    while (running) {
      // Only this thread writes most_seen, so reading and storing it in two steps loses nothing.
      // Keeping the maximum matters because the count falls back once the run is over.
      most_seen = std::max(most_seen.load(), leftovers().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The clock also runs while the tone is made and converted; the two seconds must leave time for
  // the recogniser to start, or the message would name another step.
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
  auto text = p.Transcribe(ctx, tone(440, ".wav", 0.3), ".wav");
  // The watcher loops until this is cleared, so joining first would wait forever. The join in turn
  // comes before the first ASSERT, since leaving the test with a joinable thread would end the
  // whole program.
  running = false;
  watcher.join();

  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "whisper: context deadline exceeded: ");
  // The recording as uploaded and the converted WAV: the first is kept until the recogniser is
  // done.
  EXPECT_EQ(most_seen.load(), 2u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(VoiceTest, CancelledRequestStopsTheRun) {
  Pipeline p = pipeline();
  p.WhisperModel = write("slow.model", "whisper-stand-in-model\ndelay 30\n");
  // A wrapper marks the moment the recogniser starts.
  p.WhisperBin = write("bin/whisper-marking", "#!/bin/sh\ntouch '" + (root_ / "started").string() +
                                                  "'\nexec '" + WHISPER_STUB + "' \"$@\"\n");
  chmod(p.WhisperBin.c_str(), 0755);
  auto ctx = Context::Background().WithCancel();
  // Made before the canceller starts, so that its limited wait is not spent on producing the tone.
  std::string recording = tone(440, ".wav", 0.3);
  std::thread canceller([&] {
    // Cancel once the recogniser has started and is sleeping.
    for (int i = 0; i < 200 && !fs::exists(root_ / "started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached after 200 waits of 20 ms, about 4 s, even if the marker never appears, so the run is
    // cancelled in any case.
    ctx.Cancel();
  });
  auto text = p.Transcribe(ctx, recording, ".wav");
  canceller.join();
  ASSERT_FALSE(text.has_value());
  // The message tells a cancelled request from one that ran out of time, which reads "context
  // deadline exceeded".
  EXPECT_EQ(text.error().message, "whisper: context canceled: ");
}

TEST_F(VoiceTest, ConcurrentTranscriptionsKeepTheirOwnFiles) {
  // Neighbouring jobs differ in pitch, so a run that picked up another one's file would usually
  // show the wrong text.
  const std::pair<int, const char*> jobs[] = {
      {440, kText440}, {660, kText660}, {880, kText880}, {440, kText440}, {660, kText660}};
  std::vector<std::string> recordings;
  for (const auto& [hz, want] : jobs) recordings.push_back(tone(hz, ".wav", 0.5));
  // Sized before the threads start: each one writes only its own element and the vector never
  // moves, so no lock is needed.
  std::vector<std::string> got(std::size(jobs));
  std::vector<std::thread> threads;
  // One pipeline serves all threads, so Transcribe has to cope with parallel calls on the same
  // object.
  Pipeline p = pipeline();
  for (size_t i = 0; i < std::size(jobs); ++i) {
    // The index is copied because the loop changes it while threads run; the rest is captured by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      auto text = p.Transcribe(Context::Background(), recordings[i], ".wav");
      got[i] = text ? *text : "error: " + text.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(jobs); ++i) EXPECT_EQ(got[i], jobs[i].second) << i;
}

TEST_F(VoiceTest, SpeaksGermanAsWav) {
  auto short_wav = pipeline().Speak(Context::Background(), "  Hallo.\n");
  auto long_wav = pipeline().Speak(
      Context::Background(), "Guten Morgen! Heute stehen drei Termine und der Einkauf an. Grüße.");
  ASSERT_TRUE(short_wav.has_value()) << short_wav.error().message;
  ASSERT_TRUE(long_wav.has_value()) << long_wav.error().message;
  WavInfo s = wavInfo(*short_wav), l = wavInfo(*long_wav);
  ASSERT_TRUE(s.valid);
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.bits, 16);
  EXPECT_GT(s.data_bytes, 0u);
  // The whole text reached the synthesiser: more words, more audio.
  EXPECT_GT(l.data_bytes, 3 * s.data_bytes);

  // What piper wrote is playable audio: it converts and is heard as speech.
  auto heard = pipeline().Transcribe(Context::Background(), *long_wav, ".wav");
  ASSERT_TRUE(heard.has_value()) << heard.error().message;
  EXPECT_EQ(*heard, kTextSpeech);
}

TEST_F(VoiceTest, SpeechErrors) {
  fs::create_directories(root_ / "voice-dir");
  std::string not_a_voice = write("other.onnx", "onnx-ish bytes");
  // A synthesiser that writes a (sparse) WAV one byte over the limit.
  std::string oversized =
      write("oversized-piper",
            "#!/bin/sh\ntruncate -s " + std::to_string(kMaxSpeechBytes + 1) + " \"$4\"\n");
  fs::permissions(oversized, fs::perms::owner_all);
  // The blank text case also has no synthesiser, yet expects "leerer Text": the text is checked
  // before the program is looked up. A directory in place of the voice model is reported just like
  // a missing file.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Pipeline&)> change;
    std::string want;
  } cases[] = {
      {"empty text", "", [](Pipeline&) {}, "leerer Text"},
      {"only white space", " \n\t  ", [](Pipeline& p) { p.PiperBin = "no-such-piper"; },
       "leerer Text"},
      {"synthesiser not on the search path", "Hallo",
       [](Pipeline& p) { p.PiperBin = "no-such-piper"; },
       "piper fehlt: " + notFound("no-such-piper")},
      {"voice model missing", "Hallo",
       [&](Pipeline& p) { p.PiperModel = (root_ / "none.onnx").string(); },
       "Piper-Modell fehlt: " + (root_ / "none.onnx").string()},
      {"voice model path is a directory", "Hallo",
       [&](Pipeline& p) { p.PiperModel = (root_ / "voice-dir").string(); },
       "Piper-Modell fehlt: " + (root_ / "voice-dir").string()},
      {"voice model the synthesiser cannot load", "Hallo",
       [&](Pipeline& p) { p.PiperModel = not_a_voice; },
       "piper: exit status 1: [error] Failed to load voice model: " + not_a_voice},
      {"answer larger than the limit", "Hallo", [&](Pipeline& p) { p.PiperBin = oversized; },
       "Sprachausgabe zu groß: 50331649 Bytes (höchstens 50331648)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p = pipeline();
    c.change(p);
    auto wav = p.Speak(Context::Background(), c.text);
    ASSERT_FALSE(wav.has_value());
    EXPECT_EQ(wav.error().message, c.want);
  }
}

TEST_F(VoiceTest, SlowSynthesiserIsKilledAtTheDeadline) {
  Pipeline p = pipeline();
  p.PiperModel = write("slow.voice", "piper-stand-in-voice\ndelay 30\n");
  // Speaking needs no converter, so half a second is enough for the synthesiser to start and print
  // its first line before it is killed.
  auto wav = p.Speak(Context::Background().WithTimeout(std::chrono::milliseconds(500)), "Hallo");
  ASSERT_FALSE(wav.has_value());
  // The program's output up to the kill is kept.
  EXPECT_EQ(wav.error().message,
            "piper: context deadline exceeded: [info] Loaded voice in stand-in mode (espeak-ng "
            "voice de)");
}

TEST_F(VoiceTest, StatusReportsWhatIsInstalled) {
  fs::create_directories(root_ / "model-dir");
  // Speech to text is ready only when both the converter and the recogniser are, and a program
  // counts as ready only together with its model file. A missing converter therefore clears stt
  // and ffmpeg but leaves whisper set, while a missing recogniser model clears stt and whisper.
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> change;
    bool stt, tts, ffmpeg, whisper;
  } cases[] = {
      {"everything present", [](Pipeline&) {}, true, true, true, true},
      {"converter missing", [](Pipeline& p) { p.FFmpegBin = "no-such-ffmpeg"; }, false, true, false,
       true},
      {"recogniser missing", [](Pipeline& p) { p.WhisperBin = "no-such-whisper"; }, false, true,
       true, false},
      {"recogniser model missing",
       [&](Pipeline& p) { p.WhisperModel = (root_ / "none.bin").string(); }, false, true, true,
       false},
      {"recogniser model is a directory",
       [&](Pipeline& p) { p.WhisperModel = (root_ / "model-dir").string(); }, false, true, true,
       false},
      {"synthesiser missing", [](Pipeline& p) { p.PiperBin = "no-such-piper"; }, true, false, true,
       true},
      {"voice model missing", [](Pipeline& p) { p.PiperModel = ""; }, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p = pipeline();
    c.change(p);
    voice::Status s = p.Status("orvane");
    EXPECT_EQ(s.STTReady, c.stt);
    EXPECT_EQ(s.TTSReady, c.tts);
    EXPECT_EQ(s.FFmpegReady, c.ffmpeg);
    EXPECT_EQ(s.WhisperReady, c.whisper);
    // Compared with the tts column because speech output depends on the synthesiser and its voice
    // alone.
    EXPECT_EQ(s.PiperReady, c.tts);
    EXPECT_EQ(s.WakeWord, "orvane");
  }

  // The values are matched by position and are all strings, so swapping two of them would still
  // compile.
  Pipeline none{"no-such-ffmpeg", "no-such-whisper", "", "de", "no-such-piper", ""};
  EXPECT_EQ(json::encode(none.Status("hey <du>")),
            "{\"sttReady\":false,\"ttsReady\":false,\"ffmpegReady\":false,"
            "\"whisperReady\":false,\"piperReady\":false,\"wakeWord\":\"hey \\u003cdu\\u003e\"}");
  EXPECT_EQ(json::encode(pipeline().Status("")),
            "{\"sttReady\":true,\"ttsReady\":true,\"ffmpegReady\":true,\"whisperReady\":true,"
            "\"piperReady\":true,\"wakeWord\":\"\"}");
}

TEST_F(VoiceTest, FileExistsJudgesTheCleanedPath) {
  std::string file = write("models/m.bin", "model");
  fs::create_directories(root_ / "models" / "sub");
  fs::create_symlink(file, root_ / "link.bin");
  // The target is never created, so the link exists but leads nowhere.
  fs::create_symlink(root_ / "gone.bin", root_ / "dangling.bin");
  std::string r = root_.string();
  // Only a path that leads to a regular file counts, with links followed. The cleaning works on
  // the text alone: "/nowhere/../models/m.bin" under the root becomes "/models/m.bin" although
  // "nowhere" does not exist, which a direct lookup would reject. Blank paths give false.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {file, true},
      {"  " + file + "\n", true},  // surrounding blanks are trimmed
      {file + "/", true},          // cleaned to the file's name
      {r + "/models/sub/../m.bin", true},
      {r + "/nowhere/../models/m.bin", true},  // cleaned lexically, before the lookup
      {r + "/link.bin", true},
      {r + "/dangling.bin", false},
      {r + "/models", false},
      {r + "/models/sub/", false},
      {r + "/models/absent.bin", false},
      {"", false},
      {" \t ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileExists(c.path), c.want);
  }
}

}  // namespace
}  // namespace orvane::voice
