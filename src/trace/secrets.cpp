/*
 * Judges by name whether a key or a free text may carry a secret, and turns a text into a keyed
 * digest. A key is checked in two ways: lowered and without separators it is searched for long
 * secret words, and in its original form it is split into words that are compared with a short
 * list. A free text is cut into name-like runs, and each run goes through the key check until one
 * matches. The digest is independent of these checks; its random key is the only state kept
 * between calls.
 */
#include "trace/secrets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "core/strings.h"

namespace orvane::tracing {

namespace {

bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isSeparator(char c) { return c == '_' || c == '-' || c == '.' || c == ' '; }

// Secret words found anywhere in the folded key (separators removed), by first letter.
bool hasSecretSubstring(std::string_view folded) {
  // Tries every start position, so a match may begin in the middle of the key: "dbpassword"
  // matches at index 2.
  for (size_t i = 0; i < folded.size(); ++i) {
    std::string_view rest = folded.substr(i);
    switch (rest[0]) {
      case 'p':
        if (rest.starts_with("password") || rest.starts_with("passwd") ||
            rest.starts_with("passphrase") || rest.starts_with("passcode") ||
            rest.starts_with("privatekey"))
          return true;
        break;
      case 'a':
        if (rest.starts_with("authorization") || rest.starts_with("apikey") ||
            rest.starts_with("accesskey"))
          return true;
        break;
      case 's':
        if (rest.starts_with("secret") || rest.starts_with("session") ||
            rest.starts_with("sessid") || rest.starts_with("signingkey"))
          return true;
        break;
      case 'b':
        if (rest.starts_with("bearer")) return true;
        break;
      case 'c':
        if (rest.starts_with("cookie") || rest.starts_with("credential")) return true;
        break;
      case 't':
        // "tokens" names a count of them (the system's own budgets), not a token.
        if (rest.starts_with("token") && !rest.substr(5).starts_with("s")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Short secret words that must stand as words of the key, since they hide in common words
// ("pin" in "shopping").
constexpr std::array<std::string_view, 6> kSecretWords = {"pin", "otp",  "auth",
                                                          "jwt", "csrf", "xsrf"};

bool hasSecretWord(std::string_view key) {
  size_t i = 0;
  while (i < key.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    if (!isAsciiAlpha(c)) {
      ++i;
      continue;
    }
    // One word: letters up to a non-letter or a lower-to-upper change.
    size_t end = i + 1;
    while (end < key.size()) {
      auto n = static_cast<unsigned char>(key[end]);
      // Bytes from 0x80 up belong to non-ASCII letters and stay in the word, so "pin" followed by
      // such a letter is not taken for the word "pin".
      if (!isAsciiAlpha(n) && n < 0x80) break;
      // Splits "userPin" into "user" and "Pin", while "JWT" stays whole because no lower-case
      // letter precedes its capitals.
      if (isAsciiUpper(n) && isAsciiLower(static_cast<unsigned char>(key[end - 1]))) break;
      ++end;
    }
    std::string_view word = key.substr(i, end - i);
    for (std::string_view secret : kSecretWords) {
      // Equal sizes are also what keeps secret[k] in range below.
      if (word.size() != secret.size()) continue;
      bool same = true;
      for (size_t k = 0; k < word.size() && same; ++k) {
        auto w = static_cast<unsigned char>(word[k]);
        same = static_cast<char>(isAsciiUpper(w) ? w + ('a' - 'A') : w) == secret[k];
      }
      if (same) return true;
    }
    i = end;
  }
  return false;
}

}  // namespace

bool secretKey(std::string_view key) {
  // Every key of every traced record passes here: most are short ASCII names, which need
  // neither Unicode folding nor an allocation. No secret word is shorter than three letters.
  if (key.size() < 3) return false;
  char buffer[64];
  size_t length = 0;
  // A key longer than the buffer skips the loop. Otherwise each byte of the key adds at most one
  // to length, so the writes stay within 64 bytes.
  bool ascii = key.size() <= sizeof buffer;
  for (size_t i = 0; ascii && i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) ascii = false;
    if (isSeparator(key[i])) continue;
    buffer[length++] = isAsciiUpper(c) ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  std::string folded;
  // Long or non-ASCII keys are folded again from the start; whatever the loop had put into the
  // buffer is ignored.
  if (!ascii) {
    for (char c : unicodeLower(key)) {
      if (!isSeparator(c)) folded += c;
    }
  }
  std::string_view lower = ascii ? std::string_view(buffer, length) : std::string_view(folded);
  // The word check needs the original key, because folding removes the separators and case changes
  // that mark where words begin.
  return hasSecretSubstring(lower) || hasSecretWord(key);
}

bool textMayHoldSecret(std::string_view text) {
  auto isNameByte = [](unsigned char c) {
    return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
           c >= 0x80;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!isNameByte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isNameByte(static_cast<unsigned char>(text[end]))) ++end;
    // Values are judged like names, since nothing here tells them apart: "password=abc" gives the
    // runs "password" and "abc", and the first one settles it.
    if (secretKey(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

std::string keyedDigest(std::string_view data) {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers use the same key.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // RAND_bytes reports success with 1 only; on any other result the whole key is filled from
    // random_device instead.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      std::random_device rd;
      for (auto& b : k) b = static_cast<unsigned char>(rd());
    }
    return k;
  }();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "hmac-sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "af". SHA-256 yields 32 bytes, hence 64 digits.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace orvane::tracing
