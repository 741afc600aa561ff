/*
 * Turns the feeder's command line into FeederOptions, returning at once on help, version or the
 * first refused word, and checks the texts of the stall time-out and of the port. Every word that
 * does not look like an option, and every word after "--", is positional. The values of --group
 * and --stall-timeout come either after "=" in the same word or as the next word, which is then
 * used up. PrintFeederUsage prints the usage text with the built-in address and the default port.
 */
#include "robot_producer/feeder_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One day; the time-out in milliseconds, at most 86,400,000, stays well inside an int.
constexpr double kMaxStallSeconds = 86400;

bool IsOption(const char* word) {
    // "-" followed by "-" or a letter is an option, so "-5" or a lone "-" count as positional; an
    // empty word stops at its first byte.
    return word[0] == '-' && (word[1] == '-' || (word[1] >= 'a' && word[1] <= 'z') || (word[1] >= 'A' && word[1] <= 'Z'));
}

// Seconds above 0, at most a day; decimals allowed ("0.5").
bool ParseSeconds(const char* text, int* ms) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxStallSeconds) {
        return false;
    }
    // Rounds up to whole milliseconds: "1.2345" gives 1234.5, then 1235; "0.0004" gives 0.4, then
    // 1.
    const double rounded = std::ceil(seconds * 1000);
    *ms = rounded < 1 ? 1 : static_cast<int>(rounded);
    return true;
}

FeederParse Refuse(const char* why, const char* what) {
    printf("*** %s%s\n", why, what);
    return FeederParse::kRefused;
}

}  // namespace

FeederParse ParseFeederOptions(int argc, char** argv, FeederOptions* options) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (options_end || !IsOption(word)) {
            // Only three words are kept, but every word is counted, so a count above three still
            // shows the caller that there were too many.
            if (options->positional_count < 3) options->positional[options->positional_count] = word;
            ++options->positional_count;
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            options_end = true;
        } else if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
            return FeederParse::kHelp;
        } else if (std::strcmp(word, "--version") == 0) {
            return FeederParse::kVersion;
        } else if (std::strcmp(word, "--timestamps") == 0) {
            options->timestamps = true;
        } else if (std::strcmp(word, "--reconnect") == 0) {
            options->reconnect = true;
        } else if (std::strcmp(word, "--quiet") == 0) {
            options->quiet = true;
        } else if (std::strncmp(word, "--group", 7) == 0 && (word[7] == '\0' || word[7] == '=')) {
            const char* value = word[7] == '=' ? word + 8 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr || value[0] == '\0') return Refuse("--group needs the name of a group", ".");
            options->group = value;
        } else if (std::strncmp(word, "--stall-timeout", 15) == 0 && (word[15] == '\0' || word[15] == '=')) {
            const char* value = word[15] == '=' ? word + 16 : (i + 1 < argc ? argv[++i] : nullptr);
            // An empty value passes this check; ParseSeconds then refuses it because strtod reads
            // nothing.
            if (value == nullptr) return Refuse("--stall-timeout needs a number of seconds", ".");
            if (!ParseSeconds(value, &options->stall_timeout_ms)) {
                printf("*** --stall-timeout takes a number of seconds above 0 and at most %g, not \"%s\".\n",
                       kMaxStallSeconds, value);
                return FeederParse::kRefused;
            }
        } else {
            printf("*** Unknown option \"%s\".\n", word);
            return FeederParse::kRefused;
        }
    }
    return FeederParse::kRun;
}

// The address fills the %s and the port the %d, in that order in the text.
void PrintFeederUsage(const char* built_in_address, int default_port) {
    printf(
        "usage: DromvelFeeder [--reconnect] [--stall-timeout SECONDS] [--quiet] [--timestamps] [--group NAME] [ADDRESS [PORT]]\n"
        "Publishes the Dromvel robot's samples into the shared block \"DromvelSharedMemoryFile\".\n"
        "  ADDRESS                  the robot's IPv4 address (default: $DROMVEL_DEFAULT_IP, or %s)\n"
        "  PORT                     1 to 65535 (default %d)\n"
        "  --reconnect              when the robot closes, stalls or refuses, say so and try again\n"
        "                           with a growing pause (up to 4 s); the block and its last sample\n"
        "                           stay, and frame ids go on from where they were\n"
        "  --stall-timeout SECONDS  no byte from the robot for SECONDS (decimals allowed): say so\n"
        "                           (\"stalled\") and handle it as a lost connection; this also bounds\n"
        "                           each connection attempt. Without it the producer waits for ever.\n"
        "  --quiet                  leave out the lines of each exchange; warnings and errors stay,\n"
        "                           those of failed exchanges at most once per 10 s with a count\n"
        "  --timestamps             start each line with the local time\n"
        "  --group NAME             let the members of group NAME read the block and use it as any\n"
        "                           consumer does (mode 0660); without it, the block is the owner's alone\n"
        "  --help                   this text\n"
        "  --version                the version of this build\n"
        "Ends on SIGINT or SIGTERM with status 0; every failure (bad arguments, block, robot\n"
        "unreachable or lost without --reconnect) ends with status 1. The block is released\n"
        "on every way out.\n",
        built_in_address, default_port);
}

// Takes decimal digits only, with no sign or spaces, and stops as soon as the value passes 65535,
// so the long never overflows: "65536" fails on its last digit, "080" gives 80, "0" fails the
// check below.
bool ParsePortNumber(const char* text, int32_t* port) {
    if (text[0] == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > 65535) return false;
    }
    if (value < 1) return false;
    *port = static_cast<int32_t>(value);
    return true;
}
