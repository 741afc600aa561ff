/*
 * Starts and stops the simulator and feeder programs as child processes, makes and inspects
 * shared-memory objects under block names, and counts this process's descriptors and shared-memory
 * mappings for leak checks. Each start helper calls ChildProcess::Start and then waits on that
 * process's output buffer for a ready line. For the simulators, the port is then parsed out of
 * that same buffer. Every wait is bounded by testing_support::kPatientMs, so a program that never
 * comes up gives 0 or false instead of hanging the test.
 */
#include "tests/faults/fault_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace faults {

namespace {

// Waits for the key and then a newline, so the whole number has been printed. atoi then stops at
// the newline: "listening on port 41523\n" gives 41523. A timeout on either wait gives 0.
int ListenPort(ChildProcess& process) {
    const std::string key = "listening on port ";
    if (!process.WaitForOutput(key, testing_support::kPatientMs) || !process.WaitForOutput("\n", testing_support::kPatientMs)) return 0;
    const std::string& out = process.Output();
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
}

// shm_open names take a leading slash: "DromvelSharedMemoryFile" becomes
// "/DromvelSharedMemoryFile".
std::string PosixName(const char* block_name) { return std::string("/") + block_name; }

}  // namespace

// Always in this order, so that two programs that take both cannot block
// each other.
int StartRobotSimulator(ChildProcess& robot, const std::vector<std::string>& options) {
    // Port 0 lets the simulator take a free port, which ListenPort then reads back from its
    // output.
    std::vector<std::string> argv = {"robot_simulator", "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!robot.Start(argv, {}, true)) return 0;
    return ListenPort(robot);
}

int StartCameraSimulator(ChildProcess& camera, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"camera_simulator", "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!camera.Start(argv, {}, true)) return 0;
    return ListenPort(camera);
}

std::string WriteCameraConfig(const std::string& dir, int port) {
    // Any file already at this path is overwritten.
    const std::string path = dir + "/qebclient.config";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config>\n  <QebClient>\n"
                        << "    <ServerTCPIP>127.0.0.1</ServerTCPIP>\n"
                        << "    <ServerTCPPort>" << port << "</ServerTCPPort>\n"
                        << "    <Frequency Mean=\"30\" Warning=\"1.0\"/>\n  </QebClient>\n</Config>\n";
    return path;
}

bool StartDromvelFeeder(ChildProcess& feeder, int port) {
    // True only once "Connection Ok!\n" is seen. A feeder that started but never connected gives
    // false and is left running for the caller to stop.
    return feeder.Start({"DromvelFeeder", "127.0.0.1", std::to_string(port)}, {"DROMVEL_DEFAULT_IP=127.0.0.1"},
                        true) &&
           feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs);
}

bool StartQebFeeder(ChildProcess& feeder, const std::string& config) {
    return feeder.Start({"QebFeeder", config}, {}, true) && feeder.WaitForOutput("Mean frequency", testing_support::kPatientMs);
}

int StopWithSigint(ChildProcess& process) {
    process.Signal(SIGINT);
    // The result is whatever Wait reports after kPatientMs, including the still-running case.
    return process.Wait(testing_support::kPatientMs);
}

bool MakeObject(const char* block_name, std::size_t size, unsigned char fill, bool foreign) {
    const std::string name = PosixName(block_name);
    // O_EXCL makes an existing object under the name a failure, never a reuse.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    void* view = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (view != MAP_FAILED) {
        std::memset(view, fill, size);
        munmap(view, size);
    } else {
        ok = false;
    }
    if (ok && foreign) ok = fchown(fd, 65534, 65534) == 0;  // nobody
    close(fd);
    // Any failure after creation unlinks the name, so no half-made object is left behind.
    if (!ok) shm_unlink(name.c_str());
    return ok;
}

void RemoveObject(const char* block_name) { shm_unlink(PosixName(block_name).c_str()); }

bool ObjectStat(const char* block_name, std::size_t* size, unsigned* uid) {
    struct stat st {};
    // POSIX shared-memory objects appear as files under /dev/shm, which is where their size and
    // owner are read.
    if (stat(("/dev/shm" + PosixName(block_name)).c_str(), &st) != 0) return false;
    *size = static_cast<std::size_t>(st.st_size);
    *uid = st.st_uid;
    return true;
}

int OpenDescriptors() {
    int n = 0;
    // If the directory can't be opened, n stays 0 and the result is -1.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // Skips "." and "..".
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

int MappingLines() {
    // Only shared-memory mappings: the allocator (and a sanitizer's) maps
    // and unmaps memory of its own as it likes.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        // Each mapping of a shared-memory object is one line naming its /dev/shm file.
        if (line.find("/dev/shm/") != std::string::npos) ++n;
    }
    return n;
}

std::string PicturesDir() { return testing_support::SourceDir() + "/tools/camera_simulator/pictures"; }

bool EndsWith(const std::string& text, const std::string& end) {
    // For "abc" and "bc", the comparison starts at index 1 over 2 characters. An empty end always
    // matches.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace faults
