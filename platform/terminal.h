#pragma once

namespace platform {

// Whether standard output is a terminal (a console on Windows) that takes
// the usual escape sequences for redrawing in place.
bool OutputIsTerminal();

}  // namespace platform
