// Probe: a store client includes the store and, through it, core. Must compile.
#include "core/json.h"
#include "store/store.h"

int layeringProbeAllowed() { return 0; }
