// Stand-in for the whisper-cli speech recogniser, for machines without the real program and
// its models. It takes the arguments the server passes, reads the 16 kHz WAV and prints a
// transcript chosen by a small text "model" from what it hears (see README.md).
//
//   whisper-cli -m MODEL -f WAV -l LANG [-nt] [-np]
//
// Output as the server reads it: the transcript on standard output, each line led by a blank;
// without -nt each line carries a time stamp range, without -np progress lines go to standard
// error first. Failures go to standard error with a non-zero exit status.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kModelMagic = "whisper-stand-in-model";

struct Options {
  std::string model = "models/ggml-base.en.bin";
  std::string file;
  std::string language = "en";
  bool no_timestamps = false;
  bool no_prints = false;
};

struct ToneEntry {
  double hz = 0;
  std::string text;
};

struct Model {
  std::vector<ToneEntry> tones;
  bool has_speech = false;
  std::string speech;
  double delay_seconds = 0;
};

struct Audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // first channel only
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: whisper-cli -m MODEL -f WAV -l LANG [-nt] [-np]\n"
               "  -m FNAME   model path\n"
               "  -f FNAME   input WAV file (16 kHz, 16-bit PCM)\n"
               "  -l LANG    spoken language ('auto' to detect)\n"
               "  -nt        do not print timestamps\n"
               "  -np        do not print anything other than the results\n");
}

[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

bool knownLanguage(const std::string& lang) {
  static const std::set<std::string> codes = {
      "auto", "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar",
      "sv",   "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms",  "cs", "ro", "da", "hu", "ta",
      "no",   "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy",  "sk", "te", "fa", "lv", "bn",
      "sr",   "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy",  "ne", "mn", "bs", "kk", "sq",
      "sw",   "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af",  "oc", "ka", "be", "tg", "sd",
      "gu",   "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn",  "mt", "sa", "lb", "my", "bo",
      "tl",   "mg", "as", "tt", "ln", "ha", "ba", "jw", "su", "haw", "yue"};
  return codes.count(lang) > 0;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "error: missing value for argument: %s\n", a.c_str());
        usage(stderr);
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "-m")
      o.model = value();
    else if (a == "-f")
      o.file = value();
    else if (a == "-l")
      o.language = value();
    else if (a == "-nt")
      o.no_timestamps = true;
    else if (a == "-np")
      o.no_prints = true;
    else if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "error: unknown argument: %s\n", a.c_str());
      usage(stderr);
      std::exit(1);
    }
  }
  return o;
}

// "\n" and "\\" in a transcript stand for a line feed and a backslash.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

[[noreturn]] void badModel(const std::string& why) {
  std::fprintf(stderr, "whisper_model_load: invalid model data (%s)\n", why.c_str());
  die(3, "error: failed to initialize whisper context");
}

Model loadModel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first)) {
    std::fprintf(stderr, "whisper_init_from_file: failed to open '%s'\n", path.c_str());
    die(3, "error: failed to initialize whisper context");
  }
  if (first != kModelMagic) badModel("bad magic");
  Model m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (directive == "tone") {
      std::istringstream tone(rest);
      ToneEntry e;
      if (!(tone >> e.hz) || e.hz <= 0) badModel("bad tone line: " + line);
      std::getline(tone >> std::ws, e.text);
      e.text = unescape(e.text);
      m.tones.push_back(e);
    } else if (directive == "speech") {
      m.has_speech = true;
      m.speech = unescape(rest);
    } else if (directive == "delay") {
      m.delay_seconds = std::atof(rest.c_str());
    } else {
      badModel("unknown directive: " + directive);
    }
  }
  return m;
}

uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Audio readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(2, "error: failed to open WAV file '" + path + "'");
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto bad = [&](const std::string& why) {
    die(2, "error: failed to read WAV file '" + path + "': " + why);
  };
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
      std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    bad("not a RIFF/WAVE file");
  }
  Audio audio;
  int bits = 0;
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const unsigned char* chunk = data.data() + pos;
    size_t size = le32(chunk + 4);
    size_t body = pos + 8;
    size_t available = data.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || available < 16) bad("short format chunk");
      uint16_t format = le16(chunk + 8);
      audio.channels = le16(chunk + 10);
      audio.sample_rate = static_cast<int>(le32(chunk + 12));
      bits = le16(chunk + 22);
      if (format != 1 && format != 0xFFFE) bad("not PCM");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) bad("data before format");
      if (audio.sample_rate != 16000) die(2, "error: WAV file '" + path + "' must be 16 kHz");
      if (bits != 16) die(2, "error: WAV file '" + path + "' must be 16-bit PCM");
      if (audio.channels != 1 && audio.channels != 2) {
        die(2, "error: WAV file '" + path + "' must be mono or stereo");
      }
      // A size left open by a streaming writer means "up to the end of the file".
      size_t bytes = std::min(size, available);
      size_t frame = 2 * static_cast<size_t>(audio.channels);
      for (size_t off = 0; off + frame <= bytes; off += frame) {
        audio.samples.push_back(static_cast<int16_t>(le16(data.data() + body + off)));
      }
      return audio;
    }
    pos = body + size + (size & 1);
  }
  bad("no data chunk");
  std::abort();
}

// What the audio sounds like to the stand-in: its loudness and, when it is one steady tone
// throughout, that tone's pitch.
struct Hearing {
  double rms = 0;
  bool steady = false;
  double hz = 0;
};

// The pitch of each 50 ms window comes from its rising zero crossings (with hysteresis, timed
// from the first to the last crossing). Audio counts as a steady tone when nine in ten loud
// windows lie within 3 % of their median; speech and mixtures of tones do not.
Hearing listen(const Audio& audio) {
  Hearing h;
  const auto& s = audio.samples;
  if (s.empty()) return h;
  double sum = 0;
  int peak = 0;
  for (int16_t v : s) {
    sum += double(v) * v;
    peak = std::max(peak, std::abs(int(v)));
  }
  h.rms = std::sqrt(sum / s.size());
  if (peak == 0) return h;
  const int threshold = std::max(1, peak / 50);
  const size_t window = static_cast<size_t>(audio.sample_rate) / 20;
  std::vector<double> pitches;
  size_t loud_windows = 0;
  for (size_t start = 0; start + window <= s.size(); start += window) {
    double energy = 0;
    for (size_t i = start; i < start + window; ++i) energy += double(s[i]) * s[i];
    if (std::sqrt(energy / window) < 100) continue;  // a quiet stretch says nothing
    ++loud_windows;
    int state = 0;
    long crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = start; i < start + window; ++i) {
      if (s[i] > threshold) {
        if (state < 0) {
          if (crossings++ == 0) first = i;
          last = i;
        }
        state = 1;
      } else if (s[i] < -threshold) {
        state = -1;
      }
    }
    if (crossings >= 3)
      pitches.push_back((crossings - 1) * double(audio.sample_rate) / (last - first));
  }
  if (pitches.empty()) return h;
  std::vector<double> sorted = pitches;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  double median = sorted[sorted.size() / 2];
  size_t close = 0;
  for (double p : pitches) close += std::abs(p - median) <= median * 0.03;
  h.steady = close * 10 >= loud_windows * 9;
  h.hz = median;
  return h;
}

std::string timestamp(double seconds) {
  long ms = std::lround(seconds * 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  if (opt.file.empty()) {
    std::fprintf(stderr, "error: no input files specified\n");
    usage(stderr);
    return 2;
  }
  if (!knownLanguage(opt.language)) die(1, "error: unknown language '" + opt.language + "'");

  if (!opt.no_prints) {
    std::fprintf(stderr, "whisper_init_from_file: loading model from '%s'\n", opt.model.c_str());
  }
  Model model = loadModel(opt.model);
  Audio audio = readWav(opt.file);
  double seconds = double(audio.samples.size()) / audio.sample_rate;
  if (!opt.no_prints) {
    std::fprintf(stderr, "main: processing '%s' (%zu samples, %.1f sec), lang = %s\n",
                 opt.file.c_str(), audio.samples.size(), seconds, opt.language.c_str());
  }
  std::fflush(stderr);

  if (model.delay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(model.delay_seconds));
  }

  Hearing hearing = listen(audio);
  std::string text;
  bool heard = hearing.rms >= 100;  // quieter than this is taken as silence: no transcript
  if (heard) {
    bool matched = false;
    for (const auto& tone : model.tones) {
      if (hearing.steady && std::abs(hearing.hz - tone.hz) <= tone.hz * 0.03) {
        text = tone.text;
        matched = true;
        break;
      }
    }
    if (!matched && model.has_speech)
      text = model.speech;
    else if (!matched)
      heard = false;
  }
  if (heard) {
    if (opt.no_timestamps) {
      std::printf(" %s\n", text.c_str());
    } else {
      std::printf("[%s --> %s]   %s\n", timestamp(0).c_str(), timestamp(seconds).c_str(),
                  text.c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}
