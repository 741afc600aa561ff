// qeb_snapshot as a user runs it: without a block, with bad arguments, and
// against a picture that camera_block_helper publishes as a producer does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/camera_library/test_picture.h"
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

// A global built at start-up and kept until exit, so every test below runs under it.
BlockTestLock block_lock("/tmp/qeb_block.test-lock");  // for the whole program

// The path is the same for every call in this process and is kept apart from other test processes
// by the pid, so tests remove it before and after use.
std::string TempPath() { return "/tmp/qeb_snapshot_test_" + std::to_string(getpid()) + ".jpg"; }

TEST(QebSnapshot, WithoutBlockExitsWithMessage) {
    ChildProcess snapshot;
    // With no camera block present, the snapshot exits 1 and prints exactly this one line.
    ASSERT_TRUE(snapshot.Start({"qeb_snapshot", "--out", TempPath()}, {}, true));
    EXPECT_EQ(snapshot.Wait(testing_support::kPatientMs), 1);
    EXPECT_EQ(snapshot.Output(), "No camera block to attach to (is QebFeeder running?)\n");
}

TEST(QebSnapshot, HelpAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Only --help succeeds. A non-numeric or negative --watch, --out with no path, a stray
    // argument, an unknown option and a --stale-after of 0 or below all exit 1.
    for (const Case& c : {Case{{"--help"}, 0}, Case{{"--watch", "x"}, 1}, Case{{"--watch", "-1"}, 1},
                          Case{{"--out"}, 1}, Case{{"extra"}, 1}, Case{{"--bogus"}, 1},
                          Case{{"--stale-after", "0"}, 1}, Case{{"--stale-after", "-1"}, 1}}) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{"qeb_snapshot"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess snapshot;
        ASSERT_TRUE(snapshot.Start(argv, {}, true));
        EXPECT_EQ(snapshot.Wait(testing_support::kPatientMs), c.status);
        // rfind(prefix, 0) == 0 holds only when the output starts with the usage line, whatever
        // follows it.
        EXPECT_EQ(snapshot.Output().rfind("usage: qeb_snapshot [--out PATH] [--watch N] [--stale-after S]\n", 0), 0u)
            << snapshot.Output();
    }
}

// What qeb_snapshot says and saves for a picture published by a live or a
// stopped producer, and for one whose length no whole picture can have.
TEST(QebSnapshot, SavesOnlyWholePicturesAndSaysWhoPublishes) {
    const std::string stopped_note =
        "No producer publishes into the camera block (is QebFeeder running?); saving its last picture\n";
    const std::string none_live = "No whole picture in the camera block yet\n";
    const std::string none_stopped =
        "No whole picture in the camera block, and no producer publishes into it (is QebFeeder running?)\n";
    const std::string stale_note =
        "Stale: the camera producer runs, but its newest picture is older than 0.001 s (is the camera sending?)\n";
    struct Case {
        const char* name;
        int frame_id;
        int length;
        const char* producer;  // live or stopped
        const char* watch;
        int status;
        std::string note;  // before each saved picture's line, or all that is said when none is saved
        int saved;         // picture lines
        // The default of 3600 s is far above any picture's age here, so only the cases that set
        // 0.001 can be stale.
        const char* stale_after = "3600";  // no picture here is that old
    };
    // Example: "live" watches twice and saves two picture lines with no note. "live, stale" prints
    // the stale note before its one line but still exits 0. A stopped producer's picture is never
    // called stale, even at 0.001. Lengths of 200000 or -5 save nothing and exit 1.
    for (const Case& c : {Case{"live", 12, 3000, "live", "2", 0, "", 2},
                          Case{"live, stale", 12, 3000, "live", "1", 0, stale_note, 1, "0.001"},
                          Case{"stopped", 9, 3001, "stopped", "1", 0, stopped_note, 1},
                          Case{"stopped, not stale", 9, 3001, "stopped", "1", 0, stopped_note, 1, "0.001"},
                          Case{"too long", 7, 200000, "live", "1", 1, none_live, 0},
                          Case{"negative", 7, -5, "live", "1", 1, none_live, 0},
                          Case{"too long, stopped", 7, 200000, "stopped", "1", 1, none_stopped, 0}}) {
        SCOPED_TRACE(c.name);
        ChildProcess producer;
        // The helper publishes a picture with this frame id and length and then stays live or
        // stops, as its last argument says.
        ASSERT_TRUE(producer.Start({"camera_block_helper", "qeb-publish", std::to_string(c.frame_id),
                                    std::to_string(c.length), c.producer}));
        ASSERT_TRUE(producer.WaitForOutput("\n", testing_support::kPatientMs)) << producer.Output();
        ASSERT_EQ(producer.Output().rfind("ready ", 0), 0u) << producer.Output() << " (pgrep -fa Feeder?)";
        // The session follows "ready " on the helper's first line: "ready 77\n" gives session
        // "77", which the snapshot must repeat.
        const std::string session = producer.Output().substr(6, producer.Output().find('\n') - 6);

        const std::string path = TempPath();
        // Removing any file left from an earlier case lets the open check below tell whether this
        // run saved one.
        std::remove(path.c_str());
        ChildProcess snapshot;
        ASSERT_TRUE(snapshot.Start({"qeb_snapshot", "--out", path, "--watch", c.watch, "--stale-after", c.stale_after},
                                   {}, true));
        EXPECT_EQ(snapshot.Wait(10000), c.status);

        // The age is the only part that depends on the clock: checked, then
        // masked for the comparison of the whole output.
        const std::regex age(", age ([0-9.]+) s,");
        std::string output = snapshot.Output();
        // Each age must be a number below the patience limit in seconds; every age is then
        // replaced by "A" so the rest can be compared exactly.
        for (std::sregex_iterator m(output.begin(), output.end(), age), end; m != end; ++m) {
            const double seconds = std::stod((*m)[1]);
            EXPECT_LT(seconds, testing_support::kPatientMs / 1000.0) << output;
        }
        output = std::regex_replace(output, age, ", age A s,");
        // With nothing saved, the note is the whole output; otherwise each saved picture's line is
        // preceded by the note, which may be empty.
        std::string expected = c.saved == 0 ? c.note : "";
        for (int i = 0; i < c.saved; ++i) {
            expected += c.note + "frame " + std::to_string(c.frame_id) + ", length " + std::to_string(c.length) +
                        ", elapsed 0.500000 s, age A s, session " + session + " -> " + path + "\n";
        }
        EXPECT_EQ(output, expected);

        std::ifstream file(path, std::ios::binary);
        const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The file exists only when a picture was saved.
        EXPECT_EQ(file.is_open(), c.saved > 0);
        if (c.saved > 0) {
            ASSERT_EQ(saved.size(), static_cast<std::size_t>(c.length));
            for (int i = 0; i < c.length; ++i) {
                // Every byte must match the pattern the helper wrote for this frame id and length,
                // so the saved file holds the whole picture.
                ASSERT_EQ(static_cast<unsigned char>(saved[i]), testing_support::TestPictureByte(i, c.length, c.frame_id))
                    << i;
            }
        }
        std::remove(path.c_str());
        // Closing the helper's input ends it, and it must exit 0.
        producer.CloseInput();
        EXPECT_EQ(producer.Wait(testing_support::kPatientMs), 0);
    }
}

}  // namespace
