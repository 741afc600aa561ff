// DromvelMem across processes: this test process plays one side through the
// library, dromvel_mem_probe (a C program) plays the other.
#include "robot_library/dromvel_mem.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "common/dromvel_block.h"
#include "platform/named_block.h"
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

// Sits at namespace scope, so it is built before any test runs and lives until the program exits.
BlockTestLock block_lock;  // for the whole program

// The flush before capture keeps earlier buffered output out of the result. The flush after makes
// sure everything the action printed is in it.
std::string Capture(const std::function<void()>& action) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The probe, one command at a time.
class Probe {
public:
    Probe() { started_ = process_.Start({"dromvel_mem_probe"}); }
    // Closing the probe's input makes its fgets return NULL, so its loop ends and it exits; the
    // wait for that is bounded.
    ~Probe() {
        process_.CloseInput();
        process_.Wait(testing_support::kPatientMs);
    }
    bool started() const { return started_; }
    // Runs one command and returns what the probe printed for it.
    std::string Ask(const std::string& command) {
        // Output() accumulates everything the probe has printed, so this offset marks where this
        // command's answer begins.
        const size_t from = process_.Output().size();
        process_.Write(command + "\n");
        // The probe numbers its answers on its own, so count_ stays in step only if each Ask sends
        // exactly one command line. For example, the third Ask waits for "#3\n".
        const std::string marker = "#" + std::to_string(++count_) + "\n";
        // On a timeout the returned text matches no expected answer, so the test fails instead of
        // hanging.
        if (!process_.WaitForOutput(marker, testing_support::kPatientMs)) return "no answer to " + command;
        const std::string& out = process_.Output();
        // Returns only the text between the offset and the marker. For example, output "create
        // 1\n#1\nattach 1\n#2\n" with the offset at 12 gives "attach 1\n".
        return out.substr(from, out.find(marker, from) - from);
    }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
    bool started_ = false;
    int count_ = 0;
};

// connected is 1 so that copying the image connects the block for readers. The sample's thirteen
// values, in the probe's print order, are exactly kImageFields.
DromvelBlock Image(int32_t frame, double seconds) {
    DromvelBlock image{};
    image.header.connected = 1;
    image.header.frame_id = frame;
    image.header.stamp = {1700000000, 250000};
    image.header.elapsed_seconds = seconds;
    image.sample = DromvelSample{12, 30, 0, 31, 0, 100, 101, 102, 103, 123456, -654321, 30, 30};
    return image;
}

const char kImageFields[] = "fields 12 30 0 31 0 100 101 102 103 123456 -654321 30 30\n";
const char kZeroFields[] = "fields 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
// The error text the library prints when no block of that name exists.
const char kMissing[] = "Could not open file mapping object (2).\n";  // ENOENT

class LibraryTest : public testing::Test {
protected:
    // Attaching checks whether the block still exists. A successful attach is undone at once, but
    // the output assertion still fails the test, because only the missing-block message is
    // allowed.
    void SetUp() override {
        // Nothing may be left of an earlier test or run.
        int attached = 0;
        const std::string out = Capture([&] { attached = init_shared_memory(); });
        if (attached != 0) stop_shared_memory();
        ASSERT_EQ(out, kMissing);
    }
    void TearDown() override { stop_shared_memory(); }
};

TEST_F(LibraryTest, AttachWithoutAnyHolderFails) {
    Probe consumer;
    ASSERT_TRUE(consumer.started());
    EXPECT_EQ(consumer.Ask("attach"), std::string(kMissing) + "attach 0\n");
}

// Attaching clears the flag on a fresh block, so the frame and seconds read as -1 and the seconds
// value is 0.
TEST_F(LibraryTest, NewBlockReadsAsZeroAndNotConnected) {
    ASSERT_EQ(create_shared_memory(), 1);
    Probe consumer;
    EXPECT_EQ(consumer.Ask("attach"), "attach 1\n");
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kZeroFields);
}

// A reset hides the frame and time behind -1, but the thirteen sample fields still show the image.
TEST_F(LibraryTest, ProducerCopyReachesTheConsumerAndResetHidesTheFrame) {
    ASSERT_EQ(create_shared_memory(), 1);
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    const DromvelBlock image = Image(7, 2.5);
    EXPECT_EQ(copy_data_to_shared_memory(&image, sizeof image), 1);
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 1 frame 7 sec 1 2.500 ") + kImageFields);
    consumer.Ask("reset");
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kImageFields);
    // The producer's next copy connects it again.
    copy_data_to_shared_memory(&image, sizeof image);
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 1 frame 7 sec 1 2.500 ") + kImageFields);
}

// The connected flag lives in the shared block. The second probe's attach clears it, and the first
// probe's next read sees that.
TEST_F(LibraryTest, AnotherConsumersAttachClearsTheFlagForEveryone) {
    ASSERT_EQ(create_shared_memory(), 1);
    const DromvelBlock image = Image(9, 1.0);
    Probe first;
    Probe second;
    ASSERT_EQ(first.Ask("attach"), "attach 1\n");
    copy_data_to_shared_memory(&image, sizeof image);
    ASSERT_EQ(first.Ask("read"), std::string("connected 1 frame 9 sec 1 1.000 ") + kImageFields);
    ASSERT_EQ(second.Ask("attach"), "attach 1\n");
    EXPECT_EQ(first.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kImageFields);
}

// The block stays not connected because the copy came before the attach, which cleared the flag.
// The speed command rewrites only the last two fields, to -40 and 25, until the next full copy
// restores them to 30 and 30.
TEST_F(LibraryTest, ConsumerSpeedsLastUntilTheNextCopy) {
    ASSERT_EQ(create_shared_memory(), 1);
    const DromvelBlock image = Image(3, 0.5);
    copy_data_to_shared_memory(&image, sizeof image);
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    consumer.Ask("speed -40 25");
    EXPECT_EQ(consumer.Ask("read"),
              "connected 0 frame -1 sec -1 0.000 fields 12 30 0 31 0 100 101 102 103 123456 -654321 -40 25\n");
    copy_data_to_shared_memory(&image, sizeof image);
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 1 frame 3 sec 1 0.500 ") + kImageFields);
}

// The probe's create finds the block and keeps it. Its attach clears the flag while the fields
// survive.
TEST_F(LibraryTest, CreatingAnExistingBlockKeepsItsContent) {
    ASSERT_EQ(create_shared_memory(), 1);
    const DromvelBlock image = Image(5, 4.0);
    copy_data_to_shared_memory(&image, sizeof image);
    Probe other;
    EXPECT_EQ(other.Ask("create"), "create 1\n");
    EXPECT_EQ(other.Ask("attach"), "attach 1\n");
    EXPECT_EQ(other.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kImageFields);
}

// Each rejected copy still returns 1, and the read afterwards shows the image unchanged.
TEST_F(LibraryTest, CopyOutsideZeroToEightyBytesTouchesNothing) {
    ASSERT_EQ(create_shared_memory(), 1);
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    const DromvelBlock image = Image(6, 3.0);
    copy_data_to_shared_memory(&image, sizeof image);
    unsigned char big[200];
    std::memset(big, 0x7F, sizeof big);
    EXPECT_EQ(copy_data_to_shared_memory(big, 0), 1);
    EXPECT_EQ(copy_data_to_shared_memory(big, 81), 1);
    EXPECT_EQ(copy_data_to_shared_memory(big, 200), 1);
    EXPECT_EQ(copy_data_to_shared_memory(big, -1), 1);
    EXPECT_EQ(copy_data_to_shared_memory(nullptr, 80), 1);
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 1 frame 6 sec 1 3.000 ") + kImageFields);
    // A shorter copy rewrites only its bytes: here the connected flag.
    const unsigned char cleared = 0;
    // A one-byte copy overwrites only byte 0, the connected flag, with 0.
    copy_data_to_shared_memory(&cleared, 1);
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kImageFields);
}

// Accessors without a view give neutral results; the states a process can
// be in without one.
// Stop releases only the latest create or attach: an attachment made
// before a create in the same process is still there to read.
// Entries of /proc/PID/fd and shared-memory lines of /proc/PID/maps.
int DescriptorsAndMappings(pid_t pid) {
    // Sums the number of entries ls lists in the fd directory and the number of maps lines naming
    // /dev/shm/. Only differences between two counts are compared, so ls's own descriptors cancel
    // out.
    int count = 0;
    for (const char* what : {"fd", "maps"}) {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
        if (std::string(what) == "fd") {
            FILE* ls = popen(("ls " + path + " | wc -l").c_str(), "r");
            int n = 0;
            if (ls != nullptr && fscanf(ls, "%d", &n) == 1) count += n;
            if (ls != nullptr) pclose(ls);
        } else {
            FILE* maps = fopen(path.c_str(), "r");
            char line[512];
            while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
                if (std::strstr(line, "/dev/shm/") != nullptr) ++count;
            }
            if (maps != nullptr) fclose(maps);
        }
    }
    return count;
}

// Fifty rounds of attach and create in one process must leave the count at its baseline, and a
// single stop must release the block. The value 400 is field 0 of copy 4 (4 * 100 + 0).
TEST_F(LibraryTest, AttachingOrCreatingAgainUsesTheOneMappingAndOneStopReleasesIt) {
    Probe producer;
    ASSERT_EQ(producer.Ask("create"), "create 1\n");
    ASSERT_EQ(producer.Ask("copy 4"), "copy 1\n");
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    const int held = DescriptorsAndMappings(consumer.process().pid());
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
        ASSERT_EQ(consumer.Ask("create"), "create 1\n");
    }
    EXPECT_EQ(DescriptorsAndMappings(consumer.process().pid()), held);
    EXPECT_NE(consumer.Ask("read").find("fields 400 "), std::string::npos);
    // After the stop the probe has no view, so its read gives the neutral values.
    ASSERT_EQ(consumer.Ask("stop"), "stop 1\n");
    EXPECT_EQ(consumer.Ask("read"), "connected 0 frame -1 sec -1 0.000 " + std::string(kZeroFields));
    // Once the producer stops too, no process holds the block and the next attach finds nothing.
    ASSERT_EQ(producer.Ask("stop"), "stop 1\n");
    // Nobody holds it any more: it is gone.
    EXPECT_EQ(consumer.Ask("attach"), "Could not open file mapping object (2).\nattach 0\n");
}

TEST_F(LibraryTest, AForkedChildsStopLeavesTheBlockItsParentHolds) {
    Probe producer;
    ASSERT_EQ(producer.Ask("create"), "create 1\n");
    ASSERT_EQ(producer.Ask("copy 4"), "copy 1\n");
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    // The answer 0 is the forked child's exit status after it called stop.
    ASSERT_EQ(consumer.Ask("fork-stop"), "fork-stop 0\n");
    ASSERT_EQ(producer.Ask("stop"), "stop 1\n");
    // The consumer still holds it: a newcomer attaches and reads the sample.
    Probe newcomer;
    // The producer has stopped, so only the consumer's mapping keeps the block alive. The newcomer
    // still reads 400, so the child's stop did not release what the parent held.
    ASSERT_EQ(newcomer.Ask("attach"), "attach 1\n");
    EXPECT_NE(newcomer.Ask("read").find("fields 400 "), std::string::npos);
}

// Out of descriptors at the first or at a later step of attaching: the
// attach fails with the error (24, EMFILE) and returns, never spins.
TEST_F(LibraryTest, AttachOutOfDescriptorsFailsWithTheError) {
    Probe producer;
    ASSERT_EQ(producer.Ask("create"), "create 1\n");
    Probe consumer;
    // A room of 0 fails before the first descriptor; a room of 1 fails at a later step.
    for (const char* room : {"0", "1"}) {
        EXPECT_EQ(consumer.Ask(std::string("attach-fds ") + room), "Could not open file mapping object (24).\nattach 0\n")
            << "room for " << room;
    }
    // The probe restores its limit after each try, so a plain attach succeeds.
    EXPECT_EQ(consumer.Ask("attach"), "attach 1\n");
}

TEST_F(LibraryTest, AccessorsWithoutAViewAreNeutral) {
    // In this process only one create or attach at a time: a second one
    // would hold the block until the process ends. The probe holds it.
    struct State {
        // Each case only puts this process into a state. The lambdas capture nothing, so they
        // convert to plain function pointers.
        const char* name;
        void (*enter)(Probe& holder);
    };
    const State states[] = {
        {"never attached", [](Probe&) {}},
        {"created but not attached", [](Probe&) { ASSERT_EQ(create_shared_memory(), 1); }},
        {"attached then stopped",
         [](Probe& holder) {
             ASSERT_EQ(holder.Ask("create"), "create 1\n");
             ASSERT_EQ(holder.Ask("copy 4"), "copy 1\n");
             // The holder probe's create and copy give this process something to attach to; 400
             // shows the view worked before the stop.
             ASSERT_EQ(init_shared_memory(), 1);
             ASSERT_EQ(get_dromvel_batVoltage(), 400);
             stop_shared_memory();
         }},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        // A new probe for each state; its destructor ends it, and with it whatever it held, at the
        // end of the iteration.
        Probe holder;
        s.enter(holder);
        EXPECT_FALSE(is_dromvel_connected());
        EXPECT_EQ(get_frame_id(), -1);
        double seconds = 9.0;
        EXPECT_EQ(get_frame_sec(&seconds), -1);
        // On failure get_frame_sec writes 0.0 through a non-null pointer and accepts a null one.
        EXPECT_EQ(seconds, 0.0);
        EXPECT_EQ(get_frame_sec(nullptr), -1);
        reset_dromvel_connected();
        set_dromvel_speed(1, 2);
        int (*const getters[])(void) = {
            get_dromvel_batVoltage, get_dromvel_speedFrontLeft, get_dromvel_speedRearLeft,
            get_dromvel_speedFrontRight, get_dromvel_speedRearRight, get_dromvel_irLeft,
            get_dromvel_irRight, get_dromvel_irLeft2, get_dromvel_irRight2,
            get_dromvel_odometryLeft, get_dromvel_odometryRight, get_dromvel_left_speed,
            get_dromvel_right_speed};
        for (auto get : getters) EXPECT_EQ(get(), 0);
        // Releases the create made in the second state.
        stop_shared_memory();
        EXPECT_EQ(copy_data_to_shared_memory("x", 1), 1);  // no view at all now
    }
}

TEST_F(LibraryTest, TheBlockGoesWithItsLastHolderEvenAKilledOne) {
    {
        Probe producer;
        ASSERT_EQ(producer.Ask("create"), "create 1\n");
        ASSERT_EQ(producer.Ask("copy 5"), "copy 1\n");
        // This process's attach keeps the block alive after the producer is killed.
        ASSERT_EQ(init_shared_memory(), 1);  // a second holder keeps it alive
        producer.process().Signal(SIGKILL);
        producer.process().Wait(testing_support::kPatientMs);
        EXPECT_EQ(get_dromvel_batVoltage(), 500);
        // Field 12 of copy 5 is 5 * 100 + 12.
        EXPECT_EQ(get_dromvel_right_speed(), 512);
        stop_shared_memory();
    }
    // This process's stop was the last release, so the block is gone.
    EXPECT_EQ(Capture([] { EXPECT_EQ(init_shared_memory(), 0); }), kMissing);

    {
        Probe producer;
        ASSERT_EQ(producer.Ask("create"), "create 1\n");
        ASSERT_EQ(producer.Ask("copy 6"), "copy 1\n");
        producer.process().Signal(SIGKILL);
        producer.process().Wait(testing_support::kPatientMs);
    }
    // Left behind by the dead: not live, and a new block starts from zero.
    EXPECT_EQ(Capture([] { EXPECT_EQ(init_shared_memory(), 0); }), kMissing);
    ASSERT_EQ(create_shared_memory(), 1);
    Probe consumer;
    ASSERT_EQ(consumer.Ask("attach"), "attach 1\n");
    // The block created here holds none of the killed producer's data.
    EXPECT_EQ(consumer.Ask("read"), std::string("connected 0 frame -1 sec -1 0.000 ") + kZeroFields);
}

TEST_F(LibraryTest, LiveBlockOfAnotherSizeIsNeverMapped) {
    // Another program holds a 40-byte block under the robot's name.
    platform::NamedBlock other;
    // Holds a live 40-byte block under the robot's name.
    ASSERT_EQ(platform::OpenNamedBlock(kDromvelBlockName, 40, true, &other), 0);
    EXPECT_EQ(Capture([] { EXPECT_EQ(create_shared_memory(), 0); }),
              "ERROR!!! int CreateSharedMemory() - Could not map view of file (22).\n");
    EXPECT_EQ(Capture([] { EXPECT_EQ(init_shared_memory(), 0); }), "Could not map view of file (22).\n");
    EXPECT_EQ(get_frame_id(), -1);
    EXPECT_EQ(get_dromvel_irLeft(), 0);
    // The failed create and attach left no view, so the accessors are neutral and the copy still
    // returns 1.
    EXPECT_EQ(copy_data_to_shared_memory("abc", 3), 1);
    // Releases the block so the next test's SetUp finds the name missing.
    platform::CloseNamedBlock(&other);
}

TEST(DromvelMemExports, ExactlyTheTwentyTwoFunctionsUnderTheirVersionNode) {
    // Lists the symbols that the library's dynamic table defines, with the version node's own name
    // among them.
    const std::string command = std::string("nm -D --defined-only ") + DROMVEL_MEM_FILE;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        // Only lines with address, type and name count toward the set.
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
    }
    // A zero status means nm itself exited without error.
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected = {
        "DROMVELMEM_1",
        "create_shared_memory@@DROMVELMEM_1",
        "init_shared_memory@@DROMVELMEM_1",
        "copy_data_to_shared_memory@@DROMVELMEM_1",
        "stop_shared_memory@@DROMVELMEM_1",
        "is_dromvel_connected@@DROMVELMEM_1",
        "reset_dromvel_connected@@DROMVELMEM_1",
        "get_frame_id@@DROMVELMEM_1",
        "get_frame_sec@@DROMVELMEM_1",
        "set_dromvel_speed@@DROMVELMEM_1",
        "get_dromvel_batVoltage@@DROMVELMEM_1",
        "get_dromvel_speedFrontLeft@@DROMVELMEM_1",
        "get_dromvel_speedRearLeft@@DROMVELMEM_1",
        "get_dromvel_speedFrontRight@@DROMVELMEM_1",
        "get_dromvel_speedRearRight@@DROMVELMEM_1",
        "get_dromvel_irLeft@@DROMVELMEM_1",
        "get_dromvel_irRight@@DROMVELMEM_1",
        "get_dromvel_irLeft2@@DROMVELMEM_1",
        "get_dromvel_irRight2@@DROMVELMEM_1",
        "get_dromvel_odometryLeft@@DROMVELMEM_1",
        "get_dromvel_odometryRight@@DROMVELMEM_1",
        "get_dromvel_left_speed@@DROMVELMEM_1",
        "get_dromvel_right_speed@@DROMVELMEM_1",
    };
    // Exactly the 22 functions, each under DROMVELMEM_1, plus the node name, with no other
    // exported symbol.
    EXPECT_EQ(names, expected);
}

}  // namespace
