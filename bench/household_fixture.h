// A realistic household state for benchmarks: a year of use by a family of four (300 tasks,
// 400 events, 150 reminders, 150 groceries, 60 recipes, 90 meal plans, 120 cards, 20 documents
// of 50 KB text, 100 chat turns, 80 activities).
// Deterministic: the same call always gives the same state.
#pragma once

#include "store/records.h"

namespace orvane::bench {

State makeHouseholdFixture();

}  // namespace orvane::bench
