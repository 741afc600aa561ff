#include "platform/terminal.h"

#include "platform/line_stamper.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void UseLineBufferedOutput(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ); }

namespace {

// One stream whose lines get their time: its descriptor now writes into a
// pipe, and a thread copies the pipe to where the stream went before.
struct StampedStream {
    int fd = -1;          // STDOUT_FILENO or STDERR_FILENO
    int read_end = -1;    // the pipe the stream writes into
    int original = -1;    // where the stream went before
    pthread_t thread;
    bool running = false;
    LineStamper stamper;  // the copy's place in its lines
};

StampedStream stamped[2];

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm " in local time; 24 characters.
size_t FormatNow(char* out, size_t size) {
    timeval now;
    gettimeofday(&now, nullptr);
    tm local;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    const size_t n = strftime(out, size, "%Y-%m-%d %H:%M:%S", &local);
    const int m = snprintf(out + n, size - n, ".%03d ", static_cast<int>(now.tv_usec / 1000));
    return n + static_cast<size_t>(m);
}

void* CopyWithStamps(void* argument) {
    StampedStream* s = static_cast<StampedStream*>(argument);
    char in[4096];
    for (;;) {
        const ssize_t n = read(s->read_end, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s->stamper.Copy(in, static_cast<size_t>(n), FormatNow,
                        [s](const char* piece, size_t length) { WriteAll(s->original, piece, length); });
    }
    return nullptr;
}

// At exit: the last lines through the pipes, then the streams back where
// they were.
void FinishStampedLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (StampedStream& s : stamped) {
        if (!s.running) continue;
        dup2(s.original, s.fd);  // closes the pipe's last write end: the copier sees its end
        pthread_join(s.thread, nullptr);
        close(s.read_end);
        s.running = false;
    }
}

bool Stamp(StampedStream* s, int fd) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    s->fd = fd;
    s->read_end = ends[0];
    s->original = dup(fd);
    if (s->original < 0 || dup2(ends[1], fd) < 0) return false;
    close(ends[1]);
    // The copier takes no signal: a stop signal must interrupt the waits of
    // the program's own threads, as without the copier.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&s->thread, nullptr, CopyWithStamps, s);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        dup2(s->original, fd);
        errno = created;
        return false;
    }
    s->running = true;
    return true;
}

}  // namespace

bool TimestampLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (!Stamp(&stamped[0], STDOUT_FILENO) || !Stamp(&stamped[1], STDERR_FILENO)) {
        const int error = errno;
        FinishStampedLines();
        std::fprintf(stderr, "*** Cannot put the time before each line: %s\n", std::strerror(error));
        return false;
    }
    std::atexit(FinishStampedLines);
    return true;
}

}  // namespace platform
