#include "platform/keys.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/sleep.h"

namespace platform {
namespace {

termios g_saved{};  // the terminal's settings as we found them in the foreground
termios g_keys{};   // the same, with single keys and no echo
// Atomics (lock-free, so also safe in the signal handlers below): the key
// reader, the Ctrl-Z handler and the exit path all touch them.
std::atomic<bool> g_have_settings{false};
std::atomic<bool> g_changed{false};  // g_keys is applied now
bool g_terminal = false;

// How often a process in the background looks whether it got the terminal.
constexpr int kForegroundPollMs = 200;

bool Foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Only in the foreground: in the background the terminal belongs to the
// shell, whose settings are neither ours to take nor to change.
void ApplyKeys() {
    if (!g_have_settings) {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
        g_keys = g_saved;
        g_keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C and Ctrl-Z still work
        g_keys.c_cc[VMIN] = 1;
        g_keys.c_cc[VTIME] = 0;
        g_have_settings = true;
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_keys) == 0) g_changed = true;
}

void Restore() {
    if (g_changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// Signals that end the process without passing through exit(): put the
// terminal back, then die of the same signal.
void RestoreAndDie(int sig) {
    Restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void OnSuspend(int);

void CatchSuspend() {
    struct sigaction sa {};
    sa.sa_handler = OnSuspend;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl-Z: give the shell its terminal settings back, stop, and on being
// continued in the foreground take single keys again. Continued in the
// background (bg), the key reader waits until it gets the terminal.
void OnSuspend(int) {
    const int saved_errno = errno;
    const bool had_keys = g_changed;
    Restore();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stops the process here until SIGCONT
    CatchSuspend();
    if (had_keys && Foreground()) ApplyKeys();
    errno = saved_errno;
}

}  // namespace

void BeginKeyInput() {
    if (g_terminal || !isatty(STDIN_FILENO)) return;
    g_terminal = true;
    // A process in the background that reads the terminal or changes its
    // settings would be stopped (SIGTTIN, SIGTTOU), all its threads with
    // it: instead, reads fail with EIO and the key reader waits for the
    // foreground, while the streaming goes on.
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    std::atexit(Restore);
    for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
        struct sigaction sa {};
        sa.sa_handler = RestoreAndDie;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    CatchSuspend();
    if (Foreground()) ApplyKeys();
}

int ReadKey() {
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO && g_terminal) {
            // In the background: wait until the terminal is ours again.
            while (!Foreground()) SleepMs(kForegroundPollMs);
            if (!g_changed) ApplyKeys();
            continue;
        }
        return -1;  // end of input or an error: no more keys
    }
}

void EndKeyInput() { Restore(); }

}  // namespace platform
