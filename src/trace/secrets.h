// What the trace treats as a secret: names of fields that hold one, texts that may hold one,
// and the keyed digest that stands in for such a text. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::tracing {

// True when a map key, query parameter or form field name names a secret. Letter case is
// ignored; "_", "-", "." and blanks between words count as nothing. It does when its folded
// form contains one of
//   "password", "passwd", "passphrase", "passcode", "authorization", "apikey", "secret",
//   "bearer", "cookie", "credential", "session", "sessid", "privatekey", "accesskey",
//   "signingkey", "token" (but not "tokens", a count as in "estimated_tokens"),
// or one of its words is "pin", "otp", "auth", "jwt", "csrf" or "xsrf" (words split at
// separators, digits and lower-to-upper case changes: "userPin", "pin_code", not "shopping").
bool secretKey(std::string_view key);

// True when a text that is stored as it is (not parsed into keys) may hold a secret: one of its
// names (runs of letters, digits, "_", "-" and ".") is a secretKey.
bool textMayHoldSecret(std::string_view text);

// "hmac-sha256:<64 hex digits>" of data, keyed with a random key made once per process: equal
// texts give equal digests within one run, and a short secret (a PIN) cannot be found from its
// digest by trying every value.
std::string keyedDigest(std::string_view data);

}  // namespace orvane::tracing
