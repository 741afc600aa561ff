#include "camera_producer/stream_client.h"

#include <cstdio>
#include <cstring>

#include "camera_producer/frame_cutter.h"
#include "camera_producer/http_reply.h"
#include "common/repeat_limiter.h"
#include "platform/stoppable_wait.h"
#include "platform/tcp.h"

SilenceWatch cameraSilence;

namespace {

constexpr uint16_t kSocketVersion = 0x0202;
constexpr char kDefaultPath[] = "/cameras/1?q=30";
constexpr char kRequestFormat[] = "GET %s HTTP/1.1\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n\r\n";
// Big receives: a picture of tens of KB arrives in one or two of them.
constexpr int kChunkBytes = 64 * 1024;

// Once a picture is in hand, at most this many waiting bytes are cut in
// search of a newer one, so that a server that floods us cannot hold the
// call: far more than a camera sends between two of our cycles.
constexpr int kDrainBytes = 4 * 1024 * 1024;

// Body bytes without a picture start after which the stream counts as
// lost: a part head without end, or a body that holds no JPEG at all,
// would otherwise be read for ever while its bytes keep the stall time-out
// away. Ten pictures' worth of bytes; between two pictures come only a
// part head and perhaps a few stray bytes.
constexpr int kLongestHunt = 1024 * 1024;

// A camera server that writes each part head and then its picture would
// wake us twice a picture, the first time for a head alone. So while no
// picture is under way, waits ask for the bytes that came before the last
// picture starts plus a few of the picture itself (the receive low mark).
// The few: part heads of one stream differ by a digit or two of a
// Content-Length, and no picture is shorter than the shortest one seen.
constexpr int kLowMarkMargin = 64;
// Marks above this are not set: between pictures came more than a part head.
constexpr int kLargestLowMark = 4096;
// A wait on a mark that sees nothing for this long goes on without it: the
// bytes in may already hold a whole picture (a part shorter than the ones
// before; then the mark is given up for the stream), or the camera paused.
constexpr int kLowMarkPatienceMs = 250;

// Why the stream ended.
enum Failure { kNoFailure, kClosed, kStalled, kReceiveFailed, kStopped, kEnded, kBadFraming, kNoPicture };

// Results of Receive beside byte counts.
constexpr int kReceiveStalled = -10;
constexpr int kReceiveStopped = -11;

const char* request_path = kDefaultPath;
int stall_timeout_ms = -1;

platform::Socket stream_socket = platform::kNoSocket;
uint8_t receive_buffer[kChunkBytes];
int32_t chunk_length = 0;
int32_t read_position = 0;
char request_buffer[512];
HttpReply reply;
// Body bytes in hand, inside receive_buffer, and how far they are cut.
const uint8_t* body = nullptr;
int body_length = 0;
int body_position = 0;
FrameCutter cutter;
// Body bytes looked through for a picture start since the latest picture.
int hunted = 0;
// The stream ended while a picture was delivered: the next call reports it.
Failure pending_failure = kNoFailure;
int receive_error = 0;
// The latest receive took all the socket held then (less than a full
// buffer, or nothing was waiting): a receive that may wait goes straight to
// the wait, and one that may not has nothing to find. Each receive that
// would only say "nothing yet" costs a system call a picture.
bool socket_emptied = false;
// The latest GetQEBNextFrame waited for the server.
bool waited = false;
// The receive low mark set on the socket (1: the system's default), and
// what this stream taught about it: the fewest bytes between two pictures,
// the shortest picture, and whether the mark is given up.
int low_mark = 1;
int64_t fewest_between = -1;
int32_t shortest_picture = kFrameCapacity;
bool low_mark_given_up = false;

void ForgetStream() {
    pending_failure = kNoFailure;
    socket_emptied = false;
    chunk_length = 0;
    read_position = 0;
    body = nullptr;
    body_length = 0;
    body_position = 0;
    reply.Reset();
    cutter.Reset();
    hunted = 0;
    fewest_between = -1;
    shortest_picture = kFrameCapacity;
    low_mark_given_up = false;
}

void SetLowMark(int bytes) {
    if (bytes == low_mark) return;
    if (platform::TcpSetReceiveLowMark(stream_socket, bytes)) {
        low_mark = bytes;
    } else {
        low_mark_given_up = true;
    }
}

// The low mark for a wait from here: the rest of the bytes that come
// before the next picture, and a few of it; 1 inside a picture, whose end
// may be only a few bytes away.
int WantedLowMark() {
    if (low_mark_given_up || fewest_between < 0 || cutter.InFrame()) return 1;
    const int64_t ahead = fewest_between - cutter.BytesSincePicture();
    const int64_t mark = ahead + (shortest_picture < kLowMarkMargin ? shortest_picture : kLowMarkMargin);
    return ahead > 0 && mark <= kLargestLowMark ? static_cast<int>(mark) : 1;
}

// Learns from a picture just cut (delivered or dropped).
void LearnFromPicture(int32_t length) {
    const int64_t between = cutter.LatestGap();
    if (between >= 0 && (fewest_between < 0 || between < fewest_between)) fewest_between = between;
    if (length < shortest_picture) shortest_picture = length;
}

void Report(Failure failure) {
    switch (failure) {
        case kClosed:
            printf("*** Camera server closed the connection.\n");
            break;
        case kStalled:
            printf("*** Camera stream stalled: no byte from the server for %g s.\n", stall_timeout_ms / 1000.0);
            break;
        case kReceiveFailed:
            printf("*** Camera stream receive failed (error %d).\n", receive_error);
            break;
        case kEnded:
            printf("*** Camera server ended its chunked stream.\n");
            break;
        case kBadFraming:
            printf("*** Camera stream: broken chunked transfer encoding.\n");
            break;
        case kNoPicture:
            printf("*** Camera stream: more than %d bytes without a picture start (FF D8).\n", kLongestHunt);
            break;
        case kStopped:
        case kNoFailure:
            break;
    }
    fflush(stdout);
}

// Waits until the server sends more, up to the stall time-out or until a
// stop: 0, or kReceiveStalled, kReceiveStopped or -1 (see receive_error).
int WaitForBytes() {
    SetLowMark(WantedLowMark());
    platform::WaitResult result;
    if (low_mark > 1) {
        const int patience_ms = stall_timeout_ms < 0 || stall_timeout_ms > kLowMarkPatienceMs ? kLowMarkPatienceMs
                                                                                               : stall_timeout_ms;
        result = platform::WaitReadable(stream_socket, patience_ms);
        if (result == platform::WaitResult::kTimedOut) {
            // Bytes below the mark mean that this stream's parts do not fit
            // it; none, a pause of the camera. The stall time-out counts
            // from the wait's start, and only a wait without the mark can
            // tell that no byte came.
            SetLowMark(1);
            result = platform::WaitReadable(stream_socket, 0);
            if (result == platform::WaitResult::kReady) low_mark_given_up = true;
            if (result == platform::WaitResult::kTimedOut) {
                result = WaitReadableWatched(stream_socket, stall_timeout_ms < 0 ? -1 : stall_timeout_ms - patience_ms,
                                             &cameraSilence);
            }
        }
    } else {
        result = WaitReadableWatched(stream_socket, stall_timeout_ms, &cameraSilence);
    }
    switch (result) {
        case platform::WaitResult::kReady:
            socket_emptied = false;
            return 0;
        case platform::WaitResult::kTimedOut:
            return kReceiveStalled;
        case platform::WaitResult::kStopped:
            return kReceiveStopped;
        case platform::WaitResult::kFailed:
            break;
    }
    receive_error = platform::LastError();
    return -1;
}

// One receive into the buffer: waits (up to the stall time-out, or until a
// stop) only when wait is set, else kNothingWaiting when nothing is there.
int Receive(bool wait) {
    for (;;) {
        if (!socket_emptied) {
            const int n = platform::TcpReceiveNow(stream_socket, receive_buffer, kChunkBytes);
            socket_emptied = n == platform::kNothingWaiting || (n > 0 && n < kChunkBytes);
            if (n != platform::kNothingWaiting) {
                if (n < 0) receive_error = platform::LastError();
                return n;
            }
        }
        if (!wait) return platform::kNothingWaiting;
        waited = true;
        const int waited_for = WaitForBytes();
        if (waited_for != 0) return waited_for;
    }
}

Failure FailureOf(int received) {
    if (received == 0) return kClosed;
    if (received == kReceiveStalled) return kStalled;
    if (received == kReceiveStopped) return kStopped;
    return kReceiveFailed;
}

}  // namespace

void QebStreamClient::Configure(const char* path, int stall_ms) {
    request_path = path;
    stall_timeout_ms = stall_ms;
}

bool QebStreamClient::Connect(int32_t port, const char* ip) {
    uint16_t granted = 0;
    if (platform::StartSockets(kSocketVersion, &granted) != 0) return false;
    if (granted != kSocketVersion) {
        platform::StopSockets();
        return false;
    }
    // A new connection starts a new stream.
    if (stream_socket != platform::kNoSocket) platform::TcpClose(stream_socket);
    ForgetStream();
    stream_socket = platform::TcpSocket();
    low_mark = 1;
    if (stream_socket == platform::kNoSocket) return false;
    if (platform::TcpConnectWithin(stream_socket, static_cast<uint16_t>(port & 0xFFFF), ip, stall_timeout_ms) == 0) {
        return true;
    }
    platform::TcpClose(stream_socket);
    stream_socket = platform::kNoSocket;
    return false;
}

bool QebStreamClient::StartStreaming() {
    const int length = snprintf(request_buffer, sizeof request_buffer, kRequestFormat, request_path);
    if (length < 0 || length >= static_cast<int>(sizeof request_buffer)) return false;
    if (platform::TcpSend(stream_socket, request_buffer, length) != length) return false;
    // The head: status line and headers, in as many receives as it takes
    // up to its limit.
    // Body bytes that came with it stay in the buffer for the first picture.
    for (;;) {
        if (read_position >= chunk_length) {
            const int n = Receive(true);
            if (n <= 0) {
                const Failure failure = FailureOf(n);
                if (failure == kClosed) {
                    printf("*** Camera server closed the connection before the end of its reply's head.\n");
                } else {
                    Report(failure);
                }
                return false;
            }
            chunk_length = n;
            read_position = 0;
        }
        const HttpStep step = reply.Read(receive_buffer, chunk_length, &read_position, &body, &body_length);
        if (step == kHttpHeadDone) break;
        if (step == kHttpHeadTooLong) {
            printf("*** Camera server's reply head is longer than %d bytes: given up.\n", kLongestHead);
            fflush(stdout);
            return false;
        }
    }
    if (reply.StatusCode() != 200) {
        printf("*** Camera server replied \"%s\", not 200 OK.\n", reply.StatusLine());
        fflush(stdout);
        return false;
    }
    return true;
}

namespace {

// The fetch of GetQEBNextFrame and GetQEBNextFrameInPlace. With in_place,
// a picture delivered whole from the receive buffer is left there and
// *in_place points at it, until a receive could overwrite it. A dropped
// picture is said through oversize_lines.
int32_t Fetch(int32_t* out, uint8_t** in_place, RepeatLimiter* oversize_lines) {
    if (pending_failure != kNoFailure) {
        Report(pending_failure);
        return 0;
    }
    waited = false;
    int32_t delivered = 0;
    int drained = 0;
    Failure failure = kNoFailure;
    // Time has passed since the last call (the pacing wait): the camera's
    // next picture is most likely in, so look before waiting.
    socket_emptied = false;
    for (;;) {
        if (body_position < body_length) {
            const int examined_from = body_position;
            const CutResult r = cutter.Cut(body, body_length, &body_position);
            // Only a cut that ends outside a picture looked for a start all along.
            hunted = r == kCutNeedMore && !cutter.InFrame() ? hunted + (body_position - examined_from) : 0;
            if (hunted > kLongestHunt) {
                failure = kNoPicture;
                break;
            }
            if (r == kCutFrame) {
                // A newer picture replaces the one in hand.
                delivered = cutter.FrameLength();
                LearnFromPicture(delivered);
                *out = delivered;
                if (in_place != nullptr && cutter.FrameInChunk()) {
                    *in_place = receive_buffer + (cutter.Frame() - receive_buffer);  // body lies in receive_buffer
                } else {
                    if (in_place != nullptr) *in_place = nullptr;
                    std::memcpy(out + 1, cutter.Frame(), static_cast<size_t>(delivered));
                }
            } else if (r == kCutDropped) {
                LearnFromPicture(kFrameCapacity);
                if (oversize_lines->PassNow()) {
                    printf("*** Picture of %lld bytes dropped: longer than the %d bytes a picture may have, looking "
                           "for the next one.\n",
                           static_cast<long long>(cutter.DroppedLength()), kFrameCapacity);
                    oversize_lines->PrintHeldBack();
                    fflush(stdout);
                }
            }
            continue;
        }
        if (read_position < chunk_length) {
            body_position = 0;
            body_length = 0;
            const HttpStep step = reply.Read(receive_buffer, chunk_length, &read_position, &body, &body_length);
            if (step == kHttpEnd || step == kHttpBadFraming) {
                failure = step == kHttpEnd ? kEnded : kBadFraming;
                break;
            }
            continue;
        }
        // Everything in hand is cut: receive more, waiting only while no
        // picture is in hand.
        if (delivered != 0 && drained >= kDrainBytes) break;
        if (in_place != nullptr && *in_place != nullptr && !socket_emptied) {
            // The receive below may take new bytes over it.
            std::memcpy(out + 1, *in_place, static_cast<size_t>(delivered));
            *in_place = nullptr;
        }
        const int n = Receive(delivered == 0);
        if (n == platform::kNothingWaiting) break;
        if (n <= 0) {
            failure = FailureOf(n);
            break;
        }
        if (delivered != 0) drained += n;
        chunk_length = n;
        read_position = 0;
    }
    if (failure != kNoFailure) {
        chunk_length = 0;
        read_position = 0;
        body_length = 0;
        body_position = 0;
        if (delivered != 0) {
            pending_failure = failure;
        } else {
            Report(failure);
        }
    }
    return delivered;
}

}  // namespace

int32_t QebStreamClient::GetQEBNextFrame(int32_t* out) { return Fetch(out, nullptr, &oversize_lines_); }

int32_t QebStreamClient::GetQEBNextFrameInPlace(int32_t* out, uint8_t** picture, int* headroom) {
    uint8_t* in_place = nullptr;
    const int32_t delivered = Fetch(out, &in_place, &oversize_lines_);
    *picture = delivered > 0 ? in_place : nullptr;
    *headroom = *picture != nullptr ? static_cast<int>(*picture - receive_buffer) : 0;
    return delivered;
}

bool QebStreamClient::WaitedForServer() const { return waited; }

void QebStreamClient::WaitForServer() {
    if (pending_failure != kNoFailure || read_position < chunk_length || body_position < body_length) return;
    // A stop is left to the fetch, whose own wait then ends at once.
    const int waited_for = WaitForBytes();
    if (waited_for != 0 && waited_for != kReceiveStopped) pending_failure = FailureOf(waited_for);
}

void QebStreamClient::Close() {
    if (stream_socket != platform::kNoSocket) platform::TcpClose(stream_socket);
    stream_socket = platform::kNoSocket;
    platform::StopSockets();
}

void QebStreamClient::Reset() {
    std::memset(receive_buffer, 0, sizeof receive_buffer);
    ForgetStream();
}

void QebStreamClient::Interrupt() { platform::RaiseStopLatch(); }
