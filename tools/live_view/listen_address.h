#pragma once
// The --listen argument: HOST:PORT, with an IPv6 host in brackets; and
// which Host headers live_view answers.
#include <cstdint>
#include <string>
#include <vector>

namespace live_view {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8080;
};

// False (and *address untouched) unless text is HOST:PORT with a non-empty
// host and a port of 0 to 65535 (0: the system picks a free one).
bool ParseListenAddress(const std::string& text, ListenAddress* address);

// An IP address literal: 4 bytes (dotted decimal a.b.c.d) or 16 (IPv6
// text, :: and a dotted tail included), in network order.
struct IpLiteral {
    int size = 0;
    uint8_t bytes[16] = {};
};
bool ParseIpLiteral(const std::string& text, IpLiteral* ip);

// Whether host (a name or address without port or brackets) is this
// computer's loopback: localhost, or an address of 127.0.0.0/8 or ::1
// (an IPv4-mapped one too) in any spelling.
bool IsLoopbackHost(const std::string& host);

// The host of a Host header ("name:port", "[v6]:port" or without port).
std::string HostOfHeader(const std::string& header);

// How to write the address in a URL: an IPv6 host in brackets.
std::string UrlHost(const std::string& host);

// Which Host headers are answered, so that a web page elsewhere cannot
// have a browser here read the robot and the camera through a name it
// points at this computer (DNS rebinding).
struct HostRule {
    // On a loopback listen address: names and addresses of this computer.
    // Elsewhere: any IP literal and localhost.
    bool loopback_only = true;
    std::vector<std::string> allowed;  // --allow-host names, answered either way
};

// Whether a request with this Host header value is answered. A request
// without Host (HTTP/1.0) is.
bool HostAllowed(const HostRule& rule, const std::string& header);

}  // namespace live_view
