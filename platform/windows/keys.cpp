// Keys on Windows: _getch on a console (single keys, no echo, no Enter);
// without a console, bytes of standard input as they come (_getch would
// return -1 at once there).
#include "platform/keys.h"

#include <conio.h>
#include <io.h>
#include <windows.h>

namespace platform {
namespace {

bool g_console = false;

}  // namespace

void BeginKeyInput() {
    DWORD mode = 0;
    g_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int ReadKey() {
    if (g_console) return _getch();
    unsigned char c = 0;
    return _read(0, &c, 1) == 1 ? c : -1;
}

// _getch leaves the console's modes as they were.
void EndKeyInput() {}

}  // namespace platform
