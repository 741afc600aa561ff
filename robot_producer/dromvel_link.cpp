#include "robot_producer/dromvel_link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/repeat_limiter.h"
#include "platform/clock.h"
#include "platform/sleep.h"
#include "platform/stoppable_wait.h"
#include "robot_producer/sensor_framer.h"

platform::Socket robotSocket = platform::kNoSocket;
int32_t lastLeftSpeed = 0;
int32_t lastRightSpeed = 0;
uint8_t commandPacket[kCommandPacketSize];
uint8_t sensorPacket[kSensorPacketSize];
Dromvel* dromvelLink = nullptr;
volatile bool robotLinkLost = false;
bool dromvelQuiet = false;
bool dromvelRetrying = false;
SilenceWatch robotSilence;
int dromvelStallTimeoutMs = 0;

namespace {

constexpr uint16_t kSocketVersion = 0x0202;
constexpr int kExchangeWaitMs = 10;
constexpr int32_t kNoSensorValue = -9999;
// A started answer that goes quiet this long stays incomplete (a lost
// byte): the robot waits for the next command, so waiting longer is useless.
constexpr int kAnswerGapMs = 250;
// Bytes read and dropped at most after one bad exchange: a flooding peer is
// drained a bounded slice at a time.
constexpr int kMaxDrain = 4096;

volatile sig_atomic_t interrupted = 0;
SensorFramer framer;
int64_t lastByteMs = 0;  // the newest byte from the robot, or the connection
uint8_t drainBuffer[kMaxDrain];
// Under --quiet the lines of failed exchanges come at most once per 10 s.
RepeatLimiter incomplete_lines;
RepeatLimiter bad_checksum_lines;
// With --reconnect (dromvelRetrying) a robot that stays away makes every
// attempt repeat the same lines every few seconds, for as long as it is
// away: the lines of the attempts of one absence come at most once per
// 10 s, all of one attempt together. The first attempt after each
// connection says all.
RepeatLimiter attempt_lines;
int64_t connections = 0;
bool attempt_said = true;  // this attempt's lines are printed

int64_t NowMs() { return platform::MonotonicNanoseconds() / 1000000; }

void LinkLost() { robotLinkLost = true; }

// Takes at most what fits and is already there; false when the robot
// closed the connection or the receive failed (reported, link lost).
bool ReceiveInto(uint8_t* where, int room, int* got) {
    *got = 0;
    if (room <= 0) return true;
    const int n = platform::TcpReceiveNow(robotSocket, where, room);
    if (n == platform::kNothingWaiting) return true;
    if (interrupted) return false;
    if (n == 0) {
        printf("!!! Dromvel::Update() connection closed by the robot (%d of %d bytes received)\n",
               framer.AnswerBytes(), kSensorPacketSize);
        LinkLost();
        return false;
    }
    if (n < 0) {
        printf("!!! Dromvel::Update() receive failed (%d)\n", platform::LastError());
        LinkLost();
        return false;
    }
    *got = n;
    lastByteMs = NowMs();
    return true;
}

enum class Answer { kPacket, kBad, kIncomplete, kEnded };

// Receives until the framer has this exchange's answer. kEnded: stopped,
// closed, failed or stalled (all but the stop reported; the link is lost).
Answer ReceiveAnswer() {
    for (;;) {
        switch (framer.Look(sensorPacket)) {
            case SensorFramer::Verdict::kPacket:
                return Answer::kPacket;
            case SensorFramer::Verdict::kBad:
                return Answer::kBad;
            case SensorFramer::Verdict::kNeedMore:
                break;
        }
        // What already waits first (usually the whole answer, after the
        // exchange's wait): no wait, one system call.
        int got = 0;
        if (!ReceiveInto(framer.Space(), framer.SpaceLeft(), &got)) return Answer::kEnded;
        if (got > 0) {
            framer.Added(got);
            continue;
        }
        // A started answer may pause only briefly; a silent robot as long
        // as the stall time-out allows (none: for ever, as the Part says).
        const int64_t now = NowMs();
        bool limited = false;
        bool stall_first = true;
        int64_t limit = 0;
        if (dromvelStallTimeoutMs > 0) {
            limited = true;
            limit = lastByteMs + dromvelStallTimeoutMs - now;
        }
        if (framer.AnswerBytes() > 0) {
            const int64_t gap = lastByteMs + kAnswerGapMs - now;
            if (!limited || gap < limit) {
                limited = true;
                limit = gap;
                stall_first = false;
            }
        }
        if (limit < 0) limit = 0;
        const platform::WaitResult waited = WaitReadableWatched(robotSocket, limited ? static_cast<int>(limit) : -1, &robotSilence);
        if (waited == platform::WaitResult::kStopped || interrupted) return Answer::kEnded;
        if (waited == platform::WaitResult::kTimedOut) {
            if (!stall_first) return Answer::kIncomplete;
            printf("!!! Dromvel::Update() no byte from the robot for %g s: stalled\n", dromvelStallTimeoutMs / 1000.0);
            LinkLost();
            return Answer::kEnded;
        }
        if (waited == platform::WaitResult::kFailed) {
            printf("!!! Dromvel::Update() receive failed (%d)\n", platform::LastError());
            LinkLost();
            return Answer::kEnded;
        }
    }
}

// After a bad or incomplete answer: takes what already waits (bounded),
// then lets the framer find the boundary again. A peer that sends more than
// the buffer holds is drained a bounded slice at a time; the last bytes of
// the slice stay as the possible start of a packet.
void ResyncAfterBadAnswer() {
    int got = 0;
    while (framer.SpaceLeft() > 0 && ReceiveInto(framer.Space(), framer.SpaceLeft(), &got) && got > 0) {
        framer.Added(got);
    }
    const bool full = framer.SpaceLeft() == 0;
    framer.Resync();
    if (!full || robotLinkLost) return;
    int drained = 0;
    while (drained < kMaxDrain && ReceiveInto(drainBuffer + drained, kMaxDrain - drained, &got) && got > 0) {
        drained += got;
    }
    if (drained > 0 && !robotLinkLost) framer.KeepTail(drainBuffer, drained);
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
        if (attempt_said) printf("!!! Cannot startup socket Dromvel::Connect()\n");
        return false;
    }
    if (granted != kSocketVersion) {
        if (attempt_said) printf("!!! Wring version Dromvel::Connect(), verson = %d <> 0x0202\n", granted);
        platform::StopSockets();
        return false;
    }
    robotSocket = platform::TcpSocket();
    if (robotSocket == platform::kNoSocket) {
        if (attempt_said) {
            printf("!!! Cannot create socket Dromvel::Connect(), ipAddress=%s, portNo=%d\n", address, port);
        }
        return false;
    }
    // Only the low 16 bits of the port reach the socket address. A stop
    // request ends the attempt at once; the stall time-out bounds it.
    if (platform::TcpConnectWithin(robotSocket, static_cast<uint16_t>(port), address,
                                   dromvelStallTimeoutMs > 0 ? dromvelStallTimeoutMs : -1) != 0) {
        if (interrupted) return false;  // asked to stop: nothing to report
        if (!attempt_said) return false;
        if (platform::LastError() == ETIMEDOUT && dromvelStallTimeoutMs > 0) {
            printf("!!! Dromvel::Connect() no answer from the robot for %g s: stalled\n",
                   dromvelStallTimeoutMs / 1000.0);
        }
        printf("!!! Cannot create socket Dromvel::Connect(), ipAddress=%s, portNo=%d\n", address, port);
        return false;
    }
    robotLinkLost = false;  // a new connection
    framer.Clear();
    lastByteMs = NowMs();
    printf("Connection to Dromvel Ok!, ipAddress=%s, portNo=%d\n", address, port);
    return true;
}

bool Dromvel::Update(DromvelSample* record) {
    if (!dromvelQuiet) {
        printf("Dromvel::Update( ), leftSpeed: %d, rightSpeed: %d\n", record->leftSpeed, record->rightSpeed);
    }
    if (record->leftSpeed != lastLeftSpeed) {
        if (!dromvelQuiet) printf("Left speed has change! LeftSpeed = %d\n", record->leftSpeed);
        lastLeftSpeed = record->leftSpeed;
    }
    if (record->rightSpeed != lastRightSpeed) {
        if (!dromvelQuiet) printf("Right speed has change! RightSpeed = %d\n", record->rightSpeed);
        lastRightSpeed = record->rightSpeed;
    }
    if (interrupted || robotLinkLost) return false;

    BuildCommandPacket(lastLeftSpeed, lastRightSpeed, commandPacket);
    platform::TcpSend(robotSocket, commandPacket, kCommandPacketSize);  // a lost peer shows in the receive
    platform::SleepMs(kExchangeWaitMs);

    switch (ReceiveAnswer()) {
        case Answer::kEnded:
            return false;
        case Answer::kIncomplete:
            if (!dromvelQuiet || incomplete_lines.PassNow()) {
                printf("!!! Dromvel::Update() answer incomplete (%d of %d bytes received)\n", framer.AnswerBytes(),
                       kSensorPacketSize);
                incomplete_lines.PrintHeldBack();
            }
            ResyncAfterBadAnswer();
            return false;
        case Answer::kBad:
            if (!dromvelQuiet || bad_checksum_lines.PassNow()) {
                printf("Bad checksum. Nothing done o((\n");
                bad_checksum_lines.PrintHeldBack();
            }
            ResyncAfterBadAnswer();
            return false;
        case Answer::kPacket:
            break;
    }
    if (!dromvelQuiet) printf("Checksum Ok\n");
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
    attempt_said = !dromvelRetrying || attempt_lines.PassNow(connections);
    if (attempt_said) {
        printf("Initializing TCP communication with Dromvel sensors server on IP: %s on port %d.\n", address, port);
        attempt_lines.PrintHeldBack();
    }
    const bool ok = dromvelLink->Connect(port, address);
    if (ok) {
        ++connections;
        printf("Connection Ok!\n");
    } else if (!interrupted && attempt_said) {
        printf("Cannot connect to Dromvel with Dromvel sensors server on IP: %s on port %d.\n", address, port);
    }
    return ok;
}

void InterruptDromvelLink() {
    interrupted = 1;
    // Every wait on the robot socket is a stoppable wait: the latch ends it.
    // The socket itself is never touched here: on Windows this runs on
    // another thread while the main one may be closing the socket or
    // connecting anew, and a closed handle may already name another object.
    platform::RaiseStopLatch();
}

bool DromvelLinkInterrupted() { return interrupted != 0; }
