// The C++ handles of dromvel_qeb.hpp over a producer played by this test:
// what open() gives with and without a block, reads and waits through a
// handle, moves, and the opt-in exception.
#define DROMVEL_QEB_EXCEPTIONS
#include "consumer_library/dromvel_qeb.hpp"

#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/consumer_library/block_fixture.h"
#include "tests/faults/fault_processes.h"

namespace {

using dromvel_qeb::Status;
using namespace std::chrono_literals;

// Built at namespace scope, so it is held before the first test starts and until the program ends.
faults::BlockLocks block_locks;  // the real block names, for the whole program

// Each kind pairs a handle type with the producer this test plays for it, so every typed test runs
// once against the robot block and once against the camera block.
struct Robot {
    using Block = dromvel_qeb::RobotBlock;
    using Producer = consumer_test::RobotProducer;
};
struct Camera {
    using Block = dromvel_qeb::CameraBlock;
    using Producer = consumer_test::CameraProducer;
};

template <typename Kind>
class CppHandles : public ::testing::Test {};
using Kinds = ::testing::Types<Robot, Camera>;
TYPED_TEST_SUITE(CppHandles, Kinds);

// These checks fail the build, not a run, if a handle becomes copyable or its move can throw.
static_assert(!std::is_copy_constructible_v<dromvel_qeb::RobotBlock>, "a handle is moved, never copied");
static_assert(std::is_nothrow_move_constructible_v<dromvel_qeb::CameraBlock>, "moves cannot fail");

TYPED_TEST(CppHandles, WithoutABlockOpenSaysSoAndTheEmptyHandleRefusesEveryCall) {
    using Block = typename TypeParam::Block;
    // No producer has created the block here, so open() gives a false result with no_block and an
    // empty handle.
    auto opened = Block::open();
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.status, Status::no_block);
    EXPECT_FALSE(opened.block);
    auto item = std::make_unique<typename Block::Item>();
    // Every call on the empty handle is refused: reads and waits give bad_argument, liveness is
    // false and the session is 0.
    EXPECT_EQ(opened.block.read(*item), Status::bad_argument);
    EXPECT_EQ(opened.block.wait(10ms, *item), Status::bad_argument);
    EXPECT_FALSE(opened.block.producer_alive());
    EXPECT_EQ(opened.block.session(), 0u);
    // open_or_throw is only declared because DROMVEL_QEB_EXCEPTIONS is defined before the include;
    // ADD_FAILURE runs only if no exception leaves the call.
    try {
        Block::open_or_throw();
        ADD_FAILURE() << "no exception";
    } catch (const dromvel_qeb::Error& error) {
        EXPECT_EQ(error.status(), Status::no_block);
        EXPECT_STREQ(error.what(), dromvel_qeb::text(Status::no_block));
    }
}

TYPED_TEST(CppHandles, ReadsAndWaitsGoThroughTheHandleAndMoveWithIt) {
    using Block = typename TypeParam::Block;
    typename TypeParam::Producer producer;
    // The block must be created and claimed before open(), or open() would give no_block as in the
    // test above.
    ASSERT_TRUE(producer.Create());
    ASSERT_EQ(producer.Claim(), 0);
    auto opened = Block::open();
    ASSERT_TRUE(opened) << dromvel_qeb::text(opened.status);
    auto item = std::make_unique<typename Block::Item>();
    EXPECT_EQ(opened.block.read(*item), Status::none) << "nothing published yet";

    producer.Publish(4);
    Block block = std::move(opened.block);
    EXPECT_FALSE(opened.block);
    EXPECT_EQ(opened.block.read(*item), Status::bad_argument) << "the moved-from handle holds nothing";
    ASSERT_EQ(block.read(*item), Status::ok);
    EXPECT_EQ(item->stamp.frame_id, 4);
    EXPECT_TRUE(block.producer_alive());
    EXPECT_EQ(block.session(), producer.session());

    const dromvel_qeb::Stamp seen = item->stamp;
    // seen is frame 4, so wait_newer times out after 50 ms; after Publish(5) the same call returns
    // ok with frame 5.
    EXPECT_EQ(block.wait_newer(seen, 50ms, *item), Status::none) << "nothing newer than frame 4";
    producer.Publish(5);
    ASSERT_EQ(block.wait_newer(seen, 5s, *item), Status::ok);
    EXPECT_EQ(item->stamp.frame_id, 5);
    EXPECT_EQ(block.wait(50ms, *item), Status::none) << "wait() is for the next copy, not the one there";

    Block other = Block::open_or_throw();
    other = std::move(block);  // closes other's own attachment, takes block's
    EXPECT_FALSE(block);
    ASSERT_EQ(other.read(*item), Status::ok);
    EXPECT_EQ(item->stamp.frame_id, 5);
    // other stays attached after Release, so it can still be asked and reports the producer gone.
    producer.Release();
    EXPECT_FALSE(other.producer_alive());
}

}  // namespace
