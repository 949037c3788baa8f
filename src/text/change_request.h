// Does a message ask for a change of the household data? A check of its own, next to the
// specified word rules of command_text.h (which it leaves as they are): the agent uses it so
// that a model's prose never passes as the answer to a request that only a tool can fulfil.
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace orvane {

// True when the message, after the module prefix and folding, holds an imperative household
// verb as a word ("setz", "trag", "füg", "lösch", "streich", "erinnere", "plane",
// "verschieb", "hak", the infinitives after "kannst du" ...), or a general verb ("mach", "leg",
// "schreib", "pack") together with a home word ("Termin", "Einkaufsliste", "auf die Liste" ...).
// A question is not a request unless it is a polite one ("kannst du …?").
bool asksForChange(std::string_view message);

}  // namespace orvane
