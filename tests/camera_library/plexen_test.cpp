// The Plexen stand-in's contract: identifiers, zero-filled blocks, copies
// cut to the block, refusal of foreign objects, and the block's lifetime
// across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "camera_library/plexen.h"
#include "platform/named_block.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

// A block name no other test uses.
std::string UniqueName() {
    // The counter makes each call in this process different, and the process id keeps names apart
    // between test programs running at once; for example, the second call in process 4242 gives
    // "PlexenTest_4242_2".
    static int counter = 0;
    return "PlexenTest_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// True when the first size bytes all equal value; a size of 0 or less checks nothing and gives
// true.
bool AllBytesAre(const void* view, int size, unsigned char value) {
    const unsigned char* bytes = static_cast<const unsigned char*>(view);
    for (int i = 0; i < size; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

TEST(Plexen, RefusesBadArgumentsAndUnknownIdentifiers) {
    const std::string name = UniqueName();
    void* view = nullptr;
    char byte = 0;
    // Each create below is refused: no name, a size of zero or below, or a name with a slash in
    // it.
    EXPECT_EQ(create_shared_memory(nullptr, 100), -1);
    EXPECT_EQ(create_shared_memory(name.c_str(), 0), -1);
    EXPECT_EQ(create_shared_memory(name.c_str(), -5), -1);
    EXPECT_EQ(create_shared_memory("bad/name", 100), -1);
    EXPECT_EQ(init_shared_memory(nullptr, &view), -1);
    EXPECT_EQ(init_shared_memory(name.c_str(), nullptr), -1);
    // The name is unique and was never created, so the attach finds nothing and must leave the
    // caller's view null.
    EXPECT_EQ(init_shared_memory(name.c_str(), &view), -1);  // no such block
    EXPECT_EQ(view, nullptr);
    // None of these identifiers holds a block here, so both copy and stop refuse each of them.
    for (int id : {-1, 16, 1000, 3}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(copy_data_to_shared_memory(id, &byte, 1), -1);
        EXPECT_EQ(stop_shared_memory(id), -1);
    }
}

TEST(Plexen, CreatedBlockIsZeroFilledOwnerOnlyAndSharedWithAttachers) {
    const std::string name = UniqueName();
    const int size = 1000;
    const int creator = create_shared_memory(name.c_str(), size);
    ASSERT_NE(creator, -1);
    void* view = nullptr;
    const int reader = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(reader, -1);
    ASSERT_NE(view, nullptr);
    // The creator and the attacher each get an identifier of their own.
    EXPECT_NE(reader, creator);
    // A new block reads as all zero bytes before anyone copies into it.
    EXPECT_TRUE(AllBytesAre(view, size, 0));

    struct stat st {};
    // On Linux, POSIX shared-memory objects appear as files under /dev/shm; masking with 0777
    // drops the file-type bits, and 0600 means only the owner may read and write.
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<unsigned char> bytes(size, 0x5A);
    // A full copy returns the number of bytes written, 1000 here, and the attacher's view sees
    // them at once, so both identifiers reach the same memory.
    EXPECT_EQ(copy_data_to_shared_memory(creator, bytes.data(), size), size);
    EXPECT_TRUE(AllBytesAre(view, size, 0x5A));

    // The attacher may copy too, and a short copy leaves the rest alone.
    std::vector<unsigned char> head(10, 0x11);
    EXPECT_EQ(copy_data_to_shared_memory(reader, head.data(), 10), 10);
    EXPECT_TRUE(AllBytesAre(view, 10, 0x11));
    // Bytes 10 to 999 still hold 0x5A from the first copy.
    EXPECT_TRUE(AllBytesAre(static_cast<unsigned char*>(view) + 10, size - 10, 0x5A));

    // The attacher stops first and leaves the block to the creator; the creator's stop is then the
    // last one, so the block goes with it and a later attach fails.
    EXPECT_EQ(stop_shared_memory(reader), 0);
    EXPECT_EQ(stop_shared_memory(creator), 0);
    EXPECT_EQ(stop_shared_memory(creator), -1);  // already stopped
    EXPECT_EQ(init_shared_memory(name.c_str(), &view), -1);  // the last holder removed it
}

TEST(Plexen, CopyIsCutToTheBlockAndKeepsItAttachable) {
    const std::string name = UniqueName();
    const int size = 13;  // not a multiple of 8
    const int creator = create_shared_memory(name.c_str(), size);
    ASSERT_NE(creator, -1);
    std::vector<unsigned char> big(4096, 0x77);
    // 4096 bytes offered into a 13-byte block: the copy writes and reports 13, the exact size, not
    // a size rounded up to 16.
    EXPECT_EQ(copy_data_to_shared_memory(creator, big.data(), 4096), size);
    // A negative length or a null source is refused with -1 and copies nothing.
    EXPECT_EQ(copy_data_to_shared_memory(creator, big.data(), -1), -1);
    EXPECT_EQ(copy_data_to_shared_memory(creator, nullptr, 4), -1);

    void* view = nullptr;
    const int reader = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(reader, -1);  // the oversized copy did not reach the trailer
    EXPECT_TRUE(AllBytesAre(view, size, 0x77));
    stop_shared_memory(reader);
    stop_shared_memory(creator);
}

TEST(Plexen, SecondCreateJoinsOnlyABlockOfTheSameSize) {
    const std::string name = UniqueName();
    const int first = create_shared_memory(name.c_str(), 1000);
    ASSERT_NE(first, -1);
    // A create under a taken name with any other size, larger or smaller by a single byte, is
    // refused.
    EXPECT_EQ(create_shared_memory(name.c_str(), 2000), -1);
    EXPECT_EQ(create_shared_memory(name.c_str(), 999), -1);
    const int second = create_shared_memory(name.c_str(), 1000);
    ASSERT_NE(second, -1);
    unsigned char byte = 9;
    // The byte copied through the joining create must appear in what an attacher maps, so both
    // creates reached one block.
    copy_data_to_shared_memory(second, &byte, 1);
    void* view = nullptr;
    const int reader = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(reader, -1);
    EXPECT_EQ(static_cast<unsigned char*>(view)[0], 9);
    stop_shared_memory(reader);
    stop_shared_memory(second);
    stop_shared_memory(first);
}

TEST(Plexen, IdentifierTableRunsOutCleanlyAndIsReused) {
    const std::string base = UniqueName();
    std::vector<int> ids;
    std::vector<std::string> names;
    for (;;) {
        names.push_back(base + "_" + std::to_string(names.size()));
        // Every name is new, so every successful create takes another identifier until the table
        // is full and create gives -1.
        const int id = create_shared_memory(names.back().c_str(), 64);
        if (id == -1) break;
        ids.push_back(id);
        // Ends the loop if create never fails, instead of creating blocks without end.
        ASSERT_LT(ids.size(), 1000u) << "no end to the identifiers";
    }
    ASSERT_FALSE(ids.empty());
    void* view = nullptr;
    // With every identifier taken, even an attach to a block that exists fails, and the view stays
    // null.
    EXPECT_EQ(init_shared_memory(names[0].c_str(), &view), -1);  // no identifier left
    EXPECT_EQ(view, nullptr);
    const int freed = ids.back();
    ids.pop_back();
    EXPECT_EQ(stop_shared_memory(freed), 0);
    // Freeing the last identifier makes it exactly the one the next attach receives.
    const int again = init_shared_memory(names[0].c_str(), &view);
    EXPECT_EQ(again, freed);
    EXPECT_NE(view, nullptr);
    ids.push_back(again);
    for (int id : ids) EXPECT_EQ(stop_shared_memory(id), 0);
    // The library keeps the address of the caller's view pointer and sets it back to null when
    // that attachment is stopped, so view, filled by the attach above, is null again.
    EXPECT_EQ(view, nullptr) << "stopping the attachment clears the view it handed out";
}

// Creating again, or attaching again into the same view, is the same use of
// the block: the same identifier, no second mapping, one stop ends it. So a
// caller that repeats itself (a test suite attaching in every case, say)
// never runs out of identifiers.
TEST(Plexen, RepeatedCreateOrAttachIsOneUse) {
    const std::string name = UniqueName();
    const int created = create_shared_memory(name.c_str(), 64);
    ASSERT_NE(created, -1);
    void* view = nullptr;
    const int attached = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(attached, -1);
    EXPECT_NE(attached, created);
    void* first_view = view;
    // A hundred rounds of the same create, and of the same attach into the same view, must return
    // the same two identifiers and the same address, so neither identifiers nor mappings pile up.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(create_shared_memory(name.c_str(), 64), created) << i;
        ASSERT_EQ(init_shared_memory(name.c_str(), &view), attached) << i;
        ASSERT_EQ(view, first_view) << i;
    }
    // The size is part of the match: asking for 128 under a 64-byte name is refused, not joined.
    EXPECT_EQ(create_shared_memory(name.c_str(), 128), -1) << "another size is another block";

    void* other_view = nullptr;
    // Attaching into a different view pointer counts as a second use with its own identifier,
    // which is stopped on its own.
    const int other = init_shared_memory(name.c_str(), &other_view);
    EXPECT_NE(other, attached) << "another view is another use";
    EXPECT_EQ(stop_shared_memory(other), 0);

    EXPECT_EQ(stop_shared_memory(attached), 0);
    EXPECT_EQ(view, nullptr);
    // After one stop the identifier is free, so a second stop is refused.
    EXPECT_EQ(stop_shared_memory(attached), -1) << "one stop ends the use";
    EXPECT_EQ(stop_shared_memory(created), 0);
}

// An object under the name that create_shared_memory did not make, held by
// this process through the platform directly.
struct ForeignCase {
    // The case's description, printed by PrintTo in failure messages.
    const char* what;
    std::size_t object_size;
    uint64_t trailer_magic;      // written in the last 16 bytes when not 0
    uint64_t trailer_size;
    int create_size;             // what a create asks for
    // Whether the create in the test must succeed on this object.
    bool create_joins;
};

// gtest calls this to print a parameter, so failures show the case's description instead of raw
// bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.what; }

class PlexenForeignObject : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(PlexenForeignObject, IsRefusedWithoutTouchingPastItsEnd) {
    const ForeignCase& c = GetParam();
    const std::string name = UniqueName();
    platform::NamedBlock foreign;
    ASSERT_EQ(platform::OpenNamedBlock(name.c_str(), c.object_size, true, &foreign), 0);
    ASSERT_EQ(platform::MapNamedBlock(&foreign), 0);
    // The trailer is two 64-bit words, the magic and then the size, in the object's last 16 bytes.
    // Cases with magic 0 write nothing, so the 8-byte object is never written past its end.
    if (c.trailer_magic != 0) {
        uint64_t* trailer = reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(foreign.view) + c.object_size - 16);
        trailer[0] = c.trailer_magic;
        trailer[1] = c.trailer_size;
    }

    void* view = nullptr;
    // The attach refuses every foreign object, even the unstamped one that a create may join, and
    // it leaves the view null.
    EXPECT_EQ(init_shared_memory(name.c_str(), &view), -1);
    EXPECT_EQ(view, nullptr);
    const int id = create_shared_memory(name.c_str(), c.create_size);
    if (c.create_joins) {
        // A zeroed object of exactly the created size is a block whose
        // creator has not stamped it yet: the create completes it.
        ASSERT_NE(id, -1);
        const int reader = init_shared_memory(name.c_str(), &view);
        EXPECT_NE(reader, -1);
        stop_shared_memory(reader);
        stop_shared_memory(id);
    } else {
        // A refused create leaves nothing that a later attach can use.
        EXPECT_EQ(id, -1);
        EXPECT_EQ(init_shared_memory(name.c_str(), &view), -1);
    }
    // The test's own mapping is removed before its handle is closed.
    platform::UnmapNamedBlock(&foreign);
    platform::CloseNamedBlock(&foreign);
}

// The trailer magic the cases write; for the cases that carry it, the paired size then decides.
constexpr uint64_t kMagic = 0x31304E45584C5050ULL;

// Example: "trailer of another size" is 1040 bytes with its trailer at byte 1040 - 16 = 1024
// naming size 2000, so a create of 1024 is refused, while the same 1040 bytes left at zero are
// joined. The names Case0 to Case5 are used because gtest names must be plain identifiers, and the
// descriptions hold spaces and commas.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlexenForeignObject,
    ::testing::Values(ForeignCase{"smaller than asked, no trailer", 4096, 0, 0, 100032, false},
                      ForeignCase{"larger than asked, no trailer", 200000, 0, 0, 100032, false},
                      ForeignCase{"too small for a trailer", 8, 0, 0, 100032, false},
                      ForeignCase{"trailer of another size", 1040, kMagic, 2000, 1024, false},
                      ForeignCase{"wrong magic, right size", 1040, 0x1234, 1024, 1024, false},
                      ForeignCase{"unstamped, right size", 1040, 0, 0, 1024, true}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return "Case" + std::to_string(info.index); });

// Lifetime across processes, with camera_block_helper as the other process.
TEST(PlexenLifetime, BlockOutlivesItsCreatorWhileAttachedAndGoesWithTheLast) {
    const std::string name = UniqueName();
    ChildProcess creator;
    // The helper creates a 5000-byte block filled with 171 and says "ready" once it has.
    ASSERT_TRUE(creator.Start({"camera_block_helper", "plexen-create", name, "5000", "171"}));
    ASSERT_TRUE(creator.WaitForOutput("ready", testing_support::kPatientMs)) << creator.Output();

    void* view = nullptr;
    const int reader = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(reader, -1);
    EXPECT_TRUE(AllBytesAre(view, 5000, 171));

    creator.CloseInput();  // the creator stops the block and ends
    ASSERT_EQ(creator.Wait(testing_support::kPatientMs), 0);
    // The helper reports that its own stop returned 0.
    EXPECT_NE(creator.Output().find("stopped 0"), std::string::npos);

    // Still held by this process: another process still reaches it and
    // sees what this one writes.
    unsigned char byte = 42;
    // Writes 42 at offset 0, which the next helper reads back through an attach of its own.
    EXPECT_EQ(copy_data_to_shared_memory(reader, &byte, 1), 1);
    ChildProcess second;
    ASSERT_TRUE(second.Start({"camera_block_helper", "plexen-read", name, "0"}));
    EXPECT_EQ(second.Wait(testing_support::kPatientMs), 0);
    EXPECT_NE(second.Output().find("byte 42"), std::string::npos) << second.Output();

    // This process was the last holder, so its stop removes the block, and the third helper's
    // attach fails with status 1.
    EXPECT_EQ(stop_shared_memory(reader), 0);
    ChildProcess third;
    ASSERT_TRUE(third.Start({"camera_block_helper", "plexen-read", name, "0"}));
    EXPECT_EQ(third.Wait(testing_support::kPatientMs), 1);
    EXPECT_NE(third.Output().find("failed"), std::string::npos) << third.Output();
}

// A forked child (a multiprocessing worker, say) that stops the block it
// inherited ends only its own use: the parent's block stays.
TEST(PlexenLifetime, AForkedChildsStopLeavesTheParentsBlock) {
    const std::string name = UniqueName();
    const int id = create_shared_memory(name.c_str(), 5000);
    ASSERT_NE(id, -1);
    const pid_t child = fork();
    // The child uses _exit, which skips atexit handlers and stdio flushing, so it runs none of the
    // parent's teardown and repeats no buffered output; its status says whether its stop returned
    // 0.
    if (child == 0) _exit(stop_shared_memory(id) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A reader in a fresh process still finds the block, so the child's stop ended only the
    // child's use.
    ChildProcess reader;
    ASSERT_TRUE(reader.Start({"camera_block_helper", "plexen-read", name, "0"}));
    EXPECT_EQ(reader.Wait(testing_support::kPatientMs), 0) << reader.Output();
    // The parent's identifier is still live here, so the child's stop did not use it up.
    EXPECT_EQ(stop_shared_memory(id), 0);
}

TEST(PlexenLifetime, BlockOfAKilledCreatorIsGoneAndARecreateIsZeroFilled) {
    const std::string name = UniqueName();
    ChildProcess creator;
    ASSERT_TRUE(creator.Start({"camera_block_helper", "plexen-create", name, "5000", "171"}));
    ASSERT_TRUE(creator.WaitForOutput("ready", testing_support::kPatientMs)) << creator.Output();
    // SIGKILL ends the creator before it can stop anything.
    creator.Signal(SIGKILL);
    EXPECT_EQ(creator.Wait(testing_support::kPatientMs), -1);

    void* view = nullptr;
    // The block went with its killed creator although no stop ran for it.
    EXPECT_EQ(init_shared_memory(name.c_str(), &view), -1);
    // The same name can be created again, and the new block holds zeros, not the 171s of the old
    // one.
    const int id = create_shared_memory(name.c_str(), 5000);
    ASSERT_NE(id, -1);
    const int reader = init_shared_memory(name.c_str(), &view);
    ASSERT_NE(reader, -1);
    EXPECT_TRUE(AllBytesAre(view, 5000, 0));
    stop_shared_memory(reader);
    stop_shared_memory(id);
}

}  // namespace
