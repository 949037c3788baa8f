#include "text/patterns.h"

#include <cstdlib>

#include "core/log.h"

namespace orvane {
namespace {

RE2::Options quietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// The patterns are constants of the program; one that does not compile is a programming error.
void requireCompiled(const RE2& re) {
  if (!re.ok()) {
    logf("text pattern {} does not compile: {}", re.pattern(), re.error());
    std::abort();
  }
}

TextPatterns* buildPatterns() {
  const RE2::Options o = quietOptions();
  auto* p = new TextPatterns{
      RE2(R"((?i)\b([01]?\d|2[0-3]):([0-5]\d)\b)", o),
      RE2(R"((?i)\b([01]?\d|2[0-3])(?:[.:]([0-5]\d))?\s*uhr\b)", o),
      RE2(R"(\b(\d{1,2})\.(\d{1,2})(?:\.(\d{2,4}))?\b)", o),
      RE2(R"(\b(20\d{2})-(\d{2})-(\d{2})\b)", o),
      RE2(R"((?i)\b(?:am|fuer|für|diesen|diese[nm]?|naechsten|nächsten|kommenden)?\s*(?:montag|dienstag|mittwoch|donnerstag|freitag|samstag|sonntag)\b)",
          o),
      RE2(R"((?i)\b(?:heute|morgen|uebermorgen|übermorgen)\b)", o),
  };
  for (const RE2* re : {&p->clockColonRE, &p->clockUhrRE, &p->germanDateRE, &p->isoDateRE,
                        &p->weekdayTextRE, &p->relativeTextRE}) {
    requireCompiled(*re);
  }
  return p;
}

}  // namespace

const TextPatterns& textPatterns() {
  // Never destroyed: background threads may still scan texts while the process exits.
  static const TextPatterns* patterns = buildPatterns();
  return *patterns;
}

}  // namespace orvane
