#pragma once
// Test helper: starts a program of the build as a separate process, feeds
// and reads its standard streams, and always ends it by its pid.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// How long a test waits for what must happen: a busy machine can be slow,
// and the bound only ends a test that fails, never one that passes.
constexpr int kPatientMs = 30000;

// Directory of the built programs (bin/) and of the source tree.
std::string BinDir();
std::string SourceDir();

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills the process if it still runs

    // argv[0] is a program name in BinDir() or a path. env: extra
    // NAME=value entries. Standard output and error go to one pipe that
    // Output() reads; standard input is a pipe unless stdin_null.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               bool stdin_null = false, const std::string& work_dir = "");

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input; CloseInput() sends end of input.
    void Write(const std::string& text);
    void CloseInput();

    // Reads what is there now (never waits) and returns all output so far.
    const std::string& Output();

    // Waits until the output holds text; false after timeout_ms.
    bool WaitForOutput(const std::string& text, int timeout_ms);

    // Waits for the end of the process; returns its exit status, or -1 on
    // a signal death, or -2 after timeout_ms (the process keeps running).
    int Wait(int timeout_ms);

    void Signal(int sig);
    bool Running();

private:
    void Drain(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -3;
    std::string output_;
};

// A free loopback TCP port (bound and released; good enough for tests).
int FreeLoopbackPort();

// A listening TCP socket on 127.0.0.1 at a port the system picks; its port
// goes to *port. For the tests' fake peers.
int ListenLoopback(int* port);

// Milliseconds of a monotonic clock.
long long NowMs();

}  // namespace testing_support
