#include "robot_producer/dromvel_link.h"

#include <csignal>
#include <cstdio>

#include "platform/sleep.h"

platform::Socket robotSocket = platform::kNoSocket;
int32_t lastLeftSpeed = 0;
int32_t lastRightSpeed = 0;
uint8_t commandPacket[kCommandPacketSize];
uint8_t sensorPacket[kSensorPacketSize];
Dromvel* dromvelLink = nullptr;
volatile bool robotLinkLost = false;

namespace {

constexpr uint16_t kSocketVersion = 0x0202;
constexpr int kExchangeWaitMs = 10;
constexpr int32_t kNoSensorValue = -9999;

volatile sig_atomic_t interrupted = 0;

// Reads until the whole sensor packet is there. False when the robot closed
// the connection, a receive failed or the link was interrupted.
bool ReceiveSensorPacket() {
    int got = 0;
    while (got < kSensorPacketSize) {
        const int n = platform::TcpReceive(robotSocket, sensorPacket + got, kSensorPacketSize - got);
        if (interrupted) return false;
        if (n == 0) {
            printf("!!! Dromvel::Update() connection closed by the robot (%d of %d bytes received)\n", got,
                   kSensorPacketSize);
            robotLinkLost = true;
            return false;
        }
        if (n < 0) {
            printf("!!! Dromvel::Update() receive failed (%d)\n", platform::LastError());
            robotLinkLost = true;
            return false;
        }
        got += n;
    }
    return true;
}

// After a bad packet: unless what the robot already sent starts with a good
// packet, it is junk or the rest of a longer answer, and it is dropped so
// that the next exchange starts on a packet boundary.
void ResyncAfterBadPacket() {
    uint8_t next[kSensorPacketSize];
    if (platform::TcpPeekNow(robotSocket, next, kSensorPacketSize) == kSensorPacketSize && CheckSensorPacket(next)) {
        return;
    }
    uint8_t scratch[64];
    while (platform::TcpReceiveNow(robotSocket, scratch, sizeof scratch) > 0) {
    }
}

}  // namespace

Dromvel::Dromvel() { Reset(); }

Dromvel::~Dromvel() {}

void Dromvel::Reset() {
    sample_.batVoltage = kNoSensorValue;
    sample_.speedFrontLeft = kNoSensorValue;
    sample_.speedRearLeft = kNoSensorValue;
    sample_.speedFrontRight = kNoSensorValue;
    sample_.speedRearRight = kNoSensorValue;
    sample_.irLeft = kNoSensorValue;
    sample_.irRight = kNoSensorValue;
    sample_.irLeft2 = kNoSensorValue;
    sample_.irRight2 = kNoSensorValue;
    sample_.odometryLeft = kNoSensorValue;
    sample_.odometryRight = kNoSensorValue;
    sample_.leftSpeed = 0;
    sample_.rightSpeed = 0;
    lastLeftSpeed = 0;
    lastRightSpeed = 0;
}

bool Dromvel::Connect(int32_t port, const char* address) {
    uint16_t granted = 0;
    if (platform::StartSockets(kSocketVersion, &granted) != 0) {
        printf("!!! Cannot startup socket Dromvel::Connect()\n");
        return false;
    }
    if (granted != kSocketVersion) {
        printf("!!! Wring version Dromvel::Connect(), verson = %d <> 0x0202\n", granted);
        platform::StopSockets();
        return false;
    }
    robotSocket = platform::TcpSocket();
    if (robotSocket == platform::kNoSocket) {
        printf("!!! Cannot create socket Dromvel::Connect(), ipAddress=%s, portNo=%d\n", address, port);
        return false;
    }
    // Only the low 16 bits of the port reach the socket address.
    if (platform::TcpConnect(robotSocket, static_cast<uint16_t>(port), address) != 0) {
        printf("!!! Cannot create socket Dromvel::Connect(), ipAddress=%s, portNo=%d\n", address, port);
        return false;
    }
    robotLinkLost = false;  // a new connection
    printf("Connection to Dromvel Ok!, ipAddress=%s, portNo=%d\n", address, port);
    return true;
}

bool Dromvel::Update(DromvelSample* record) {
    printf("Dromvel::Update( ), leftSpeed: %d, rightSpeed: %d\n", record->leftSpeed, record->rightSpeed);
    if (record->leftSpeed != lastLeftSpeed) {
        printf("Left speed has change! LeftSpeed = %d\n", record->leftSpeed);
        lastLeftSpeed = record->leftSpeed;
    }
    if (record->rightSpeed != lastRightSpeed) {
        printf("Right speed has change! RightSpeed = %d\n", record->rightSpeed);
        lastRightSpeed = record->rightSpeed;
    }
    if (interrupted || robotLinkLost) return false;

    BuildCommandPacket(lastLeftSpeed, lastRightSpeed, commandPacket);
    platform::TcpSend(robotSocket, commandPacket, kCommandPacketSize);  // a lost peer shows in the receive
    platform::SleepMs(kExchangeWaitMs);

    if (!ReceiveSensorPacket()) return false;
    if (!CheckSensorPacket(sensorPacket)) {
        printf("Bad checksum. Nothing done o((\n");
        ResyncAfterBadPacket();
        return false;
    }
    printf("Checksum Ok\n");
    DecodeSensorPacket(sensorPacket, &sample_);
    sample_.leftSpeed = record->leftSpeed;
    sample_.rightSpeed = record->rightSpeed;
    CopyTo(record);
    platform::SleepMs(kExchangeWaitMs);
    return true;
}

void Dromvel::CopyTo(DromvelSample* record) const { *record = sample_; }

void Dromvel::SetSpeed(int32_t left, int32_t right) {
    sample_.leftSpeed = left;
    sample_.rightSpeed = right;
}

void Dromvel::Close() {
    if (robotSocket != platform::kNoSocket) platform::TcpClose(robotSocket);
    robotSocket = platform::kNoSocket;  // a second Close must not close a reused descriptor
    platform::StopSockets();
}

bool StartDromvelLink(int32_t port, const char* address) {
    // The process's one link object lives in static storage: nothing to free,
    // and a second start reuses it in the state a new object would have.
    static Dromvel link;
    link.Reset();
    dromvelLink = &link;
    printf("Initializing TCP communication with Dromvel sensors server on IP: %s on port %d.\n", address, port);
    const bool ok = dromvelLink->Connect(port, address);
    if (ok) {
        printf("Connection Ok!\n");
    } else {
        printf("Cannot connect to Dromvel with Dromvel sensors server on IP: %s on port %d.\n", address, port);
    }
    return ok;
}

void InterruptDromvelLink() {
    interrupted = 1;
    platform::TcpShutdown(robotSocket);
}

bool DromvelLinkInterrupted() { return interrupted != 0; }
