// The consumer library against a producer played by this test (see
// block_fixture.h) in this process, in forked processes, killed or not.
#include "consumer_library/dromvel_qeb.h"

#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "common/block_sync.h"
#include "platform/named_block.h"
#include "tests/consumer_library/block_fixture.h"
#include "tests/faults/fault_processes.h"
#include "tests/support/child_process.h"

namespace {

using consumer_test::CameraProducer;
using consumer_test::RobotProducer;

faults::BlockLocks block_locks;  // the real block names, for the whole program

// Runs body in a forked child that ends with its result as exit status.
pid_t Fork(const std::function<int()>& body) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The child's exit status, or -signal when a signal ended it.
int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A child that signals through a pipe when it is ready.
struct Ready {
    int fds[2] = {-1, -1};
    Ready() { EXPECT_EQ(pipe(fds), 0); }
    ~Ready() {
        close(fds[0]);
        close(fds[1]);
    }
    void Say() const { EXPECT_EQ(write(fds[1], "r", 1), 1); }
    bool Heard() const {
        char c = 0;
        return read(fds[0], &c, 1) == 1;
    }
};

bool IsRobotSampleOf(const dq_robot_sample& s) {
    const DromvelBlock image = consumer_test::RobotImage(s.stamp.frame_id);
    return std::memcmp(&s.batVoltage, &image.sample, sizeof image.sample) == 0 &&
           s.stamp.stamp_sec == image.header.stamp.tv_sec && s.stamp.stamp_usec == image.header.stamp.tv_usec &&
           s.stamp.elapsed == image.header.elapsed_seconds && s.stamp.reserved == 0 && s.reserved == 0;
}

// The ways to read a robot sample, which must all give the same: the call,
// a view read in the caller's code, and a view of a layout the library does
// not know (every read then goes to the call).
int ReadThroughView(dq_robot* robot, dq_robot_sample* s) {
    dq_robot_view view;
    // Without the block's address every read would go to the call unseen.
    if (dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view) != DQ_OK || view.block == nullptr) return -100;
    return dq_robot_read_view(&view, s);
}

int ReadThroughViewOfAnotherLayout(dq_robot* robot, dq_robot_sample* s) {
    dq_robot_view view;
    if (dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT + 1, &view) != DQ_OK || view.block != nullptr) return -100;
    return dq_robot_read_view(&view, s);
}

struct RobotRead {
    const char* name;
    int (*read)(dq_robot*, dq_robot_sample*);
};
const RobotRead kRobotReads[] = {
    {"Call", dq_robot_read}, {"View", ReadThroughView}, {"ViewOfAnotherLayout", ReadThroughViewOfAnotherLayout}};

bool IsPictureOf(const dq_picture& p) {
    const int32_t k = p.stamp.frame_id;
    if (p.length != consumer_test::PictureLength(k) || p.stamp.reserved != 0) return false;
    for (int32_t i = 0; i < p.length; ++i) {
        if (p.jpeg[i] != consumer_test::PictureByte(k, i)) return false;
    }
    return true;
}

TEST(ConsumerLibrary, OpeningWithoutABlockSaysSo) {
    dq_robot* robot = reinterpret_cast<dq_robot*>(1);
    dq_camera* camera = reinterpret_cast<dq_camera*>(1);
    EXPECT_EQ(dq_robot_open(&robot), DQ_NO_BLOCK);
    EXPECT_EQ(robot, nullptr);
    EXPECT_EQ(dq_camera_open(&camera), DQ_NO_BLOCK);
    EXPECT_EQ(camera, nullptr);
    EXPECT_EQ(dq_robot_open(nullptr), DQ_BAD_ARGUMENT);
    dq_robot_view view;
    dq_robot_sample s;
    EXPECT_EQ(dq_robot_get_view(nullptr, DQ_ROBOT_VIEW_LAYOUT, &view), DQ_BAD_ARGUMENT);
    EXPECT_EQ(dq_robot_read_view(&view, &s), DQ_BAD_ARGUMENT) << "the view of no handle";
    EXPECT_EQ(dq_robot_read_view(nullptr, &s), DQ_BAD_ARGUMENT);
    EXPECT_EQ(dq_robot_get_view(reinterpret_cast<dq_robot*>(1), DQ_ROBOT_VIEW_LAYOUT, nullptr), DQ_BAD_ARGUMENT);
    EXPECT_STRNE(dq_result_text(DQ_NO_BLOCK), dq_result_text(DQ_OK));
    EXPECT_EQ(dq_version(), DQ_VERSION_MAJOR * 10000 + DQ_VERSION_MINOR * 100 + DQ_VERSION_PATCH);
}

TEST(ConsumerLibrary, AWaitingOpenGivesNoBlockAfterItsTimeOut) {
    for (double timeout : {0.0, 0.3}) {
        dq_robot* robot = reinterpret_cast<dq_robot*>(1);
        dq_camera* camera = reinterpret_cast<dq_camera*>(1);
        EXPECT_EQ(dq_robot_open_wait(&robot, timeout), DQ_NO_BLOCK);
        EXPECT_EQ(robot, nullptr);
        EXPECT_EQ(dq_camera_open_wait(&camera, timeout), DQ_NO_BLOCK);
        EXPECT_EQ(camera, nullptr);
    }
    dq_robot* robot = nullptr;
    EXPECT_EQ(dq_robot_open_wait(&robot, -1.0), DQ_BAD_ARGUMENT);
    EXPECT_EQ(dq_robot_open_wait(&robot, std::nan("")), DQ_BAD_ARGUMENT);
    EXPECT_EQ(dq_robot_open_wait(nullptr, 1.0), DQ_BAD_ARGUMENT);
}

// The consumer looks first; the producer makes the blocks while it waits.
// The producer is another process, as in use: the seed core behind the
// camera block is not for a producer and a consumer in one process at once.
TEST(ConsumerLibrary, AWaitingOpenGoesOnWhenTheBlockAppears) {
    Ready go;    // the consumer is looking: make the blocks
    Ready made;  // the blocks are there
    Ready done;  // the consumer has them: release them
    const pid_t producer = Fork([&] {
        if (!go.Heard()) return 2;
        RobotProducer robot_producer;
        CameraProducer camera_producer;
        if (!robot_producer.Create() || !camera_producer.Create()) return 3;
        made.Say();
        return done.Heard() ? 0 : 4;
    });
    ASSERT_GT(producer, 0);
    // A producer that dies unannounced ends the wait for its word.
    close(made.fds[1]);
    made.fds[1] = -1;
    std::atomic<bool> looking{false};
    dq_robot* robot = nullptr;
    dq_camera* camera = nullptr;
    int robot_result = 0;
    int camera_result = 0;
    std::thread consumer([&] {
        looking = true;
        robot_result = dq_robot_open_wait(&robot, testing_support::kPatientMs / 1000.0);
        camera_result = dq_camera_open_wait(&camera, testing_support::kPatientMs / 1000.0);
    });
    while (!looking) std::this_thread::yield();
    go.Say();
    const bool blocks_made = made.Heard();
    consumer.join();
    done.Say();
    EXPECT_EQ(Reap(producer), 0);
    EXPECT_TRUE(blocks_made);
    EXPECT_EQ(robot_result, DQ_OK);
    EXPECT_EQ(camera_result, DQ_OK);
    dq_robot_close(robot);
    dq_camera_close(camera);
}

// A block this user may not open: told apart from a missing one and from a
// foreign object, also by a waiting open, which it ends; the words name the
// owner and the way out. The block is the root user's, read as nobody.
TEST(ConsumerLibrary, ABlockNotSharedWithThisUserIsNotAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    RobotProducer robot_producer;
    CameraProducer camera_producer;
    ASSERT_TRUE(robot_producer.Create());
    ASSERT_TRUE(camera_producer.Create());
    const pid_t child = Fork([] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            return 99;
        }
        dq_robot* robot = nullptr;
        dq_camera* camera = nullptr;
        if (dq_robot_open_wait(&robot, 1e6) != DQ_NOT_ALLOWED || robot != nullptr) return 1;
        if (dq_camera_open_wait(&camera, 1e6) != DQ_NOT_ALLOWED || camera != nullptr) return 2;
        const struct {
            int (*problem)(int, char*, int);
            const char* says;
        } cases[] = {{dq_robot_open_problem, "not allowed to open the block \"DromvelSharedMemoryFile\" (owner: user "
                                             "\"root\", group \"root\"; shared with no group): start its producer "
                                             "with --group and a group of yours"},
                     {dq_camera_open_problem, "not allowed to open the block \"QEBClientSharedMemoryFile\" (owner: "
                                              "user \"root\", group \"root\"; shared with no group)"}};
        for (const auto& c : cases) {
            char text[512];
            if (c.problem(DQ_NOT_ALLOWED, text, sizeof text) != DQ_OK || std::strstr(text, c.says) == nullptr) {
                std::fprintf(stderr, "%s\n", text);
                return 3;
            }
        }
        return 0;
    });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_STRNE(dq_result_text(DQ_NOT_ALLOWED), dq_result_text(DQ_WRONG_BLOCK));
}

TEST(ConsumerLibrary, ACameraObjectOfAnotherSizeIsRefused) {
    CameraProducer producer;
    ASSERT_TRUE(producer.Create(1000));
    dq_camera* camera = nullptr;
    EXPECT_EQ(dq_camera_open(&camera), DQ_WRONG_BLOCK);
    EXPECT_EQ(camera, nullptr);
}

// Exit status of a child that could not hide /proc from itself.
constexpr int kNoPrivateMounts = 77;

// open in a child that sees no /proc (a mount namespace of its own with
// /proc unmounted): its result + 10 as exit status, or kNoPrivateMounts
// where the system lets it have no namespace.
int OpenCameraWithoutProc(int (*open)()) {
    const pid_t child = Fork([open] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0) {
            return kNoPrivateMounts;
        }
        if (access("/proc/self/maps", F_OK) == 0) return kNoPrivateMounts;  // another /proc below
        return open() + 10;
    });
    return Reap(child);
}

int OpenWithTheConsumerLibrary() {
    dq_camera* camera = nullptr;
    const int result = dq_camera_open(&camera);
    dq_camera_close(camera);
    return result;
}

// The seed library's attach, in the consumer library's results.
int AttachWithQebMem() {
    const int id = attach_qebclient_sm();
    if (id == -1) return DQ_WRONG_BLOCK;
    stop_shared_memory(id);
    return DQ_OK;
}

// Opening the camera block needs no /proc: a block of the camera's size
// opens, one of another size is refused, as with /proc. So does QebMem's
// attach.
TEST(ConsumerLibrary, OpeningTheCameraBlockNeedsNoProc) {
    const struct {
        int size;
        int result;
    } cases[] = {{kQebFrameBlockSize, DQ_OK}, {1000, DQ_WRONG_BLOCK}, {kQebFrameBlockSize - 8192, DQ_WRONG_BLOCK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CameraProducer producer;
        ASSERT_TRUE(producer.Create(c.size));
        for (int (*open)() : {OpenWithTheConsumerLibrary, AttachWithQebMem}) {
            const int status = OpenCameraWithoutProc(open);
            if (status == kNoPrivateMounts) GTEST_SKIP() << "no mount namespace of its own here (needs root, unshare -m)";
            EXPECT_EQ(status - 10, c.result) << (open == AttachWithQebMem ? "QebMem" : "DromvelQeb");
        }
    }
}

class RobotReads : public ::testing::TestWithParam<RobotRead> {};
INSTANTIATE_TEST_SUITE_P(ConsumerLibrary, RobotReads, ::testing::ValuesIn(kRobotReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RobotReads, GiveOnlyWholeSamplesOfTheProtocol) {
    const auto read = GetParam().read;
    RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    dq_robot_sample s{};
    EXPECT_EQ(read(robot, &s), DQ_NONE) << "a block nobody copied into";
    producer.PublishUnmarked(3);
    EXPECT_EQ(read(robot, &s), DQ_NONE) << "a copy of a writer that knows no protocol";
    EXPECT_EQ(read(robot, nullptr), DQ_BAD_ARGUMENT);

    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(7);
    std::memset(&s, 0xAB, sizeof s);  // every byte is written, reserved words 0
    ASSERT_EQ(read(robot, &s), DQ_OK);
    EXPECT_EQ(s.stamp.frame_id, 7);
    EXPECT_EQ(s.stamp.session, producer.session());
    EXPECT_NE(s.stamp.session, 0u);
    EXPECT_TRUE(IsRobotSampleOf(s));
    EXPECT_EQ(s.irLeft, 7 * 13 + 5);
    EXPECT_EQ(s.rightSpeed, 7 * 13 + 12);
    EXPECT_GT(dq_stamp_age(&s.stamp), 5e7) << "stamped in 2023, and now is years later";
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    EXPECT_EQ(dq_robot_producer_session(robot), producer.session());
    producer.Release();
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    EXPECT_EQ(dq_robot_producer_session(robot), 0u);
    ASSERT_EQ(read(robot, &s), DQ_OK) << "the last sample stays";
    EXPECT_EQ(s.stamp.frame_id, 7);
    dq_robot_close(robot);
}

TEST(ConsumerLibrary, APictureReadGivesItsLengthAndBytes) {
    CameraProducer producer;
    ASSERT_TRUE(producer.Create());
    dq_camera* camera = nullptr;
    ASSERT_EQ(dq_camera_open(&camera), DQ_OK);
    auto* picture = new dq_picture;
    EXPECT_EQ(dq_camera_read(camera, picture), DQ_NONE);
    ASSERT_EQ(producer.Claim(), 0);
    for (int32_t k : {1, 2, 12}) {
        producer.Publish(k);
        ASSERT_EQ(dq_camera_read(camera, picture), DQ_OK);
        EXPECT_EQ(picture->stamp.frame_id, k);
        EXPECT_EQ(picture->stamp.session, producer.session());
        EXPECT_TRUE(IsPictureOf(*picture)) << "frame " << k;
    }
    dq_camera_close(camera);
    delete picture;
}

TEST(ConsumerLibrary, AWaitTimesOutOrWakesOnTheNextCopy) {
    RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(1);
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    dq_robot_sample s{};
    const uint64_t session = producer.session();

    // Nothing newer than frame 1 comes.
    EXPECT_EQ(dq_robot_wait(robot, session, 1, 0.2, &s), DQ_NONE);
    // Frame 1 itself is newer than frame 0: no wait.
    ASSERT_EQ(dq_robot_wait(robot, session, 0, 0.0, &s), DQ_OK);
    EXPECT_EQ(s.stamp.frame_id, 1);
    EXPECT_EQ(dq_robot_wait(robot, session, 1, -1.0, &s), DQ_BAD_ARGUMENT);

    // Session 0: the next copy after the call, not the one there now; and
    // the wait is woken by the copy, long before its time-out.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        producer.Publish(2);
    });
    ASSERT_EQ(dq_robot_wait(robot, 0, 0, 30.0, &s), DQ_OK);
    later.join();
    EXPECT_EQ(s.stamp.frame_id, 2);
    EXPECT_TRUE(IsRobotSampleOf(s));
    dq_robot_close(robot);
}

// Frame ids wrap from INT32_MAX to INT32_MIN; a wait counts the wrapped
// id as newer. Each case publishes one frame and waits after another of
// the same session: a newer frame is given at once, any other times out.
struct WrapCase {
    int32_t after;
    int32_t published;
    bool newer;
};
const WrapCase kWrapCases[] = {
    {INT32_MAX, INT32_MIN, true},  {INT32_MAX - 1, INT32_MIN + 1, true}, {-1, 0, true}, {5, 6, true},
    {INT32_MIN, INT32_MAX, false}, {7, 7, false},                        {7, 6, false}, {0, -1, false},
};

TEST(ConsumerLibrary, AWaitCountsFrameIdsAcrossTheWrap) {
    RobotProducer robot_block;
    CameraProducer camera_block;
    ASSERT_TRUE(robot_block.Create());
    ASSERT_TRUE(camera_block.Create());
    ASSERT_EQ(robot_block.Claim(), 0);
    ASSERT_EQ(camera_block.Claim(), 0);
    dq_robot* robot = nullptr;
    dq_camera* camera = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    ASSERT_EQ(dq_camera_open(&camera), DQ_OK);
    auto* picture = new dq_picture;
    for (const WrapCase& c : kWrapCases) {
        SCOPED_TRACE(testing::Message() << "after " << c.after << ", published " << c.published);
        robot_block.Publish(c.published);
        camera_block.Publish(c.published);
        // A newer frame is there already, so its wait returns at once; the
        // time-out only ends a wait that missed it.
        const double timeout = c.newer ? 5.0 : 0.0;
        dq_robot_sample s{};
        ASSERT_EQ(dq_robot_wait(robot, robot_block.session(), c.after, timeout, &s), c.newer ? DQ_OK : DQ_NONE);
        if (c.newer) {
            EXPECT_EQ(s.stamp.frame_id, c.published);
            EXPECT_TRUE(IsRobotSampleOf(s));
        }
        ASSERT_EQ(dq_camera_wait(camera, camera_block.session(), c.after, timeout, picture), c.newer ? DQ_OK : DQ_NONE);
        if (c.newer) {
            EXPECT_EQ(picture->stamp.frame_id, c.published);
            EXPECT_TRUE(IsPictureOf(*picture));
        }
    }
    dq_robot_close(robot);
    dq_camera_close(camera);
    delete picture;
}

TEST(ConsumerLibrary, ARestartedProducerCountsAsNewerAndItsSessionIsNew) {
    CameraProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(500);
    const uint64_t first = producer.session();
    producer.Release();

    dq_camera* camera = nullptr;
    ASSERT_EQ(dq_camera_open(&camera), DQ_OK);
    auto* picture = new dq_picture;
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(producer.Claim(), 0);
        producer.Publish(1);
    });
    // Frame 1 is below 500, yet it is the restarted producer's: newer.
    ASSERT_EQ(dq_camera_wait(camera, first, 500, 30.0, picture), DQ_OK);
    restart.join();
    EXPECT_EQ(picture->stamp.frame_id, 1);
    EXPECT_GT(picture->stamp.session, first);
    EXPECT_EQ(picture->stamp.session, producer.session());
    EXPECT_TRUE(IsPictureOf(*picture));
    dq_camera_close(camera);
    delete picture;
}

// A producer's session is never 0, whatever sessions the companion block
// saw last, the 64-bit wrap included: its samples must read as published.
struct LastSessions {
    uint64_t producer;
    uint64_t sample;
};
const LastSessions kLastSessions[] = {
    {UINT64_MAX, 0},          {0, UINT64_MAX},          {UINT64_MAX, UINT64_MAX},
    {UINT64_MAX - 1, 0},      {UINT64_MAX - 1, UINT64_MAX}, {UINT64_MAX, UINT64_MAX - 1},
    {UINT64_MAX - 2, UINT64_MAX - 1},
};

TEST(ConsumerLibrary, ASessionIsNeverZeroNorTheLastOnes) {
    RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);  // also makes the companion, which the handle holds
    platform::NamedBlock companion;
    char name[256];
    ASSERT_TRUE(BlockSyncName(kDromvelBlockName, name, sizeof name));
    ASSERT_EQ(platform::OpenNamedBlock(name, kBlockSyncSize, false, &companion), 0);
    ASSERT_EQ(platform::MapNamedBlock(&companion), 0);
    auto* sync = static_cast<BlockSync*>(companion.view);
    for (const LastSessions& last : kLastSessions) {
        SCOPED_TRACE(testing::Message() << "last producer " << last.producer << ", last sample " << last.sample);
        __atomic_store_n(&sync->producer_session, last.producer, __ATOMIC_RELAXED);
        __atomic_store_n(&sync->sample_session, last.sample, __ATOMIC_RELAXED);
        ASSERT_EQ(producer.Claim(), 0);
        const uint64_t session = producer.session();
        EXPECT_NE(session, 0u);
        EXPECT_NE(session, last.producer);
        EXPECT_NE(session, last.sample);
        EXPECT_EQ(dq_robot_producer_session(robot), session);
        producer.Publish(1);
        dq_robot_sample s{};
        ASSERT_EQ(dq_robot_read(robot, &s), DQ_OK) << "a published sample";
        EXPECT_EQ(s.stamp.session, session);
        EXPECT_EQ(s.stamp.frame_id, 1);
        producer.Release();
    }
    platform::UnmapNamedBlock(&companion);
    platform::CloseNamedBlock(&companion);
    dq_robot_close(robot);
}

TEST(ConsumerLibrary, LivenessAndSessionFollowAProducerThatIsKilled) {
    RobotProducer block;
    ASSERT_TRUE(block.Create());
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);

    Ready ready;
    const pid_t child = Fork([&] {
        RobotProducer producer;
        if (!producer.Create() || producer.Claim() != 0) return 1;
        producer.Publish(1);
        ready.Say();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.Heard());
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    const uint64_t session = dq_robot_producer_session(robot);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(block.Claim(), EBUSY) << "one writer per block";

    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child), -SIGKILL);
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    EXPECT_EQ(dq_robot_producer_session(robot), 0u);

    ASSERT_EQ(block.Claim(), 0) << "the claim went with the killed producer";
    EXPECT_GT(dq_robot_producer_session(robot), session);
    dq_robot_close(robot);
}

TEST(ConsumerLibrary, AProducerKilledInTheMiddleOfACopyLeavesNothingWholeUntilTheNextCopy) {
    RobotProducer block;
    ASSERT_TRUE(block.Create());
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);

    const pid_t child = Fork([] {
        RobotProducer producer;
        if (!producer.Create() || producer.Claim() != 0) return 1;
        producer.Publish(1);
        producer.BeginOnly(2);
        raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(Reap(child), -SIGKILL);
    dq_robot_sample s{};
    EXPECT_EQ(dq_robot_read(robot, &s), DQ_NONE);
    EXPECT_EQ(ReadThroughView(robot, &s), DQ_NONE) << "a view passes the copy left under way on to the call";
    EXPECT_EQ(dq_robot_wait(robot, 0, 0, 0.1, &s), DQ_NONE);

    ASSERT_EQ(block.Claim(), 0);
    block.Publish(1);
    ASSERT_EQ(dq_robot_read(robot, &s), DQ_OK);
    EXPECT_TRUE(IsRobotSampleOf(s));
    dq_robot_close(robot);
}

TEST(ConsumerLibrary, AForkedChildDoesNotKeepItsParentsClaim) {
    RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    Ready ready;
    const pid_t child = Fork([&] {
        ready.Say();
        pause();  // lives on after the parent released its claim
        return 0;
    });
    ASSERT_TRUE(ready.Heard());
    producer.Release();
    RobotProducer next;
    ASSERT_TRUE(next.Create());
    EXPECT_EQ(next.Claim(), 0);
    kill(child, SIGKILL);
    Reap(child);
}

// Several reader processes against a writer that copies as fast as it can:
// every copy a reader gets must be one whole image.
TEST(ConsumerLibrary, WholeCopiesUnderManyReadersAndAFastWriter) {
    RobotProducer robot_block;
    CameraProducer camera_block;
    ASSERT_TRUE(robot_block.Create());
    ASSERT_TRUE(camera_block.Create());
    constexpr int kSeconds = 2;

    // Exit status of a reader: 0 when it got enough whole copies and no
    // mixed one; 2 for a mixed copy, 3 for too few copies. Each reader reads
    // its own way: waiting, reading, reading robot samples through a view.
    enum Way { kWait, kRead, kView };
    auto reader = [](Way way) {
        dq_robot* robot = nullptr;
        dq_camera* camera = nullptr;
        if (dq_robot_open(&robot) != DQ_OK || dq_camera_open(&camera) != DQ_OK) return 1;
        dq_robot_view view;
        dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view);
        auto* picture = new dq_picture;
        dq_robot_sample s{};
        long robots = 0;
        long pictures = 0;
        // At least kSeconds, and on until enough copies came: a busy
        // machine may give the readers little time.
        const time_t end = time(nullptr) + kSeconds;
        const time_t patience_end = time(nullptr) + testing_support::kPatientMs / 1000;
        while (time(nullptr) < end || ((robots <= 100 || pictures <= 100) && time(nullptr) < patience_end)) {
            int r = way == kWait   ? dq_robot_wait(robot, s.stamp.session, s.stamp.frame_id, 0.5, &s)
                    : way == kView ? dq_robot_read_view(&view, &s)
                                   : dq_robot_read(robot, &s);
            if (r == DQ_OK) {
                if (!IsRobotSampleOf(s)) return 2;
                ++robots;
            }
            r = way == kWait ? dq_camera_wait(camera, picture->stamp.session, picture->stamp.frame_id, 0.5, picture)
                             : dq_camera_read(camera, picture);
            if (r == DQ_OK) {
                if (!IsPictureOf(*picture)) return 2;
                ++pictures;
            }
        }
        return robots > 100 && pictures > 100 ? 0 : 3;
    };

    std::vector<pid_t> readers;
    for (Way way : {kWait, kRead, kView}) readers.push_back(Fork([&, way] { return reader(way); }));
    const pid_t writer = Fork([&] {
        RobotProducer robot;
        CameraProducer camera;
        if (!robot.Create() || !camera.Create() || robot.Claim() != 0 || camera.Claim() != 0) return 1;
        // Many robot samples per picture, so that robot reads often meet a
        // copy: a picture takes far longer to copy than a sample.
        for (int32_t k = 1;; ++k) {
            for (int32_t i = 0; i < 64; ++i) robot.Publish(k * 64 + i);
            camera.Publish(k);
        }
    });
    for (pid_t pid : readers) EXPECT_EQ(Reap(pid), 0);
    kill(writer, SIGKILL);
    Reap(writer);
}

// Reads and waits return while a writer copies without pause: a read
// gives a whole copy or gives up, a wait after the frame the writer keeps
// copying times out. The writer stops on its own only after a watchdog far
// past every time-out here, which the test then counts as a failure.
TEST(ConsumerLibrary, ReadsAndWaitsReturnWhileAWriterKeepsCopying) {
    RobotProducer robot_block;
    CameraProducer camera_block;
    ASSERT_TRUE(robot_block.Create());
    ASSERT_TRUE(camera_block.Create());
    ASSERT_EQ(robot_block.Claim(), 0);
    ASSERT_EQ(camera_block.Claim(), 0);
    robot_block.Publish(3);
    camera_block.Publish(3);
    dq_robot* robot = nullptr;
    dq_camera* camera = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    ASSERT_EQ(dq_camera_open(&camera), DQ_OK);

    std::atomic<bool> done{false};
    std::atomic<bool> watchdog_fired{false};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto keep_copying = [&](const std::function<void()>& copy) {
        while (!done) {
            if (std::chrono::steady_clock::now() > give_up) {
                watchdog_fired = true;
                return;
            }
            copy();
        }
    };
    std::thread robot_writer(keep_copying, [&] { robot_block.Publish(3); });
    std::thread camera_writer(keep_copying, [&] { camera_block.Publish(3); });

    auto* picture = new dq_picture;
    for (int i = 0; i < 5; ++i) {
        dq_robot_sample s{};
        const int read = dq_robot_read(robot, &s);
        EXPECT_TRUE(read == DQ_NONE || (read == DQ_OK && s.stamp.frame_id == 3 && IsRobotSampleOf(s))) << read;
        EXPECT_EQ(dq_robot_wait(robot, robot_block.session(), 3, 0.1, &s), DQ_NONE);
        const int taken = dq_camera_read(camera, picture);
        EXPECT_TRUE(taken == DQ_NONE || (taken == DQ_OK && picture->stamp.frame_id == 3 && IsPictureOf(*picture)))
            << taken;
        EXPECT_EQ(dq_camera_wait(camera, camera_block.session(), 3, 0.1, picture), DQ_NONE);
    }
    done = true;
    robot_writer.join();
    camera_writer.join();
    EXPECT_FALSE(watchdog_fired) << "a read or a wait outlasted its deadline until the writer stopped";
    dq_robot_close(robot);
    dq_camera_close(camera);
    delete picture;
}

TEST(ConsumerLibrary, HandlesAreIndependentAndOneHandleServesSeveralThreads) {
    CameraProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(1);
    dq_camera* first = nullptr;
    dq_camera* second = nullptr;
    ASSERT_EQ(dq_camera_open(&first), DQ_OK);
    ASSERT_EQ(dq_camera_open(&second), DQ_OK);
    dq_camera_close(first);  // the other handle keeps working

    std::atomic<int> whole{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&] {
            auto* picture = new dq_picture;
            if (dq_camera_wait(second, producer.session(), 1, 30.0, picture) == DQ_OK && IsPictureOf(*picture) &&
                picture->stamp.frame_id == 2) {
                ++whole;
            }
            delete picture;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    producer.Publish(2);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(whole.load(), 4);
    dq_camera_close(second);
}

}  // namespace
