#pragma once
#include <atomic>
#include <cstdint>

#include "common/block_publisher.h"

class QebStreamClient;

// Set to 1 once when the producer is asked to end ("q", SIGINT, SIGTERM);
// the streaming loop reads it at the top of each cycle.
extern std::atomic<uint8_t> stop_requested;

// Set with stop_requested by SIGINT, SIGTERM and "q", which also wake every
// wait for camera data: a fetch that fails then is that stop, not a stream
// failure.
extern std::atomic<uint8_t> stop_signalled;

// --quiet: the overrun warning comes at most once per 10 s, with a count.
extern bool producer_quiet;

// Set by SIGHUP: the streaming loop closes and reopens the trace log before
// its next line, so that a rotated log is let go of.
extern std::atomic<uint8_t> reopen_trace_log;

// The producer's single stream client, created by the start-up.
extern QebStreamClient* stream_client;

// The camera block's one-writer claim and the marks around each copy.
extern BlockPublisher camera_publisher;
