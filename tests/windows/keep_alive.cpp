// Keeps Wine's server and its loaded state up during a test run (each cold
// start costs seconds): sleeps for the given seconds (default an hour), or
// until killed. "keep_alive 0" returns at once: a probe that Wine answers.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3600;
    if (seconds > 0) Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}
