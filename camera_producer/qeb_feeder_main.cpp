// QebFeeder: publishes the camera server's pictures into the camera block.
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "camera_producer/config_reader.h"
#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "camera_producer/streaming_loop.h"
#include "common/qeb_frame_block.h"
#include "platform/keys.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "program_version.h"

namespace {

// Relative, so it is looked up in the working directory.
constexpr char kDefaultConfigPath[] = "qebclient.config";
// Largest --stall-timeout in seconds; times 1000, it stays far below the int range of
// stall_timeout_ms.
constexpr double kLongestStallTimeout = 86400.0;

constexpr char kUsage[] =
    "usage: QebFeeder [--reconnect] [--stall-timeout SECONDS] [--quiet] [--timestamps] [--group NAME] [CONFIG]\n"
    "       QebFeeder --check-config [CONFIG]\n"
    "Publishes the pictures of a QEB camera server (MJPEG over HTTP) into the shared block\n"
    "\"QEBClientSharedMemoryFile\".\n"
    "  CONFIG                   configuration file (default: qebclient.config in the current directory)\n"
    "  --reconnect              when the server closes, stalls or refuses, say so and retry with a\n"
    "                           growing pause (up to 4 s), keeping the block and its last picture\n"
    "  --stall-timeout SECONDS  a server that sends nothing for SECONDS counts as lost\n"
    "                           (default: wait for it for ever)\n"
    "  --quiet                  the overrun warning at most once per 10 s, with a count\n"
    "  --timestamps             start each line with the local time\n"
    "  --check-config           read CONFIG, print the settings it gives and every problem, and\n"
    "                           end (status 0: usable, 1: not) without connecting to anything\n"
    "  --group NAME             let the members of group NAME read the block and use it as any\n"
    "                           consumer does (mode 0660); without it, the block is the owner's alone\n"
    "  --help                   show this text\n"
    "  --version                the version of this build\n"
    "Keys: t switches the trace log on and off, q quits. SIGHUP reopens the trace log\n"
    "(after logrotate moved it).\n"
    "Exit status: 0 when stopped on request (q, SIGINT, SIGTERM), 1 on any failure.\n";

struct Options {
    const char* config_path = kDefaultConfigPath;
    bool reconnect = false;
    bool quiet = false;
    bool timestamps = false;
    bool check_config = false;
    // -1 means no stall time-out; it goes unchanged to QebStreamClient::Configure.
    int stall_timeout_ms = -1;
    const char* group = nullptr;  // --group; null: owner-only blocks
};

enum ParseResult { kParsed, kHelp, kVersion, kRefused };

// Arguments are read left to right, and --help and --version return at once, so "--bogus --help"
// is refused but "--help --bogus" shows the help. Each non-option argument replaces config_path,
// and more than one is refused after the loop.
ParseResult ParseOptions(int argc, char** argv, Options* o) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) return kHelp;
        if (std::strcmp(a, "--version") == 0) return kVersion;
        if (std::strcmp(a, "--reconnect") == 0) {
            o->reconnect = true;
        } else if (std::strcmp(a, "--quiet") == 0) {
            o->quiet = true;
        } else if (std::strcmp(a, "--timestamps") == 0) {
            o->timestamps = true;
        } else if (std::strcmp(a, "--check-config") == 0) {
            o->check_config = true;
        } else if (std::strcmp(a, "--stall-timeout") == 0) {
            char* end = nullptr;
            // strtod runs only when a value follows; otherwise the first test below refuses before
            // end is read.
            const double seconds = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0.0;
            // Refused: no value, a value strtod cannot read, trailing text such as "5s", infinity
            // or NaN, zero or less, and more than kLongestStallTimeout.
            if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
                seconds > kLongestStallTimeout) {
                fprintf(stderr, "*** --stall-timeout takes a number of seconds above 0 and at most %.0f.\n%s",
                        kLongestStallTimeout, kUsage);
                return kRefused;
            }
            // Rounded up, so 1.5 gives 1500 ms and 0.0004 gives 1 ms rather than 0.
            o->stall_timeout_ms = static_cast<int>(std::ceil(seconds * 1000.0));
            ++i;
        } else if (std::strcmp(a, "--group") == 0) {
            // An empty name is refused like a missing one.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "*** --group needs the name of a group.\n%s", kUsage);
                return kRefused;
            }
            // The name points into argv, which stays valid for the program's whole life.
            o->group = argv[++i];
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "*** Unknown option %s\n%s", a, kUsage);
            return kRefused;
        } else {
            o->config_path = a;
            ++positional;
        }
    }
    if (positional > 1) {
        // Flushed so that this text comes before the usage on stderr when both go to one terminal.
        printf("Wrong number of arguments.");
        fflush(stdout);
        fprintf(stderr, "\n%s", kUsage);
        return kRefused;
    }
    return kParsed;
}

// SIGINT / SIGTERM, and "q": ask the loop to end and wake every wait of the
// process (camera data, pacing, retry pause, connection), so the program
// ends at once and through its normal path.
void OnStop() {
    // stop_signalled is set before stop_requested, so once the loop sees the request, a fetch that
    // fails is already known as this stop.
    stop_signalled = 1;
    stop_requested = 1;
    QebStreamClient::Interrupt();
}

// SIGHUP: the trace log was moved away (logrotate); the loop opens it anew.
void OnReopen() { reopen_trace_log = 1; }

// Key thread: 't' flips the trace flag, and 'q' ends key reading and stops the producer through
// OnStop, the same path a SIGINT takes.
void* QEBClientProducerKeyboard(void*) {
    int last_key = 0;
    while (last_key != 'q') {
        last_key = platform::ReadKey();
        // End of input (no terminal, input closed) ends key reading only:
        // the producer goes on until a stop signal or a fetch failure.
        if (last_key < 0) return nullptr;
        if (last_key == 't') {
            // Any value other than 1 counts as off, so the first 't' then turns the trace on.
            if (QebClientConfig.is_traced == 1) {
                QebClientConfig.is_traced = 0;
                printf("--> Trace is set to OFF\n");
            } else {
                QebClientConfig.is_traced = 1;
                printf("--> Trace is set to ON\n");
            }
        }
    }
    OnStop();
    return nullptr;
}

// Claims and creates the camera block. -1 (said why) when that fails.
int32_t CreateCameraBlock() {
    // Claimed before anything is written, so that a second producer leaves
    // the block to the first one untouched.
    if (!camera_publisher.ClaimOrSay("QebFeeder", kQebBlockName)) return -1;
    // On failure the claim is let go, so that a later producer can take the block.
    const int32_t camera_block_id = create_qebclient_sm();
    if (camera_block_id == -1) {
        camera_publisher.Release();
        return -1;
    }
    // The block already exists here, so it is removed before the claim is let go.
    if (!BlockPublisher::ApplyAccessOrSay(kQebBlockName)) {
        stop_shared_memory(camera_block_id);
        camera_publisher.Release();
        return -1;
    }
    return camera_block_id;
}

// Every way out after the block was created goes through here: a POSIX
// process that ends without releasing leaves a dead object behind.
int ReleaseAndExit(int32_t camera_block_id, int status) {
    // Undoes start-up in reverse order: key input, then the block, then the claim that
    // CreateCameraBlock took before creating it.
    platform::EndKeyInput();
    stop_shared_memory(camera_block_id);
    camera_publisher.Release();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed first, so a stop signal at any later point of start-up goes through OnStop.
    platform::UseLineBufferedOutput(stdout);
    platform::OnStopSignal(OnStop);
    platform::OnReopenSignal(OnReopen);

    Options options;
    switch (ParseOptions(argc, argv, &options)) {
        case kHelp:
            printf("%s", kUsage);
            return 0;
        case kVersion:
            printf("QebFeeder %s\n", DQ_PROGRAM_VERSION);
            return 0;
        case kRefused:
            return 1;
        case kParsed:
            break;
    }
    // --check-config ends here, before any block, group setting or socket.
    if (options.check_config) return CheckConfigFile(options.config_path) ? 0 : 1;
    if (options.timestamps && !platform::TimestampLines()) return 1;
    producer_quiet = options.quiet;
    // Done before CreateCameraBlock creates the block and applies its access.
    if (!BlockPublisher::ShareWithGroupOrSay(options.group)) return 1;
    printf("--> Loading QEBClient config file: %s\n", options.config_path);
    if (!ReadConfigFile(options.config_path)) return 1;
    // Configure keeps the pointer itself, so the request path points into the global
    // QebClientConfig read just above.
    QebStreamClient::Configure(QebClientConfig.server_path, options.stall_timeout_ms);

    printf("Initializing QEB streaming on IP %s, port %d...\n", QebClientConfig.server_tcpip,
           QebClientConfig.server_tcpport);
    // Created before connecting: a second producer is turned away before it opens any connection.
    const int32_t camera_block_id = CreateCameraBlock();
    if (camera_block_id == -1) return 1;
    const bool stream_open = OpenQebStream();
    // A stop during the connect ends with status 0 even if the stream never opened; a failed open
    // without --reconnect ends with 1, and with --reconnect the loop starts and retries.
    if (stop_signalled != 0) return ReleaseAndExit(camera_block_id, 0);  // stopped while connecting
    if (!stream_open && !options.reconnect) return ReleaseAndExit(camera_block_id, 1);
    ConfigureStreamingLoop(options.reconnect, stream_open, camera_block_id);

    printf("Starting QEB streaming!\n");
    if (QebClientConfig.is_traced == 1) {
        printf("LOGGING activity is ON, log file: %s\n", QebClientConfig.log_file);
    } else {
        printf("LOGGING activity is OFF\n");
    }
    printf("Mean frequency set to %2.1f Hz, with warning if frame elapsed time greater than %2.1f %%\n",
           static_cast<double>(QebClientConfig.mean_frequency),
           static_cast<double>(QebClientConfig.warning_fraction) * 100.0);

    pthread_t thread_qebclientproducer;
    pthread_t thread_qebclientproducer_clavier;
    void* ret_qebclientproducer = nullptr;
    // QEBClientProducerUpdate runs the loop that ConfigureStreamingLoop prepared; its return value
    // decides the exit status.
    if (pthread_create(&thread_qebclientproducer, nullptr, QEBClientProducerUpdate, nullptr) != 0) {
        fprintf(stderr, "pthread_create error for thread  QEBClientProducerUpdate\n");
        return ReleaseAndExit(camera_block_id, 1);
    }
    platform::BeginKeyInput();
    if (pthread_create(&thread_qebclientproducer_clavier, nullptr, QEBClientProducerKeyboard, nullptr) != 0) {
        fprintf(stderr, "pthread_create error for thread  QEBClientProducerUpdate\n");
        // The key thread could not start: the streaming thread is stopped and joined before the
        // block it writes is removed.
        OnStop();
        pthread_join(thread_qebclientproducer, &ret_qebclientproducer);
        return ReleaseAndExit(camera_block_id, 1);
    }
    pthread_detach(thread_qebclientproducer_clavier);  // never joined: it may sit in a key read at the end
    pthread_join(thread_qebclientproducer, &ret_qebclientproducer);
    // Only kStreamLost gives status 1; a stop by q or by a signal gives 0.
    return ReleaseAndExit(camera_block_id, ret_qebclientproducer == kStreamLost ? 1 : 0);
}
