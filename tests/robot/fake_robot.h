#pragma once
// A scripted robot on 127.0.0.1 for the link tests: accepts one connection
// and, for each step, reads one 9-byte command and then sends the step's
// bytes (in pieces when asked) or closes the connection.
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "robot_producer/wire_protocol.h"

using Bytes = std::vector<uint8_t>;

// A valid sensor packet with the given 19 leading bytes.
Bytes GoodSensorPacket(const Bytes& body);

struct FakeStep {
    Bytes answer;              // sent after the command; empty: close instead
    std::vector<int> pieces;   // sizes of the pieces; empty: one send
    bool read_command = true;  // false: act without waiting for a command
};

class FakeRobot {
public:
    explicit FakeRobot(std::vector<FakeStep> steps);
    ~FakeRobot();  // ends the connection if the link has not
    int port() const { return port_; }
    // Every command received; waits for the connection to end, so close
    // the link first.
    std::vector<std::array<uint8_t, kCommandPacketSize>> Commands();

private:
    void Run();
    int listener_ = -1;
    int port_ = 0;
    std::vector<FakeStep> steps_;
    std::vector<std::array<uint8_t, kCommandPacketSize>> commands_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
