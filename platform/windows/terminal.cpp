#include "platform/terminal.h"

#include "platform/line_stamper.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// A console that takes escape sequences once asked to (Windows 10 on).
bool OutputIsTerminal() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) == 0) return false;
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// This C runtime has no line buffering: its _IOLBF is full buffering, and
// with a size of 0 it is an invalid parameter. Unbuffered, every character
// is written at once, so a line is whole at its reader when its end is.
void UseLineBufferedOutput(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

namespace {

// One stream whose lines get their time: its descriptor now writes into a
// pipe, and a thread copies the pipe to where the stream went before.
struct StampedStream {
    int fd = -1;
    int read_end = -1;
    int original = -1;
    HANDLE thread = nullptr;
    LineStamper stamper;  // the copy's place in its lines
};

StampedStream stamped[2];

void WriteAll(int fd, const char* data, unsigned length) {
    while (length > 0) {
        const int n = _write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= static_cast<unsigned>(n);
    }
}

// "YYYY-MM-DD HH:MM:SS.mmm " in local time.
unsigned FormatNow(char* out, size_t size) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return static_cast<unsigned>(std::snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear, now.wMonth,
                                               now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds));
}

DWORD WINAPI CopyWithStamps(void* argument) {
    StampedStream* s = static_cast<StampedStream*>(argument);
    char in[4096];
    for (;;) {
        const int n = _read(s->read_end, in, sizeof in);
        if (n <= 0) break;
        s->stamper.Copy(in, static_cast<size_t>(n), FormatNow, [s](const char* piece, size_t length) {
            WriteAll(s->original, piece, static_cast<unsigned>(length));
        });
    }
    return 0;
}

void FinishStampedLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (StampedStream& s : stamped) {
        if (s.thread == nullptr) continue;
        _dup2(s.original, s.fd);  // closes the pipe's last write end: the copier sees its end
        WaitForSingleObject(s.thread, INFINITE);
        CloseHandle(s.thread);
        _close(s.read_end);
        s.thread = nullptr;
    }
}

bool Stamp(StampedStream* s, int fd) {
    int ends[2];
    if (_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0) return false;
    s->fd = fd;
    s->read_end = ends[0];
    s->original = _dup(fd);
    if (s->original < 0 || _dup2(ends[1], fd) != 0) return false;
    _close(ends[1]);
    s->thread = CreateThread(nullptr, 0, CopyWithStamps, s, 0, nullptr);
    if (s->thread == nullptr) {
        _dup2(s->original, fd);
        errno = EAGAIN;
        return false;
    }
    return true;
}

}  // namespace

bool TimestampLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (!Stamp(&stamped[0], 1) || !Stamp(&stamped[1], 2)) {
        const int error = errno;
        FinishStampedLines();
        std::fprintf(stderr, "*** Cannot put the time before each line: %s\n", std::strerror(error));
        return false;
    }
    std::atexit(FinishStampedLines);
    return true;
}

}  // namespace platform
