// The libraries and the platform layer as built for Windows, run under
// Wine: named mappings and their page-rounded sizes, the writer claim, the
// cross-process wake word, the core's size record, and whole copies through
// the consumer library.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "camera_library/plexen.h"
#include "common/block_sync.h"
#include "common/dromvel_block.h"
#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"
#include "platform/named_block.h"
#include "platform/stoppable_wait.h"
#include "platform/tcp.h"
#include "platform/wake_word.h"
#include "tests/consumer_library/block_fixture.h"

namespace {

struct OpenCase {
    const char* what;
    std::size_t size;  // asked for by the second holder
    bool may_create;
    int open_error;
    int map_error;
};

class NamedBlockOpen : public ::testing::TestWithParam<OpenCase> {};

// A block of 80 bytes exists; a second holder opens it as the case says.
TEST_P(NamedBlockOpen, SecondHolder) {
    const OpenCase& c = GetParam();
    platform::NamedBlock first;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-open", 80, true, &first), 0);
    ASSERT_EQ(platform::MapNamedBlock(&first), 0);
    static_cast<char*>(first.view)[5] = 42;

    platform::NamedBlock second;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-open", c.size, c.may_create, &second), c.open_error);
    if (c.open_error == 0) {
        EXPECT_EQ(platform::MapNamedBlock(&second), c.map_error);
        if (c.map_error == 0) {
            EXPECT_EQ(static_cast<char*>(second.view)[5], 42) << "the same block";
        }
        platform::UnmapNamedBlock(&second);
        platform::CloseNamedBlock(&second);
    }
    platform::UnmapNamedBlock(&first);
    platform::CloseNamedBlock(&first);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedBlockOpen,
                         ::testing::Values(OpenCase{"open, same size", 80, false, 0, 0},
                                           OpenCase{"open, its own size", 0, false, 0, 0},
                                           OpenCase{"create again", 80, true, 0, 0},
                                           OpenCase{"open, pages more", 9000, false, 0, EINVAL}));

TEST(NamedBlock, GoesWithItsLastHolder) {
    platform::NamedBlock a;
    platform::NamedBlock b;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-life", 64, true, &a), 0);
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-life", 64, false, &b), 0);
    platform::CloseNamedBlock(&a);
    platform::NamedBlock c;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-life", 64, false, &c), 0) << "b still holds it";
    platform::CloseNamedBlock(&c);
    platform::CloseNamedBlock(&b);
    EXPECT_EQ(platform::OpenNamedBlock("dq-win-test-life", 64, false, &c), ENOENT);
}

TEST(NamedBlock, OneWriterClaim) {
    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-claim", 64, true, &block), 0);
    EXPECT_FALSE(platform::NamedBlockHasWriter(&block));
    platform::WriterClaim first;
    platform::WriterClaim second;
    ASSERT_EQ(platform::ClaimNamedBlockWriter(&block, &first), 0);
    EXPECT_TRUE(platform::NamedBlockHasWriter(&block));
    EXPECT_EQ(platform::ClaimNamedBlockWriter(&block, &second), EBUSY);
    platform::ReleaseNamedBlockWriter(&first);
    EXPECT_FALSE(platform::NamedBlockHasWriter(&block));
    EXPECT_EQ(platform::ClaimNamedBlockWriter(&block, &second), 0) << "free again";
    platform::ReleaseNamedBlockWriter(&second);
    platform::CloseNamedBlock(&block);
}

// A consumer's liveness probe, however often it looks, never holds the
// claim: a producer that starts between or during its looks gets it.
TEST(NamedBlock, ProbeNeverKeepsAProducerOut) {
    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-probe", 64, true, &block), 0);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::thread consumer([&] {
        while (!done) {
            platform::NamedBlockHasWriter(&block);
            ++looks;
        }
    });
    while (looks == 0) std::this_thread::yield();
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        platform::WriterClaim claim;
        if (platform::ClaimNamedBlockWriter(&block, &claim) != 0) {
            ++refused;
            continue;
        }
        platform::ReleaseNamedBlockWriter(&claim);
    }
    done = true;
    consumer.join();
    EXPECT_EQ(refused, 0) << "of 300 claims, beside " << looks << " looks";
    platform::CloseNamedBlock(&block);
}

// Another program that holds the claim's object open for a look (as a
// consumer's liveness probe does, for an instant) keeps no producer out: a
// claim released meanwhile is free at once. The object is held as any
// program may open it by name, a mutex or a mapping, whichever it is.
TEST(NamedBlock, HeldClaimObjectKeepsNoProducerOut) {
    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-held", 64, true, &block), 0);
    platform::WriterClaim first;
    ASSERT_EQ(platform::ClaimNamedBlockWriter(&block, &first), 0);
    HANDLE held = OpenMutexA(MUTANT_QUERY_STATE, FALSE, "dq-win-test-held.writer");
    if (held == nullptr) held = OpenFileMappingA(FILE_MAP_READ, FALSE, "dq-win-test-held.writer");
    ASSERT_NE(held, nullptr) << "the claim's object is there while claimed";
    platform::ReleaseNamedBlockWriter(&first);
    EXPECT_FALSE(platform::NamedBlockHasWriter(&block));
    platform::WriterClaim second;
    EXPECT_EQ(platform::ClaimNamedBlockWriter(&block, &second), 0) << "a starting producer beside the holder";
    EXPECT_TRUE(platform::NamedBlockHasWriter(&block));
    platform::ReleaseNamedBlockWriter(&second);
    CloseHandle(held);
    platform::CloseNamedBlock(&block);
}

// The text of this process's user SID.
std::string ThisUser() {
    HANDLE token = nullptr;
    std::string text;
    char buffer[256];
    DWORD length = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        char* sid = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    if (token != nullptr) CloseHandle(token);
    return text;
}

// Security attributes whose owner is the SID of the text (and no DACL:
// anyone may open the object), as if another user had made the object.
struct OwnedBy {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

    explicit OwnedBy(const std::string& sid) {
        const std::string text = "O:" + sid;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                 nullptr)) {
            attributes.lpSecurityDescriptor = descriptor;
        }
    }
    ~OwnedBy() { LocalFree(descriptor); }
};

struct OwnerCase {
    const char* what;
    const char* owner;  // SID text; nullptr: this process's user
    int result;
};

class BlockOwner : public ::testing::TestWithParam<OwnerCase> {};

// An object under a block's name is joined only when this user owns it,
// whether the block is opened or created; the claim's object likewise.
TEST_P(BlockOwner, OnlyOursIsJoined) {
    const OwnerCase& c = GetParam();
    OwnedBy owned(c.owner != nullptr ? c.owner : ThisUser());
    ASSERT_NE(owned.attributes.lpSecurityDescriptor, nullptr);
    const HANDLE object = CreateFileMappingA(INVALID_HANDLE_VALUE, &owned.attributes, PAGE_READWRITE, 0, 80,
                                             "dq-win-test-owner");
    ASSERT_NE(object, nullptr);
    for (const bool may_create : {false, true}) {
        platform::NamedBlock block;
        EXPECT_EQ(platform::OpenNamedBlock("dq-win-test-owner", 80, may_create, &block), c.result)
            << c.what << (may_create ? ", created" : ", opened");
        platform::CloseNamedBlock(&block);
    }
    CloseHandle(object);

    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-owned-claim", 64, true, &block), 0);
    const HANDLE claim_object = CreateMutexA(&owned.attributes, FALSE, "dq-win-test-owned-claim.writer");
    ASSERT_NE(claim_object, nullptr);
    platform::WriterClaim claim;
    EXPECT_EQ(platform::ClaimNamedBlockWriter(&block, &claim), c.result) << c.what << ", the claim";
    platform::ReleaseNamedBlockWriter(&claim);
    CloseHandle(claim_object);
    platform::CloseNamedBlock(&block);
}

INSTANTIATE_TEST_SUITE_P(Owners, BlockOwner,
                         ::testing::Values(OwnerCase{"this user", nullptr, 0},
                                           OwnerCase{"the administrators", "S-1-5-32-544", EPERM},
                                           OwnerCase{"the system", "S-1-5-18", EPERM},
                                           OwnerCase{"another user", "S-1-5-21-1-2-3-1001", EPERM}));

// A sleeper on a word of a block wakes when another thread changes the word
// and wakes it; it is not woken for nothing.
TEST(WakeWord, WakesOnChangeOnly) {
    platform::NamedBlock block;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-wake", 64, true, &block), 0);
    ASSERT_EQ(platform::MapNamedBlock(&block), 0);
    auto* word = static_cast<uint32_t*>(block.view);
    for (uint32_t round = 0; round < 4; ++round) {
        std::atomic<bool> woke{false};
        std::thread sleeper([&] {
            platform::WaitWhileWordIs(word, round, 300LL * 1000000000);  // far past the check below
            woke = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(woke) << "round " << round << ": no change yet";
        const auto start = std::chrono::steady_clock::now();
        __atomic_store_n(word, round + 1, __ATOMIC_SEQ_CST);
        platform::WakeWordWaiters(word);
        sleeper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(150)) << "woken, not timed out";
    }
    platform::UnmapNamedBlock(&block);
    platform::CloseNamedBlock(&block);
}

// The core finds its size record where the recorded size puts it, though
// Windows reports the attached mapping's size rounded up to pages.
struct CoreCase {
    const char* what;
    int payload;
};

class CoreAttach : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CoreAttach, AttachFindsThePayload) {
    const CoreCase& c = GetParam();
    const int id = create_shared_memory("dq-win-test-core", c.payload);
    ASSERT_NE(id, -1);
    const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int bytes = c.payload < 8 ? c.payload : 8;  // a copy never runs past the payload
    EXPECT_EQ(copy_data_to_shared_memory(id, payload, sizeof payload), bytes);
    void* view = nullptr;
    const int reader = init_shared_memory("dq-win-test-core", &view);
    EXPECT_NE(reader, -1) << c.what;
    if (reader != -1) {
        EXPECT_EQ(std::memcmp(view, payload, bytes), 0);
    }
    if (reader != -1) {
        EXPECT_EQ(stop_shared_memory(reader), 0);
    }
    EXPECT_EQ(stop_shared_memory(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CoreAttach,
                         ::testing::Values(CoreCase{"the camera block", 100032}, CoreCase{"one byte", 1},
                                           CoreCase{"a page exactly with its record", 4080},
                                           CoreCase{"just past a page", 4081}));

struct ForeignCase {
    const char* what;
    std::size_t object_size;
    std::size_t record_at;  // 0: no record
    uint64_t record_size;
};

class CoreForeign : public ::testing::TestWithParam<ForeignCase> {};

// Objects that are not the core's under a name: attaching refuses them.
TEST_P(CoreForeign, Refused) {
    const ForeignCase& c = GetParam();
    platform::NamedBlock foreign;
    ASSERT_EQ(platform::OpenNamedBlock("dq-win-test-foreign", c.object_size, true, &foreign), 0);
    ASSERT_EQ(platform::MapNamedBlock(&foreign), 0);
    if (c.record_at != 0) {
        auto* record = reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(foreign.view) + c.record_at);
        record[0] = 0x31304E45584C5050ULL;
        record[1] = c.record_size;
    }
    void* view = nullptr;
    EXPECT_EQ(init_shared_memory("dq-win-test-foreign", &view), -1) << c.what;
    platform::UnmapNamedBlock(&foreign);
    platform::CloseNamedBlock(&foreign);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreForeign,
                         ::testing::Values(ForeignCase{"no record", 100048, 0, 0},
                                           ForeignCase{"record of another size", 100048, 100032, 2000},
                                           ForeignCase{"record a page too early", 104448, 100032, 100032}));

// Whole copies, by the call and through a view, and a wait that a copy
// from another thread ends.
TEST(ConsumerLibrary, ReadAndWait) {
    consumer_test::RobotProducer producer;
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    producer.Publish(3);
    dq_robot_sample s{};
    ASSERT_EQ(dq_robot_read(robot, &s), DQ_OK);
    const DromvelBlock expected = consumer_test::RobotImage(3);
    EXPECT_EQ(s.stamp.frame_id, expected.header.frame_id);
    EXPECT_EQ(s.odometryRight, expected.sample.odometryRight);
    dq_robot_view view;
    ASSERT_EQ(dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view), DQ_OK);
    dq_robot_sample through_view;
    std::memset(&through_view, 0xAB, sizeof through_view);
    ASSERT_EQ(dq_robot_read_view(&view, &through_view), DQ_OK);
    EXPECT_EQ(std::memcmp(&through_view, &s, sizeof s), 0) << "the view's copy is the call's, reserved words too";

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        producer.Publish(4);
    });
    dq_robot_sample next{};
    EXPECT_EQ(dq_robot_wait(robot, s.stamp.session, s.stamp.frame_id, 10.0, &next), DQ_OK);
    later.join();
    EXPECT_EQ(next.stamp.frame_id, consumer_test::RobotImage(4).header.frame_id);
    producer.Release();
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    dq_robot_close(robot);
}

// The robot block under another owner's object: the consumer library
// calls it the wrong block, and the seed library does not attach.
TEST(ConsumerLibrary, BlockOfAnotherOwnerIsWrong) {
    OwnedBy system("S-1-5-18");
    const HANDLE object = CreateFileMappingA(INVALID_HANDLE_VALUE, &system.attributes, PAGE_READWRITE, 0,
                                             kDromvelBlockSize, kDromvelBlockName);
    ASSERT_NE(object, nullptr);
    dq_robot* robot = nullptr;
    EXPECT_EQ(dq_robot_open(&robot), DQ_WRONG_BLOCK);
    dq_robot_close(robot);
    CloseHandle(object);
}

}  // namespace

namespace {

// A listening socket on 127.0.0.1 and one connection to it, made with
// Winsock directly: the platform layer has no server side.
struct LoopbackPair {
    SOCKET listener = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    platform::Socket client = platform::kNoSocket;

    bool Open() {
        uint16_t granted = 0;
        if (platform::StartSockets(0x0202, &granted) != 0 || granted != 0x0202) return false;
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        client = platform::TcpSocket();
        if (platform::TcpConnectWithin(client, ntohs(address.sin_port), "127.0.0.1", -1) != 0) return false;
        accepted = accept(listener, nullptr, nullptr);
        return accepted != INVALID_SOCKET;
    }

    ~LoopbackPair() {
        platform::TcpClose(client);
        if (accepted != INVALID_SOCKET) closesocket(accepted);
        if (listener != INVALID_SOCKET) closesocket(listener);
        platform::StopSockets();
    }
};

// From another thread, while the socket stays open: a receive that
// already blocks returns at once, with no byte.
TEST(Tcp, ShutdownEndsABlockedReceive) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    std::atomic<int> received{1};
    std::thread reader([&] {
        char buffer[16];
        received = platform::TcpReceive(pair.client, buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received.load(), 1) << "still blocked";
    platform::TcpShutdown(pair.client);
    reader.join();
    EXPECT_LE(received.load(), 0);
}

struct NowCase {
    const char* what;
    int peer_sends;    // bytes the peer sends first
    bool peer_closes;  // then closes
    int expected;      // TcpReceiveNow's result
};

class ReceiveNow : public ::testing::TestWithParam<NowCase> {};

TEST_P(ReceiveNow, NeverWaits) {
    const NowCase& c = GetParam();
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.peer_sends > 0) {
        ASSERT_EQ(send(pair.accepted, bytes, c.peer_sends, 0), c.peer_sends);
    }
    if (c.peer_closes) {
        closesocket(pair.accepted);
        pair.accepted = INVALID_SOCKET;
    }
    if (c.peer_sends > 0 || c.peer_closes) {
        ASSERT_EQ(platform::WaitReadable(pair.client, 5000), platform::WaitResult::kReady);
    }
    char buffer[8];
    EXPECT_EQ(platform::TcpPeekNow(pair.client, buffer, sizeof buffer), c.expected) << c.what;
    EXPECT_EQ(platform::TcpReceiveNow(pair.client, buffer, sizeof buffer), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveNow,
                         ::testing::Values(NowCase{"nothing sent", 0, false, platform::kNothingWaiting},
                                           NowCase{"bytes waiting", 5, false, 5},
                                           NowCase{"peer closed", 0, true, 0}));

TEST(StopLatch, EndsWaitsAlsoAfterTheRaise) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::RaiseStopLatch();
    });
    EXPECT_EQ(platform::WaitReadable(pair.client, 20000), platform::WaitResult::kStopped);
    raiser.join();
    EXPECT_EQ(platform::SleepUnlessStopped(20000), platform::WaitResult::kStopped);
    EXPECT_EQ(platform::SleepUntilUnlessStopped(platform::MonotonicNanoseconds() + 20000000000LL),
              platform::WaitResult::kStopped);
    EXPECT_EQ(platform::TcpConnectWithin(platform::TcpSocket(), 1, "127.0.0.1", 20000), -1);
    EXPECT_EQ(platform::LastError(), EINTR);
}

}  // namespace

namespace {

struct ConnectCase {
    const char* what;
    bool listening;
    int result;
};

class ConnectWithin : public ::testing::TestWithParam<ConnectCase> {};

// A connection attempt ends with the peer's answer, never with the time-out.
TEST_P(ConnectWithin, EndsWithTheAnswer) {
    const ConnectCase& c = GetParam();
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    sockaddr_in address{};
    int length = sizeof address;
    ASSERT_EQ(getsockname(pair.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (!c.listening) {
        closesocket(pair.listener);
        pair.listener = INVALID_SOCKET;
    }
    const platform::Socket s = platform::TcpSocket();
    EXPECT_EQ(platform::TcpConnectWithin(s, ntohs(address.sin_port), "127.0.0.1", 20000), c.result) << c.what;
    if (c.result != 0) {
        EXPECT_NE(platform::LastError(), ETIMEDOUT) << c.what;
    }
    platform::TcpClose(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectWithin,
                         ::testing::Values(ConnectCase{"a listener", true, 0}, ConnectCase{"refused", false, -1}));

}  // namespace
