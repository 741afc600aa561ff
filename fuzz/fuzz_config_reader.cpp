// Fuzzes the configuration reader with arbitrary files. Whatever the file,
// the reader must not crash or overflow; when it accepts the file, the
// record must hold exactly what a second, plain walk over the same document
// says, and meet every rule of the record (a dotted IPv4 address, a port
// from 1 to 65535).
#include <arpa/inet.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera_producer/config_reader.h"
#include "camera_producer/qeb_client_config.h"

namespace {

char g_path[] = "/tmp/fuzz_config_reader.XXXXXX";

void Require(bool condition) {
    if (!condition) std::abort();
}

void RemoveFile() { unlink(g_path); }

// What the reader must have stored for an accepted file, and whether it
// must accept it at all.
struct Expected {
    bool accepted = false;
    std::string ip;
    int32_t port = 0;
    uint8_t is_traced = 0;
    std::string log_file;
    std::string path = "/cameras/1?q=30";
    float mean = 0.0f;
    float warning = 0.1f;
};

// The document as the parser's own file loading would read it (up to the
// first zero byte, line ends made "\n"), parsed from a zero-padded copy:
// the parser reads a little past the end of malformed documents.
Expected Walk(const uint8_t* data, size_t size) {
    Expected e;
    std::string text;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        if (data[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < size && data[i + 1] == '\n') ++i;
        } else {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    text.append(64, '\0');
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error()) return e;
    const TiXmlElement* root = doc.FirstChildElement();
    if (root == nullptr) return e;
    const TiXmlElement* settings = root->FirstChildElement("QebClient");
    if (settings == nullptr) return e;

    bool ip_seen = false, port_seen = false, traced_mark = false, log_seen = false, mean_seen = false;
    for (const TiXmlElement* item = settings->FirstChildElement(); item; item = item->NextSiblingElement()) {
        const std::string name = item->Value();
        if (name == "ServerTCPIP" || name == "ServerTCPPort") {
            const char* text = item->GetText();
            if (text == nullptr) return e;  // nothing to copy or convert: refused
            if (name == "ServerTCPIP") {
                // Only the strict dotted form, which is what inet_pton takes.
                in_addr address;
                if (std::strlen(text) >= sizeof QebClientConfig.server_tcpip ||
                    inet_pton(AF_INET, text, &address) != 1) {
                    return e;
                }
                e.ip = text;
                ip_seen = true;
            } else {
                // Digits only, 1 to 65535.
                if (std::strspn(text, "0123456789") != std::strlen(text) || text[0] == '\0') return e;
                errno = 0;
                const unsigned long long port = std::strtoull(text, nullptr, 10);
                if (errno == ERANGE || port < 1 || port > 65535) return e;
                e.port = static_cast<int32_t>(port);
                port_seen = true;
            }
        } else if (name == "ServerPath") {
            const char* text = item->GetText();
            if (text == nullptr || text[0] != '/' || std::strlen(text) >= sizeof QebClientConfig.server_path) return e;
            for (const char* p = text; *p; ++p) {
                if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7F) return e;
            }
            e.path = text;
        } else if (name == "Trace") {
            for (const TiXmlAttribute* a = item->FirstAttribute(); a; a = a->Next()) {
                if (std::strcmp(a->Name(), "IsTraced") == 0) {
                    if (std::strcmp(a->Value(), "0") != 0 && std::strcmp(a->Value(), "1") != 0) return e;  // 0 or 1 only
                    e.is_traced = std::atoi(a->Value()) == 1 ? 1 : 0;
                    if (e.is_traced == 1) traced_mark = true;
                } else if (std::strcmp(a->Name(), "LogFile") == 0) {
                    if (std::strlen(a->Value()) >= sizeof QebClientConfig.log_file) return e;
                    e.log_file = a->Value();
                    log_seen = true;
                }
            }
        } else if (name == "Frequency") {
            for (const TiXmlAttribute* a = item->FirstAttribute(); a; a = a->Next()) {
                if (std::strcmp(a->Name(), "Mean") == 0) {
                    e.mean = static_cast<float>(std::atof(a->Value()));
                    mean_seen = true;
                } else if (std::strcmp(a->Name(), "Warning") == 0) {
                    e.warning = static_cast<float>(std::atof(a->Value()));
                }
            }
        }
    }
    e.accepted = ip_seen && port_seen && log_seen == traced_mark && mean_seen && std::isfinite(e.mean) &&
                 e.mean >= 0.01f;
    return e;
}

void ResetRecord() {
    std::memset(QebClientConfig.server_tcpip, 0, sizeof QebClientConfig.server_tcpip);
    QebClientConfig.server_tcpport = 0;
    QebClientConfig.is_traced.store(0);
    std::memset(QebClientConfig.log_file, 0, sizeof QebClientConfig.log_file);
    QebClientConfig.mean_frequency = 0.0f;
    QebClientConfig.warning_fraction = 0.1f;
    std::strcpy(QebClientConfig.server_path, "/cameras/1?q=30");
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int fd = mkstemp(g_path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit(RemoveFile);
    // The reader's messages would drown the fuzzer's own output (stderr).
    if (std::getenv("FUZZ_SHOW_OUTPUT") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path, "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    ResetRecord();
    const bool accepted = ReadConfigFile(g_path);
    const Expected e = Walk(data, size);
    Require(accepted == e.accepted);
    if (!accepted) return 0;

    const QebClientConfigRecord& c = QebClientConfig;
    Require(std::memchr(c.server_tcpip, 0, sizeof c.server_tcpip) != nullptr);
    Require(std::memchr(c.log_file, 0, sizeof c.log_file) != nullptr);
    Require(c.server_tcpip == e.ip);
    Require(c.server_tcpport == e.port);
    const uint8_t traced = c.is_traced.load();
    Require(traced == 0 || traced == 1);
    Require(traced == e.is_traced);
    Require(c.log_file == e.log_file);
    Require(std::memchr(c.server_path, 0, sizeof c.server_path) != nullptr);
    Require(c.server_path == e.path);
    Require(std::isfinite(c.mean_frequency) && c.mean_frequency > 0.0f);
    Require(SameFloat(c.mean_frequency, e.mean));
    Require(SameFloat(c.warning_fraction, e.warning));
    return 0;
}
