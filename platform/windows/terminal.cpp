#include "platform/terminal.h"

#include <windows.h>

namespace platform {

// A console that takes escape sequences once asked to (Windows 10 on).
bool OutputIsTerminal() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) == 0) return false;
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// This C runtime has no line buffering: its _IOLBF is full buffering, and
// with a size of 0 it is an invalid parameter. Unbuffered, every character
// is written at once, so a line is whole at its reader when its end is.
void UseLineBufferedOutput(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

}  // namespace platform
