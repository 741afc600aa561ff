// RepeatLimiter driven by a made-up clock: which calls print, and what the
// printed ones say about those held back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/repeat_limiter.h"

namespace {

constexpr int64_t kS = 1000LL * 1000 * 1000;

struct Step {
    int64_t at_ns;
    bool printed;
    int held_back;  // checked when printed
    int seconds;    // checked when printed
    int64_t key = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"the first one prints", {{5 * kS, true, 0, 0}}},
    {"a flood inside the window is held back, then counted",
     {{0, true, 0, 0}, {1, false, 0, 0}, {kS, false, 0, 0}, {9 * kS, false, 0, 0},
      {10 * kS - 1, false, 0, 0}, {10 * kS, true, 4, 10}}},
    {"one at exactly the window's end prints with nothing held",
     {{0, true, 0, 0}, {10 * kS, true, 0, 0}, {20 * kS, true, 0, 0}}},
    {"the window starts at the last printed one, not the last held one",
     {{0, true, 0, 0}, {9 * kS, false, 0, 0}, {10 * kS, true, 1, 10}, {15 * kS, false, 0, 0},
      {19 * kS, false, 0, 0}, {20 * kS, true, 2, 10}}},
    {"a late one after a quiet spell names the whole time",
     {{0, true, 0, 0}, {2 * kS, false, 0, 0}, {300 * kS, true, 1, 300}}},
    {"sparse messages all print", {{0, true, 0, 0}, {11 * kS, true, 0, 0}, {60 * kS, true, 0, 0}}},
    {"a different text passes at once, the same again is held back",
     {{0, true, 0, 0, 250}, {kS, true, 0, 0, 500}, {2 * kS, true, 0, 0, 1000}, {3 * kS, false, 0, 0, 1000},
      {4 * kS, true, 1, 2, 4000}, {8 * kS, false, 0, 0, 4000}, {12 * kS, false, 0, 0, 4000},
      {14 * kS, true, 2, 10, 4000}}},
};

TEST(RepeatLimiter, Table) {
    for (const Case& c : kCases) {
        RepeatLimiter limiter;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
            ASSERT_EQ(limiter.Pass(s.at_ns, s.key), s.printed);
            if (s.printed) {
                EXPECT_EQ(limiter.held_back(), s.held_back);
                EXPECT_EQ(limiter.held_back_seconds(), s.seconds);
            }
        }
    }
}

// A thousand messages a second for a minute print about once per window.
TEST(RepeatLimiter, FloodPrintsOncePerWindow) {
    RepeatLimiter limiter;
    int printed = 0;
    int counted = 0;
    for (int64_t t = 0; t < 60 * kS; t += kS / 1000) {
        if (limiter.Pass(t)) {
            ++printed;
            counted += limiter.held_back();
        }
    }
    EXPECT_EQ(printed, 6);
    // Every message is either printed or counted in a later printed one, but
    // for those after the last printed one.
    EXPECT_EQ(printed + counted, 50 * 1000 + 1);
}

}  // namespace
