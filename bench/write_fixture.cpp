// Writes the realistic household fixture as a state file: write-fixture <path>.
#include <cstdio>

#include "bench/household_fixture.h"
#include "core/files.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write-fixture <store.json>\n");
    return 2;
  }
  auto written =
      orvane::writeFileDurably(argv[1], orvane::encodeState(orvane::bench::makeHouseholdFixture()));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
