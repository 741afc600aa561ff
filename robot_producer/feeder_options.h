#pragma once
// DromvelFeeder's command line:
//   DromvelFeeder [--reconnect] [--stall-timeout SECONDS] [--quiet] [--timestamps] [--group NAME] [ADDRESS [PORT]]
// Options may stand before, between or after the positional arguments; "--"
// ends them. A word that starts with "-" and a letter (or a second "-") is
// an option, so "--help" is never taken for an address.
#include <cstdint>

struct FeederOptions {
    bool reconnect = false;
    bool quiet = false;
    bool timestamps = false;
    int stall_timeout_ms = 0;  // 0: none
    const char* group = nullptr;  // --group: share the blocks with it; null: owner-only
    const char* positional[3] = {};  // the first three positional arguments
    int positional_count = 0;        // all of them, also beyond three
};

enum class FeederParse { kRun, kHelp, kVersion, kRefused };

// kRefused: the reason has been printed (the caller adds the usage).
FeederParse ParseFeederOptions(int argc, char** argv, FeederOptions* options);

void PrintFeederUsage(const char* built_in_address, int default_port);

// A port text: decimal digits only, 1 to 65535.
bool ParsePortNumber(const char* text, int32_t* port);
