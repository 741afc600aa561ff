#pragma once
#include <atomic>
#include <cstdint>

// The camera producer's settings, read once from its configuration file
// before any thread starts. Only is_traced changes afterwards (key "t").
struct QebClientConfigRecord {
    char server_tcpip[100];
    int32_t server_tcpport;
    char server_path[256] = "/cameras/1?q=30";  // path of the stream request ("ServerPath")
    std::atomic<uint8_t> is_traced;  // 1: trace on; the keyboard thread toggles it while streaming
    char log_file[200];
    float mean_frequency;
    float warning_fraction = 0.1f;
};

extern QebClientConfigRecord QebClientConfig;
