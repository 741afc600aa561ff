// Reads the camera producer's XML configuration into QebClientConfig.
#include "camera_producer/config_reader.h"

#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_producer/qeb_client_config.h"

namespace {

// A configuration file is a few hundred bytes; anything past this is no
// configuration file and is not read.
constexpr long kLargestFile = 1024 * 1024;
// Zero bytes after the text: the XML parser reads a few bytes past the end
// of a malformed document, and these keep its reads inside our buffer.
constexpr size_t kPadding = 64;
// Below this rate the pacing would wait more than 100 s between pictures.
constexpr float kLowestMean = 0.01f;

// What the parser is handed: the file's text up to its first zero byte,
// with line ends made "\n" as the parser's own file loading does, then
// zero padding. Empty when the file cannot be read; *reason says why.
std::string ReadDocumentText(const char* path, const char** reason) {
    std::string text;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *reason = std::strerror(errno);
        return text;
    }
    char buffer[4096];
    bool read_failed = false;
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, n);
        if (text.size() > static_cast<size_t>(kLargestFile)) break;
        if (n < sizeof buffer) {
            read_failed = std::ferror(file) != 0;
            break;
        }
    }
    const int read_errno = errno;
    std::fclose(file);
    if (read_failed) {
        *reason = std::strerror(read_errno);  // a directory: EISDIR
        return std::string();
    }
    if (text.size() > static_cast<size_t>(kLargestFile)) {
        *reason = "larger than 1 MiB";
        return std::string();
    }
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    std::string normalized;
    normalized.reserve(text.size() + kPadding);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normalized.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normalized.push_back(text[i]);
        }
    }
    *reason = nullptr;
    return normalized;
}

// Where a text ends: its last line and the column after its last character.
struct TextEnd {
    int line = 1;
    int column = 1;
};

// Loads the file into doc like TiXmlDocument::LoadFile, with its error
// numbers and descriptions, but from a buffer of ours: the parser never
// reads outside memory this function owns, whatever the file holds.
bool LoadDocument(const char* path, TiXmlDocument* doc, const char** reason, TextEnd* end) {
    const std::string text = ReadDocumentText(path, reason);
    for (const char c : text) {
        if (c == '\n') {
            ++end->line;
            end->column = 1;
        } else {
            ++end->column;
        }
    }
    if (*reason != nullptr) {
        doc->SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::vector<char> padded(text.size() + kPadding, '\0');
    std::memcpy(padded.data(), text.data(), text.size());
    doc->Parse(padded.data(), nullptr, TIXML_DEFAULT_ENCODING);
    return !doc->Error();
}

// A request path goes into the request line as it is: it must start with
// "/" and hold only visible ASCII characters.
bool IsRequestPath(const char* path) {
    if (path[0] != '/') return false;
    for (const char* p = path; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// A server port: decimal digits only, 1 to 65535; no sign, no blank, nothing
// after the digits.
bool ParsePort(const char* text, int32_t* port) {
    if (*text == '\0') return false;
    int32_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        value = value * 10 + (*text - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = value;
    return true;
}

// Four decimal numbers from 0 to 255 joined by dots, as "192.168.1.20".
// Host names are not looked up, and the shorter, hexadecimal and octal forms
// that some readers take are refused: "010" would mean 8 to them.
bool IsDottedIpv4(const char* text) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        if (*text == '0' && text[1] >= '0' && text[1] <= '9') return false;
        int value = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + (*text - '0');
            if (value > 255) return false;
        }
    }
    return *text == '\0';
}

// Copies text into a field of capacity bytes; false (nothing copied) when it
// does not fit with its terminating zero.
template <std::size_t capacity>
bool CopyField(const char* text, char (&field)[capacity]) {
    const std::size_t length = std::strlen(text);
    if (length >= capacity) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

// A normal start stops at the first problem; a check (--check-config)
// reads on and reports every one.
bool report_every_problem = false;
int problems = 0;

// Says one problem; true when reading is to go on.
bool Refuse(const char* message) {
    std::printf("%s", message);
    std::fflush(stdout);
    ++problems;
    return report_every_problem;
}

// The same for a message that names the value refused (one "%s").
bool RefuseValue(const char* format, const char* value) {
    std::printf(format, value);
    std::fflush(stdout);
    ++problems;
    return report_every_problem;
}

// Letters that differ between two names (edits, letter case counted as
// equal), up to 3: enough to tell a misspelling from another word.
int Distance(const char* a, const char* b) {
    const size_t m = std::strlen(a);
    const size_t n = std::strlen(b);
    if (m > 40 || n > 40) return 3;
    int row[41];
    for (size_t j = 0; j <= n; ++j) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= m; ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= n; ++j) {
            const int above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            int best = diagonal + (same ? 0 : 1);
            if (above + 1 < best) best = above + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            diagonal = above;
            row[j] = best;
        }
    }
    return row[n] < 3 ? row[n] : 3;
}

// " (ServerTCPIP?)" for a name close to one of the known ones, else "".
std::string Guess(const char* name, const char* const* known, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (Distance(name, known[i]) <= 2) return std::string(" (") + known[i] + "?)";
    }
    return std::string();
}

const char* const kElements[] = {"ServerTCPIP", "ServerTCPPort", "ServerPath", "Trace", "Frequency"};
const char* const kTraceAttributes[] = {"IsTraced", "LogFile"};
const char* const kFrequencyAttributes[] = {"Mean", "Warning"};

// Names that the reader does not know are most often misspelt ones that
// would otherwise be ignored in silence; they are said, with their line.
void WarnUnknownElement(const TiXmlElement* item) {
    std::printf("WARNING!!! ReadConfigFile() unknown element <%s> in QebClient at line %d of the config file is "
                "ignored%s.\n",
                item->Value(), item->Row(), Guess(item->Value(), kElements, 5).c_str());
}

void WarnUnknownAttribute(const TiXmlElement* item, const TiXmlAttribute* attribute, const char* const* known,
                          size_t count) {
    std::printf("WARNING!!! ReadConfigFile() unknown attribute %s of <%s> at line %d of the config file is "
                "ignored%s.\n",
                attribute->Name(), item->Value(), item->Row(), Guess(attribute->Name(), known, count).c_str());
}

void WarnAttributes(const TiXmlElement* item, const char* const* known, size_t count) {
    for (const TiXmlAttribute* attribute = item->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        bool is_known = false;
        for (size_t i = 0; i < count; ++i) is_known = is_known || std::strcmp(attribute->Name(), known[i]) == 0;
        if (!is_known) WarnUnknownAttribute(item, attribute, known, count);
    }
}

}  // namespace

bool ReadConfigFile(const char* path) {
    problems = 0;
    TiXmlDocument doc(path);
    const char* reason = nullptr;
    TextEnd end;
    if (!LoadDocument(path, &doc, &reason, &end)) {
        std::printf("*** Failed to load %s!\n", path);
        std::printf("error %d: %s", doc.ErrorId(), doc.ErrorDesc());
        if (reason != nullptr) std::printf(" (%s)", reason);
        // Where the parser gave up; a document cut short leaves it at the
        // end of the text, for which the parser itself gives no place.
        if (reason == nullptr && doc.ErrorRow() > 0) {
            std::printf(" (line %d, column %d)", doc.ErrorRow(), doc.ErrorCol());
        } else if (reason == nullptr && doc.ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) {
            std::printf(" (line %d, column %d: the end of the file)", end.line, end.column);
        }
        std::fflush(stdout);
        return false;
    }

    const TiXmlElement* root = doc.FirstChildElement();
    if (root == nullptr) {
        std::printf("*** Failed to load %s! root is NULL\n", path);
        std::fflush(stdout);
        return false;
    }

    const TiXmlElement* qebclient_xml = root->FirstChildElement("QebClient");
    if (qebclient_xml == nullptr) {
        Refuse("ERROR!!! ReadConfigFile() No QebClient item found in the config file.\n");
        return false;
    }
    WarnAttributes(qebclient_xml, nullptr, 0);

    bool server_tcpip_seen = false;
    bool server_tcpport_seen = false;
    bool is_traced_set = false;
    bool log_file_seen = false;
    bool mean_seen = false;

    for (const TiXmlElement* item = qebclient_xml->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
        const char* name = item->Value();
        if (std::strcmp(name, "ServerTCPIP") == 0) {
            WarnAttributes(item, nullptr, 0);
            server_tcpip_seen = true;
            const char* text = item->GetText();
            if (text == nullptr) {
                if (!Refuse("ERROR!!! ReadConfigFile() ServerTCPIP item without text in the config file.\n")) return false;
            } else if (!CopyField(text, QebClientConfig.server_tcpip)) {
                if (!Refuse("ERROR!!! ReadConfigFile() ServerTCPIP item longer than 99 characters in the config file.\n")) {
                    return false;
                }
            } else if (!IsDottedIpv4(QebClientConfig.server_tcpip) && !RefuseValue(
                    "ERROR!!! ReadConfigFile() ServerTCPIP item \"%s\" is not a dotted IPv4 address (four numbers "
                    "from 0 to 255, such as 192.168.1.20; host names are not looked up) in the config file.\n",
                    QebClientConfig.server_tcpip)) {
                return false;
            }
        } else if (std::strcmp(name, "ServerTCPPort") == 0) {
            WarnAttributes(item, nullptr, 0);
            server_tcpport_seen = true;
            const char* text = item->GetText();
            if (text == nullptr) {
                if (!Refuse("ERROR!!! ReadConfigFile() ServerTCPPort item without text in the config file.\n")) {
                    return false;
                }
            } else if (!ParsePort(text, &QebClientConfig.server_tcpport) &&
                       !RefuseValue("ERROR!!! ReadConfigFile() ServerTCPPort item \"%s\" is not a port number from 1 "
                                    "to 65535 in the config file.\n",
                                    text)) {
                return false;
            }
        } else if (std::strcmp(name, "ServerPath") == 0) {
            WarnAttributes(item, nullptr, 0);
            const char* text = item->GetText();
            if (text == nullptr) {
                if (!Refuse("ERROR!!! ReadConfigFile() ServerPath item without text in the config file.\n")) return false;
            } else if (!CopyField(text, QebClientConfig.server_path)) {
                if (!Refuse("ERROR!!! ReadConfigFile() ServerPath item longer than 255 characters in the config file.\n")) {
                    return false;
                }
            } else if (!IsRequestPath(QebClientConfig.server_path) &&
                       !Refuse("ERROR!!! ReadConfigFile() ServerPath item must start with / and hold only visible "
                               "ASCII characters (no blank, no control character) in the config file.\n")) {
                return false;
            }
        } else if (std::strcmp(name, "Trace") == 0) {
            WarnAttributes(item, kTraceAttributes, 2);
            for (const TiXmlAttribute* attribute = item->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                if (std::strcmp(attribute->Name(), "IsTraced") == 0) {
                    // Only 0 and 1: "yes" or "2" would silently mean off.
                    const char* value = attribute->Value();
                    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
                        if (!RefuseValue("ERROR!!! ReadConfigFile() IsTraced attribute \"%s\" is neither 0 (no trace) "
                                         "nor 1 (trace) in the config file.\n",
                                         value)) {
                            return false;
                        }
                        continue;
                    }
                    if (std::atoi(value) == 1) {
                        QebClientConfig.is_traced.store(1);
                        is_traced_set = true;
                    } else {
                        QebClientConfig.is_traced.store(0);
                    }
                } else if (std::strcmp(attribute->Name(), "LogFile") == 0) {
                    log_file_seen = true;
                    if (!CopyField(attribute->Value(), QebClientConfig.log_file) &&
                        !Refuse("ERROR!!! ReadConfigFile() LogFile attribute longer than 199 characters in the config "
                                "file.\n")) {
                        return false;
                    }
                }
            }
        } else if (std::strcmp(name, "Frequency") == 0) {
            WarnAttributes(item, kFrequencyAttributes, 2);
            for (const TiXmlAttribute* attribute = item->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                if (std::strcmp(attribute->Name(), "Mean") == 0) {
                    QebClientConfig.mean_frequency = static_cast<float>(std::atof(attribute->Value()));
                    mean_seen = true;
                } else if (std::strcmp(attribute->Name(), "Warning") == 0) {
                    QebClientConfig.warning_fraction = static_cast<float>(std::atof(attribute->Value()));
                }
            }
        } else {
            WarnUnknownElement(item);
        }
    }

    if (!server_tcpip_seen && !Refuse("ERROR!!! ReadConfigFile() No ServerTCPIP item found in the config file.\n")) {
        return false;
    }
    if (!server_tcpport_seen &&
        !Refuse("ERROR!!! ReadConfigFile() No ServerTCPPort item found in the config file.\n")) {
        return false;
    }
    if (log_file_seen && !is_traced_set &&
        !Refuse("ERROR!!! ReadConfigFile() LogFile attribute found but IsTraced attribute not found or set to 0 in "
                "the config file.\n")) {
        return false;
    }
    if (!log_file_seen && is_traced_set &&
        !Refuse("ERROR!!! ReadConfigFile() LogFile attribute not found but IsTraced attribute set to 1 in the config "
                "file.\n")) {
        return false;
    }
    if (!mean_seen) {
        Refuse("ERROR!!! ReadConfigFile(), Frequency, Mean attribute not found.\n");
        return false;
    }
    // The streaming loop paces itself to 1 / Mean: zero, a negative, an
    // infinite or a non-numeric rate would stall or break it.
    const float mean = QebClientConfig.mean_frequency;
    if (!(std::isfinite(mean) && mean > 0.0f)) {
        Refuse("ERROR!!! ReadConfigFile(), Frequency, Mean attribute is not a number above 0.\n");
    } else if (mean < kLowestMean) {
        Refuse("ERROR!!! ReadConfigFile(), Frequency, Mean attribute below 0.01 Hz (a picture every 100 s).\n");
    }
    return problems == 0;
}

bool CheckConfigFile(const char* path) {
    report_every_problem = true;
    const bool usable = ReadConfigFile(path);
    report_every_problem = false;
    const int found = usable ? 0 : (problems > 0 ? problems : 1);
    if (usable) {
        const QebClientConfigRecord& c = QebClientConfig;
        std::printf("Settings that QebFeeder would use:\n");
        std::printf("  camera server   %s, port %d, stream request path %s\n", c.server_tcpip, c.server_tcpport,
                    c.server_path);
        if (c.is_traced == 1) {
            std::printf("  trace log       on, into %s\n", c.log_file);
        } else {
            std::printf("  trace log       off\n");
        }
        std::printf("  pictures        %.2f a second (one each %.1f ms), warning above %.1f %% more\n",
                    static_cast<double>(c.mean_frequency), 1000.0 / static_cast<double>(c.mean_frequency),
                    static_cast<double>(c.warning_fraction) * 100.0);
        std::printf("%s: usable.\n", path);
    } else {
        if (problems == 0) std::printf("\n");  // after the loader's message, which has no line end
        std::printf("%s: %d problem%s, not usable.\n", path, found, found == 1 ? "" : "s");
    }
    std::fflush(stdout);
    return usable;
}
