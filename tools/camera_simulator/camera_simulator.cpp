// camera_simulator: a stand-in for a network camera on 127.0.0.1. Answers
// one HTTP request per connection with a multipart/x-mixed-replace stream
// of JPEG pictures, the way MJPEG cameras do, at a given rate; several
// clients at once each get their own stream. Each sent picture carries its
// sequence number in a COM segment ("seq=0000000042") right after its start
// marker, so that receivers can tell them apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/camera_simulator/simulator_pictures.h"
#include "program_version.h"

namespace {

// A reply head that never ends: header lines one after another, or one
// header line that never reaches its line end.
enum EndlessHead { kHeadEnds, kEndlessHeadLines, kEndlessHeadLine };

struct Options {
    int port = 0;
    double fps = 25.0;
    std::string pictures = CAMERA_PICTURES_DIR;
    std::string log_path;
    size_t picture_min = 0;  // 0: the pictures as they are
    size_t picture_max = 0;
    std::string path;        // empty: any path
    std::string status;      // empty: 200 OK and a stream
    bool chunked = false;
    size_t chunk_bytes = 32768;
    bool garbage = false;
    bool split_markers = false;
    bool separate_writes = false;
    bool trickle = false;
    long close_after = -1;
    long stall_after = -1;
    bool until_signal = false;  // the stall ends at SIGUSR1
    EndlessHead endless_head = kHeadEnds;
};

const char kBoundary[] = "qebframe";

constexpr size_t kOversizeBytes = 120000;  // past the block's 100004-byte JPEG area

const char kUsage[] =
    "usage: camera_simulator [--port N] [--fps N] [--pictures DIR] [--log PATH] [MODE...]\n"
    "An MJPEG camera on 127.0.0.1: answers each HTTP request (several clients at once) with a\n"
    "multipart/x-mixed-replace stream of JPEG pictures stamped \"seq=N\". Prints \"listening on\n"
    "port N\" when ready (--port 0: a free port).\n"
    "  --fps N              pictures per second (default 25)\n"
    "  --pictures DIR       the JPEG files sent in turn (default: the bundled ones)\n"
    "  --log PATH           one line per sent picture: its number and the monotonic time in ns\n"
    "Modes:\n"
    "  --picture-bytes N[-M]  pictures padded to N bytes (or N to M, by picture number) with\n"
    "                       filler segments like JPEG data\n"
    "  --oversize           pictures of 120000 bytes, more than a consumer's 100004-byte area\n"
    "  --garbage            stray bytes, lone FF and unfinished start markers between parts\n"
    "  --split-markers      every marker's FF and its second byte in separate writes\n"
    "  --separate-writes    part header, picture and line end in separate writes\n"
    "  --trickle            one byte per write\n"
    "  --chunked            Transfer-Encoding: chunked, each write in chunks of at most 32 KB\n"
    "                       (as ffmpeg's HTTP server sends), cutting through bigger pictures\n"
    "  --chunk-bytes N      chunk size for --chunked\n"
    "  --path PATH          stream only to requests for PATH; others get 404 Not Found\n"
    "  --status TEXT        answer every request with \"HTTP/1.1 TEXT\" and no stream, then close\n"
    "                       (e.g. --status \"404 Not Found\")\n"
    "  --endless-head       answer with a 200 status line, then header lines without end\n"
    "  --endless-head-line  answer with a 200 status line, then one header line without end\n"
    "  --close-after N      close each connection after N pictures\n"
    "  --stall-after N      after N pictures send half a picture, then nothing, keeping the\n"
    "                       connection open\n"
    "  --until-signal       the stall of --stall-after ends at SIGUSR1: the rest of the\n"
    "                       picture follows and the stream goes on\n"
    "  --help               this text\n"
    "  --version            the version of this build\n";

bool ParsePictureBytes(const char* v, Options* o) {
    char* end = nullptr;
    const unsigned long lo = strtoul(v, &end, 10);
    unsigned long hi = lo;
    if (*end == '-') hi = strtoul(end + 1, &end, 10);
    if (*end != '\0' || lo == 0 || hi < lo) return false;
    o->picture_min = lo;
    o->picture_max = hi;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--port" && value(&v)) o->port = atoi(v);
        else if (a == "--fps" && value(&v)) o->fps = atof(v);
        else if (a == "--pictures" && value(&v)) o->pictures = v;
        else if (a == "--log" && value(&v)) o->log_path = v;
        else if (a == "--close-after" && value(&v)) o->close_after = atol(v);
        else if (a == "--stall-after" && value(&v)) o->stall_after = atol(v);
        else if (a == "--picture-bytes" && value(&v)) {
            if (!ParsePictureBytes(v, o)) return false;
        } else if (a == "--oversize") o->picture_min = o->picture_max = kOversizeBytes;
        else if (a == "--path" && value(&v)) o->path = v;
        else if (a == "--status" && value(&v)) o->status = v;
        else if (a == "--chunked") o->chunked = true;
        else if (a == "--chunk-bytes" && value(&v)) o->chunk_bytes = strtoul(v, nullptr, 10);
        else if (a == "--garbage") o->garbage = true;
        else if (a == "--split-markers") o->split_markers = true;
        else if (a == "--separate-writes") o->separate_writes = true;
        else if (a == "--trickle") o->trickle = true;
        else if (a == "--until-signal") o->until_signal = true;
        else if (a == "--endless-head") o->endless_head = kEndlessHeadLines;
        else if (a == "--endless-head-line") o->endless_head = kEndlessHeadLine;
        else return false;
    }
    return o->fps > 0 && o->port >= 0 && o->port < 65536 && o->chunk_bytes > 0;
}

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Set once SIGUSR1 came under --until-signal: a stall is over.
std::atomic<bool> g_stall_over{false};

// SIGUSR1 is blocked in every thread and taken here by sigwait, so that it
// reaches the connections whichever thread the system would have handed it
// to (a handler may run late, or not at all while a thread sleeps, where a
// thread sanitizer defers it).
void WaitForStallEnd() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int sig = 0;
    while (sigwait(&usr1, &sig) != 0) {
    }
    g_stall_over = true;
}

void PauseUs(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The connection's body: as it is, or framed in chunks of at most
// chunk_bytes (each write of the stream its own chunks).
size_t g_chunk_bytes = 0;  // 0: not chunked

bool WriteAll(int fd, const char* data, size_t n) {
    if (g_chunk_bytes == 0) return SendAll(fd, data, n);
    while (n > 0) {
        const size_t piece = std::min(n, g_chunk_bytes);
        char head[32];
        const int h = snprintf(head, sizeof head, "%zx\r\n", piece);
        std::string framed(head, static_cast<size_t>(h));
        framed.append(data, piece);
        framed += "\r\n";
        if (!SendAll(fd, framed.data(), framed.size())) return false;
        data += piece;
        n -= piece;
    }
    return true;
}

// Writes bytes as one write, or in pieces that end at every split point
// (with a short pause so that the receiver sees them apart).
bool WritePieces(int fd, const std::string& bytes, const std::vector<size_t>& splits) {
    size_t at = 0;
    for (size_t s : splits) {
        if (s <= at || s >= bytes.size()) continue;
        if (!WriteAll(fd, bytes.data() + at, s - at)) return false;
        PauseUs(2000);
        at = s;
    }
    return WriteAll(fd, bytes.data() + at, bytes.size() - at);
}

bool WriteTrickle(int fd, const std::string& bytes) {
    for (char c : bytes)
        if (!WriteAll(fd, &c, 1)) return false;
    return true;
}

std::string Garbage(std::mt19937& rng, unsigned long seq) {
    static const unsigned char kBytes[] = {0xFF, 0x00, 0xD9, 'x', 0x12};  // no 0xD8: starts come only from below
    std::string g;
    const int n = static_cast<int>(rng() % 48);
    for (int i = 0; i < n; ++i) g.push_back(static_cast<char>(kBytes[rng() % sizeof kBytes]));
    g += "\xFF";  // a lone lead byte before the part
    g += "\r\n";
    // Now and then a start marker that no end follows before the next part.
    if (seq % 4 == 3) g += "\xFF\xD8zz";
    return g;
}

// Reads the request up to its blank line (or whatever fits); *path gets
// the request line's path.
bool ReadRequest(int fd, std::string* path) {
    char buf[4096];
    size_t have = 0;
    bool whole = false;
    while (have < sizeof buf && !whole) {
        const ssize_t r = recv(fd, buf + have, sizeof buf - have, 0);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
        for (size_t i = 3; i < have && !whole; ++i) whole = memcmp(buf + i - 3, "\r\n\r\n", 4) == 0;
    }
    const std::string request(buf, have);
    const size_t from = request.find(' ');
    const size_t to = from == std::string::npos ? from : request.find(' ', from + 1);
    *path = to == std::string::npos ? "" : request.substr(from + 1, to - from - 1);
    return true;
}

// Sends a head that never ends, until the client goes away.
void SendEndlessHead(int fd, EndlessHead kind) {
    const bool lines = kind == kEndlessHeadLines;
    const std::string start = lines ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\nX-Filler: ";
    const std::string more = lines ? "X-Filler: " + std::string(1000, 'a') + "\r\n" : std::string(1000, 'a');
    if (!SendAll(fd, start.data(), start.size())) return;
    while (SendAll(fd, more.data(), more.size())) {
    }
}

// Serves one connection. Returns when the client went away or the stream
// was told to end.
void Serve(int fd, const Options& o, const std::vector<std::string>& pictures, std::atomic<unsigned long>* seq,
           FILE* log, std::mt19937& rng) {
    std::string path;
    if (!ReadRequest(fd, &path)) return;
    printf("request for %s\n", path.c_str());
    char reply[240];
    if (!o.status.empty() || (!o.path.empty() && path != o.path)) {
        snprintf(reply, sizeof reply, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 o.status.empty() ? "404 Not Found" : o.status.c_str());
        SendAll(fd, reply, strlen(reply));
        return;
    }
    if (o.endless_head != kHeadEnds) {
        SendEndlessHead(fd, o.endless_head);
        return;
    }
    snprintf(reply, sizeof reply,
             "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\nCache-Control: no-cache\r\n%s\r\n",
             kBoundary, o.chunked ? "Transfer-Encoding: chunked\r\n" : "");
    if (!SendAll(fd, reply, strlen(reply))) return;

    const long long period_ns = static_cast<long long>(1e9 / o.fps);
    long long next = MonotonicNs() + period_ns;
    long sent_here = 0;
    for (;;) {
        timespec when{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
        }
        next += period_ns;

        const unsigned long n = ++*seq;
        const size_t bytes = o.picture_max == 0 ? 0 : o.picture_min + (n * 7919u) % (o.picture_max - o.picture_min + 1);
        const std::string picture = camera_sim::PictureFor(pictures, n, bytes);
        char header_text[200];
        snprintf(header_text, sizeof header_text, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                 kBoundary, picture.size());
        std::string header = header_text;
        if (o.garbage) header = Garbage(rng, n) + header;

        if (o.stall_after >= 0 && sent_here == o.stall_after) {
            // Half a picture, then silence with the connection kept open.
            WriteAll(fd, header.data(), header.size());
            WriteAll(fd, picture.data(), picture.size() / 2);
            if (!o.until_signal) for (;;) pause();
            while (!g_stall_over) PauseUs(20000);
            const std::string rest = picture.substr(picture.size() / 2) + "\r\n";
            if (!WriteAll(fd, rest.data(), rest.size())) return;
            ++sent_here;
            next = MonotonicNs() + period_ns;
            continue;
        }

        bool ok;
        if (o.trickle) {
            ok = WriteTrickle(fd, header + picture + "\r\n");
        } else if (o.split_markers) {
            // Break right after every 0xFF that leads a start or end marker.
            const std::string part = header + picture + "\r\n";
            std::vector<size_t> splits;
            for (size_t i = 0; i + 1 < part.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(part[i + 1]);
                if (static_cast<unsigned char>(part[i]) == 0xFF && (c == 0xD8 || c == 0xD9)) splits.push_back(i + 1);
            }
            ok = WritePieces(fd, part, splits);
        } else if (o.separate_writes) {
            ok = WritePieces(fd, header + picture + "\r\n", {header.size(), header.size() + picture.size()});
        } else {
            ok = WriteAll(fd, (header + picture + "\r\n").data(), header.size() + picture.size() + 2);
        }
        if (!ok) return;
        if (log) {
            fprintf(log, "%lu %lld\n", n, MonotonicNs());
            fflush(log);
        }
        ++sent_here;
        if (o.close_after >= 0 && sent_here >= o.close_after) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("%s", kUsage);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("camera_simulator %s\n", DQ_PROGRAM_VERSION);
            return 0;
        }
    }
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr, "%s", kUsage);
        return 1;
    }
    if (o.chunked) g_chunk_bytes = o.chunk_bytes;
    if (o.until_signal) {
        // Before any other thread starts, so that all of them inherit the mask.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        std::thread(WaitForStallEnd).detach();
    }
    const std::vector<std::string> pictures = camera_sim::LoadPictures(o.pictures);
    if (pictures.empty()) {
        fprintf(stderr, "camera_simulator: no JPEG pictures in %s\n", o.pictures.c_str());
        return 1;
    }
    FILE* log = nullptr;
    if (!o.log_path.empty() && !(log = fopen(o.log_path.c_str(), "w"))) {
        fprintf(stderr, "camera_simulator: cannot write %s\n", o.log_path.c_str());
        return 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
        fprintf(stderr, "camera_simulator: cannot listen on 127.0.0.1:%d: %s\n", o.port, strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    printf("listening on port %d\n", ntohs(addr.sin_port));

    static std::atomic<unsigned long> seq{0};
    for (unsigned connection = 0;; ++connection) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, &o, &pictures, log, connection] {
            std::mt19937 rng(12345 + connection);
            Serve(fd, o, pictures, &seq, log, rng);
            close(fd);
        }).detach();
    }
}
