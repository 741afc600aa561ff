#include "platform/stop_signal.h"

#include <signal.h>

namespace platform {
namespace {

void (*g_on_stop)() = nullptr;

void HandleStop(int) {
    if (g_on_stop != nullptr) g_on_stop();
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

}  // namespace platform
