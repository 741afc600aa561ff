#pragma once
// What live_view answers: the page, the picture stream, the newest picture,
// the newest robot sample, the blocks' state and the robot's event stream.
// Anything else is a 4xx. HTTP itself is Debian's libmicrohttpd, which
// bounds what each connection may cost while its request is read.
#include <atomic>
#include <memory>
#include <string>

#include "tools/live_view/block_feed.h"
#include "tools/live_view/listen_address.h"

namespace live_view {

// Long-lived answers (/camera.mjpg, /events) each hold a connection's
// thread; beyond this many at once they are refused with 503, so that short
// requests always find room.
constexpr int kMaxStreams = 48;

// Connections at once, in all and from one client address: one address
// (such as a page's many tabs, or slow clients) never takes more than its
// share. Further connections are closed at once.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxConnectionsPerAddress = 64;

// A connection must have sent its whole request head this many seconds
// after it opened (or after its previous answer), however slowly it
// dribbles; and one that neither sends nor takes a byte this long is closed.
constexpr int kHeadSeconds = 5;
constexpr unsigned kIdleSeconds = 5;

// What a connection may hold while its request is read (the head, then the
// answer's headers): a bigger head is refused.
constexpr size_t kConnectionMemory = 32 * 1024;

struct Feeds {
    RobotFeed robot;
    CameraFeed camera;
    std::atomic<int> streams{0};
};

class Server {
public:
    // feeds outlives the server.
    Server(Feeds& feeds, HostRule host_rule);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on address (port 0: one the system picks) and serves; false
    // when the address cannot be used (a port in use among others).
    bool Start(const ListenAddress& address);
    // The port listened on, once started.
    int Port() const;
    // Closes every connection and ends the server's threads.
    void Stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace live_view
