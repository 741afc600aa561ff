#pragma once
#include <atomic>
#include <cstdint>

class QebStreamClient;

// Set to 1 once when the producer is asked to end ("q", SIGINT, SIGTERM);
// the streaming loop reads it at the top of each cycle.
extern std::atomic<uint8_t> stop_requested;

// The producer's single stream client, created by the start-up.
extern QebStreamClient* stream_client;
