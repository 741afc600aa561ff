// Version, result texts, ages, and the results of attach errors.
#include <cerrno>

#include "consumer_library/dromvel_qeb.h"
#include "consumer_library/result_codes.h"
#include "platform/clock.h"

namespace dq {

int ResultOfError(int error) {
    errno = error;  // DQ_SYSTEM_ERROR says: see errno
    switch (error) {
        case ENOENT:
            return DQ_NO_BLOCK;
        case EACCES:  // the system lets this user not open it
            return DQ_NOT_ALLOWED;
        case EINVAL:  // another size
        case EPERM:   // another owner's, not shared with a group of ours
            return DQ_WRONG_BLOCK;
        default:
            return DQ_SYSTEM_ERROR;
    }
}

}  // namespace dq

extern "C" {

int dq_version(void) { return DQ_VERSION_MAJOR * 10000 + DQ_VERSION_MINOR * 100 + DQ_VERSION_PATCH; }

const char* dq_result_text(int result) {
    switch (result) {
        case DQ_OK:
            return "a whole sample was copied";
        case DQ_NONE:
            return "nothing whole to give (nothing published yet, or the wait timed out)";
        case DQ_NO_BLOCK:
            return "no such block: no producer has created it";
        case DQ_WRONG_BLOCK:
            return "an object of another size or owner holds the block's name";
        case DQ_BAD_ARGUMENT:
            return "bad argument";
        case DQ_SYSTEM_ERROR:
            return "the system refused (see errno)";
        case DQ_NOT_ALLOWED:
            return "not allowed to open the block: it is not shared with this user or a group of this user's";
        default:
            return "unknown result";
    }
}

double dq_stamp_age(const dq_stamp* stamp) {
    if (stamp == nullptr) return 0.0;
    int64_t seconds = 0;
    int32_t microseconds = 0;
    platform::WallClock(&seconds, &microseconds);
    return static_cast<double>(seconds - stamp->stamp_sec) +
           static_cast<double>(microseconds - stamp->stamp_usec) / 1000000.0;
}

}  // extern "C"
