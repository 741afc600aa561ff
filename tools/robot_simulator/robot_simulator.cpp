// robot_simulator: a stand-in for the Dromvel robot's sensor server on
// 127.0.0.1. Answers every 9-byte command packet with one 21-byte sensor
// packet whose values change over time, and can misbehave on request so
// that tests reach each failure path of the producer.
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

namespace {

struct Options {
    int port = 15020;
    int bad_checksum_every = 0;
    int delay_ms = 0;
    bool split = false;
    int close_after = 0;
    int garbage_every = 0;
    int silent_after = 0;
    bool verbose = false;
};

Options options;
long long answers = 0;      // over the whole run
int64_t odometry_left = 0;  // running sums of the commanded speeds
int64_t odometry_right = 0;

void Usage() {
    printf(
        "usage: robot_simulator [--port N] [--bad-checksum-every N] [--delay-ms N] [--split]\n"
        "                       [--close-after N] [--garbage-every N] [--silent-after N] [--verbose]\n"
        "  --port N               listen on 127.0.0.1:N (default 15020, 0 picks a free port)\n"
        "  --bad-checksum-every N every Nth answer carries a wrong checksum\n"
        "  --delay-ms N           wait N ms before each answer\n"
        "  --split                send each answer in several pieces with short pauses\n"
        "  --close-after N        close the connection after N answers (then accept the next)\n"
        "  --garbage-every N      every Nth answer is 21 to 40 random bytes\n"
        "  --silent-after N       stop answering after N answers, keeping the connection\n"
        "  --verbose              print every command packet received\n");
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
        if (std::strcmp(a, "--port") == 0) target = &options.port;
        if (std::strcmp(a, "--bad-checksum-every") == 0) target = &options.bad_checksum_every;
        if (std::strcmp(a, "--delay-ms") == 0) target = &options.delay_ms;
        if (std::strcmp(a, "--close-after") == 0) target = &options.close_after;
        if (std::strcmp(a, "--garbage-every") == 0) target = &options.garbage_every;
        if (std::strcmp(a, "--silent-after") == 0) target = &options.silent_after;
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

void BuildSensorPacket(long long k, int32_t left, int32_t right, uint8_t packet[kSensorPacketSize]) {
    odometry_left += left;
    odometry_right += right;
    std::memset(packet, 0, kSensorPacketSize);
    PutInt16(packet + 0, 5 * left + static_cast<int32_t>(k % 5));
    packet[2] = static_cast<uint8_t>(180 - (k / 100) % 60);
    packet[3] = static_cast<uint8_t>(k % 256);
    packet[4] = static_cast<uint8_t>((3 * k) % 256);
    PutInt32(packet + 5, static_cast<int32_t>(odometry_left));
    PutInt16(packet + 9, 5 * right + static_cast<int32_t>(k % 5));
    packet[11] = static_cast<uint8_t>(255 - k % 256);
    packet[12] = static_cast<uint8_t>((5 * k) % 256);
    PutInt32(packet + 13, static_cast<int32_t>(odometry_right));
    packet[17] = static_cast<uint8_t>(k & 0xFF);  // not decoded, only checksummed
    packet[18] = 0x5A;
    const uint16_t crc = Crc16(packet, 19);
    packet[19] = static_cast<uint8_t>(crc & 0xFF);
    packet[20] = static_cast<uint8_t>(crc >> 8);
}

bool SendAnswer(int fd, const uint8_t* data, int length) {
    if (!options.split) return SendAll(fd, data, length);
    // Uneven pieces, so the reader sees every kind of short read.
    const int pieces[] = {1, 6, 9};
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

void Serve(int fd) {
    int answered_here = 0;
    uint8_t command[kCommandPacketSize];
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
        if (options.silent_after > 0 && answered_here >= options.silent_after) continue;

        if (options.delay_ms > 0) SleepMs(options.delay_ms);
        const long long k = ++answers;
        uint8_t answer[40];
        int length = kSensorPacketSize;
        if (Every(options.garbage_every, k)) {
            length = kSensorPacketSize + std::rand() % 20;
            for (int i = 0; i < length; ++i) answer[i] = static_cast<uint8_t>(std::rand());
            if (CheckSensorPacket(answer)) answer[19] ^= 0xFF;  // junk must never pass as a packet
        } else {
            BuildSensorPacket(k, left, right, answer);
            if (Every(options.bad_checksum_every, k)) answer[20] ^= 0x01;
        }
        if (!SendAnswer(fd, answer, length)) break;
        ++answered_here;
        if (options.close_after > 0 && answered_here >= options.close_after) {
            printf("closing after %d answers\n", answered_here);
            break;
        }
    }
    close(fd);
    printf("connection ended after %d answers\n", answered_here);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!ParseOptions(argc, argv)) {
        Usage();
        return 2;
    }
    std::srand(static_cast<unsigned>(time(nullptr)));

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
