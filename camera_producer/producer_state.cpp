#include "camera_producer/producer_state.h"

std::atomic<uint8_t> stop_requested{0};
std::atomic<uint8_t> stop_signalled{0};
QebStreamClient* stream_client = nullptr;
BlockPublisher camera_publisher;
