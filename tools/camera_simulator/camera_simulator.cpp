// camera_simulator: a stand-in for a network camera on 127.0.0.1. Answers
// one HTTP request per connection with a multipart/x-mixed-replace stream
// of JPEG pictures, the way MJPEG cameras do, at a given rate. Each sent
// picture carries its sequence number in a COM segment ("seq=0000000042")
// right after its start marker, so that receivers can tell them apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/camera_simulator/simulator_pictures.h"

namespace {

struct Options {
    int port = 0;
    double fps = 25.0;
    std::string pictures = CAMERA_PICTURES_DIR;
    std::string log_path;
    bool oversize = false;
    bool garbage = false;
    bool split_markers = false;
    bool separate_writes = false;
    bool trickle = false;
    long close_after = -1;
    long stall_after = -1;
};

const char kBoundary[] = "qebframe";

void Usage() {
    fprintf(stderr,
            "usage: camera_simulator [--port N] [--fps N] [--pictures DIR] [--log PATH]\n"
            "       [--oversize] [--garbage] [--split-markers] [--separate-writes] [--trickle]\n"
            "       [--close-after N] [--stall-after N]\n");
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
        else if (a == "--oversize") o->oversize = true;
        else if (a == "--garbage") o->garbage = true;
        else if (a == "--split-markers") o->split_markers = true;
        else if (a == "--separate-writes") o->separate_writes = true;
        else if (a == "--trickle") o->trickle = true;
        else return false;
    }
    return o->fps > 0 && o->port >= 0 && o->port < 65536;
}

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void PauseUs(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool WriteAll(int fd, const char* data, size_t n) {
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

// Reads the request up to its blank line (or whatever fits).
bool ReadRequest(int fd) {
    char buf[4096];
    size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t r = recv(fd, buf + have, sizeof buf - have, 0);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
        for (size_t i = 3; i < have; ++i)
            if (memcmp(buf + i - 3, "\r\n\r\n", 4) == 0) return true;
    }
    return true;
}

// Serves one connection. Returns when the client went away or the stream
// was told to end.
void Serve(int fd, const Options& o, const std::vector<std::string>& pictures, unsigned long* seq, FILE* log,
           std::mt19937& rng) {
    if (!ReadRequest(fd)) return;
    char reply[160];
    snprintf(reply, sizeof reply,
             "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\nCache-Control: no-cache\r\n\r\n",
             kBoundary);
    if (!WriteAll(fd, reply, strlen(reply))) return;

    const long long period_ns = static_cast<long long>(1e9 / o.fps);
    long long next = MonotonicNs() + period_ns;
    long sent_here = 0;
    for (;;) {
        timespec when{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
        }
        next += period_ns;

        const unsigned long n = ++*seq;
        const std::string picture = camera_sim::StampedPicture(pictures[n % pictures.size()], n, o.oversize);
        char header_text[200];
        snprintf(header_text, sizeof header_text, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                 kBoundary, picture.size());
        std::string header = header_text;
        if (o.garbage) header = Garbage(rng, n) + header;

        if (o.stall_after >= 0 && sent_here == o.stall_after) {
            // Half a picture, then silence with the connection kept open.
            WriteAll(fd, header.data(), header.size());
            WriteAll(fd, picture.data(), picture.size() / 2);
            for (;;) pause();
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
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        Usage();
        return 2;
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

    std::mt19937 rng(12345);
    unsigned long seq = 0;
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd, o, pictures, &seq, log, rng);
        close(fd);
    }
}
