// ORVANE Home Core: the server executable. Configuration comes from the environment only.
#include "app/startup.h"

int main() { orvane::runServer(); }
