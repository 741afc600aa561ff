// Opens that wait for a producer to make the block, and the words for why
// an open failed.
#include <cerrno>
#include <cstdio>

#include "common/block_refusal.h"
#include "consumer_library/dromvel_qeb.h"
#include "consumer_library/result_codes.h"
#include "platform/clock.h"
#include "platform/sleep.h"

namespace dq {
namespace {

// Looks at most four times a second: a consumer started first costs nothing.
constexpr int64_t kLookEveryNs = 250 * 1000000LL;
// A producer gives a block it has just made its access a moment later; a
// refusal met in that moment must not end the wait.
constexpr int kSecondLookMs = 50;

}  // namespace

int OpenWaiting(int (*open)(void** handle), void** handle, double timeout_seconds) {
    if (handle == nullptr) return DQ_BAD_ARGUMENT;
    *handle = nullptr;
    if (!(timeout_seconds >= 0.0)) return DQ_BAD_ARGUMENT;
    const double capped = timeout_seconds > 1e6 ? 1e6 : timeout_seconds;  // about 11 days: no overflow
    const int64_t deadline = platform::MonotonicNanoseconds() + static_cast<int64_t>(capped * 1e9);
    bool refused_once = false;
    for (;;) {
        const int result = open(handle);
        if (result == DQ_NOT_ALLOWED || result == DQ_WRONG_BLOCK) {
            if (refused_once) return result;
            refused_once = true;
            platform::SleepMs(kSecondLookMs);
            continue;
        }
        if (result != DQ_NO_BLOCK) return result;
        refused_once = false;
        const int64_t left = deadline - platform::MonotonicNanoseconds();
        if (left <= 0) return result;
        const int64_t nap = left < kLookEveryNs ? left : kLookEveryNs;
        platform::SleepMs(static_cast<int>((nap + 999999) / 1000000));
    }
}

int OpenProblem(int result, const char* name, char* text, int size) {
    if (text == nullptr || size < 1) return DQ_BAD_ARGUMENT;
    const std::size_t room = static_cast<std::size_t>(size);
    switch (result) {
        case DQ_NO_BLOCK:
            DescribeBlockRefusal(ENOENT, name, text, room);
            break;
        case DQ_NOT_ALLOWED:
            DescribeBlockRefusal(EACCES, name, text, room);
            break;
        case DQ_WRONG_BLOCK:
            DescribeBlockRefusal(EPERM, name, text, room);
            break;
        default:
            std::snprintf(text, room, "%s", dq_result_text(result));
            break;
    }
    return DQ_OK;
}

}  // namespace dq
