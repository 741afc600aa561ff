/*
 * Starts build programs as children whose output and errors share one non-blocking pipe. Drain
 * appends from that pipe to a buffer that Output, WaitForOutput and Wait all fill and read.
 * status_ stays -3 until waitpid reaps the child; after that, Wait, Running and Signal rely on the
 * cached status instead of the pid.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {

std::string BinDir() { return DQ_BIN_DIR; }
std::string SourceDir() { return DQ_SOURCE_DIR; }

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so timeouts are not moved by changes to the wall clock.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && Running()) {
        kill(pid_, SIGKILL);
        Wait(5000);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (in_fd_ >= 0) close(in_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         bool stdin_null, const std::string& work_dir) {
    int out[2];
    int in[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of the executed program; the copies that dup2 places
    // on 0, 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (!stdin_null && pipe2(in, O_CLOEXEC) != 0) return false;
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) program = BinDir() + "/" + program;

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        if (stdin_null) {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        dup2(out[1], 2);
        setpgid(0, 0);  // no terminal signals from the test's own terminal
        if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each entry is copied onto the heap to outlive
        // the loop's string.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args[0] = const_cast<char*>(program.c_str());
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    // The parent closes its write end so the pipe reads end of file once the child is gone;
    // non-blocking reads let Drain empty the pipe without stalling.
    close(out[1]);
    out_fd_ = out[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    if (!stdin_null) {
        close(in[0]);
        in_fd_ = in[1];
    }
    return true;
}

void ChildProcess::Write(const std::string& text) {
    if (in_fd_ < 0) return;
    // With SIGPIPE ignored, writing to a child that has closed its input fails with an error
    // instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    ssize_t r = write(in_fd_, text.data(), text.size());
    (void)r;
}

void ChildProcess::CloseInput() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

void ChildProcess::Drain(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd p{out_fd_, POLLIN, 0};
    // Waits at most timeout_ms for the first bytes, then reads until end of file or until the
    // non-blocking read finds nothing more.
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        output_.append(buf, static_cast<size_t>(n));
    }
}

const std::string& ChildProcess::Output() {
    Drain(0);
    return output_;
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeout_ms) {
    long long end = NowMs() + timeout_ms;
    for (;;) {
        Drain(0);
        if (output_.find(text) != std::string::npos) return true;
        long long left = end - NowMs();
        if (left <= 0) return false;
        Drain(static_cast<int>(left < 50 ? left : 50));
    }
}

int ChildProcess::Wait(int timeout_ms) {
    if (status_ != -3) return status_;
    long long end = NowMs() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            Drain(0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return status_;
        }
        if (NowMs() >= end) return -2;
        // Draining while waiting keeps the pipe from filling, so a child blocked on a full pipe
        // can go on and exit; it also serves as the 10 ms pause.
        Drain(10);
    }
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0 && status_ == -3) kill(pid_, sig);
}

bool ChildProcess::Running() {
    if (status_ != -3) return false;
    // A zero-timeout Wait reaps a child that has just ended and otherwise returns -2.
    return Wait(0) == -2;
}

int ListenLoopback(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back.
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 8);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int FreeLoopbackPort() {
    int port = 0;
    close(ListenLoopback(&port));
    return port;
}

}  // namespace testing_support
