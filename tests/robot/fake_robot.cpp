/*
 * Plays a scripted robot over loopback TCP for the link tests. The constructor opens the listener
 * and starts Run on its own thread. Run accepts one connection and works through the steps,
 * reading and recording a full command packet and then sending the step's answer whole or in timed
 * pieces. An empty answer closes the connection instead. When the script is done, Run holds the
 * connection until the peer closes it or the destructor sets stopping_. Commands() and the
 * destructor both join the thread, so commands_ is read only after Run has finished with it.
 */
#include "tests/robot/fake_robot.h"

#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

Bytes GoodSensorPacket(const Bytes& body) {
    Bytes p(kSensorPacketSize, 0);
    // A body shorter than 19 bytes leaves the rest zero; bytes past 19 are dropped. The CRC covers
    // the first 19 bytes and goes into bytes 19 and 20, low byte first.
    for (size_t i = 0; i < body.size() && i < 19; ++i) p[i] = body[i];
    const uint16_t crc = Crc16(p.data(), 19);
    p[19] = static_cast<uint8_t>(crc & 0xFF);
    p[20] = static_cast<uint8_t>(crc >> 8);
    return p;
}

FakeRobot::FakeRobot(std::vector<FakeStep> steps) : steps_(std::move(steps)) {
    listener_ = testing_support::ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
}

FakeRobot::~FakeRobot() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

std::vector<std::array<uint8_t, kCommandPacketSize>> FakeRobot::Commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
}

namespace {

// Waits at most 3 s for fd to become readable, so a failing test never hangs.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 3000) == 1;
}

}  // namespace

void FakeRobot::Run() {
    if (!Readable(listener_)) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (const FakeStep& step : steps_) {
        if (step.read_command) {
            std::array<uint8_t, kCommandPacketSize> command{};
            size_t got = 0;
            while (got < command.size()) {
                if (!Readable(fd)) break;
                const ssize_t n = recv(fd, command.data() + got, command.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            // A short or failed read ends the script, and the partial command is never recorded.
            if (got < command.size()) break;
            commands_.push_back(command);
        }
        if (step.answer.empty()) {
            close(fd);
            return;
        }
        if (step.pieces.empty()) {
            send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
            continue;
        }
        size_t sent = 0;
        for (int piece : step.pieces) {
            send(fd, step.answer.data() + sent, static_cast<size_t>(piece), MSG_NOSIGNAL);
            sent += static_cast<size_t>(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }
    // Keep the connection until the link closes it or the test is over.
    char scratch[64];
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        // A readable socket that yields zero or an error means the peer closed it. The 20 ms poll
        // lets a set stopping_ end the wait quickly.
        if (poll(&p, 1, 20) == 1 && recv(fd, scratch, sizeof scratch, 0) <= 0) break;
    }
    close(fd);
}
