/*
 * Matches a requested model name against the installed list and falls back to a ranked guess when
 * there is no match. Comparisons run on the canonical form, but results are the names exactly as
 * listed. chooseRequested tries exactInstalled first, then one of the two choosers, and these
 * share looksEmbedding to tell the two kinds apart.
 */
#include "llm/model_selection.h"

#include <array>

#include "core/strings.h"

namespace orvane::llm {

namespace {

constexpr std::string_view kLatestSuffix = ":latest";

// Matched as substrings anywhere in the canonical name, so one hit is enough to class a model as
// embedding.
constexpr std::array<std::string_view, 9> kEmbeddingMarkers = {
    "embed",      "embedding",         "nomic", "mxbai", "bge-", "bge_", "snowflake-arctic-embed",
    "all-minilm", "granite-embedding",
};

// Preference order decides over list order.
constexpr std::array<std::string_view, 7> kEmbeddingPreferences = {
    "embeddinggemma",         "nomic-embed-text", "mxbai-embed-large", "bge-m3",
    "snowflake-arctic-embed", "all-minilm",       "granite-embedding",
};

constexpr std::array<std::string_view, 9> kChatPreferences = {
    "qwen3", "qwen2.5", "llama3", "gemma3", "mistral", "phi", "deepseek", "command-r", "granite",
};

}  // namespace

bool isAuto(std::string_view v) {
  auto t = trimSpace(v);
  return t.empty() || unicodeLower(t) == "auto";
}

std::string canonicalModel(std::string_view v) {
  std::string c = unicodeLower(trimSpace(v));
  // Other tags stay, so "llama3:8b" and "llama3" remain different models.
  if (hasSuffix(c, kLatestSuffix)) c.resize(c.size() - kLatestSuffix.size());
  return c;
}

std::pair<std::string, bool> exactInstalled(std::string_view requested,
                                            const std::vector<std::string>& installed) {
  std::string want = canonicalModel(requested);
  // "auto:latest" also ends here, because its canonical form is "auto", although isAuto is false
  // for it.
  if (want.empty() || want == "auto") return {"", false};
  for (const auto& name : installed) {
    if (canonicalModel(name) == want) return {name, true};
  }
  return {"", false};
}

bool looksEmbedding(std::string_view name) {
  std::string c = canonicalModel(name);
  for (auto marker : kEmbeddingMarkers) {
    if (c.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string chooseEmbedding(const std::vector<std::string>& installed) {
  // The preference is the outer loop: with "bge-m3" listed before "nomic-embed-text:v1.5", the
  // second is returned.
  for (auto preference : kEmbeddingPreferences) {
    for (const auto& name : installed) {
      if (canonicalModel(name).find(preference) != std::string::npos) return name;
    }
  }
  for (const auto& name : installed) {
    if (looksEmbedding(name)) return name;
  }
  return "";
}

std::string chooseChat(const std::vector<std::string>& installed) {
  for (auto preference : kChatPreferences) {
    for (const auto& name : installed) {
      // The kind is tested as well as the family, since "qwen3-embedding" contains "qwen3" but
      // cannot chat.
      if (!looksEmbedding(name) && canonicalModel(name).find(preference) != std::string::npos) {
        return name;
      }
    }
  }
  for (const auto& name : installed) {
    if (!looksEmbedding(name)) return name;
  }
  return "";
}

std::pair<std::string, bool> chooseRequested(std::string_view requested,
                                             const std::vector<std::string>& installed,
                                             bool embedding) {
  // An exact match wins whatever its kind: the embedding flag only steers the fallback.
  auto [name, found] = exactInstalled(requested, installed);
  if (found) return {name, true};
  return {embedding ? chooseEmbedding(installed) : chooseChat(installed), false};
}

}  // namespace orvane::llm
