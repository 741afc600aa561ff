#pragma once
// Puts a stamp before each line of a text that comes in chunks, as the
// thread behind TimestampLines copies a stream on either system. Knows
// nothing of the system: the stamp and the writing are the caller's.
#include <cstddef>
#include <cstring>

namespace platform {

class LineStamper {
public:
    // Room for one stamp, its end included.
    static constexpr size_t kStampRoom = 40;

    // Writes length bytes of chunk through write_out(const char*, size_t),
    // in pieces of at most kPieceBytes, with the stamp that
    // stamp_now(char* out, size_t room) makes (returning its length, as
    // snprintf does) before the first byte of each line. A line may
    // continue in the next chunk.
    template <class StampNow, class WriteOut>
    void Copy(const char* chunk, size_t length, StampNow stamp_now, WriteOut write_out) {
        size_t used = 0;
        for (size_t i = 0; i < length; ++i) {
            if (line_start_) {
                char stamp[kStampRoom];
                size_t n = static_cast<size_t>(stamp_now(stamp, sizeof stamp));
                if (n >= sizeof stamp) n = sizeof stamp - 1;  // cut short (or failed), as snprintf says
                if (used + n + 1 > sizeof piece_) {
                    write_out(piece_, used);
                    used = 0;
                }
                std::memcpy(piece_ + used, stamp, n);
                used += n;
                line_start_ = false;
            }
            if (used == sizeof piece_) {
                write_out(piece_, used);
                used = 0;
            }
            piece_[used++] = chunk[i];
            line_start_ = chunk[i] == '\n';
        }
        if (used > 0) write_out(piece_, used);
    }

    static constexpr size_t kPieceBytes = 8192;

private:
    char piece_[kPieceBytes];
    bool line_start_ = true;
};

}  // namespace platform
