/*
 * Serves the live view over libmicrohttpd, with one thread per connection, GET and HEAD only: the
 * page, status JSON, the newest robot sample, the newest picture, an MJPEG stream and server-sent
 * events. OnRequest screens header size, target length, Host and method before it routes. Each
 * stream object is handed to the library through ReadStream and EndStream; it blocks in its feed's
 * WaitNewer and holds one place in Feeds::streams until the library frees it. HeadWatch, fed by
 * the connection notifications, shuts down sockets whose request head comes too late. Start starts
 * HeadWatch before the daemon, and Stop stops the daemon before HeadWatch.
 */
#include "tools/live_view/http_routes.h"

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "tools/live_view/live_page.h"
#include "tools/live_view/state_json.h"

namespace live_view {

namespace {

using Clock = std::chrono::steady_clock;

// Must match "boundary=dqframe" in the content type that ServePictureStream sends.
constexpr char kBoundary[] = "dqframe";
// A stream ends once its producer has been gone this long, so that clients
// that left meanwhile do not hold threads until the producer returns.
constexpr int kStreamWaitMs = 500;
// With waits of 500 ms, six timed-out waits in a row while the producer is not alive end a stream
// after about 3 s.
constexpr int kGoneRoundsBeforeEnd = 6;
constexpr int kStatusEveryMs = 1000;
// Larger header totals are refused with 431, and longer targets (next line) with 414.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxTargetBytes = 8192;
// The most bytes the library asks a stream for in one Read.
constexpr size_t kStreamBlock = 64 * 1024;
// Stack size of each connection thread.
constexpr size_t kThreadStack = 512 * 1024;

// Status text for Refuse; any status not listed reads "Error".
const char* Reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// One of the kMaxStreams places, held for the life of a stream.
bool TakeStreamPlace(std::atomic<int>& streams) {
    // The counter is raised first and lowered again when the old value was already at the limit. A
    // place is kept only when the value seen was below kMaxStreams; the stream's destructor gives
    // it back.
    if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        return false;
    }
    return true;
}

// Text built whole, handed to the library in pieces of its size.
class Outgoing {
public:
    // An empty buffer counts as done, so Read builds the next piece before sending.
    bool Done() const { return sent_ >= bytes_.size(); }
    void Set(const char* data, size_t size) {
        bytes_.assign(data, data + size);
        sent_ = 0;
    }
    void Append(const char* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    void Reserve(size_t size) { bytes_.reserve(size); }
    // Copies at most max bytes from where the last call stopped.
    ssize_t Give(char* buffer, size_t max) {
        const size_t n = std::min(max, bytes_.size() - sent_);
        std::memcpy(buffer, bytes_.data() + sent_, n);
        sent_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::vector<char> bytes_;
    size_t sent_ = 0;
};

// One /camera.mjpg client: each new picture as one part, built whole in
// this client's own buffer and sent at this client's pace; pictures that
// came while it was sending are skipped.
class PictureStream {
public:
    PictureStream(CameraFeed& camera, std::atomic<int>& streams)
        : camera_(camera), streams_(streams), picture_(new dq_picture) {
        // Room for the largest picture plus its head and boundary: the head fits 319 bytes and the
        // tail 13, so appends do not reallocate.
        part_.Reserve(DQ_JPEG_CAPACITY + 512);
    }
    // The stream is deleted by EndStream (or by SendStream on failure), which returns the place
    // taken in TakeStreamPlace.
    ~PictureStream() { streams_.fetch_sub(1); }
    PictureStream(const PictureStream&) = delete;
    PictureStream& operator=(const PictureStream&) = delete;

    // Waits here for the next picture: each connection has its own thread.
    ssize_t Read(char* buffer, size_t max) {
        // Loops until there are bytes to give; a time-out only counts rounds.
        while (part_.Done()) {
            const WaitEnd end = camera_.WaitNewer(session_, frame_id_, kStreamWaitMs, picture_.get());
            if (end == WaitEnd::kStopping) return MHD_CONTENT_READER_END_OF_STREAM;
            if (end == WaitEnd::kTimedOut) {
                // A live but slow producer resets the count, so only consecutive rounds with the
                // producer gone end the stream.
                gone_rounds_ = camera_.Status().producer_alive ? 0 : gone_rounds_ + 1;
                if (gone_rounds_ >= kGoneRoundsBeforeEnd) return MHD_CONTENT_READER_END_OF_STREAM;
                continue;
            }
            gone_rounds_ = 0;
            // The next wait skips this picture; pictures that came while it was being sent are
            // replaced by the newest one.
            session_ = picture_->stamp.session;
            frame_id_ = picture_->stamp.frame_id;
            BuildPart();
        }
        return part_.Give(buffer, max);
    }

private:
    // Headers, picture and the next boundary at once: a browser shows a
    // part only when the boundary after it has come.
    void BuildPart() {
        char head[320];
        const dq_stamp& s = picture_->stamp;
        // Only the first part opens with "--dqframe\r\n"; every later part relies on the boundary
        // appended to the end of the part before it.
        int n = std::snprintf(head, sizeof head,
                              "%s%s%sContent-Type: image/jpeg\r\nContent-Length: %d\r\n"
                              "X-Frame-Id: %d\r\nX-Session: %" PRIu64 "\r\nX-Stamp: %d.%06d\r\n\r\n",
                              first_ ? "--" : "", first_ ? kBoundary : "", first_ ? "\r\n" : "", picture_->length,
                              s.frame_id, s.session, s.stamp_sec, s.stamp_usec);
        // snprintf gives a negative value on error and the untruncated length on overflow; both
        // are clamped to what head holds.
        if (n < 0) n = 0;
        if (n >= static_cast<int>(sizeof head)) n = sizeof head - 1;
        first_ = false;
        part_.Set(head, static_cast<size_t>(n));
        // The length was already clamped to 0..DQ_JPEG_CAPACITY when the feed copied the picture.
        part_.Append(reinterpret_cast<const char*>(picture_->jpeg), static_cast<size_t>(picture_->length));
        const char tail[] = "\r\n--";
        part_.Append(tail, sizeof tail - 1);
        part_.Append(kBoundary, sizeof kBoundary - 1);
        part_.Append("\r\n", 2);
    }

    CameraFeed& camera_;
    std::atomic<int>& streams_;
    std::unique_ptr<dq_picture> picture_;
    Outgoing part_;
    uint64_t session_ = 0;  // 0: the newest picture first
    int32_t frame_id_ = 0;
    int gone_rounds_ = 0;
    bool first_ = true;
};

// One /events client: each new robot sample as a message, and the blocks'
// state as a "status" event once a second (which also finds clients that
// left).
class EventStream {
public:
    explicit EventStream(Feeds& feeds) : feeds_(feeds) {}
    // Gives back the stream place when the library deletes the stream.
    ~EventStream() { feeds_.streams.fetch_sub(1); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    ssize_t Read(char* buffer, size_t max) {
        // Time-outs return kTimedOut and simply loop; only a stop ends the stream.
        while (text_.Done()) {
            const WaitEnd end = Next();
            if (end == WaitEnd::kStopping) return MHD_CONTENT_READER_END_OF_STREAM;
        }
        return text_.Give(buffer, max);
    }

private:
    WaitEnd Next() {
        const auto now = Clock::now();
        // The first call sends a status at once, led by "retry: 1000", which sets the browser's
        // reconnect delay to 1000 ms.
        if (first_ || now >= next_status_) {
            std::string text = first_ ? "retry: 1000\n\n" : "";
            first_ = false;
            next_status_ = now + std::chrono::milliseconds(kStatusEveryMs);
            text += "event: status\ndata: " +
                    StatusJson(feeds_.robot.Status(), feeds_.camera.Status(), feeds_.streams) + "\n\n";
            text_.Set(text.data(), text.size());
            return WaitEnd::kNew;
        }
        // Waits for a sample only until the next status is due; 400 ms left gives a wait of 401
        // ms, after which Next() sends the status.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_status_ - now).count();
        const WaitEnd end = feeds_.robot.WaitNewer(session_, frame_id_, static_cast<int>(left) + 1, &sample_);
        if (end != WaitEnd::kNew) return end;
        session_ = sample_.stamp.session;
        frame_id_ = sample_.stamp.frame_id;
        // Sent without an event name, so the browser delivers it as the default "message" event.
        const std::string text = "data: " + RobotJson(sample_) + "\n\n";
        text_.Set(text.data(), text.size());
        return end;
    }

    Feeds& feeds_;
    Outgoing text_;
    RobotItem sample_{};
    uint64_t session_ = 0;
    int32_t frame_id_ = 0;
    bool first_ = true;
    Clock::time_point next_status_{};
};

// The position argument is ignored: the stream is read strictly in order.
template <class Stream>
ssize_t ReadStream(void* stream, uint64_t, char* buffer, size_t max) {
    return static_cast<Stream*>(stream)->Read(buffer, max);
}

// The library's free callback for a stream response; deleting the stream returns its place.
template <class Stream>
void EndStream(void* stream) {
    delete static_cast<Stream*>(stream);
}

// Frees the picture behind a /camera.jpg answer once the library is done sending it.
void DeletePicture(void* picture) { delete static_cast<dq_picture*>(picture); }

// Closes, with shutdown, connections that have not sent a whole request
// head kHeadSeconds after they opened or after their previous answer: the
// library's own time-out restarts with every byte, so a client dribbling a
// byte a second would hold its connection for ever.
class HeadWatch {
public:
    void Start() { thread_ = std::thread([this] { Run(); }); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The library calls these from connection threads. The socket stays
    // open until Closed() has returned, so Run() never shuts down a
    // number that was already reused.
    void Opened(MHD_Connection* connection, void** context) {
        // The socket number is looked up before the lock is taken.
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        std::lock_guard<std::mutex> lock(mutex_);
        // The first free slot's address becomes the connection's socket context, which Context()
        // finds again later.
        for (Slot& slot : slots_) {
            if (slot.used) continue;
            slot.used = true;
            slot.socket = info != nullptr ? info->connect_fd : platform::kNoSocket;
            slot.waiting = true;
            slot.since = Clock::now();
            *context = &slot;
            return;
        }
        *context = nullptr;  // never: the library accepts at most kMaxConnections
    }
    // Frees the slot when the connection ends.
    void Closed(void* context) { Set(context, false, false); }
    // The head has come: the clock stops for this connection.
    void HeadDone(MHD_Connection* connection) { Set(Context(connection), true, false); }
    // After an answer the connection waits for its next head, so the clock starts again for
    // keep-alive clients.
    void AnswerDone(MHD_Connection* connection) { Set(Context(connection), true, true); }

private:
    struct Slot {
        bool used = false;
        bool waiting = false;
        platform::Socket socket = platform::kNoSocket;
        Clock::time_point since;
    };

    static void* Context(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? info->socket_context : nullptr;
    }

    void Set(void* context, bool used, bool waiting) {
        // Connections without a slot are not watched.
        if (context == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = *static_cast<Slot*>(context);
        slot.used = used;
        slot.waiting = waiting;
        slot.since = Clock::now();
    }

    // Checks every 250 ms, so a late head is cut between kHeadSeconds and about a quarter second
    // after; a spurious wake only adds a pass.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            const auto too_old = Clock::now() - std::chrono::seconds(kHeadSeconds);
            for (Slot& slot : slots_) {
                if (!slot.used || !slot.waiting || slot.since > too_old) continue;
                // Cleared so each late slot is shut down only once.
                slot.waiting = false;
                // Shutdown, not close: the library still owns the descriptor and closes it itself.
                if (slot.socket != platform::kNoSocket) platform::TcpShutdown(slot.socket);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Slot slots_[kMaxConnections];
    std::thread thread_;
};

}  // namespace

// Shared by every callback through the library's cls pointer.
struct Server::State {
    State(Feeds& f, HostRule rule) : feeds(f), host_rule(std::move(rule)) {}
    Feeds& feeds;
    const HostRule host_rule;
    HeadWatch watch;
    MHD_Daemon* daemon = nullptr;
    int port = 0;
};

namespace {

MHD_Result Send(MHD_Connection* connection, int status, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;  // out of memory: the library closes the connection
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    // The queued response keeps its own reference in the library, so this one can be dropped at
    // once.
    MHD_destroy_response(response);
    return queued;
}

// MUST_COPY lets body go out of scope as soon as this returns.
MHD_Response* Copied(const std::string& body, const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) MHD_add_response_header(response, "Content-Type", type);
    return response;
}

MHD_Response* NoStore(MHD_Response* response) {
    if (response != nullptr) MHD_add_response_header(response, "Cache-Control", "no-store");
    return response;
}

// A refused request closes its connection, so that a body sent along is
// never read as the next request.
MHD_Result Refuse(MHD_Connection* connection, int status) {
    MHD_Response* response = Copied(std::to_string(status) + " " + Reason(status) + "\n", "text/plain");
    if (response != nullptr) {
        MHD_add_response_header(response, "Connection", "close");
        if (status == 405) MHD_add_response_header(response, "Allow", "GET, HEAD");
    }
    return Send(connection, status, response);
}

// A 503 that carries the status JSON, so the client sees why, and asks for a retry after 1 s.
MHD_Result Unavailable(MHD_Connection* connection, const std::string& json) {
    MHD_Response* response = NoStore(Copied(json, "application/json"));
    if (response != nullptr) MHD_add_response_header(response, "Retry-After", "1");
    return Send(connection, 503, response);
}

MHD_Result ServePage(MHD_Connection* connection) {
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(kLivePage), const_cast<char*>(kLivePage), MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) {
        MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
        MHD_add_response_header(response, "Cache-Control", "no-cache");
        MHD_add_response_header(
            response, "Content-Security-Policy",
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:");
    }
    return Send(connection, 200, response);
}

MHD_Result ServeStatus(MHD_Connection* connection, Feeds& feeds) {
    const std::string json = StatusJson(feeds.robot.Status(), feeds.camera.Status(), feeds.streams);
    return Send(connection, 200, NoStore(Copied(json, "application/json")));
}

MHD_Result ServeRobot(MHD_Connection* connection, Feeds& feeds) {
    const FeedStatus status = feeds.robot.Status();
    RobotItem sample{};
    // Both must hold: a live producer in the snapshot taken above and a held sample.
    if (!status.producer_alive || !feeds.robot.Newest(&sample)) {
        return Unavailable(connection, StatusJson(status, feeds.camera.Status(), feeds.streams));
    }
    return Send(connection, 200, NoStore(Copied(RobotJson(sample), "application/json")));
}

MHD_Result ServePicture(MHD_Connection* connection, Feeds& feeds) {
    const FeedStatus status = feeds.camera.Status();
    // On the heap, because its ownership passes to the response below.
    std::unique_ptr<dq_picture> picture(new dq_picture);
    if (!status.producer_alive || !feeds.camera.Newest(picture.get())) {
        return Unavailable(connection, StatusJson(feeds.robot.Status(), status, feeds.streams));
    }
    // The answer sends the picture where it lies and frees it when done.
    const dq_stamp stamp = picture->stamp;
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        static_cast<size_t>(picture->length), picture->jpeg, DeletePicture, picture.get());
    // Here the unique_ptr still frees the picture, and MHD_NO makes the library close the
    // connection.
    if (response == nullptr) return MHD_NO;
    // Released only once the response exists; from here DeletePicture frees it.
    picture.release();
    char text[64];
    MHD_add_response_header(response, "Content-Type", "image/jpeg");
    NoStore(response);
    std::snprintf(text, sizeof text, "%d", stamp.frame_id);
    MHD_add_response_header(response, "X-Frame-Id", text);
    std::snprintf(text, sizeof text, "%" PRIu64, stamp.session);
    MHD_add_response_header(response, "X-Session", text);
    std::snprintf(text, sizeof text, "%d.%06d", stamp.stamp_sec, stamp.stamp_usec);
    MHD_add_response_header(response, "X-Stamp", text);
    return Send(connection, 200, response);
}

// Players ask for "bytes=0-" (answered with the whole stream, never 206);
// several ranges of an endless stream cannot be given.
bool SeveralRanges(MHD_Connection* connection) {
    // A Range with a comma asks for several ranges and gets 416; a single range is ignored and the
    // whole stream is sent.
    const char* range = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range");
    return range != nullptr && std::strchr(range, ',') != nullptr;
}

// plain: the stream's bytes as they are until the connection closes, as
// picture stream readers expect; else chunked.
template <class Stream>
MHD_Result SendStream(MHD_Connection* connection, Stream* stream, const char* type, bool plain) {
    // After success the library owns the stream and deletes it through EndStream; on failure it is
    // deleted here, which also gives back its place.
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, ReadStream<Stream>, stream, EndStream<Stream>);
    if (response == nullptr) {
        delete stream;
        return MHD_NO;
    }
    // No chunked encoding: the body simply runs until the connection closes.
    if (plain) MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    MHD_add_response_header(response, "Content-Type", type);
    return Send(connection, 200, NoStore(response));
}

MHD_Result ServePictureStream(MHD_Connection* connection, Feeds& feeds) {
    if (SeveralRanges(connection)) return Refuse(connection, 416);
    const FeedStatus status = feeds.camera.Status();
    // A gone camera producer is answered before a stream place is taken; /events has no such
    // check, as its status messages report that state.
    if (!status.producer_alive) return Unavailable(connection, StatusJson(feeds.robot.Status(), status, feeds.streams));
    if (!TakeStreamPlace(feeds.streams)) return Unavailable(connection, "{\"error\":\"too many streams at once\"}");
    return SendStream(connection, new PictureStream(feeds.camera, feeds.streams),
                      "multipart/x-mixed-replace; boundary=dqframe", true);
}

MHD_Result ServeEvents(MHD_Connection* connection, Feeds& feeds) {
    if (SeveralRanges(connection)) return Refuse(connection, 416);
    if (!TakeStreamPlace(feeds.streams)) return Unavailable(connection, "{\"error\":\"too many streams at once\"}");
    return SendStream(connection, new EventStream(feeds), "text/event-stream", false);
}

MHD_Result AddHeaderBytes(void* total, MHD_ValueKind, const char* key, const char* value) {
    *static_cast<size_t*>(total) += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
    return MHD_YES;
}

// Known methods other than GET and HEAD get 405 with Allow; anything else gets 400.
bool IsKnownMethod(const char* method) {
    for (const char* known : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
        if (std::strcmp(method, known) == 0) return true;
    }
    return false;
}

// Only GET and HEAD exist here, with headers of a sane size and a Host the
// rule allows; the answer is queued at the first call, before any body.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t*, void**) {
    Server::State& state = *static_cast<Server::State*>(cls);
    // Stops the head clock first, so refused requests stop it too.
    state.watch.HeadDone(connection);
    size_t header_bytes = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, AddHeaderBytes, &header_bytes);
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (header_bytes > kMaxHeaderBytes) return Refuse(connection, 431);
    // The target is still escaped here (see KeepEscapes), so the routes below match the bytes as
    // sent.
    if (std::strlen(url) > kMaxTargetBytes) return Refuse(connection, 414);
    if (!HostAllowed(state.host_rule, host != nullptr ? host : "")) return Refuse(connection, 403);
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        return Refuse(connection, IsKnownMethod(method) ? 405 : 400);
    }
    Feeds& feeds = state.feeds;
    const std::string path = url;
    if (path == "/") return ServePage(connection);
    if (path == "/status.json") return ServeStatus(connection, feeds);
    if (path == "/robot.json") return ServeRobot(connection, feeds);
    if (path == "/camera.jpg") return ServePicture(connection, feeds);
    if (path == "/camera.mjpg") return ServePictureStream(connection, feeds);
    if (path == "/events") return ServeEvents(connection, feeds);
    return Refuse(connection, 404);
}

void OnConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    HeadWatch& watch = static_cast<Server::State*>(cls)->watch;
    // Any other code is a connection ending, which frees its slot.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        watch.Opened(connection, context);
    } else {
        watch.Closed(*context);
    }
}

// Called after each answer, whatever ended it.
void OnAnswered(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<Server::State*>(cls)->watch.AnswerDone(connection);
}

// Paths are compared as sent: "%00" or "%2e" never turn into another path.
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

}  // namespace

Server::Server(Feeds& feeds, HostRule host_rule) : state_(new State(feeds, std::move(host_rule))) {}

// Stopping on destruction ends the daemon before State, which its callbacks use, is freed.
Server::~Server() { Stop(); }

bool Server::Start(const ListenAddress& address) {
    platform::SocketAddress where;
    if (!platform::ResolveListenAddress(address.host.c_str(), address.port, &where)) return false;

    // A thread per connection, so that a stream can wait for its next
    // picture where it is; the limits above bound how many there are.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // The flag follows the family of the resolved address.
    if (where.ipv6) flags |= MHD_USE_IPv6;
    // Started before the daemon so that connections are watched from the first one; a failed start
    // stops it again.
    state_->watch.Start();
    state_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, OnRequest, state_.get(),
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<struct sockaddr*>(where.bytes),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
        MHD_OPTION_NOTIFY_CONNECTION, OnConnection, state_.get(),
        MHD_OPTION_NOTIFY_COMPLETED, OnAnswered, state_.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, KeepEscapes, nullptr,
        MHD_OPTION_END);
    if (state_->daemon == nullptr) {
        state_->watch.Stop();
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    // The library's bound port matters when port 0 let the system choose; the requested port is
    // the fallback.
    state_->port = info != nullptr ? info->port : address.port;
    return true;
}

int Server::Port() const { return state_->port; }

void Server::Stop() {
    // Returns early when never started or already stopped, so Stop may be called twice.
    if (state_->daemon == nullptr) return;
    // The daemon stops before the watch, so connection callbacks no longer reach HeadWatch once
    // its thread has ended.
    MHD_stop_daemon(state_->daemon);
    state_->daemon = nullptr;
    state_->watch.Stop();
}

}  // namespace live_view
