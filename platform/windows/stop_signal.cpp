// Stop requests on Windows: the console's Ctrl-C, Ctrl-Break and close
// events, and, for runs without a console (tests, services under Wine),
// a file whose appearance asks the program to end: DQ_STOP_FILE names it.
#include "platform/stop_signal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void (*g_on_stop)() = nullptr;
char g_stop_file[MAX_PATH] = {};
constexpr DWORD kStopFilePollMs = 20;

// Runs on a thread of its own, never in signal context.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_on_stop != nullptr) g_on_stop();
            return TRUE;
        default:
            return FALSE;
    }
}

DWORD WINAPI WatchStopFile(LPVOID) {
    while (GetFileAttributesA(g_stop_file) == INVALID_FILE_ATTRIBUTES) Sleep(kStopFilePollMs);
    if (g_on_stop != nullptr) g_on_stop();
    return 0;
}

}  // namespace

void OnStopSignal(void (*on_stop)()) {
    g_on_stop = on_stop;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    const char* file = std::getenv("DQ_STOP_FILE");
    if (file != nullptr && *file != '\0' && std::strlen(file) < sizeof g_stop_file) {
        std::strcpy(g_stop_file, file);
        const HANDLE watcher = CreateThread(nullptr, 0, WatchStopFile, nullptr, 0, nullptr);
        if (watcher != nullptr) CloseHandle(watcher);
    }
}

void OnReopenSignal(void (*)()) {}

}  // namespace platform
