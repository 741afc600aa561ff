#include "tools/live_view/http_routes.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/live_view/listen_address.h"
#include "tools/live_view/live_page.h"
#include "tools/live_view/state_json.h"
#include "tools/live_view/worker_pool.h"

namespace live_view {

namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;

constexpr char kBoundary[] = "dqframe";
// A stream ends once its producer has been gone this long, so that clients
// that left meanwhile do not hold workers until the producer returns.
constexpr int kStreamWaitMs = 500;
constexpr int kGoneRoundsBeforeEnd = 6;
constexpr int kStatusEveryMs = 1000;
constexpr size_t kMaxHeaderBytes = 8192;

const char* Reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

void NoStore(Response& res) { res.set_header("Cache-Control", "no-store"); }

// One of the kMaxStreams places, held for the life of a stream.
class StreamPlace {
public:
    static std::shared_ptr<StreamPlace> Take(std::atomic<int>& streams) {
        if (streams.fetch_add(1) >= kMaxStreams) {
            streams.fetch_sub(1);
            return nullptr;
        }
        return std::shared_ptr<StreamPlace>(new StreamPlace(streams));
    }
    ~StreamPlace() { streams_.fetch_sub(1); }
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;

private:
    explicit StreamPlace(std::atomic<int>& streams) : streams_(streams) {}
    std::atomic<int>& streams_;
};

void Unavailable(Response& res, const std::string& json) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    NoStore(res);
    res.set_content(json, "application/json");
}

void Stamped(Response& res, const dq_stamp& stamp) {
    char text[64];
    res.set_header("X-Frame-Id", std::to_string(stamp.frame_id));
    std::snprintf(text, sizeof text, "%" PRIu64, stamp.session);
    res.set_header("X-Session", text);
    std::snprintf(text, sizeof text, "%d.%06d", stamp.stamp_sec, stamp.stamp_usec);
    res.set_header("X-Stamp", text);
}

// One /camera.mjpg client: each new picture as one part, built whole in
// this client's own buffer and sent at this client's pace; pictures that
// came while it was sending are skipped.
class PictureStream {
public:
    PictureStream(CameraFeed& camera, std::shared_ptr<StreamPlace> place)
        : camera_(camera), place_(std::move(place)), picture_(new dq_picture) {
        part_.reserve(DQ_JPEG_CAPACITY + 512);
    }

    bool SendNext(DataSink& sink) {
        const WaitEnd end = camera_.WaitNewer(session_, frame_id_, kStreamWaitMs, picture_.get());
        if (end == WaitEnd::kStopping) return false;
        if (end == WaitEnd::kTimedOut) {
            gone_rounds_ = camera_.Status().producer_alive ? 0 : gone_rounds_ + 1;
            return gone_rounds_ < kGoneRoundsBeforeEnd;
        }
        gone_rounds_ = 0;
        session_ = picture_->stamp.session;
        frame_id_ = picture_->stamp.frame_id;
        BuildPart();
        return sink.write(part_.data(), part_.size());
    }

private:
    // Headers, picture and the next boundary at once: a browser shows a
    // part only when the boundary after it has come.
    void BuildPart() {
        char head[320];
        const dq_stamp& s = picture_->stamp;
        int n = std::snprintf(head, sizeof head,
                              "%s%s%sContent-Type: image/jpeg\r\nContent-Length: %d\r\n"
                              "X-Frame-Id: %d\r\nX-Session: %" PRIu64 "\r\nX-Stamp: %d.%06d\r\n\r\n",
                              first_ ? "--" : "", first_ ? kBoundary : "", first_ ? "\r\n" : "", picture_->length,
                              s.frame_id, s.session, s.stamp_sec, s.stamp_usec);
        if (n < 0) n = 0;
        if (n >= static_cast<int>(sizeof head)) n = sizeof head - 1;
        first_ = false;
        part_.assign(head, head + n);
        part_.insert(part_.end(), picture_->jpeg, picture_->jpeg + picture_->length);
        const std::string tail = std::string("\r\n--") + kBoundary + "\r\n";
        part_.insert(part_.end(), tail.begin(), tail.end());
    }

    CameraFeed& camera_;
    std::shared_ptr<StreamPlace> place_;
    std::unique_ptr<dq_picture> picture_;
    std::vector<char> part_;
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
    EventStream(Feeds& feeds, std::shared_ptr<StreamPlace> place) : feeds_(feeds), place_(std::move(place)) {}

    bool SendNext(DataSink& sink) {
        const auto now = std::chrono::steady_clock::now();
        if (first_ || now >= next_status_) {
            std::string text = first_ ? "retry: 1000\n\n" : "";
            first_ = false;
            next_status_ = now + std::chrono::milliseconds(kStatusEveryMs);
            text += "event: status\ndata: " + StatusJson(feeds_.robot.Status(), feeds_.camera.Status(), feeds_.streams) + "\n\n";
            return sink.write(text.data(), text.size());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_status_ - now).count();
        const WaitEnd end = feeds_.robot.WaitNewer(session_, frame_id_, static_cast<int>(left) + 1, &sample_);
        if (end == WaitEnd::kStopping) return false;
        if (end == WaitEnd::kTimedOut) return true;
        session_ = sample_.stamp.session;
        frame_id_ = sample_.stamp.frame_id;
        const std::string text = "data: " + RobotJson(sample_) + "\n\n";
        return sink.write(text.data(), text.size());
    }

private:
    Feeds& feeds_;
    std::shared_ptr<StreamPlace> place_;
    dq_robot_sample sample_{};
    uint64_t session_ = 0;
    int32_t frame_id_ = 0;
    bool first_ = true;
    std::chrono::steady_clock::time_point next_status_{};
};

void ServePage(const Request&, Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:");
    res.set_content(kLivePage, std::strlen(kLivePage), "text/html; charset=utf-8");
}

void ServeStatus(Feeds& feeds, Response& res) {
    NoStore(res);
    res.set_content(StatusJson(feeds.robot.Status(), feeds.camera.Status(), feeds.streams), "application/json");
}

void ServeRobot(Feeds& feeds, Response& res) {
    const FeedStatus status = feeds.robot.Status();
    dq_robot_sample sample{};
    if (!status.producer_alive || !feeds.robot.Newest(&sample)) {
        Unavailable(res, StatusJson(status, feeds.camera.Status(), feeds.streams));
        return;
    }
    NoStore(res);
    res.set_content(RobotJson(sample), "application/json");
}

void ServePicture(Feeds& feeds, Response& res) {
    const FeedStatus status = feeds.camera.Status();
    std::unique_ptr<dq_picture> picture(new dq_picture);
    if (!status.producer_alive || !feeds.camera.Newest(picture.get())) {
        Unavailable(res, StatusJson(feeds.robot.Status(), status, feeds.streams));
        return;
    }
    NoStore(res);
    Stamped(res, picture->stamp);
    res.set_content(reinterpret_cast<const char*>(picture->jpeg), static_cast<size_t>(picture->length),
                    "image/jpeg");
}

// Players ask for "bytes=0-" (answered with the whole stream); several
// ranges of an endless stream cannot be given.
bool RefuseRanges(const Request& req, Response& res) {
    if (req.ranges.size() <= 1) return false;
    res.status = 416;
    return true;
}

void ServePictureStream(const Request& req, Feeds& feeds, Response& res) {
    if (RefuseRanges(req, res)) return;
    const FeedStatus status = feeds.camera.Status();
    if (!status.producer_alive) {
        Unavailable(res, StatusJson(feeds.robot.Status(), status, feeds.streams));
        return;
    }
    std::shared_ptr<StreamPlace> place = StreamPlace::Take(feeds.streams);
    if (!place) {
        Unavailable(res, "{\"error\":\"too many streams at once\"}");
        return;
    }
    auto stream = std::make_shared<PictureStream>(feeds.camera, std::move(place));
    NoStore(res);
    res.status = 200;  // a stream has no byte ranges: never 206 for a Range header
    res.set_content_provider(std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
                             [stream](size_t, DataSink& sink) { return stream->SendNext(sink); });
}

void ServeEvents(const Request& req, Feeds& feeds, Response& res) {
    if (RefuseRanges(req, res)) return;
    std::shared_ptr<StreamPlace> place = StreamPlace::Take(feeds.streams);
    if (!place) {
        Unavailable(res, "{\"error\":\"too many streams at once\"}");
        return;
    }
    auto stream = std::make_shared<EventStream>(feeds, std::move(place));
    NoStore(res);
    res.status = 200;  // as above
    res.set_chunked_content_provider("text/event-stream",
                                     [stream](size_t, DataSink& sink) { return stream->SendNext(sink); });
}

}  // namespace

void SetUpServer(httplib::Server& server, Feeds& feeds, bool loopback_only) {
    server.new_task_queue = [] { return new WorkerPool(kWorkerThreads, kWorkerThreads); };
    // The library's default also sets SO_REUSEPORT, which lets a second
    // live_view bind the same port and take half of the clients: only
    // SO_REUSEADDR here, so that a port in use is refused.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_payload_max_length(16 * 1024);

    // Only GET and HEAD exist here, with headers of a sane size and, on a
    // loopback address, a Host header that names the loopback. A refused
    // request closes its connection, so that a body sent along is never read
    // as the next request.
    server.set_pre_routing_handler([loopback_only](const Request& req, Response& res) {
        size_t header_bytes = 0;
        for (const auto& header : req.headers) header_bytes += header.first.size() + header.second.size() + 4;
        const std::string host = req.get_header_value("Host");
        if (header_bytes > kMaxHeaderBytes) {
            res.status = 431;
        } else if (loopback_only && !host.empty() && !IsLoopbackHost(HostOfHeader(host))) {
            res.status = 403;
        } else if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string text = std::to_string(res.status) + " " + Reason(res.status) + "\n";
        res.set_content(text, "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }));

    server.Get("/", [](const Request& req, Response& res) { ServePage(req, res); });
    // The patterns are regular expressions matched against the whole path.
    server.Get("/status\\.json", [&feeds](const Request&, Response& res) { ServeStatus(feeds, res); });
    server.Get("/robot\\.json", [&feeds](const Request&, Response& res) { ServeRobot(feeds, res); });
    server.Get("/camera\\.jpg", [&feeds](const Request&, Response& res) { ServePicture(feeds, res); });
    server.Get("/camera\\.mjpg", [&feeds](const Request& req, Response& res) {
        ServePictureStream(req, feeds, res);
    });
    server.Get("/events", [&feeds](const Request& req, Response& res) { ServeEvents(req, feeds, res); });
}

}  // namespace live_view
