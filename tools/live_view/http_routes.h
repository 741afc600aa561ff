#pragma once
// What live_view answers: the page, the picture stream, the newest picture,
// the newest robot sample, the blocks' state and the robot's event stream.
// Anything else is a 4xx.
#include <atomic>

#include <httplib.h>

#include "tools/live_view/block_feed.h"

namespace live_view {

// Long-lived answers (/camera.mjpg, /events) each hold a worker thread;
// beyond this many at once they are refused with 503, so that short
// requests always find a free worker.
constexpr int kMaxStreams = 48;
constexpr int kWorkerThreads = kMaxStreams + 16;

struct Feeds {
    RobotFeed robot;
    CameraFeed camera;
    std::atomic<int> streams{0};
};

// Sets the routes, limits and time-outs of server. feeds outlives it.
// loopback_only: answer only requests that name this computer's loopback in
// their Host header, so that a web page elsewhere cannot have a browser here
// read the robot and the camera through a name it points at 127.0.0.1.
void SetUpServer(httplib::Server& server, Feeds& feeds, bool loopback_only);

}  // namespace live_view
