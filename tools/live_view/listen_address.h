#pragma once
// The --listen argument: HOST:PORT, with an IPv6 host in brackets.
#include <string>

namespace live_view {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8080;
};

// False (and *address untouched) unless text is HOST:PORT with a non-empty
// host and a port of 0 to 65535 (0: the system picks a free one).
bool ParseListenAddress(const std::string& text, ListenAddress* address);

// Whether host (a name or address without port or brackets) is this
// computer's loopback: localhost, 127.x.y.z or ::1.
bool IsLoopbackHost(const std::string& host);

// The host of a Host header ("name:port", "[v6]:port" or without port).
std::string HostOfHeader(const std::string& header);

// How to write the address in a URL: an IPv6 host in brackets.
std::string UrlHost(const std::string& host);

}  // namespace live_view
