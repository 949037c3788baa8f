// Stand-in for the piper speech synthesiser, for machines without the real program and its
// voices. It takes the arguments the server passes, reads the text from standard input and
// speaks it in German with espeak-ng into the output WAV file (see README.md).
//
//   piper --model VOICE --output_file OUT.wav   < text
//
// The "voice model" is a small text file naming the espeak-ng voice and speed. Failures go to
// standard error with a non-zero exit status.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kVoiceMagic = "piper-stand-in-voice";

struct Voice {
  std::string espeak_voice = "de";
  std::string speed = "160";
  double delay_seconds = 0;
};

void usage(std::FILE* out) {
  std::fprintf(out, "usage: piper --model VOICE --output_file OUT.wav  (text on standard input)\n");
}

[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

Voice loadVoice(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(1, "[error] Model file doesn't exist: " + path);
  std::string first;
  std::getline(in, first);
  if (first != kVoiceMagic) die(1, "[error] Failed to load voice model: " + path);
  Voice v;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "espeak-voice" && !value.empty())
      v.espeak_voice = value;
    else if (key == "speed" && !value.empty())
      v.speed = value;
    else if (key == "delay")
      v.delay_seconds = std::atof(value.c_str());
    else
      die(1, "[error] Failed to load voice model: " + path + ": bad line: " + line);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, output;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--model" || a == "--output_file") && i + 1 < argc) {
      (a == "--model" ? model : output) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "[error] Unknown or incomplete argument: %s\n", a.c_str());
      usage(stderr);
      return 1;
    }
  }
  if (model.empty()) {
    usage(stderr);
    die(1, "[error] --model is required");
  }
  if (output.empty()) {
    usage(stderr);
    die(1, "[error] --output_file is required");
  }
  Voice voice = loadVoice(model);
  std::fprintf(stderr, "[info] Loaded voice in stand-in mode (espeak-ng voice %s)\n",
               voice.espeak_voice.c_str());
  std::fflush(stderr);
  if (voice.delay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(voice.delay_seconds));
  }

  // espeak-ng reads the text from the standard input this program was given.
  execlp("espeak-ng", "espeak-ng", "-b", "1", "-v", voice.espeak_voice.c_str(), "-s",
         voice.speed.c_str(), "-w", output.c_str(), "--stdin", static_cast<char*>(nullptr));
  std::perror("[error] cannot run espeak-ng");
  return 127;
}
