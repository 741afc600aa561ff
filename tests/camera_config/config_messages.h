#pragma once
// The configuration reader's messages for a value it refuses, as the tests
// of the reader and of the program expect them.
#include <string>

namespace config_messages {

inline std::string NotAnAddress(const std::string& value) {
    return "ERROR!!! ReadConfigFile() ServerTCPIP item \"" + value +
           "\" is not a dotted IPv4 address (four numbers from 0 to 255, such as 192.168.1.20; host names are not "
           "looked up) in the config file.\n";
}

inline std::string NotAPort(const std::string& value) {
    return "ERROR!!! ReadConfigFile() ServerTCPPort item \"" + value +
           "\" is not a port number from 1 to 65535 in the config file.\n";
}

inline std::string NotZeroOrOne(const std::string& value) {
    return "ERROR!!! ReadConfigFile() IsTraced attribute \"" + value +
           "\" is neither 0 (no trace) nor 1 (trace) in the config file.\n";
}

}  // namespace config_messages
