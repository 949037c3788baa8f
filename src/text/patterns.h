// The date and time patterns that command texts are scanned with. Compiled once on first use and
// shared read-only afterwards; safe to use from any thread.
//
// The patterns use RE2 semantics on purpose: \b, \d and \s are ASCII only, while (?i) folds
// Unicode case. So a word starting with an umlaut after a blank ("übermorgen") does not match
// its alternative; the folded spelling ("uebermorgen") does.
#pragma once

#include <re2/re2.h>

namespace orvane {

struct TextPatterns {
  RE2 clockColonRE;    // 7:30, 19:05
  RE2 clockUhrRE;      // 19 Uhr, 7.30 Uhr
  RE2 germanDateRE;    // 24.12., 24.12.2025
  RE2 isoDateRE;       // 2025-12-24
  RE2 weekdayTextRE;   // (am|nächsten|...) Freitag
  RE2 relativeTextRE;  // heute, morgen, übermorgen
};

const TextPatterns& textPatterns();

}  // namespace orvane
