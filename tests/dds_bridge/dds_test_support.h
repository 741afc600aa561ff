#pragma once
// What every DDS test shares: DDS only on loopback (Cyclone through its
// configuration, Fast DDS through the probe's own settings), a domain of
// the run's own, and the probe's output read back.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace dds_test {

// The lo interface only, multicast off, peers by unicast on 127.0.0.1.
constexpr char kLoopbackConfig[] =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

inline std::vector<std::string> LoopbackEnv() { return {std::string("CYCLONEDDS_URI=") + kLoopbackConfig}; }

// A domain apart from other runs on this computer.
inline int TestDomain() { return 100 + static_cast<int>(getpid() % 100); }

inline std::vector<std::string> BridgeArgs(const std::string& mode, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"dds_bridge", mode, "--domain", std::to_string(TestDomain())};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// The probe's lines that start with word, split at blanks.
inline std::vector<std::vector<std::string>> Lines(const std::string& output, const std::string& word) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        std::string part;
        while (words >> part) parts.push_back(part);
        if (!parts.empty() && parts[0] == word) lines.push_back(parts);
    }
    return lines;
}

// Waits until the probe printed at least n lines starting with word.
inline bool WaitForLines(testing_support::ChildProcess& probe, const std::string& word, size_t n,
                         int timeout_ms = testing_support::kPatientMs) {
    const long long end = testing_support::NowMs() + timeout_ms;
    while (Lines(probe.Output(), word).size() < n) {
        if (testing_support::NowMs() > end || !probe.Running()) return false;
        usleep(20000);
    }
    return true;
}

}  // namespace dds_test
