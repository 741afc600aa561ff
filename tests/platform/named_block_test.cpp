// Lifetime, zero-fill, access and size rules of named blocks, across
// processes as in a real deployment.
#include "platform/named_block.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

using testing_support::ChildProcess;

namespace {

// Each test gets its own block name and a helper that starts block_holder children, so the
// lifetime rules can be checked across separate processes; TearDown removes any name a failed test
// left behind.
class NamedBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep names apart between parallel runs and between
        // tests. The library takes the bare name, while shm_unlink and the /dev/shm path need the
        // slash or directory added here.
        name_ = "dq_test_block_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // The result is ignored: after a test that ended normally the name is already gone and the
    // call just fails.
    void TearDown() override { shm_unlink(("/" + name_).c_str()); }

    bool Exists() {
        // The object shows up as a file under /dev/shm on Linux, so stat tells whether the name
        // still exists, not whether any process still holds it.
        struct stat st {};
        return stat(("/dev/shm/" + name_).c_str(), &st) == 0;
    }

    // Passes the byte to write only when byte is 0 or more. Returns once the child's first line
    // ("held ..." or "error ...") has arrived, so the child then holds the block or has failed.
    // EXPECT is used here rather than ASSERT because gtest's ASSERT needs a void function.
    std::unique_ptr<ChildProcess> Holder(const std::string& mode, int size, int byte = -1) {
        auto child = std::make_unique<ChildProcess>();
        std::vector<std::string> argv = {"block_holder", mode, name_, std::to_string(size)};
        if (byte >= 0) argv.push_back(std::to_string(byte));
        EXPECT_TRUE(child->Start(argv));
        EXPECT_TRUE(child->WaitForOutput("\n", testing_support::kPatientMs));
        return child;
    }

    // Ending the child's standard input is what makes block_holder unmap, close and exit 0.
    static void Release(ChildProcess& child) {
        child.CloseInput();
        EXPECT_EQ(child.Wait(testing_support::kPatientMs), 0);
    }

    std::string name_;
};

TEST_F(NamedBlockTest, NewBlockIsZeroFilledAndOwnerOnly) {
    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock(name_.c_str(), 80, true, &block), 0);
    ASSERT_EQ(platform::MapNamedBlock(&block), 0);
    const auto* bytes = static_cast<const unsigned char*>(block.view);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(bytes[i], 0) << i;
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    platform::UnmapNamedBlock(&block);
    platform::CloseNamedBlock(&block);
    EXPECT_FALSE(Exists()) << "the last holder removes the block";
}

TEST_F(NamedBlockTest, OpeningAMissingBlockFailsWithNoEntry) {
    platform::NamedBlock block;
    // A failed open leaves the handle at -1 and makes no object.
    EXPECT_EQ(platform::OpenNamedBlock(name_.c_str(), 80, false, &block), ENOENT);
    EXPECT_EQ(block.handle, -1);
    EXPECT_FALSE(Exists());
}

TEST_F(NamedBlockTest, ContentIsSharedAndLivesWhileAnyProcessHoldsIt) {
    auto producer = Holder("create", 80, 42);
    ASSERT_NE(producer->Output().find("held 42 80"), std::string::npos) << producer->Output();
    auto consumer = Holder("open", 80);
    EXPECT_NE(consumer->Output().find("held 42 80"), std::string::npos) << consumer->Output();

    Release(*producer);
    EXPECT_TRUE(Exists()) << "the consumer still holds it";
    // Size 0 takes whatever size the live block has, so this holder still reports 80.
    auto late = Holder("open", 0);
    EXPECT_NE(late->Output().find("held 42 80"), std::string::npos) << late->Output();
    Release(*consumer);
    Release(*late);
    EXPECT_FALSE(Exists());
}

TEST_F(NamedBlockTest, CreatingAnExistingLiveBlockKeepsItsContent) {
    auto producer = Holder("create", 80, 7);
    // The second creator attaches to the live block and sees the 7 the first one wrote.
    auto second = Holder("create", 80);
    EXPECT_NE(second->Output().find("held 7 80"), std::string::npos) << second->Output();
    Release(*second);
    Release(*producer);
}

TEST_F(NamedBlockTest, ABlockLeftByKilledHoldersIsNotLive) {
    auto producer = Holder("create", 80, 9);
    producer->Signal(SIGKILL);
    // SIGKILL gives no holder the chance to close, so Wait is expected to report -1 rather than an
    // exit status.
    EXPECT_EQ(producer->Wait(5000), -1);
    EXPECT_TRUE(Exists()) << "nobody removed it yet";

    auto consumer = Holder("open", 80);
    // The name is there but nobody holds it, so the opener gets ENOENT, and the name is removed as
    // well.
    EXPECT_NE(consumer->Output().find("error " + std::to_string(ENOENT)), std::string::npos) << consumer->Output();
    EXPECT_EQ(consumer->Wait(5000), 1);
    EXPECT_FALSE(Exists()) << "the dead block is cleared away";

    // A leftover found by a creator is replaced by a fresh zero-filled one.
    auto dead = Holder("create", 80, 5);
    dead->Signal(SIGKILL);
    dead->Wait(5000);
    auto fresh = Holder("create", 80);
    // The creator reads 0, not the 5 the killed holder wrote.
    EXPECT_NE(fresh->Output().find("held 0 80"), std::string::npos) << fresh->Output();
    Release(*fresh);
}

TEST_F(NamedBlockTest, AKilledConsumerDoesNotEndTheBlock) {
    auto producer = Holder("create", 80, 3);
    auto consumer = Holder("open", 80);
    // The producer still holds the block, so a later opener sees byte 3.
    consumer->Signal(SIGKILL);
    consumer->Wait(5000);
    auto again = Holder("open", 80);
    EXPECT_NE(again->Output().find("held 3 80"), std::string::npos) << again->Output();
    Release(*again);
    Release(*producer);
    EXPECT_FALSE(Exists());
}

TEST_F(NamedBlockTest, ALiveBlockOfAnotherSizeIsNeverMapped) {
    // Neither a creator nor an opener asking for 80 bytes may map this 16-byte block; each prints
    // EINVAL and exits 1.
    auto other = Holder("create", 16);
    for (const char* mode : {"create", "open"}) {
        auto child = Holder(mode, 80);
        EXPECT_NE(child->Output().find("error " + std::to_string(EINVAL)), std::string::npos)
            << mode << ": " << child->Output();
        EXPECT_EQ(child->Wait(5000), 1);
    }
    Release(*other);
}

TEST_F(NamedBlockTest, AnotherUsersObjectIsRefused) {
    const std::string path = "/" + name_;
    // Made with plain shm_open, then handed to another user id with fchown. That step needs root,
    // so without it the test is skipped.
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 80), 0);
    if (fchown(fd, 65534, 65534) != 0) {
        close(fd);
        GTEST_SKIP() << "changing the owner needs root";
    }
    platform::NamedBlock block;
    // Both modes get EPERM; TearDown unlinks the name afterwards.
    EXPECT_EQ(platform::OpenNamedBlock(name_.c_str(), 80, true, &block), EPERM);
    EXPECT_EQ(platform::OpenNamedBlock(name_.c_str(), 80, false, &block), EPERM);
    close(fd);
}

TEST_F(NamedBlockTest, TwoHoldersInOneProcessAreIndependent) {
    platform::NamedBlock a;
    platform::NamedBlock b;
    ASSERT_EQ(platform::OpenNamedBlock(name_.c_str(), 80, true, &a), 0);
    // The second holder opens with size 0 and takes the size from the object, as b.size shows.
    // Writes through one view then appear in the other.
    ASSERT_EQ(platform::OpenNamedBlock(name_.c_str(), 0, false, &b), 0);
    ASSERT_EQ(platform::MapNamedBlock(&a), 0);
    ASSERT_EQ(platform::MapNamedBlock(&b), 0);
    EXPECT_EQ(b.size, 80u);
    static_cast<unsigned char*>(a.view)[10] = 99;
    EXPECT_EQ(static_cast<unsigned char*>(b.view)[10], 99);
    platform::UnmapNamedBlock(&a);
    platform::CloseNamedBlock(&a);
    // Each NamedBlock counts as a holder of its own, so only the second close removes the name.
    EXPECT_TRUE(Exists());
    platform::UnmapNamedBlock(&b);
    platform::CloseNamedBlock(&b);
    EXPECT_FALSE(Exists());
}

TEST_F(NamedBlockTest, BadNamesAreRefused) {
    platform::NamedBlock block;
    // An empty name, a name with a slash and a name of 300 characters are all refused with EINVAL.
    EXPECT_EQ(platform::OpenNamedBlock("", 80, true, &block), EINVAL);
    EXPECT_EQ(platform::OpenNamedBlock("a/b", 80, true, &block), EINVAL);
    EXPECT_EQ(platform::OpenNamedBlock(std::string(300, 'x').c_str(), 80, true, &block), EINVAL);
}

// Holders coming and going concurrently never see a half-made block and
// never leave one behind.
TEST_F(NamedBlockTest, ConcurrentHoldersComeAndGo) {
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        // Four children each run 300 rounds. The parity of i + k makes two of them create and two
        // open in every round, so creators and openers overlap throughout.
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 300; ++i) {
                platform::NamedBlock block;
                const bool create = (i + k) % 2 == 0;
                int err = platform::OpenNamedBlock(name_.c_str(), 4096, create, &block);
                // Finding no live block is allowed for an opener. Any other failure ends the child
                // with 10 (open) or 11 (map).
                if (err == ENOENT && !create) continue;
                if (err != 0) _exit(10);
                if (platform::MapNamedBlock(&block) != 0) _exit(11);
                platform::UnmapNamedBlock(&block);
                platform::CloseNamedBlock(&block);
            }
            // _exit skips atexit handlers and static destructors, so the forked copy of the test
            // program does none of the parent's reporting or cleanup.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        // Each child must have exited normally with 0. Once all are done, the name must be gone.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_FALSE(Exists());
}

}  // namespace
