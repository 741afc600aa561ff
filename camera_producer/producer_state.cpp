/*
 * Defines the shared stop, trace and quiet flags, the stream client pointer and the block
 * publisher.
 */
#include "camera_producer/producer_state.h"

std::atomic<uint8_t> stop_requested{0};
std::atomic<uint8_t> stop_signalled{0};
bool producer_quiet = false;
std::atomic<uint8_t> reopen_trace_log{0};
QebStreamClient* stream_client = nullptr;
BlockPublisher camera_publisher;
