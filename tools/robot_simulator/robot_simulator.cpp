// robot_simulator: a stand-in for the Dromvel robot's sensor server on
// 127.0.0.1. Answers every 9-byte command packet with one 21-byte sensor
// packet whose values change over time, and can misbehave on request so
// that tests reach each failure path of the producer.
//
// A bad answer (bad checksum, garbage, stray or lost byte) is chosen so that
// no 21-byte window of it, nor one that runs on into the next answer (for an
// unchanged command), passes the check: a producer that scans for the packet
// boundary can only ever find the real answers. Only the flood is left to
// chance.
//
// Values of answer k (counted over the whole run, from 1):
//   front wheel speeds  raw = 5 * commanded speed + k % 5 (decodes to the command)
//   batVoltage          180 - (k / 100) % 60
//   irLeft = k % 256, irRight = 255 - k % 256, irLeft2 = 3k % 256, irRight2 = 5k % 256
//   odometry            running sum of the commanded speeds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "robot_producer/wire_protocol.h"
#include "program_version.h"

namespace {

struct Options {
    int port = 15020;
    int bad_checksum_every = 0;
    int bad_checksum_after = -1;  // -1: none
    int delay_ms = 0;
    bool split = false;
    int close_after = 0;
    int garbage_every = 0;
    int silent_after = -1;  // -1: never silent
    int stray_byte_every = 0;
    int lose_byte_every = 0;
    int flood_after = -1;
    bool verbose = false;
    bool until_signal = false;
};

// Set by SIGUSR1 under --until-signal: the fault modes are over.
volatile sig_atomic_t faults_over = 0;

void OnFaultsOver(int) { faults_over = 1; }

Options options;
long long answers = 0;      // over the whole run
int64_t odometry_left = 0;  // running sums of the commanded speeds
int64_t odometry_right = 0;

void Usage() {
    printf(
        "usage: robot_simulator [--port N] [--delay-ms N] [--split] [--bad-checksum-every N]\n"
        "                       [--bad-checksum-after N]\n"
        "                       [--garbage-every N] [--stray-byte-every N] [--lose-byte-every N]\n"
        "                       [--close-after N] [--silent-after N] [--flood-after N] [--until-signal]\n"
        "                       [--verbose] [--help]\n"
        "A Dromvel robot on 127.0.0.1: answers each 9-byte command packet with one 21-byte\n"
        "sensor packet. Counts N are answers, over the whole run; the modes combine.\n"
        "  --port N               listen on 127.0.0.1:N (default 15020, 0 picks a free port)\n"
        "  --delay-ms N           wait N ms before each answer (late answers)\n"
        "  --split                send each answer in pieces of 1, 6, 9 and 5 bytes, 2 ms apart\n"
        "  --bad-checksum-every N every Nth answer carries a wrong checksum\n"
        "  --bad-checksum-after N every answer after the first N carries a wrong checksum\n"
        "  --garbage-every N      every Nth answer is 21 to 40 random bytes instead\n"
        "  --stray-byte-every N   every Nth answer comes after one stray byte\n"
        "  --lose-byte-every N    every Nth answer lacks one of its bytes (20 bytes sent)\n"
        "  --close-after N        close the connection after N answers (then accept the next)\n"
        "  --silent-after N       stop answering after N answers, keeping the connection\n"
        "                         (0: from the start)\n"
        "  --flood-after N        after N answers send random bytes without pause, answering\n"
        "                         nothing more, until the peer goes (0: from the start)\n"
        "  --until-signal         the faults above (but closing and flooding) end at SIGUSR1:\n"
        "                         a silent robot answers the command it holds, and every\n"
        "                         answer from then on is good and comes at once\n"
        "  --verbose              print every command packet received\n"
        "  --help                 this text\n"
        "  --version              the version of this build\n");
}

bool ParseCount(const char* text, int* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        int* target = nullptr;
        if (std::strcmp(a, "--split") == 0) {
            options.split = true;
            continue;
        }
        if (std::strcmp(a, "--verbose") == 0) {
            options.verbose = true;
            continue;
        }
        if (std::strcmp(a, "--until-signal") == 0) {
            options.until_signal = true;
            continue;
        }
        if (std::strcmp(a, "--port") == 0) target = &options.port;
        if (std::strcmp(a, "--bad-checksum-every") == 0) target = &options.bad_checksum_every;
        if (std::strcmp(a, "--bad-checksum-after") == 0) target = &options.bad_checksum_after;
        if (std::strcmp(a, "--delay-ms") == 0) target = &options.delay_ms;
        if (std::strcmp(a, "--close-after") == 0) target = &options.close_after;
        if (std::strcmp(a, "--garbage-every") == 0) target = &options.garbage_every;
        if (std::strcmp(a, "--silent-after") == 0) target = &options.silent_after;
        if (std::strcmp(a, "--stray-byte-every") == 0) target = &options.stray_byte_every;
        if (std::strcmp(a, "--lose-byte-every") == 0) target = &options.lose_byte_every;
        if (std::strcmp(a, "--flood-after") == 0) target = &options.flood_after;
        if (target == nullptr || i + 1 >= argc || !ParseCount(argv[i + 1], target)) return false;
        ++i;
    }
    return options.port <= 65535;
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool SendAll(int fd, const uint8_t* data, int length) {
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<int>(n);
    }
    return true;
}

// Reads exactly length bytes; false when the peer closed or failed.
bool ReceiveAll(int fd, uint8_t* data, int length) {
    int got = 0;
    while (got < length) {
        const ssize_t n = recv(fd, data + got, static_cast<size_t>(length - got), 0);
        if (n <= 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

// Signed speed from a command packet: magnitude byte, sign from the flag.
int32_t CommandSpeed(uint8_t magnitude, bool positive) { return positive ? magnitude : -magnitude; }

void PutInt16(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void PutInt32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Answer k to speeds left and right, with the odometry sums that include it.
void BuildSensorPacket(long long k, int32_t left, int32_t right, int64_t odo_left, int64_t odo_right,
                       uint8_t packet[kSensorPacketSize]) {
    std::memset(packet, 0, kSensorPacketSize);
    PutInt16(packet + 0, 5 * left + static_cast<int32_t>(k % 5));
    packet[2] = static_cast<uint8_t>(180 - (k / 100) % 60);
    packet[3] = static_cast<uint8_t>(k % 256);
    packet[4] = static_cast<uint8_t>((3 * k) % 256);
    PutInt32(packet + 5, static_cast<int32_t>(odo_left));
    PutInt16(packet + 9, 5 * right + static_cast<int32_t>(k % 5));
    packet[11] = static_cast<uint8_t>(255 - k % 256);
    packet[12] = static_cast<uint8_t>((5 * k) % 256);
    PutInt32(packet + 13, static_cast<int32_t>(odo_right));
    packet[17] = static_cast<uint8_t>(k & 0xFF);  // not decoded, only checksummed
    packet[18] = 0x5A;
    const uint16_t crc = Crc16(packet, 19);
    packet[19] = static_cast<uint8_t>(crc & 0xFF);
    packet[20] = static_cast<uint8_t>(crc >> 8);
}

// Whether a bad answer could pass for a packet: a window inside it, or one
// running on into the next answer (next, 21 bytes), checks.
bool MightPass(const uint8_t* bad, int length, const uint8_t* next) {
    uint8_t both[64 + kSensorPacketSize];
    std::memcpy(both, bad, static_cast<size_t>(length));
    std::memcpy(both + length, next, kSensorPacketSize);
    for (int at = 0; at < length; ++at) {
        if (CheckSensorPacket(both + at)) return true;
    }
    return false;
}

bool SendAnswer(int fd, const uint8_t* data, int length) {
    if (!options.split) return SendAll(fd, data, length);
    // Uneven pieces, so the reader sees every kind of short read.
    const int pieces[] = {1, 6, 9, 5};
    int sent = 0;
    for (int piece : pieces) {
        if (sent >= length) break;
        const int n = piece < length - sent ? piece : length - sent;
        if (!SendAll(fd, data + sent, n)) return false;
        sent += n;
        SleepMs(2);
    }
    return sent >= length || SendAll(fd, data + sent, length - sent);
}

bool Every(int n, long long k) { return n > 0 && k % n == 0; }

// Random bytes as fast as the peer takes them, until it goes. Its commands
// are read and dropped on the way.
void Flood(int fd) {
    printf("flooding\n");
    uint8_t junk[4096];
    for (;;) {
        for (uint8_t& b : junk) b = static_cast<uint8_t>(std::rand());
        if (!SendAll(fd, junk, sizeof junk)) return;
        while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
    }
}

// Answer k with whatever fault it is due for; length receives its size.
void MakeAnswer(long long k, int32_t left, int32_t right, uint8_t answer[64], int* length) {
    odometry_left += left;
    odometry_right += right;
    uint8_t good[kSensorPacketSize];
    uint8_t next[kSensorPacketSize];  // answer k + 1 to the same command
    BuildSensorPacket(k, left, right, odometry_left, odometry_right, good);
    BuildSensorPacket(k + 1, left, right, odometry_left + left, odometry_right + right, next);
    *length = kSensorPacketSize;
    std::memcpy(answer, good, kSensorPacketSize);
    if (faults_over) return;
    if (Every(options.garbage_every, k)) {
        do {
            *length = kSensorPacketSize + std::rand() % 20;
            for (int i = 0; i < *length; ++i) answer[i] = static_cast<uint8_t>(std::rand());
        } while (MightPass(answer, *length, next));
    } else if (Every(options.bad_checksum_every, k) ||
               (options.bad_checksum_after >= 0 && k > options.bad_checksum_after)) {
        // One flipped bit of the checksum; another one if that could pass.
        for (int bit = 0; bit < 16; ++bit) {
            std::memcpy(answer, good, kSensorPacketSize);
            answer[20 - bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            if (!MightPass(answer, kSensorPacketSize, next)) break;
        }
    } else if (Every(options.lose_byte_every, k)) {
        // One byte from the middle goes missing; another one if that could pass.
        for (int lost = 10; lost < kSensorPacketSize; ++lost) {
            std::memcpy(answer, good, static_cast<size_t>(lost));
            std::memcpy(answer + lost, good + lost + 1, static_cast<size_t>(kSensorPacketSize - lost - 1));
            *length = kSensorPacketSize - 1;
            if (!MightPass(answer, *length, next)) break;
        }
    } else if (Every(options.stray_byte_every, k)) {
        // The stray byte is taken so that it and the answer never check.
        for (int stray = 0xA5; stray < 0xA5 + 256; ++stray) {
            answer[0] = static_cast<uint8_t>(stray);
            std::memcpy(answer + 1, good, kSensorPacketSize);
            *length = kSensorPacketSize + 1;
            if (!CheckSensorPacket(answer)) break;
        }
    }
}

void Serve(int fd) {
    int answered_here = 0;
    uint8_t command[kCommandPacketSize];
    if (options.flood_after == 0) {
        Flood(fd);
        close(fd);
        printf("connection ended after 0 answers\n");
        return;
    }
    while (ReceiveAll(fd, command, kCommandPacketSize)) {
        const uint16_t crc = Crc16(command + 1, 6);
        const bool good = command[0] == 0xFF && command[1] == 0x07 && command[7] == (crc & 0xFF) &&
                          command[8] == (crc >> 8);
        const int32_t left = CommandSpeed(command[2], (command[6] & 0x40) != 0);
        const int32_t right = CommandSpeed(command[4], (command[6] & 0x10) != 0);
        if (options.verbose || !good) {
            printf("command");
            for (uint8_t b : command) printf(" %02X", b);
            printf(" left %d right %d %s\n", left, right, good ? "crc ok" : "BAD PACKET");
        }
        if (options.silent_after >= 0 && answered_here >= options.silent_after && !faults_over) {
            if (!options.until_signal) continue;
            while (!faults_over) SleepMs(20);
            printf("answering again\n");
        }

        if (options.delay_ms > 0 && !faults_over) SleepMs(options.delay_ms);
        const long long k = ++answers;
        uint8_t answer[64];
        int length = 0;
        MakeAnswer(k, left, right, answer, &length);
        if (!SendAnswer(fd, answer, length)) break;
        ++answered_here;
        if (options.close_after > 0 && answered_here >= options.close_after) {
            printf("closing after %d answers\n", answered_here);
            break;
        }
        if (options.flood_after > 0 && answered_here >= options.flood_after) {
            Flood(fd);
            break;
        }
    }
    close(fd);
    printf("connection ended after %d answers\n", answered_here);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("robot_simulator %s\n", DQ_PROGRAM_VERSION);
            return 0;
        }
    }
    if (!ParseOptions(argc, argv)) {
        Usage();
        return 1;
    }
    std::srand(static_cast<unsigned>(time(nullptr)));
    if (options.until_signal) {
        struct sigaction action {};
        action.sa_handler = OnFaultsOver;
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, nullptr);
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        printf("cannot listen on 127.0.0.1:%d (%s)\n", options.port, std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    printf("listening on port %d\n", ntohs(address.sin_port));

    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            printf("accept failed (%s)\n", std::strerror(errno));
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        printf("connection accepted\n");
        Serve(fd);
    }
}
