// Programs and libraries of the two Windows widths on the same blocks, run
// under Wine in one prefix. This program is built in both widths; run as a
// test (in the 32-bit build) it plays one side and starts the other width's
// programs and its own twin (`--helper ...`) for the other side: a 32-bit
// process starts slowly under emulation, the 64-bit ones quickly.
//
// Environment: DQ_OTHER_BIN, the other width's bin folder; DQ_ROBOT_PORT,
// robot_simulator's port; DQ_CAMERA_CONFIG, a QebFeeder configuration for
// camera_simulator; DQ_WORK, a folder for stop files.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "common/block_sync.h"
#include "common/dromvel_block.h"
#include "common/qeb_frame_block.h"
#include "consumer_library/dromvel_qeb.h"
#include "tests/consumer_library/block_fixture.h"

// Every offset the two widths share, here in whichever width this is built.
static_assert(offsetof(BlockSync, sequence) == 0 && offsetof(BlockSync, wake) == 4 &&
                  offsetof(BlockSync, waiters) == 8 && offsetof(BlockSync, sample_session) == 16 &&
                  offsetof(BlockSync, producer_session) == 24 && sizeof(BlockSync) == 64,
              "copy marks");
static_assert(sizeof(dq_stamp) == 32 && offsetof(dq_stamp, frame_id) == 8 && offsetof(dq_stamp, elapsed) == 24,
              "dq_stamp");
static_assert(sizeof(dq_robot_sample) == 88 && offsetof(dq_robot_sample, batVoltage) == 32 &&
                  offsetof(dq_robot_sample, reserved) == 84,
              "dq_robot_sample");
static_assert(offsetof(dq_picture, length) == 32 && offsetof(dq_picture, jpeg) == 36 &&
                  sizeof(dq_picture) == 100040,
              "dq_picture");

namespace {

using consumer_test::PictureByte;
using consumer_test::PictureLength;
using consumer_test::RobotImage;

constexpr double kPatience = 120.0;  // seconds: far past a busy machine's delays

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A program started with its output (and errors) going into a file of
// its own, which is read as it grows; ended by its own handle. No thread
// of this process reads it: 32-bit Wine under qemu has been seen to crash
// in programs with several threads.
class Child {
public:
    ~Child() { End(); }

    bool Start(const std::string& command_line, const std::string& stop_file = "") {
        static int count = 0;
        output_path_ = Env("DQ_WORK") + "\\child" + std::to_string(++count) + ".out";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileA(output_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = out;
        SetEnvironmentVariableA("DQ_STOP_FILE", stop_file.empty() ? nullptr : stop_file.c_str());
        std::string line = command_line;
        const BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                            nullptr, &startup, &process_);
        SetEnvironmentVariableA("DQ_STOP_FILE", nullptr);
        CloseHandle(out);
        if (!started) return false;
        CloseHandle(process_.hThread);
        return true;
    }

    std::string Output() const {
        std::string text;
        FILE* f = std::fopen(output_path_.c_str(), "rb");
        if (f == nullptr) return text;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
        return text;
    }

    // Waits until the output holds text; false when the program ended or
    // kPatience went by first.
    bool WaitFor(const char* text) {
        for (int i = 0; i < kPatience * 10; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            if (WaitForSingleObject(process_.hProcess, 100) == WAIT_OBJECT_0) {
                return Output().find(text) != std::string::npos;
            }
        }
        return false;
    }

    // The exit status, or -1 when it has not ended within kPatience.
    int Wait() {
        if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(kPatience * 1000)) != WAIT_OBJECT_0) return -1;
        DWORD status = 0;
        GetExitCodeProcess(process_.hProcess, &status);
        return static_cast<int>(status);
    }

    void End() {
        if (process_.hProcess == nullptr) return;
        if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
        CloseHandle(process_.hProcess);
        process_.hProcess = nullptr;
    }

private:
    PROCESS_INFORMATION process_{};
    std::string output_path_;
};

// A producer program stopped through its stop file.
struct Producer {
    Child child;
    std::string stop_file;

    bool Start(const std::string& bin, const std::string& program, const std::string& arguments) {
        stop_file = Env("DQ_WORK") + "\\" + program + ".stop";
        DeleteFileA(stop_file.c_str());
        return child.Start("\"" + bin + "\\" + program + "\" " + arguments, stop_file);
    }

    int Stop() {
        FILE* f = std::fopen(stop_file.c_str(), "w");
        if (f != nullptr) std::fclose(f);
        const int status = child.Wait();
        DeleteFileA(stop_file.c_str());
        return status;
    }
};

// The other width's twin of this program, run to its end.
std::string Helper(const std::string& arguments, Child* child) {
    if (!child->Start("\"" + Env("DQ_OTHER_BIN") + "\\cross_width_test.exe\" --helper " + arguments)) return "";
    child->Wait();
    return child->Output();
}

dq_robot* OpenRobot() {
    dq_robot* robot = nullptr;
    for (int i = 0; i < kPatience * 10 && dq_robot_open(&robot) != DQ_OK; ++i) Sleep(100);
    return robot;
}

dq_camera* OpenCamera() {
    dq_camera* camera = nullptr;
    for (int i = 0; i < kPatience * 10 && dq_camera_open(&camera) != DQ_OK; ++i) Sleep(100);
    return camera;
}

bool WholeSample(const dq_robot_sample& s) {
    const DromvelBlock image = RobotImage(s.stamp.frame_id);
    return s.stamp.stamp_sec == image.header.stamp.tv_sec && s.stamp.stamp_usec == image.header.stamp.tv_usec &&
           s.stamp.reserved == 0 && s.reserved == 0 &&
           std::memcmp(&s.batVoltage, &image.sample.batVoltage, 13 * sizeof(int32_t)) == 0;
}

bool WholePicture(const dq_picture& p) {
    if (p.length != PictureLength(p.stamp.frame_id)) return false;
    for (int32_t i = 0; i < p.length; ++i) {
        if (p.jpeg[i] != PictureByte(p.stamp.frame_id, i)) return false;
    }
    return true;
}

bool Jpeg(const unsigned char* data, int length) {
    return length >= 4 && length <= DQ_JPEG_CAPACITY && data[0] == 0xFF && data[1] == 0xD8 &&
           data[length - 2] == 0xFF && data[length - 1] == 0xD9;
}

std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The other width's side, one line of findings on standard output.
int RunHelper(int argc, char** argv) {
    const std::string what = argc > 2 ? argv[2] : "";
    static dq_picture picture;
    if (what == "robot" || what == "robot-wait") {
        dq_robot* robot = nullptr;
        const int opened = dq_robot_open(&robot);
        if (opened != DQ_OK) {
            std::printf("robot open %d\n", opened);
            return 0;
        }
        dq_robot_sample sample{};
        int result = dq_robot_read(robot, &sample);
        if (what == "robot-wait") {
            std::printf("waiting after %d\n", sample.stamp.frame_id);
            std::fflush(stdout);
            result = dq_robot_wait(robot, sample.stamp.session, sample.stamp.frame_id, kPatience, &sample);
        }
        std::printf("robot result %d frame %d session %llu whole %d alive %d producer %llu\n", result,
                    sample.stamp.frame_id, static_cast<unsigned long long>(sample.stamp.session),
                    WholeSample(sample) ? 1 : 0, dq_robot_producer_alive(robot),
                    static_cast<unsigned long long>(dq_robot_producer_session(robot)));
        dq_robot_close(robot);
        return 0;
    }
    if (what == "camera" || what == "camera-wait") {
        dq_camera* camera = nullptr;
        const int opened = dq_camera_open(&camera);
        if (opened != DQ_OK) {
            std::printf("camera open %d\n", opened);
            return 0;
        }
        int result = dq_camera_read(camera, &picture);
        if (what == "camera-wait") {
            std::printf("waiting after %d\n", picture.stamp.frame_id);
            std::fflush(stdout);
            result = dq_camera_wait(camera, picture.stamp.session, picture.stamp.frame_id, kPatience, &picture);
        }
        std::printf("camera result %d frame %d session %llu whole %d jpeg %d alive %d producer %llu\n", result,
                    picture.stamp.frame_id, static_cast<unsigned long long>(picture.stamp.session),
                    WholePicture(picture) ? 1 : 0, Jpeg(picture.jpeg, picture.length) ? 1 : 0,
                    dq_camera_producer_alive(camera),
                    static_cast<unsigned long long>(dq_camera_producer_session(camera)));
        dq_camera_close(camera);
        return 0;
    }
    std::printf("unknown helper case \"%s\"\n", what.c_str());
    return 2;
}

// The seed robot library, loaded by name: its exports are undecorated C
// names in both widths.
struct SeedRobot {
    HMODULE dll = LoadLibraryA("DromvelMem.dll");
    int (*init)() = Find("init_shared_memory");
    int (*frame_id)() = Find("get_frame_id");
    int (*bat_voltage)() = Find("get_dromvel_batVoltage");
    int (*stop)() = Find("stop_shared_memory");
    ~SeedRobot() {
        if (dll != nullptr) FreeLibrary(dll);
    }
    using Call = int (*)();
    Call Find(const char* name) {
        if (dll == nullptr) return nullptr;
        // Through void*: the address is of a function of this very type.
        return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    }
    bool Loaded() const { return init != nullptr && frame_id != nullptr && bat_voltage != nullptr && stop != nullptr; }
};

// The other width's DromvelFeeder.exe publishes; this width reads whole
// samples through both libraries and cannot claim the block.
TEST(CrossWidth, RobotProducerOfTheOtherWidth) {
    Producer feeder;
    ASSERT_TRUE(feeder.Start(Env("DQ_OTHER_BIN"), "DromvelFeeder.exe", "--quiet 127.0.0.1 " + Env("DQ_ROBOT_PORT")));
    dq_robot* robot = OpenRobot();
    ASSERT_NE(robot, nullptr) << feeder.child.Output();
    dq_robot_sample sample{};
    ASSERT_EQ(dq_robot_wait(robot, 0, 0, kPatience, &sample), DQ_OK) << feeder.child.Output();
    for (int i = 0; i < 20; ++i) {
        dq_robot_sample next{};
        ASSERT_EQ(dq_robot_wait(robot, sample.stamp.session, sample.stamp.frame_id, kPatience, &next), DQ_OK);
        EXPECT_EQ(next.stamp.session, sample.stamp.session);
        EXPECT_GT(next.stamp.frame_id, sample.stamp.frame_id);
        sample = next;
    }
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    EXPECT_EQ(dq_robot_producer_session(robot), sample.stamp.session);

    SeedRobot seed;
    ASSERT_TRUE(seed.Loaded());
    ASSERT_EQ(seed.init(), 1);
    // The attach clears the connected flag; the producer's next copy sets it.
    int seed_frame = -1;
    for (int i = 0; i < kPatience * 10 && seed_frame == -1; ++i) {
        seed_frame = seed.frame_id();
        if (seed_frame == -1) Sleep(100);
    }
    EXPECT_GT(seed_frame, sample.stamp.frame_id);
    EXPECT_EQ(seed.stop(), 1);

    consumer_test::RobotProducer rival;
    ASSERT_TRUE(rival.Create());
    EXPECT_EQ(rival.Claim(), EBUSY) << "one writer across widths";

    EXPECT_EQ(feeder.Stop(), 0) << feeder.child.Output();
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    EXPECT_EQ(rival.Claim(), 0) << "the claim went with the producer";
    dq_robot_close(robot);
}

// This width publishes the robot block; the other width's consumer reads
// whole samples and is woken by the next copy, and its DromvelFeeder.exe
// refuses to publish beside this one.
TEST(CrossWidth, RobotConsumerOfTheOtherWidth) {
    consumer_test::RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(1000);
    const std::string session = Format("session %llu", static_cast<unsigned long long>(producer.session()));

    Child reader;
    std::string out = Helper("robot", &reader);
    EXPECT_NE(out.find("robot result 1 frame 1000 " + session + " whole 1 alive 1 producer"), std::string::npos)
        << out;

    Child waiter;
    ASSERT_TRUE(waiter.Start("\"" + Env("DQ_OTHER_BIN") + "\\cross_width_test.exe\" --helper robot-wait"));
    ASSERT_TRUE(waiter.WaitFor("waiting after 1000")) << waiter.Output();
    producer.Publish(1001);
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_NE(waiter.Output().find("robot result 1 frame 1001 " + session + " whole 1 alive 1"), std::string::npos)
        << waiter.Output();

    Producer rival;
    ASSERT_TRUE(rival.Start(Env("DQ_OTHER_BIN"), "DromvelFeeder.exe", "--quiet 127.0.0.1 " + Env("DQ_ROBOT_PORT")));
    EXPECT_EQ(rival.child.Wait(), 1);
    EXPECT_NE(rival.child.Output().find("already publishes"), std::string::npos) << rival.child.Output();

    producer.Release();
    Child after;
    out = Helper("robot", &after);
    EXPECT_NE(out.find("alive 0 producer 0"), std::string::npos) << out;
}

// This width publishes the camera block through the shared-memory core;
// the other width reads whole pictures, is woken by the next one, and its
// QebFeeder.exe refuses to publish beside this one.
TEST(CrossWidth, CameraConsumerOfTheOtherWidth) {
    consumer_test::CameraProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(77);
    const std::string session = Format("session %llu", static_cast<unsigned long long>(producer.session()));

    Child reader;
    std::string out = Helper("camera", &reader);
    EXPECT_NE(out.find("camera result 1 frame 77 " + session + " whole 1"), std::string::npos) << out;

    Child waiter;
    ASSERT_TRUE(waiter.Start("\"" + Env("DQ_OTHER_BIN") + "\\cross_width_test.exe\" --helper camera-wait"));
    ASSERT_TRUE(waiter.WaitFor("waiting after 77")) << waiter.Output();
    producer.Publish(78);
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_NE(waiter.Output().find("camera result 1 frame 78 " + session + " whole 1"), std::string::npos)
        << waiter.Output();

    Producer rival;
    ASSERT_TRUE(rival.Start(Env("DQ_OTHER_BIN"), "QebFeeder.exe", "\"" + Env("DQ_CAMERA_CONFIG") + "\""));
    EXPECT_EQ(rival.child.Wait(), 1);
    EXPECT_NE(rival.child.Output().find("already publishes"), std::string::npos) << rival.child.Output();
}

// Reads count pictures in a row from a QebFeeder.exe, each a new whole
// JPEG picture of the producer's session; *last_frame the last one's id.
void ReadPictures(dq_camera* camera, int count, Child* feeder, int32_t* last_frame) {
    static dq_picture picture;
    ASSERT_EQ(dq_camera_wait(camera, 0, 0, kPatience, &picture), DQ_OK) << feeder->Output();
    const uint64_t session = picture.stamp.session;
    for (int i = 0; i < count; ++i) {
        const int32_t last = picture.stamp.frame_id;
        ASSERT_EQ(dq_camera_wait(camera, session, last, kPatience, &picture), DQ_OK)
            << "no picture after " << last << " (" << i << " read)\n"
            << feeder->Output();
        ASSERT_GT(picture.stamp.frame_id, last);
        ASSERT_EQ(picture.stamp.session, session);
        ASSERT_TRUE(Jpeg(picture.jpeg, picture.length)) << "frame " << picture.stamp.frame_id;
    }
    EXPECT_EQ(dq_camera_producer_session(camera), session);
    *last_frame = picture.stamp.frame_id;
}

// The other width's QebFeeder.exe publishes; this width reads whole
// pictures through both libraries and cannot claim the block.
TEST(CrossWidth, CameraProducerOfTheOtherWidth) {
    Producer feeder;
    ASSERT_TRUE(feeder.Start(Env("DQ_OTHER_BIN"), "QebFeeder.exe", "\"" + Env("DQ_CAMERA_CONFIG") + "\""));
    dq_camera* camera = OpenCamera();
    ASSERT_NE(camera, nullptr) << feeder.child.Output();
    int32_t last = 0;
    ReadPictures(camera, 20, &feeder.child, &last);
    EXPECT_EQ(dq_camera_producer_alive(camera), 1);

    const int seed = attach_qebclient_sm();
    ASSERT_NE(seed, -1);
    EXPECT_GE(get_qebclient_frame_id(), last);
    EXPECT_TRUE(Jpeg(get_jpeg_data(), get_jpeg_length()));
    EXPECT_EQ(dq_release_camera_block(seed), 0);

    consumer_test::CameraProducer rival;
    ASSERT_TRUE(rival.Create());
    EXPECT_EQ(rival.Claim(), EBUSY) << "one writer across widths";

    EXPECT_EQ(feeder.Stop(), 0) << feeder.child.Output();
    EXPECT_EQ(dq_camera_producer_alive(camera), 0);
    dq_camera_close(camera);
}

// This width's QebFeeder.exe, as unpacked from its ZIP, publishes picture
// after picture, read here and by the other width.
// Off: the 32-bit QebFeeder.exe under 32-bit Wine through qemu-i386 comes
// down before its first picture ("qemu: uncaught target signal 11"), and the
// process that started it may follow. thread_end_probe.exe shows one fault
// of that emulation with threads; run it with --gtest_also_run_disabled_tests
// where the kernel runs 32-bit programs itself.
TEST(CrossWidth, DISABLED_CameraProducerOfThisWidth) {
    Producer feeder;
    ASSERT_TRUE(feeder.Start(Env("DQ_ZIP_BIN"), "QebFeeder.exe", "\"" + Env("DQ_CAMERA_CONFIG") + "\""));
    dq_camera* camera = OpenCamera();
    ASSERT_NE(camera, nullptr) << feeder.child.Output();
    int32_t last = 0;
    ReadPictures(camera, 500, &feeder.child, &last);

    Child reader;
    const std::string out = Helper("camera-wait", &reader);
    EXPECT_NE(out.find("camera result 1"), std::string::npos) << out;
    EXPECT_NE(out.find("jpeg 1 alive 1"), std::string::npos) << out;

    EXPECT_EQ(feeder.Stop(), 0) << feeder.child.Output();
    dq_camera_close(camera);
}

// A C consumer built as a Visual Studio user builds it against each width's
// unpacked ZIP, run from the ZIP's bin/ with its DLLs, reads the robot block
// that this width publishes.
TEST(Packages, MsvcConsumerOfEachZip) {
    consumer_test::RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    producer.Publish(500);
    const DromvelBlock image = RobotImage(500);
    const std::string expected =
        Format("version %d read 1 frame 500 bat %d right %d view 1 frame 500 seed %d camera 0", dq_version(),
               image.sample.batVoltage, image.sample.rightSpeed, image.sample.batVoltage);
    for (const char* bin : {"DQ_OTHER_ZIP_BIN", "DQ_ZIP_BIN"}) {
        Child consumer;
        ASSERT_TRUE(consumer.Start("\"" + Env(bin) + "\\msvc_consumer.exe\""));
        EXPECT_EQ(consumer.Wait(), 0) << bin << ": " << consumer.Output();
        EXPECT_NE(consumer.Output().find(expected), std::string::npos) << bin << ": " << consumer.Output();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--helper") == 0) return RunHelper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
