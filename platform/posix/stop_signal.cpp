#include "platform/stop_signal.h"

#include <signal.h>

namespace platform {
namespace {

void (*g_on_stop)() = nullptr;

void (*g_on_reopen)() = nullptr;

void HandleStop(int) {
    if (g_on_stop != nullptr) g_on_stop();
}

void HandleReopen(int) {
    if (g_on_reopen != nullptr) g_on_reopen();
}

}  // namespace

void OnStopSignal(void (*on_stop)()) {
    g_on_stop = on_stop;
    struct sigaction sa {};
    sa.sa_handler = HandleStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns and the caller sees the stop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void OnReopenSignal(void (*on_reopen)()) {
    g_on_reopen = on_reopen;
    struct sigaction sa {};
    sa.sa_handler = HandleReopen;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // nothing is to end early: the flag is looked at once a picture
    sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace platform
