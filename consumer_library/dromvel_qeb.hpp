// C++ handles over dromvel_qeb.h: a RobotBlock or CameraBlock attaches on
// open() and detaches when it goes out of scope. Header-only; no exceptions
// unless DROMVEL_QEB_EXCEPTIONS is defined before including it.
//
//   auto opened = dromvel_qeb::RobotBlock::open();
//   if (!opened) { puts(dromvel_qeb::text(opened.status)); return 1; }
//   dromvel_qeb::RobotSample s;
//   if (opened.block.wait(std::chrono::seconds(1), s) == dromvel_qeb::Status::ok) ...
#ifndef DROMVEL_QEB_HPP
#define DROMVEL_QEB_HPP

#include <dromvel_qeb.h>

#include <chrono>
#include <cstdint>
#include <utility>

#ifdef DROMVEL_QEB_EXCEPTIONS
#include <stdexcept>
#endif

namespace dromvel_qeb {

enum class Status : int {
    ok = DQ_OK,
    none = DQ_NONE,
    no_block = DQ_NO_BLOCK,
    wrong_block = DQ_WRONG_BLOCK,
    bad_argument = DQ_BAD_ARGUMENT,
    system_error = DQ_SYSTEM_ERROR,
    not_allowed = DQ_NOT_ALLOWED,
};

inline const char* text(Status status) { return dq_result_text(static_cast<int>(status)); }

using Stamp = dq_stamp;
using RobotSample = dq_robot_sample;
using Picture = dq_picture;  // about 100 KB: keep one, not one per call on a small stack

// Seconds from the stamp to now, by the wall clock.
inline double age(const Stamp& stamp) { return dq_stamp_age(&stamp); }

#ifdef DROMVEL_QEB_EXCEPTIONS
class Error : public std::runtime_error {
public:
    explicit Error(Status status) : std::runtime_error(text(status)), status_(status) {}
    Status status() const noexcept { return status_; }

private:
    Status status_;
};
#endif

namespace detail {

// std::exchange, which C++11 lacks: this header asks for no more than C++11.
template <typename T, typename U>
T exchange(T& object, U&& value) {
    T old = std::move(object);
    object = std::forward<U>(value);
    return old;
}

// A robot handle reads through its view, without a call (see dq_robot_view);
// a camera handle has nothing to keep beside it.
struct RobotCalls {
    using Handle = dq_robot;
    using Item = dq_robot_sample;
    using View = dq_robot_view;
    static int open(Handle** h) { return dq_robot_open(h); }
    static int open_wait(Handle** h, double seconds) { return dq_robot_open_wait(h, seconds); }
    static void problem(int result, char* text, int size) { dq_robot_open_problem(result, text, size); }
    static void close(Handle* h) { dq_robot_close(h); }
    static View view(Handle* h) {
        View v{};
        dq_robot_get_view(h, DQ_ROBOT_VIEW_LAYOUT, &v);
        return v;
    }
    static int read(Handle*, const View& v, Item* out) { return dq_robot_read_view(&v, out); }
    static int wait(Handle* h, std::uint64_t session, std::int32_t frame, double seconds, Item* out) {
        return dq_robot_wait(h, session, frame, seconds, out);
    }
    static int alive(Handle* h) { return dq_robot_producer_alive(h); }
    static std::uint64_t session(Handle* h) { return dq_robot_producer_session(h); }
};

struct CameraCalls {
    using Handle = dq_camera;
    using Item = dq_picture;
    struct View {};
    static int open(Handle** h) { return dq_camera_open(h); }
    static int open_wait(Handle** h, double seconds) { return dq_camera_open_wait(h, seconds); }
    static void problem(int result, char* text, int size) { dq_camera_open_problem(result, text, size); }
    static void close(Handle* h) { dq_camera_close(h); }
    static View view(Handle*) { return View{}; }
    static int read(Handle* h, const View&, Item* out) { return dq_camera_read(h, out); }
    static int wait(Handle* h, std::uint64_t session, std::int32_t frame, double seconds, Item* out) {
        return dq_camera_wait(h, session, frame, seconds, out);
    }
    static int alive(Handle* h) { return dq_camera_producer_alive(h); }
    static std::uint64_t session(Handle* h) { return dq_camera_producer_session(h); }
};

// One attachment to a block; move-only. An empty block (default-made, moved
// from, or a failed open) answers every call with Status::bad_argument.
template <typename Calls>
class Block {
public:
    using Handle = typename Calls::Handle;
    using Item = typename Calls::Item;

    // What open() gives: the block, and why it is empty when it is.
    struct Opened {
        Block block;
        Status status;
        explicit operator bool() const noexcept { return status == Status::ok; }
    };

    static Opened open() {
        Handle* handle = nullptr;
        const int result = Calls::open(&handle);
        return Opened{Block(handle), static_cast<Status>(result)};
    }

    // open() for a consumer that may start before its producer: waits up to
    // timeout for the block to appear (see dq_robot_open_wait).
    static Opened open_wait(std::chrono::duration<double> timeout) {
        Handle* handle = nullptr;
        const int result = Calls::open_wait(&handle, timeout.count());
        return Opened{Block(handle), static_cast<Status>(result)};
    }

    // Why an open gave status, in words, with the block's owner and the way
    // out where it is there but refused (see dq_robot_open_problem).
    static void problem(Status status, char* text, int size) { Calls::problem(static_cast<int>(status), text, size); }

#ifdef DROMVEL_QEB_EXCEPTIONS
    static Block open_or_throw() {
        Opened opened = open();
        if (!opened) throw Error(opened.status);
        return std::move(opened.block);
    }
#endif

    Block() noexcept = default;
    ~Block() { Calls::close(handle_); }
    Block(Block&& other) noexcept
        : handle_(detail::exchange(other.handle_, nullptr)), view_(detail::exchange(other.view_, View{})) {}
    Block& operator=(Block&& other) noexcept {
        if (this != &other) {
            Calls::close(handle_);
            handle_ = detail::exchange(other.handle_, nullptr);
            view_ = detail::exchange(other.view_, View{});
        }
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    Handle* get() const noexcept { return handle_; }

    // The newest whole item now: ok, or none while the block holds none.
    Status read(Item& out) const { return static_cast<Status>(Calls::read(handle_, view_, &out)); }

    // The next item published after the call: ok, or none on time-out.
    Status wait(std::chrono::duration<double> timeout, Item& out) const {
        return static_cast<Status>(Calls::wait(handle_, 0, 0, timeout.count(), &out));
    }

    // An item newer than the one stamped `than` (a restarted producer's
    // items count as newer): ok, or none on time-out.
    Status wait_newer(const Stamp& than, std::chrono::duration<double> timeout, Item& out) const {
        return static_cast<Status>(Calls::wait(handle_, than.session, than.frame_id, timeout.count(), &out));
    }

    // Whether a live producer publishes into the block now, and its session
    // (0 when none runs).
    bool producer_alive() const { return Calls::alive(handle_) == 1; }
    std::uint64_t session() const { return Calls::session(handle_); }

private:
    using View = typename Calls::View;

    explicit Block(Handle* handle) noexcept : handle_(handle), view_(Calls::view(handle)) {}

    Handle* handle_ = nullptr;
    View view_{};  // a view of handle_, or one that refuses every read
};

}  // namespace detail

using RobotBlock = detail::Block<detail::RobotCalls>;
using CameraBlock = detail::Block<detail::CameraCalls>;

// A robot sample's origin (see dq_robot_origin): measured from a good
// answer, or the newest measured one repeated after a failed exchange;
// age(origin.measured) is how long ago the robot last answered well.
using RobotOrigin = dq_robot_origin;

enum class Origin : int {
    unknown = DQ_ORIGIN_UNKNOWN,
    measured = DQ_ORIGIN_MEASURED,
    repeated = DQ_ORIGIN_REPEATED,
};

inline Origin origin_of(const RobotOrigin& o) { return static_cast<Origin>(o.origin); }

// RobotBlock's read, wait and wait_newer, with the sample's origin.
inline Status read(const RobotBlock& robot, RobotSample& out, RobotOrigin& origin) {
    return static_cast<Status>(dq_robot_read_origin(robot.get(), &out, &origin));
}

inline Status wait(const RobotBlock& robot, std::chrono::duration<double> timeout, RobotSample& out,
                   RobotOrigin& origin) {
    return static_cast<Status>(dq_robot_wait_origin(robot.get(), 0, 0, timeout.count(), &out, &origin));
}

inline Status wait_newer(const RobotBlock& robot, const Stamp& than, std::chrono::duration<double> timeout,
                         RobotSample& out, RobotOrigin& origin) {
    return static_cast<Status>(
        dq_robot_wait_origin(robot.get(), than.session, than.frame_id, timeout.count(), &out, &origin));
}

}  // namespace dromvel_qeb

#endif
