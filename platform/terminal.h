#pragma once
#include <cstdio>

namespace platform {

// Whether standard output is a terminal (a console on Windows) that takes
// the usual escape sequences for redrawing in place.
bool OutputIsTerminal();

// Makes each line written to stream reach its reader as soon as the line
// ends, also through a pipe or into a file. Call before the first write.
void UseLineBufferedOutput(std::FILE* stream);

}  // namespace platform
