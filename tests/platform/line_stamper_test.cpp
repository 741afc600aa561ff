// The stamp before each line of a stream that comes in chunks: a line that
// goes on in the next chunk gets no second stamp, pieces never pass their
// buffer, and a stamp too long for its room is cut, not overrun.
#include "platform/line_stamper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::LineStamper;

// Stamps "<1>", "<2>", ... so that the test sees which line got which.
struct Copied {
    std::string out;
    std::vector<size_t> pieces;
    int stamps = 0;

    void Feed(LineStamper& stamper, const std::string& chunk) {
        const auto stamp = [this](char* room, size_t size) { return std::snprintf(room, size, "<%d>", ++stamps); };
        stamper.Copy(chunk.data(), chunk.size(), stamp, [this](const char* piece, size_t length) {
            out.append(piece, length);
            pieces.push_back(length);
        });
    }
};

struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
};

TEST(LineStamper, StampsEachLineOnceWhereverTheChunksEnd) {
    const Case cases[] = {
        {"lines in one chunk", {"a\nb\n"}, "<1>a\n<2>b\n"},
        {"a line over three chunks", {"a", "b", "c\nd"}, "<1>abc\n<2>d"},
        {"a chunk that ends at a line's end", {"a\n", "b\n"}, "<1>a\n<2>b\n"},
        {"empty lines", {"\n\n", "\n"}, "<1>\n<2>\n<3>\n"},
        {"empty chunks stamp nothing", {"", "a", "", "\n", ""}, "<1>a\n"},
        {"nothing at all", {}, ""},
    };
    for (const Case& c : cases) {
        LineStamper stamper;
        Copied run;
        for (const std::string& chunk : c.chunks) run.Feed(stamper, chunk);
        EXPECT_EQ(run.out, c.expected) << c.name;
    }
}

TEST(LineStamper, PiecesStayWithinTheirBufferForLongLinesAndManyLines) {
    const size_t big = 3 * LineStamper::kPieceBytes + 17;
    {
        LineStamper stamper;
        Copied run;
        run.Feed(stamper, std::string(big, 'x') + "\n");
        EXPECT_EQ(run.out, "<1>" + std::string(big, 'x') + "\n");
        for (size_t piece : run.pieces) EXPECT_LE(piece, LineStamper::kPieceBytes);
    }
    {
        // Each byte a line of its own: the stamps make the text several
        // times longer than the chunk.
        LineStamper stamper;
        Copied run;
        run.Feed(stamper, std::string(big, '\n'));
        EXPECT_EQ(run.stamps, static_cast<int>(big));
        std::string expected;
        for (size_t i = 1; i <= big; ++i) expected += "<" + std::to_string(i) + ">\n";
        EXPECT_EQ(run.out, expected);
        for (size_t piece : run.pieces) EXPECT_LE(piece, LineStamper::kPieceBytes);
    }
}

TEST(LineStamper, AStampLongerThanItsRoomIsCut) {
    LineStamper stamper;
    std::string out;
    const std::string chunk = "a\n";
    stamper.Copy(
        chunk.data(), chunk.size(),
        [](char* room, size_t size) { return std::snprintf(room, size, "%s", std::string(100, 's').c_str()); },
        [&out](const char* piece, size_t length) { out.append(piece, length); });
    EXPECT_EQ(out, std::string(LineStamper::kStampRoom - 1, 's') + "a\n");
}

}  // namespace
