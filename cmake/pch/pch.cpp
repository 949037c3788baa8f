// Empty: the unit that builds the shared precompiled header.
