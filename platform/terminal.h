#pragma once
#include <cstdio>

namespace platform {

// Whether standard output is a terminal (a console on Windows) that takes
// the usual escape sequences for redrawing in place.
bool OutputIsTerminal();

// Makes each line written to stream reach its reader as soon as the line
// ends, also through a pipe or into a file. Call before the first write.
void UseLineBufferedOutput(std::FILE* stream);

// From now on each line written to standard output and to standard error
// starts with the local time, "2026-01-31 14:05:09.123 ", and goes on to
// where the stream went before. Call once, before the first write. The
// lines still under way are written out when the process exits through
// exit() or a return from main. False (said why) when it cannot be set up.
bool TimestampLines();

}  // namespace platform
