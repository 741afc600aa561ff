/*
 * Parses the --listen HOST:PORT text and IP address literals, and decides from a Host header
 * whether a request is answered. ParseIpLiteral chooses IPv6 when the text holds any ':' and IPv4
 * otherwise, and ParseIpv6 hands a dotted tail to ParseIpv4. IsLoopbackHost and HostAllowed build
 * on ParseIpLiteral, and HostAllowed first strips port and brackets with HostOfHeader. Name
 * comparisons go through Lower, so they ignore ASCII case.
 */
#include "tools/live_view/listen_address.h"

namespace live_view {

bool ParseListenAddress(const std::string& text, ListenAddress* address) {
    // The last colon splits off the port, so "[::1]:8080" gives host "[::1]" and port "8080"; a
    // colon at 0 means an empty host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // host is non-empty here because colon > 0, so front() has a character to read.
    if (host.front() == '[') {
        // Rejects "[]" (size 2) and an opening bracket with no closing one.
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 host needs its brackets
    }
    // At most 5 digits keeps value below 100000, so the loop cannot overflow int; "80" passes,
    // while "" and "123456" fail.
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    // *address is written only after every check passes, so a failed parse leaves the caller's
    // defaults.
    address->host = host;
    address->port = value;
    return true;
}

namespace {

std::string Lower(const std::string& text) {
    std::string lower;
    // Only A to Z change; every other byte, including non-ASCII ones, is copied as it is.
    for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Dotted decimal only, as browsers send it: four parts of 0 to 255, no
// leading zeros (which some read as octal).
bool ParseIpv4(const std::string& text, uint8_t* out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t from = at;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 3) {
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        if (at == from || value > 255 || (text[from] == '0' && at - from > 1)) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

// Groups of 1 to 4 hex digits, at most one "::" for a run of zero groups,
// and an IPv4 tail in the last 4 bytes.
bool ParseIpv6(const std::string& text, uint8_t* out) {
    uint8_t groups[16] = {};
    int count = 0;  // bytes parsed
    int gap = -1;   // where "::" stood, in bytes
    size_t at = 0;
    // A leading "::" is taken here because the loop recognises "::" only after a group; "::" alone
    // leaves count 0 and gap 0, giving all zeros.
    if (text.compare(0, 2, "::") == 0) {
        gap = 0;
        at = 2;
    }
    while (at < text.size()) {
        const size_t dot = text.find('.', at);
        const size_t colon = text.find(':', at);
        if (dot != std::string::npos && (colon == std::string::npos || dot < colon)) {
            // A '.' before the next ':' makes the rest an IPv4 tail, which needs 4 free bytes
            // (count at most 12) and must run to the end of the text.
            if (count > 12 || !ParseIpv4(text.substr(at), groups + count)) return false;
            count += 4;
            at = text.size();
            break;
        }
        int value = 0;
        const size_t from = at;
        while (at < text.size() && at - from < 5 && HexDigit(text[at]) >= 0) value = value * 16 + HexDigit(text[at++]);
        if (at == from || at - from > 4 || count > 14) return false;
        groups[count++] = static_cast<uint8_t>(value >> 8);
        groups[count++] = static_cast<uint8_t>(value & 0xff);
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        // A second ':' marks the gap at the bytes parsed so far; a second "::" is refused.
        if (at < text.size() && text[at] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++at;
        } else if (at == text.size()) {
            return false;  // a trailing single ':'
        }
    }
    // Without a gap there must be exactly 8 groups; with one, at most 7, so "::" always stands for
    // at least one zero group.
    if (gap < 0 ? count != 16 : count > 14) return false;
    const int zeros = 16 - count;  // the groups "::" stands for
    if (gap < 0) gap = count;
    for (int i = 0; i < 16; ++i) out[i] = 0;
    // "1::2" gives groups {0,1,0,2}, count 4, gap 2 and zeros 12, so bytes 0 and 1 stay in place
    // and bytes 2 and 3 move to 14 and 15.
    for (int i = 0; i < count; ++i) out[i < gap ? i : i + zeros] = groups[i];
    return true;
}

}  // namespace

bool ParseIpLiteral(const std::string& text, IpLiteral* ip) {
    // Parsing into a local copy leaves *ip untouched on failure.
    IpLiteral parsed;
    if (text.find(':') != std::string::npos) {
        if (!ParseIpv6(text, parsed.bytes)) return false;
        parsed.size = 16;
    } else {
        if (!ParseIpv4(text, parsed.bytes)) return false;
        parsed.size = 4;
    }
    *ip = parsed;
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    if (Lower(host) == "localhost") return true;
    IpLiteral ip;
    if (!ParseIpLiteral(host, &ip)) return false;
    if (ip.size == 4) return ip.bytes[0] == 127;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool loopback = true;
    bool mapped = true;
    for (int i = 0; i < 16; ++i) {
        loopback = loopback && ip.bytes[i] == kLoopback[i];
        mapped = mapped && (i >= 12 || ip.bytes[i] == kMapped[i]);
    }
    return loopback || (mapped && ip.bytes[12] == 127);
}

std::string HostOfHeader(const std::string& header) {
    if (!header.empty() && header.front() == '[') {
        const size_t close = header.find(']');
        // "[::1]:8080" gives "::1"; without a ']' the whole header comes back. Without brackets
        // the text before the first ':' is taken, or all of it when there is none.
        return close == std::string::npos ? header : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool HostAllowed(const HostRule& rule, const std::string& header) {
    if (header.empty()) return true;
    // "[v6]" only with brackets, a bare name or IPv4 only without.
    const bool bracketed = header.front() == '[';
    const std::string host = Lower(HostOfHeader(header));
    // This rejects "[name]" and an IPv6 address written without brackets.
    if (bracketed != (host.find(':') != std::string::npos)) return false;
    // The --allow-host names are checked before either rule, so they are answered on any listen
    // address.
    for (const std::string& name : rule.allowed) {
        if (Lower(name) == host) return true;
    }
    if (rule.loopback_only) return IsLoopbackHost(host);
    IpLiteral ip;
    return host == "localhost" || ParseIpLiteral(host, &ip);
}

}  // namespace live_view
