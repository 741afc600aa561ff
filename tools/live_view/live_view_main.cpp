// live_view: a live web view of the robot and camera blocks, read through
// the DromvelQeb consumer library. SIGINT or SIGTERM ends it.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sleep.h"
#include "platform/stop_signal.h"
#include "platform/tcp.h"
#include "platform/terminal.h"
#include "tools/live_view/http_routes.h"
#include "tools/live_view/listen_address.h"
#include "program_version.h"

namespace {

// sig_atomic_t is the type a signal handler may write while the main loop reads it; OnStop sets it
// and the loop below polls it every 100 ms.
volatile std::sig_atomic_t g_stop = 0;

void OnStop() { g_stop = 1; }

// A live producer whose newest sample is older than this is stale: twenty
// times the robot's 50 samples a second and 25 times the camera's 25
// pictures a second pass in it.
constexpr double kDefaultStaleAfter = 1.0;

// A number of seconds above 0 (decimals allowed) into *seconds.
bool ParseSeconds(const char* text, double* seconds) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Rejects empty text, trailing characters ("1s"), infinity and NaN, zero or negative values
    // and anything above a million; "0.5" passes.
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1e6) return false;
    *seconds = value;
    return true;
}

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: live_view [--listen HOST:PORT] [--allow-host NAME]... [--stale-after S] [--help]\n"
                 "\n"
                 "Serves a live web view of the robot block and the camera block:\n"
                 "  /             the page: newest picture, robot fields with a plot, producers' state\n"
                 "  /camera.mjpg  the pictures as a multipart/x-mixed-replace stream\n"
                 "  /camera.jpg   the newest picture\n"
                 "  /robot.json   the newest robot sample\n"
                 "  /status.json  whether each block exists, has a live producer, is stale, its frame id\n"
                 "                and age\n"
                 "  /events       server-sent events: each new robot sample, and the state once a second\n"
                 "\n"
                 "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080: this computer only).\n"
                 "                      Any other address, such as 0.0.0.0:8080, is your explicit choice\n"
                 "                      to show the robot and the camera to other computers that reach it,\n"
                 "                      with no login and no encryption. Port 0 picks a free port;\n"
                 "                      an IPv6 host goes in brackets: [::1]:8080. On a loopback\n"
                 "                      address only requests for localhost, 127.x.y.z or [::1]\n"
                 "                      (in any spelling) are answered; on any other address only\n"
                 "                      requests for an IP address or localhost; 403 otherwise,\n"
                 "                      so that no other name can be pointed at it.\n"
                 "  --allow-host NAME   also answer requests for this host name (such as the\n"
                 "                      computer's own name on the network); may be repeated.\n"
                 "  --stale-after S     a live producer whose newest sample or picture (for the robot:\n"
                 "                      newest sample measured from a good answer) is older than S\n"
                 "                      seconds is shown as stale (default 1; decimals allowed)\n"
                 "  --help              this text\n"
                 "  --version           the version of this build\n");
}

}  // namespace

// Each flag that takes a value is accepted only when its value parses. Otherwise it falls through
// to the error, naming the flag itself, so "--listen 8080" reports "--listen".
int main(int argc, char** argv) {
    platform::UseLineBufferedOutput(stdout);
    live_view::ListenAddress address;
    live_view::HostRule host_rule;
    double stale_after = kDefaultStaleAfter;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("live_view %s\n", DQ_PROGRAM_VERSION);
            return 0;
        }
        // A later --listen replaces an earlier one.
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc &&
            live_view::ParseListenAddress(argv[i + 1], &address)) {
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "--stale-after") == 0 && i + 1 < argc && ParseSeconds(argv[i + 1], &stale_after)) {
            ++i;
            continue;
        }
        // An empty --allow-host value is refused rather than added.
        if (std::strcmp(argv[i], "--allow-host") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            host_rule.allowed.push_back(argv[++i]);
            continue;
        }
        std::fprintf(stderr, "live_view: bad argument \"%s\"\n", argv[i]);
        PrintUsage(stderr);
        return 1;
    }

    // A client that went away must end a send with an error, not the process.
    uint16_t granted = 0;
    platform::StartSockets(0x0202, &granted);
    platform::OnStopSignal(OnStop);

    // feeds is declared before server, so it is destroyed after it, as Server requires of the
    // feeds it is given.
    std::unique_ptr<live_view::Feeds> feeds(new live_view::Feeds);
    feeds->robot.SetStaleAfter(stale_after);
    feeds->camera.SetStaleAfter(stale_after);
    host_rule.loopback_only = live_view::IsLoopbackHost(address.host);
    live_view::Server server(*feeds, host_rule);
    // The server is started before the block threads, so a listen failure exits before any feed
    // runs.
    if (!server.Start(address)) {
        std::fprintf(stderr, "live_view: cannot listen on %s:%d\n", address.host.c_str(), address.port);
        return 1;
    }
    if (!feeds->robot.Start() || !feeds->camera.Start()) {
        std::fprintf(stderr, "live_view: cannot start the block threads\n");
        return 1;
    }
    // Port() is printed instead of address.port, so with port 0 the message shows the port the
    // system picked, and an IPv6 host appears in brackets.
    std::printf("live_view: listening on http://%s:%d/ (Ctrl-C ends)\n", live_view::UrlHost(address.host).c_str(),
                server.Port());

    while (g_stop == 0) platform::SleepMs(100);
    // The feeds first: waiting streams then end at once.
    feeds->robot.Stop();
    feeds->camera.Stop();
    // The server stops after both feeds.
    server.Stop();
    std::printf("live_view: stopped\n");
    return 0;
}
