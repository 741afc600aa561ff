// ReadConfigFile against a table of small fixture files: exact console
// output, result, and the record's values when the file is accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "camera_producer/config_reader.h"
#include "camera_producer/qeb_client_config.h"
#include "tests/camera_config/config_messages.h"
#include "tests/support/child_process.h"

namespace {

// The values an accepted file must leave in QebClientConfig; path defaults to the same text
// ResetRecord writes, so a case that leaves it out expects the request path to come out as it
// started.
struct Expected {
    const char* ip;
    int port;
    int traced;
    const char* log;
    float mean;
    float warning;
    const char* path = "/cameras/1?q=30";  // the request path
};

// One fixture run: the captured standard output must equal output exactly, after WithPath has put
// the real fixture path in place of "{path}"; refused rows pass {} since their values are never
// compared.
struct Case {
    const char* file;    // under fixtures/
    const char* output;  // "{path}" stands for the path given
    bool accepted;
    Expected values;     // checked only when accepted
};

// Refusal messages as whole lines, newline included, because the test compares the complete
// console output byte for byte.
constexpr char kNoIp[] = "ERROR!!! ReadConfigFile() No ServerTCPIP item found in the config file.\n";
constexpr char kNoPort[] = "ERROR!!! ReadConfigFile() No ServerTCPPort item found in the config file.\n";
constexpr char kLogWithoutTrace[] =
    "ERROR!!! ReadConfigFile() LogFile attribute found but IsTraced attribute not found or set to 0 in the config "
    "file.\n";
constexpr char kTraceWithoutLog[] =
    "ERROR!!! ReadConfigFile() LogFile attribute not found but IsTraced attribute set to 1 in the config file.\n";
constexpr char kNoMean[] = "ERROR!!! ReadConfigFile(), Frequency, Mean attribute not found.\n";
constexpr char kNoQebClient[] = "ERROR!!! ReadConfigFile() No QebClient item found in the config file.\n";
constexpr char kIpWithoutText[] = "ERROR!!! ReadConfigFile() ServerTCPIP item without text in the config file.\n";
constexpr char kPortWithoutText[] = "ERROR!!! ReadConfigFile() ServerTCPPort item without text in the config file.\n";
constexpr char kIpTooLong[] =
    "ERROR!!! ReadConfigFile() ServerTCPIP item longer than 99 characters in the config file.\n";
constexpr char kLogTooLong[] =
    "ERROR!!! ReadConfigFile() LogFile attribute longer than 199 characters in the config file.\n";
constexpr char kBadMean[] = "ERROR!!! ReadConfigFile(), Frequency, Mean attribute is not a number above 0.\n";
constexpr char kMeanTooLow[] =
    "ERROR!!! ReadConfigFile(), Frequency, Mean attribute below 0.01 Hz (a picture every 100 s).\n";
constexpr char kBadPath[] =
    "ERROR!!! ReadConfigFile() ServerPath item must start with / and hold only visible ASCII characters (no blank, "
    "no control character) in the config file.\n";
constexpr char kPathTooLong[] =
    "ERROR!!! ReadConfigFile() ServerPath item longer than 255 characters in the config file.\n";
constexpr char kPathWithoutText[] = "ERROR!!! ReadConfigFile() ServerPath item without text in the config file.\n";

// 99 characters is the longest ServerTCPIP text the field takes (kIpTooLong speaks of more than
// 99), so this value gets past the length check and is refused only as an address.
const std::string kIp99(99, 'a');

using config_messages::NotAnAddress;
using config_messages::NotAPort;
using config_messages::NotZeroOrOne;
// These messages are built at run time, and kCases keeps only their c_str() pointers; they must be
// defined before kCases so that they are initialised first, and they live as long as it does.
const std::string kIp99NotAnAddress = NotAnAddress(kIp99);
const std::string kIsTraced2 = NotZeroOrOne("2");
const std::string kIsTracedYes = NotZeroOrOne("yes");
// Names the reader does not know inside QebClient are said with their line
// (elements outside it, such as <Other>, are none of its business).
constexpr char kValidFullWarnings[] =
    "WARNING!!! ReadConfigFile() unknown element <Unknown> in QebClient at line 9 of the config file is ignored.\n"
    "WARNING!!! ReadConfigFile() unknown attribute Colour of <Trace> at line 10 of the config file is ignored.\n"
    "WARNING!!! ReadConfigFile() unknown attribute Unit of <Frequency> at line 11 of the config file is ignored.\n";
// The wrong-case element draws its warning first and then the missing-item error, in that order,
// because both go to the same captured output.
const std::string kIpWrongCase =
    "WARNING!!! ReadConfigFile() unknown element <ServerTcpIp> in QebClient at line 3 of the config file is ignored "
    "(ServerTCPIP?).\n" +
    std::string(kNoIp);
const std::string kHttpNotAPort = NotAPort("http");
const std::string kLog199(199, 'l');
// "/" plus 254 characters makes 255, the longest path kPathTooLong still allows.
const std::string kPath255 = "/" + std::string(254, 'p');

// One row per fixture file; the "." row makes the path the fixtures directory itself, so that
// opening it fails with "Is a directory".
const Case kCases[] = {
    {"valid_full.config", kValidFullWarnings, true, {"127.0.0.1", 8080, 1, "/tmp/qeb trace.log", 12.5f, 0.25f}},
    {"valid_minimal.config", "", true, {"127.0.0.1", 8081, 0, "", 25.0f, 0.1f}},
    {"missing.config", "*** Failed to load {path}!\nerror 2: Failed to open file (No such file or directory)", false, {}},
    {".", "*** Failed to load {path}!\nerror 2: Failed to open file (Is a directory)", false, {}},
    // The parser meets the end of this one in the middle of a name; it must
    // stay inside the memory it was given (run under valgrind as well).
    {"parser_overread.config",
     "*** Failed to load {path}!\nerror 5: Error reading Element value. (line 24, column 7: the end of the file)", false,
     {}},
    {"empty.config", "*** Failed to load {path}!\nerror 12: Error document empty.", false, {}},
    // Where the parser gave up, so that the fault can be found.
    {"not_well_formed.config", "*** Failed to load {path}!\nerror 8: Error reading end tag. (line 4, column 3)", false,
     {}},
    {"declaration_only.config", "*** Failed to load {path}! root is NULL\n", false, {}},
    {"no_qebclient.config", kNoQebClient, false, {}},
    {"root_is_qebclient.config", kNoQebClient, false, {}},
    {"no_ip_no_mean.config", kNoIp, false, {}},
    {"no_port.config", kNoPort, false, {}},
    {"logfile_istraced_0.config", kLogWithoutTrace, false, {}},
    {"logfile_no_istraced.config", kLogWithoutTrace, false, {}},
    {"istraced_2.config", kIsTraced2.c_str(), false, {}},
    {"istraced_yes.config", kIsTracedYes.c_str(), false, {}},
    {"istraced_1_no_logfile.config", kTraceWithoutLog, false, {}},
    // The mark stays once any IsTraced was 1; the flag follows the last one.
    {"istraced_later_0.config", "", true, {"127.0.0.1", 8080, 0, "trace.log", 25.0f, 0.1f}},
    {"no_mean.config", kNoMean, false, {}},
    {"port_not_number.config", kHttpNotAPort.c_str(), false, {}},
    {"two_ips.config", "", true, {"127.0.0.2", 8080, 0, "", 25.0f, 0.1f}},
    {"ip_wrong_case.config", kIpWrongCase.c_str(), false, {}},
    {"second_qebclient.config", kNoIp, false, {}},
    {"ip_with_blanks.config", "", true, {"127.0.0.1", 8082, 0, "", 30.0f, 0.1f}},
    {"ip_empty.config", kIpWithoutText, false, {}},
    {"ip_child_element.config", kIpWithoutText, false, {}},
    {"port_empty.config", kPortWithoutText, false, {}},
    // Fits its field, but is no address.
    {"ip_99_chars.config", kIp99NotAnAddress.c_str(), false, {}},
    {"logfile_199_chars.config", "", true, {"127.0.0.1", 8080, 1, kLog199.c_str(), 25.0f, 0.1f}},
    {"ip_100_chars.config", kIpTooLong, false, {}},
    {"logfile_200_chars.config", kLogTooLong, false, {}},
    {"mean_zero.config", kBadMean, false, {}},
    {"mean_negative.config", kBadMean, false, {}},
    {"mean_word.config", kBadMean, false, {}},
    {"mean_infinite.config", kBadMean, false, {}},
    {"mean_too_low.config", kMeanTooLow, false, {}},
    {"path_other.config", "", true, {"127.0.0.1", 8081, 0, "", 25.0f, 0.1f, "/video.mjpg?fps=25&x=1"}},
    {"path_255_chars.config", "", true, {"127.0.0.1", 8081, 0, "", 25.0f, 0.1f, kPath255.c_str()}},
    {"path_too_long.config", kPathTooLong, false, {}},
    {"path_blank.config", kBadPath, false, {}},
    {"path_relative.config", kBadPath, false, {}},
    {"path_empty.config", kPathWithoutText, false, {}},
};

// GoogleTest calls this to describe a parameter in failure messages, so a failing row is named by
// its file and not dumped as raw struct bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

// The record as the program starts with it.
void ResetRecord() {
    // QebClientConfig is one global shared by every test, so each read starts from this state;
    // otherwise a field left by an earlier case could make a later comparison pass by chance.
    std::memset(QebClientConfig.server_tcpip, 0, sizeof QebClientConfig.server_tcpip);
    QebClientConfig.server_tcpport = 0;
    QebClientConfig.is_traced.store(0);
    std::memset(QebClientConfig.log_file, 0, sizeof QebClientConfig.log_file);
    QebClientConfig.mean_frequency = 0.0f;
    // 0.1 is the warning fraction every row without its own value expects, so a file that gives
    // none must leave it unchanged.
    QebClientConfig.warning_fraction = 0.1f;
    std::strcpy(QebClientConfig.server_path, "/cameras/1?q=30");
}

// Replaces only the first "{path}"; a text without the marker comes back unchanged, which is the
// case for all messages built from constants.
std::string WithPath(std::string text, const std::string& path) {
    const std::string marker = "{path}";
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), path);
    return text;
}

class ConfigReader : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigReader, PrintsAndStoresExactly) {
    const Case& c = GetParam();
    const std::string path = testing_support::SourceDir() + "/tests/camera_config/fixtures/" + c.file;
    ResetRecord();

    ::testing::internal::CaptureStdout();
    // ReadConfigFile is called with the full path under the source tree, the same text WithPath
    // puts into the expected message.
    const bool accepted = ReadConfigFile(path.c_str());
    // Flushes what printf buffered so that it reaches the capture before GetCapturedStdout ends
    // it; without this, output could be lost or end up in the next case.
    std::fflush(stdout);
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(output, WithPath(c.output, path));
    // ASSERT rather than EXPECT: when the result is wrong, the record fields would only pile up
    // further failures.
    ASSERT_EQ(accepted, c.accepted);
    if (!accepted) return;
    EXPECT_STREQ(QebClientConfig.server_tcpip, c.values.ip);
    EXPECT_EQ(QebClientConfig.server_tcpport, c.values.port);
    EXPECT_EQ(QebClientConfig.is_traced.load(), c.values.traced);
    EXPECT_STREQ(QebClientConfig.log_file, c.values.log);
    // Exact float comparison: the reader must produce the same float the literal gives, for
    // example 12.5f and 0.25f for valid_full.config.
    EXPECT_EQ(QebClientConfig.mean_frequency, c.values.mean);
    EXPECT_EQ(QebClientConfig.warning_fraction, c.values.warning);
    EXPECT_STREQ(QebClientConfig.server_path, c.values.path);
}

// Test names come from the file name up to its first dot, with '-' turned into '_' because
// GoogleTest names allow only letters, digits and underscores: "valid_full.config" becomes
// "valid_full". The "." row would give an empty name, so it is called "directory".
INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigReader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.file;
                             if (name == ".") return std::string("directory");
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// The server's address and port as written in the file: what is accepted
// and stored, and what is refused (before any connection) with a message
// that names the element and the value.
struct ServerCase {
    // Placed verbatim between the tags, so blanks and empty strings reach the parser as written.
    std::string ip;    // text of ServerTCPIP
    std::string port;  // text of ServerTCPPort
    std::string output;
    // Compared only when output is empty, i.e. when the file is expected to be accepted.
    int stored_port;   // when accepted
};

TEST(ConfigReaderServer, AcceptsOnlyDottedAddressesAndPortsFrom1To65535) {
    // Each row changes only the address or the port; the rest of the file is fixed and valid, so
    // any message must come from these two values.
    const std::vector<ServerCase> cases = {
        {"127.0.0.1", "1", "", 1},
        {"127.0.0.1", "65535", "", 65535},
        {"127.0.0.1", "8080", "", 8080},
        {"127.0.0.1", "08080", "", 8080},     // leading zeros are still decimal
        {"127.0.0.1", " 80 ", "", 80},        // the XML parser drops the blanks around a text
        {"0.0.0.0", "80", "", 80},
        {"255.255.255.255", "80", "", 80},
        {"192.168.1.20", "80", "", 80},
        {"127.0.0.1", "0", NotAPort("0"), 0},
        {"127.0.0.1", "00000", NotAPort("00000"), 0},
        {"127.0.0.1", "65536", NotAPort("65536"), 0},
        {"127.0.0.1", "65617", NotAPort("65617"), 0},  // 65536 + 81 once went to port 81
        {"127.0.0.1", "4294967377", NotAPort("4294967377"), 0},
        {"127.0.0.1", "99999999999999999999999", NotAPort("99999999999999999999999"), 0},
        {"127.0.0.1", "-1", NotAPort("-1"), 0},
        {"127.0.0.1", "+80", NotAPort("+80"), 0},
        {"127.0.0.1", "80abc", NotAPort("80abc"), 0},
        {"127.0.0.1", "80 81", NotAPort("80 81"), 0},
        {"127.0.0.1", "0x50", NotAPort("0x50"), 0},
        {"127.0.0.1", "8e1", NotAPort("8e1"), 0},
        {"127.0.0.1", "http", NotAPort("http"), 0},
        {"localhost", "80", NotAnAddress("localhost"), 0},
        {"camera.example", "80", NotAnAddress("camera.example"), 0},
        {"300.1.2.3", "80", NotAnAddress("300.1.2.3"), 0},
        {"1.2.3.256", "80", NotAnAddress("1.2.3.256"), 0},
        {"1.2.3", "80", NotAnAddress("1.2.3"), 0},
        {"127.1", "80", NotAnAddress("127.1"), 0},
        {"1.2.3.4.5", "80", NotAnAddress("1.2.3.4.5"), 0},
        {"1.2.3.4.", "80", NotAnAddress("1.2.3.4."), 0},
        {".1.2.3", "80", NotAnAddress(".1.2.3"), 0},
        {"1..2.3", "80", NotAnAddress("1..2.3"), 0},
        {"0x7f.0.0.1", "80", NotAnAddress("0x7f.0.0.1"), 0},
        {"010.0.0.1", "80", NotAnAddress("010.0.0.1"), 0},  // octal 8 to inet_addr
        {"1.2.3.4 5", "80", NotAnAddress("1.2.3.4 5"), 0},
        {"-1.2.3.4", "80", NotAnAddress("-1.2.3.4"), 0},
        {"1.2.3.4:80", "80", NotAnAddress("1.2.3.4:80"), 0},
        {"4294967295.0.0.1", "80", NotAnAddress("4294967295.0.0.1"), 0},
        {"", "80", "ERROR!!! ReadConfigFile() ServerTCPIP item without text in the config file.\n", 0},
        // The address is checked first, as it comes first in the file.
        {"localhost", "http", NotAnAddress("localhost"), 0},
    };
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char dir[] = "/tmp/config_reader_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/qebclient.config";
    for (const ServerCase& c : cases) {
        // The loop runs every row in one test, so this trace names the row in any failure message.
        SCOPED_TRACE("ip \"" + c.ip + "\", port \"" + c.port + "\"");
        {
            // The inner scope closes the stream, flushing the file before ReadConfigFile opens it.
            std::ofstream file(path);
            file << "<Config>\n  <QebClient>\n    <ServerTCPIP>" << c.ip << "</ServerTCPIP>\n    <ServerTCPPort>"
                 << c.port << "</ServerTCPPort>\n    <Frequency Mean=\"25\"/>\n  </QebClient>\n</Config>\n";
        }
        // Reset for each row, so that an accepted row cannot pass on values stored by an earlier
        // one.
        ResetRecord();
        ::testing::internal::CaptureStdout();
        const bool accepted = ReadConfigFile(path.c_str());
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
        // Acceptance must match exactly the rows that expect no output at all.
        EXPECT_EQ(accepted, c.output.empty());
        if (accepted) {
            // server_tcpip is a char array, so == here goes through std::string's comparison with
            // a C string and compares the text, not pointers.
            EXPECT_EQ(QebClientConfig.server_tcpip, c.ip);
            EXPECT_EQ(QebClientConfig.server_tcpport, c.stored_port);
        }
    }
    // Removes the single file reused by every row, then the now empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

// The record's fields are never written past their ends, whatever the file.
TEST(ConfigReaderFields, OverlongValuesLeaveTheFieldsAlone) {
    // Preloading the field with "kept" shows that the refused 100-character address is not copied
    // into it, not even in part.
    ResetRecord();
    std::strcpy(QebClientConfig.server_tcpip, "kept");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadConfigFile(
        (testing_support::SourceDir() + "/tests/camera_config/fixtures/ip_100_chars.config").c_str()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(QebClientConfig.server_tcpip, "kept");
}

}  // namespace
