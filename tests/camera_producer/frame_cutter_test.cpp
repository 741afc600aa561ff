/*
 * Checks how FrameCutter splits a byte stream into pictures that run from FF D8 through FF D9.
 * CutChunks drives the cutter as a receive loop would and gathers an Outcome. The scripted Cases
 * run both in their own chunks and one byte at a time, and random streams are checked against
 * ReferenceCut, a byte-by-byte statement of the same rules. Separate tests cover Reset and the gap
 * counters.
 */
#include "camera_producer/frame_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// dropped_lengths holds DroppedLength for each dropped picture, so the random test can check
// lengths as well as the count.
struct Outcome {
    std::vector<std::string> frames;
    int dropped = 0;
    std::vector<long long> dropped_lengths;
};

// Each chunk goes through one buffer, filled with other bytes before the
// next chunk comes, as a receive buffer is: what the cutter keeps of a
// picture across chunks must be its own copy.
Outcome CutChunks(const std::vector<std::string>& chunks) {
    auto cutter = std::make_unique<FrameCutter>();
    Outcome out;
    std::vector<uint8_t> buffer;
    for (const std::string& chunk : chunks) {
        // Overwrites the previous chunk's bytes with D9 before reuse, so a cutter that read them
        // later instead of its own copy would find stray end-marker bytes.
        std::fill(buffer.begin(), buffer.end(), 0xD9);
        buffer.assign(chunk.begin(), chunk.end());
        const uint8_t* bytes = buffer.data();
        const int length = static_cast<int>(chunk.size());
        int pos = 0;
        // Cut moves pos forward and returns once per picture or drop. kCutNeedMore means the chunk
        // is used up, and the check after the loop requires pos to equal length then.
        for (;;) {
            const CutResult r = cutter->Cut(bytes, length, &pos);
            EXPECT_LE(pos, length);
            if (r == kCutNeedMore) break;
            if (r == kCutFrame) {
                out.frames.emplace_back(reinterpret_cast<const char*>(cutter->Frame()), cutter->FrameLength());
            } else {
                ++out.dropped;
                out.dropped_lengths.push_back(cutter->DroppedLength());
            }
        }
        EXPECT_EQ(pos, length);
    }
    return out;
}

// The frame rules, one byte at a time: the slow, obvious reading. A
// picture longer than the capacity is dropped when its end comes.
Outcome ReferenceCut(const std::string& stream) {
    Outcome out;
    std::string frame;
    bool in_frame = false;
    // 0x100 matches no byte, so no marker can pair a byte with one from before the stream or
    // before the last marker.
    unsigned prev = 0x100;  // no byte yet
    for (unsigned char c : stream) {
        if (!in_frame) {
            if (prev == 0xFF && c == 0xD8) {
                in_frame = true;
                frame = "\xFF\xD8";
                // Example: FF D8 D9 does not end the frame at once, since the D8 cannot lead an
                // end marker.
                prev = 0x100;  // the end search starts after the whole start marker
                continue;
            }
        } else {
            // The byte is stored before the end check, so the kept frame includes its FF D9.
            frame.push_back(static_cast<char>(c));
            if (prev == 0xFF && c == 0xD9) {
                // Length is checked only at the end marker and counts both markers: kFull is
                // exactly kFrameCapacity and is kept, while kOneOver is one byte longer and is
                // dropped.
                if (frame.size() <= static_cast<size_t>(kFrameCapacity)) {
                    out.frames.push_back(frame);
                } else {
                    out.dropped_lengths.push_back(static_cast<long long>(frame.size()));
                }
                in_frame = false;
                prev = 0x100;
                continue;
            }
        }
        prev = c;
    }
    out.dropped = static_cast<int>(out.dropped_lengths.size());
    return out;
}

// Puts body fill bytes between the markers, body + 4 bytes in all.
std::string Picture(char fill, int body) { return "\xFF\xD8" + std::string(static_cast<size_t>(body), fill) + "\xFF\xD9"; }

// Content-Length says 9 though kSmall is 14 bytes; the expected frames show that only the markers
// decide where a picture ends.
const std::string kPartHeader = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: 9\r\n\r\n"s;
// The s suffix keeps the bytes after the embedded 0x00, where a plain C string would stop.
const std::string kSmall = "\xFF\xD8\xFF\xE0JFIF\x00\xFF\x00\x12\xFF\xD9"s;

struct CutCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
    int dropped;
};

// Picture adds 4 marker bytes, so kFull is kFrameCapacity bytes and kOneOver is kFrameCapacity +
// 1.
const std::string kFull = Picture('a', kFrameCapacity - 4);       // exactly the capacity
const std::string kOneOver = Picture('a', kFrameCapacity - 3);    // one byte too long
// A picture start whose byte at the capacity is FF, with no end in sight.
const std::string kDroppedAtFF = "\xFF\xD8"s + std::string(kFrameCapacity - 3, 'a') + "\xFF"s;

// A hex escape takes every hex digit that follows it, so markers are written as separate literals
// before letters such as a, b or c; joined, the escape would absorb them.
std::vector<CutCase> Cases() {
    return {
        {"header and picture in one chunk"s, {kPartHeader + kSmall + "\r\n"s}, {kSmall}, 0},
        {"minimal four-byte frame"s, {"\xFF\xD8\xFF\xD9"s}, {"\xFF\xD8\xFF\xD9"s}, 0},
        {"start marker split across chunks"s, {"abc\xFF"s, "\xD8xyz\xFF\xD9"s}, {"\xFF\xD8xyz\xFF\xD9"s}, 0},
        {"end marker split across chunks"s, {"\xFF\xD8" "ab\xFF"s, "\xD9tail"s}, {"\xFF\xD8" "ab\xFF\xD9"s}, 0},
        {"FF FF D9 ends a frame"s, {"\xFF\xD8" "a\xFF\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xFF\xD9"s}, 0},
        {"FF FF D8 starts a frame"s, {"x\xFF\xFF\xD8" "a\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xD9"s}, 0},
        {"FF FF D9 split after the first FF"s, {"\xFF\xD8" "a\xFF"s, "\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xFF\xD9"s}, 0},
        {"end search starts after the start marker"s, {"\xFF\xD8\xD9" "a\xFF\xD9"s}, {"\xFF\xD8\xD9" "a\xFF\xD9"s}, 0},
        {"D8 of the start marker is not the lead of an end"s, {"\xFF\xD8"s, "\xD9" "a\xFF\xD9"s}, {"\xFF\xD8\xD9" "a\xFF\xD9"s}, 0},
        {"bytes after an end start the next frame"s, {"\xFF\xD8" "a\xFF\xD9\xFF\xD8" "b\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xD9"s, "\xFF\xD8" "b\xFF\xD9"s}, 0},
        {"headers written apart from pictures"s,
         {kPartHeader, kSmall, "\r\n"s, kPartHeader, Picture('b', 30), "\r\n"s}, {kSmall, Picture('b', 30)}, 0},
        {"a second start inside a frame is part of it"s, {"\xFF\xD8" "a\xFF\xD8" "b\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xD8" "b\xFF\xD9"s}, 0},
        {"garbage with lone FF bytes between pictures"s,
         {"\x00\xFF\x12\xFF"s, "\xFF\x00\xD9\xFF"s, "\xD9\xFF"s + kSmall, "\xFF\xD9\xFF"s}, {kSmall}, 0},
        {"lone FF at a chunk end not followed by D8"s, {"zz\xFF"s, "\x00\xFF\xD8" "a\xFF\xD9"s}, {"\xFF\xD8" "a\xFF\xD9"s}, 0},
        {"stream ending inside a frame gives nothing"s, {"\xFF\xD8" "abc"s, "def\xFF"s}, {}, 0},
        {"frame of exactly the capacity"s, {kFull}, {kFull}, 0},
        {"frame one byte over the capacity is dropped"s, {kOneOver + kSmall}, {kSmall}, 1},
        {"capacity reached with the end code in the next chunk"s,
         {kFull.substr(0, kFull.size() - 1), "\xD9"s}, {kFull}, 0},
        {"one over with the end code in the next chunk"s,
         {kOneOver.substr(0, kOneOver.size() - 1), "\xD9"s, kSmall}, {kSmall}, 1},
        {"oversize picture dropped and the hunt goes on"s, {Picture('c', kFrameCapacity + 30000), kSmall}, {kSmall}, 1},
        {"a start inside an oversize picture starts nothing"s,
         {kOneOver.substr(0, kOneOver.size() - 2) + "\xFF\xD8" "b"s, kSmall}, {}, 1},
        // The byte at the capacity is FF and D8 follows: both belong to the
        // oversize picture, which runs on to its end marker.
        {"a dropped picture's last FF leads no start"s, {kDroppedAtFF + "\xD8" "b\xFF\xD9"s + kSmall}, {kSmall}, 1},
        {"a dropped picture's last FF leads no start across chunks"s,
         {kDroppedAtFF, "\xD8" "b\xFF\xD9"s + kSmall}, {kSmall}, 1},
    };
}

TEST(FrameCutter, ScriptedChunkSequences) {
    for (const CutCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome got = CutChunks(c.chunks);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.dropped, c.dropped);
    }
}

// Runs each case again with its chunks joined and split one byte per chunk, so every marker is
// split and only the cutter's carried state can find it.
TEST(FrameCutter, OneByteChunksGiveTheSameFrames) {
    for (const CutCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::string stream;
        for (const std::string& chunk : c.chunks) stream += chunk;
        std::vector<std::string> bytes;
        for (char b : stream) bytes.emplace_back(1, b);
        const Outcome got = CutChunks(bytes);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.dropped, c.dropped);
    }
}

// Random streams rich in marker bytes, cut at random places, against the
// byte-at-a-time reading of the rules.
TEST(FrameCutter, RandomStreamsAndSplitsMatchTheRules) {
    // A fixed seed makes each round repeat exactly, and the failing round is printed.
    std::mt19937 rng(20240611);
    const unsigned char alphabet[] = {0xFF, 0xD8, 0xD9, 0x00, 'a'};
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        const int size = static_cast<int>(rng() % 3000);
        for (int i = 0; i < size; ++i) stream.push_back(static_cast<char>(alphabet[rng() % 5]));
        // Every tenth round ends with a picture 500 bytes over the capacity and then kSmall, so
        // the drop path and the hunt after it are checked against the reference too.
        if (round % 10 == 0) stream += Picture('q', kFrameCapacity + 500) + kSmall;
        std::vector<std::string> chunks;
        for (size_t at = 0; at < stream.size();) {
            // Chunks run from 1 to 1024 bytes; substr shortens the last one to what is left.
            const size_t n = 1 + rng() % 1024;
            chunks.push_back(stream.substr(at, n));
            at += n;
        }
        const Outcome expected = ReferenceCut(stream);
        const Outcome got = CutChunks(chunks);
        ASSERT_EQ(got.frames, expected.frames) << "round " << round;
        // DroppedLength must equal the full length of the dropped picture, both markers counted,
        // as ReferenceCut reckons it.
        ASSERT_EQ(got.dropped_lengths, expected.dropped_lengths) << "round " << round;
    }
}

// The first chunk leaves the cutter inside a frame with a trailing FF. After Reset, the leading D9
// of the second chunk must neither end a frame nor pair with that FF, so only FF D8 z FF D9 comes
// out.
TEST(FrameCutter, ResetForgetsAPartialFrameAndACarriedMarkerByte) {
    auto cutter = std::make_unique<FrameCutter>();
    const std::string first = "\xFF\xD8" "abc\xFF";
    int pos = 0;
    EXPECT_EQ(cutter->Cut(reinterpret_cast<const uint8_t*>(first.data()), static_cast<int>(first.size()), &pos), kCutNeedMore);
    EXPECT_TRUE(cutter->InFrame());
    cutter->Reset();
    EXPECT_FALSE(cutter->InFrame());
    const std::string second = "\xD9\xFF\xD8z\xFF\xD9";
    pos = 0;
    ASSERT_EQ(cutter->Cut(reinterpret_cast<const uint8_t*>(second.data()), static_cast<int>(second.size()), &pos), kCutFrame);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cutter->Frame()), cutter->FrameLength()), "\xFF\xD8z\xFF\xD9");
}

// What lay between pictures, as the stream client learns it to wait for
// whole pictures: the same however the stream is cut into chunks, a start
// marker split across two of them included.
struct GapCase {
    std::string name;
    std::string stream;
    std::vector<long long> gaps;  // LatestGap at each picture
    long long since_last;         // BytesSincePicture at the end
};

TEST(FrameCutter, CountsTheBytesBetweenPictures) {
    const std::string head = "--b\r\nContent-Length: 9\r\n\r\n";  // 26 bytes
    const std::string p = Picture('p', 5);
    // Worked gaps: in part heads there are 26 bytes before the first picture, then CRLF plus head
    // gives 28, and the trailing CRLF plus 4 head bytes leave 6. With stray markers, the FF just
    // before each FF D8 counts, so each gap is 3. A drop yields a gap too: 2 bytes before the
    // oversize picture, then 3 counted from its end.
    const std::vector<GapCase> cases = {
        {"part heads", head + p + "\r\n" + head + p + "\r\n" + head.substr(0, 4), {26, 28}, 6},
        {"stray marker bytes between", "\xFF\x00\xFF"s + p + "\xFF\xD9\xFF"s + p, {3, 3}, 0},
        {"no bytes between", p + p + p, {0, 0, 0}, 0},
        {"a dropped picture counts as one", "ab" + kOneOver + "cde" + p, {2, 3}, 0},
        {"nothing yet", "no picture", {}, 10},
    };
    for (const GapCase& c : cases) {
        // Tries the whole stream at once, then 1, 2 and 3 byte chunks that split markers and the
        // 26-byte head, then 29 and 30 for further cut points.
        for (const size_t size : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{29}, size_t{30}}) {
            SCOPED_TRACE(c.name + ", chunks of " + std::to_string(size));
            auto cutter = std::make_unique<FrameCutter>();
            std::vector<long long> gaps;
            for (size_t at = 0; at < c.stream.size(); at += size) {
                const std::string chunk = c.stream.substr(at, size);
                int pos = 0;
                while (cutter->Cut(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()), &pos) !=
                       kCutNeedMore) {
                    // LatestGap is taken after every result that is not kCutNeedMore, drops
                    // included.
                    gaps.push_back(cutter->LatestGap());
                }
            }
            EXPECT_EQ(gaps, c.gaps);
            EXPECT_EQ(cutter->BytesSincePicture(), c.since_last);
            // With no picture seen yet, LatestGap reports -1.
            if (c.gaps.empty()) {
                EXPECT_EQ(cutter->LatestGap(), -1);
            }
            cutter->Reset();
            EXPECT_EQ(cutter->LatestGap(), -1);
            EXPECT_EQ(cutter->BytesSincePicture(), 0);
        }
    }
}

}  // namespace
