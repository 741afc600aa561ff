#include "camera_producer/stream_client.h"

#include <cstdio>
#include <cstring>

#include "camera_producer/frame_cutter.h"
#include "platform/tcp.h"

namespace {

constexpr uint16_t kSocketVersion = 0x0202;
constexpr char kRequestText[] = "GET /cameras/1?q=30 HTTP/1.1\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n\r\n";
constexpr int kRequestBytes = 73;
constexpr int kReplyBytes = 132;
constexpr int kChunkBytes = 1024;
static_assert(sizeof(kRequestText) - 1 == kRequestBytes, "the request is sent whole, without its zero");

// Once a picture is in hand, at most this many waiting chunks are cut in
// search of a newer one, so that a server that floods us cannot hold the
// call: 1 MiB, far more than a camera sends between two of our cycles.
constexpr int kDrainChunks = 1024;

volatile platform::Socket stream_socket = platform::kNoSocket;
uint8_t receive_buffer[kChunkBytes];
int32_t chunk_length = 0;
int32_t read_position = 0;
char request_buffer[200];
FrameCutter cutter;
// A receive failed or the server closed while a picture was delivered: the
// next call reports it.
bool stream_failed = false;

}  // namespace

bool QebStreamClient::Connect(int32_t port, const char* ip) {
    uint16_t granted = 0;
    if (platform::StartSockets(kSocketVersion, &granted) != 0) return false;
    if (granted != kSocketVersion) {
        platform::StopSockets();
        return false;
    }
    // A new connection starts a new stream.
    stream_failed = false;
    chunk_length = 0;
    read_position = 0;
    cutter.Reset();
    stream_socket = platform::TcpSocket();
    if (stream_socket == platform::kNoSocket) return false;
    return platform::TcpConnect(stream_socket, static_cast<uint16_t>(port & 0xFFFF), ip) == 0;
}

bool QebStreamClient::StartStreaming() {
    snprintf(request_buffer, sizeof request_buffer, "%s", kRequestText);
    if (platform::TcpSend(stream_socket, request_buffer, kRequestBytes) == -1) return false;
    // The reply's start is read once and never scanned: the chunk length and
    // read position stay 0, so the next receive overwrites it.
    return platform::TcpReceive(stream_socket, receive_buffer, kReplyBytes) != -1;
}

int32_t QebStreamClient::GetQEBNextFrame(int32_t* out) {
    if (stream_failed) return 0;
    int32_t delivered = 0;
    int drained = 0;
    for (;;) {
        if (read_position >= chunk_length) {
            int n;
            if (delivered == 0) {
                n = platform::TcpReceive(stream_socket, receive_buffer, kChunkBytes);
            } else {
                // A picture is in hand: cut only what is already waiting.
                if (drained == kDrainChunks) break;
                ++drained;
                n = platform::TcpReceiveNow(stream_socket, receive_buffer, kChunkBytes);
                if (n == platform::kNothingWaiting) break;
            }
            if (n <= 0) {
                chunk_length = 0;
                read_position = 0;
                if (delivered == 0) return 0;
                stream_failed = true;
                break;
            }
            chunk_length = n;
            read_position = 0;
        }
        const CutResult r = cutter.Cut(receive_buffer, chunk_length, &read_position);
        if (r == kCutFrame) {
            // A newer picture replaces the one in hand.
            delivered = cutter.FrameLength();
            *out = delivered;
            std::memcpy(out + 1, cutter.Frame(), static_cast<size_t>(delivered));
        } else if (r == kCutDropped) {
            printf("*** Picture longer than %d bytes dropped, looking for the next one.\n", kFrameCapacity);
            fflush(stdout);
        }
    }
    return delivered;
}

void QebStreamClient::Close() {
    if (stream_socket != platform::kNoSocket) platform::TcpClose(stream_socket);
    stream_socket = platform::kNoSocket;
    platform::StopSockets();
}

void QebStreamClient::Reset() {
    std::memset(receive_buffer, 0, sizeof receive_buffer);
    read_position = 0;
    chunk_length = 0;
    cutter.Reset();
}

void QebStreamClient::Interrupt() { platform::TcpShutdown(stream_socket); }
