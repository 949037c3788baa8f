// Probe: a store client reaches for the tools library, which it does not link. Must not compile.
#include "store/store.h"
#include "tools/registry.h"

int layeringProbeForbidden() { return 0; }
