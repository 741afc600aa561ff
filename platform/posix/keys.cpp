#include "platform/keys.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace platform {
namespace {

termios g_saved{};
volatile sig_atomic_t g_changed = 0;
// Started in the background of a terminal: touching the terminal would stop
// the whole process (SIGTTOU, SIGTTIN), so there are no keys to read.
bool g_background = false;

void Restore() {
    if (g_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_changed = 0;
    }
}

// Signals that end the process without passing through exit(): put the
// terminal back, then die of the same signal.
void RestoreAndDie(int sig) {
    Restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void BeginKeyInput() {
    if (g_changed || !isatty(STDIN_FILENO)) return;
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        g_background = true;
        return;
    }
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still stops
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    g_changed = 1;
    std::atexit(Restore);
    for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
        struct sigaction sa {};
        sa.sa_handler = RestoreAndDie;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

int ReadKey() {
    if (g_background) return -1;
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;  // end of input or an error: no more keys
    }
}

void EndKeyInput() { Restore(); }

}  // namespace platform
