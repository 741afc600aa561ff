#pragma once
// The producer's connection to the Dromvel robot: one Dromvel object per
// process holding the newest sample, plus the process-wide socket, last-sent
// speeds and packet buffers that every exchange reuses.
#include <cstdint>

#include "common/dromvel_block.h"
#include "common/silence_watch.h"
#include "platform/tcp.h"
#include "robot_producer/wire_protocol.h"

class Dromvel {
public:
    Dromvel();
    ~Dromvel();

    // Sensor fields -9999, command fields 0, last-sent speeds 0.
    void Reset();

    // Opens the TCP connection in robotSocket; the object's fields stay.
    bool Connect(int32_t port, const char* address);

    // One exchange: sends the record's speeds, receives and checks a sensor
    // packet; on success the record receives the new sensor fields and
    // keeps its own two speeds. On failure nothing changes: a bad answer
    // ("Bad checksum") or one that stops short ("answer incomplete") leaves
    // the link to find the packet boundary again (robot_producer/
    // sensor_framer.h); a closed, failed or stalled connection sets
    // robotLinkLost; a stop returns false quietly.
    bool Update(DromvelSample* record);

    void CopyTo(DromvelSample* record) const;
    void SetSpeed(int32_t left, int32_t right);

    // Closes robotSocket if open, then ends the socket layer.
    void Close();

private:
    DromvelSample sample_;
};

// Process-wide link state.
extern platform::Socket robotSocket;  // platform::kNoSocket until Connect creates one
extern int32_t lastLeftSpeed;
extern int32_t lastRightSpeed;
extern uint8_t commandPacket[kCommandPacketSize];
extern uint8_t sensorPacket[kSensorPacketSize];
extern Dromvel* dromvelLink;  // set by StartDromvelLink; lives until the process ends

// Set when the robot closed the connection, a receive failed or the robot
// stalled: no later exchange on this connection can succeed.
extern volatile bool robotLinkLost;

// Settings, before StartDromvelLink. dromvelQuiet leaves out the lines of
// each good exchange (update, speed changes, "Checksum Ok"); warnings and
// errors stay. dromvelStallTimeoutMs > 0: a connection attempt, or a wait
// for the robot's bytes, that sees no byte for that long ends the link
// ("stalled"); 0 waits for ever. dromvelRetrying (--reconnect): the lines
// of attempts that repeat while the robot stays away are limited.
extern bool dromvelQuiet;
extern int dromvelStallTimeoutMs;
extern bool dromvelRetrying;

// Says when the robot has given no good answer for a while; its waits for
// the robot's bytes say it as it falls due. Started and told of good
// exchanges by the producer; unstarted, it says nothing.
extern SilenceWatch robotSilence;

// Creates the process's Dromvel object and connects it.
bool StartDromvelLink(int32_t port, const char* address);

// Safe in a signal handler: the connection attempt or exchange under way
// (or the next one) ends at once with false, quietly, and so does every
// stoppable wait (platform/stoppable_wait.h). Used to stop the producer.
void InterruptDromvelLink();
bool DromvelLinkInterrupted();
