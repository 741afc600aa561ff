#pragma once
// A producer's word on a device that went quiet: once it has heard nothing
// from its device for a while it says so, once, and says so again, once,
// when the device is heard again. Without it a silent device would go
// unnoticed: the block keeps its last sample and the console stays quiet.
#include <cstdint>

#include "platform/stoppable_wait.h"

class SilenceWatch {
public:
    // device ("robot") and item ("sample") name them in the messages;
    // after_ms is the silence that is said. Counts from now_ms.
    void Start(const char* device, const char* item, int after_ms, int64_t now_ms);

    // The device was heard (what counts is the caller's): says so when its
    // silence had been said.
    void Heard(int64_t now_ms);

    // Says the silence when it is due and not said yet.
    void Check(int64_t now_ms);

    // Milliseconds until the silence falls due; -1 when it has been said,
    // or the watch is not started.
    int64_t MsUntilDue(int64_t now_ms) const;

    bool said() const { return said_; }

private:
    const char* device_ = nullptr;
    const char* item_ = nullptr;
    int after_ms_ = 0;
    int64_t heard_ms_ = 0;
    bool said_ = false;
};

// The monotonic clock in milliseconds.
int64_t SilenceNowMs();

// platform::WaitReadable, saying the silence when it falls due meanwhile;
// the wait then goes on for the rest of its time-out.
platform::WaitResult WaitReadableWatched(platform::Socket s, int timeout_ms, SilenceWatch* watch);
