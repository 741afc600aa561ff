// Fuzzes the JPEG frame cutter with arbitrary streams cut into arbitrary
// chunks, and compares what it delivers with a plain cutter that sees the
// whole stream at once: chunk boundaries must never change the pictures.
//
// Input: byte 0 gives the number n (1..8) of chunk-size bytes that follow;
// they are used in turn (0..239: that many bytes, 240..255: 1 to 16 KiB).
// The rest is the stream, where FE 00 stands for one FE byte and FE k
// (k > 0) for the previous byte repeated 1024*k times, so that short inputs
// can make pictures longer than the cutter's capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera_producer/frame_cutter.h"

namespace {

constexpr size_t kMaxStream = 320 * 1024;  // room for a few oversize pictures

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Picture {
    size_t start;
    int length;
};

struct Outcome {
    std::vector<Picture> pictures;
    std::vector<int64_t> dropped_lengths;
    bool in_frame = false;  // a picture started and has not ended
};

std::vector<uint8_t> Expand(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < size && stream.size() < kMaxStream; ++i) {
        if (data[i] != 0xFE || i + 1 == size) {
            stream.push_back(data[i]);
            continue;
        }
        const uint8_t k = data[++i];
        if (k == 0) {
            stream.push_back(0xFE);
        } else if (!stream.empty()) {
            const uint8_t last = stream.back();
            stream.insert(stream.end(), 1024u * k, last);
        }
    }
    if (stream.size() > kMaxStream) stream.resize(kMaxStream);
    return stream;
}

// Index of the first lead-then-code pair at or after from, or -1.
long FindPair(const std::vector<uint8_t>& s, size_t from, uint8_t code) {
    for (size_t i = from; i + 1 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] == code) return static_cast<long>(i);
    }
    return -1;
}

// A picture runs from FF D8 through the first FF D9 after it. One longer
// than the capacity is dropped, with its length, when its end comes.
Outcome ReferenceCut(const std::vector<uint8_t>& s) {
    Outcome out;
    size_t from = 0;
    for (;;) {
        const long start = FindPair(s, from, 0xD8);
        if (start < 0) break;
        const size_t st = static_cast<size_t>(start);
        const long end = FindPair(s, st + 2, 0xD9);
        if (end < 0) {
            out.in_frame = true;
            break;
        }
        const size_t length = static_cast<size_t>(end) + 2 - st;
        if (length <= kFrameCapacity) {
            out.pictures.push_back({st, static_cast<int>(length)});
        } else {
            out.dropped_lengths.push_back(static_cast<int64_t>(length));
        }
        from = static_cast<size_t>(end) + 2;
    }
    return out;
}

// Every delivered picture on its own: markers at both ends, no end marker
// before the last two bytes, a length that fits.
void CheckPicture(const uint8_t* frame, int length) {
    Require(length >= 4 && length <= kFrameCapacity);
    Require(frame[0] == 0xFF && frame[1] == 0xD8);
    Require(frame[length - 2] == 0xFF && frame[length - 1] == 0xD9);
    for (int i = 2; i < length - 2; ++i) {
        Require(!(frame[i] == 0xFF && frame[i + 1] == 0xD9));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = (data[0] & 7u) + 1;
    if (size < 1 + n) return 0;
    const uint8_t* sizes = data + 1;
    const std::vector<uint8_t> stream = Expand(data + 1 + n, size - 1 - n);
    const Outcome expected = ReferenceCut(stream);

    // On the heap, so that a write past its frame buffer is an ASan report.
    std::unique_ptr<FrameCutter> cutter(new FrameCutter);
    Outcome got;
    size_t offset = 0;
    // One buffer per chunk-size byte, each exactly as long as its latest
    // chunk: a read past a chunk is an ASan report, and a stream of tiny
    // chunks costs no allocation per chunk.
    std::unique_ptr<uint8_t[]> buffers[8];
    size_t buffer_sizes[8] = {};
    size_t turn = 0;
    size_t empty_run = 0;
    do {
        const size_t slot = turn % n;
        const uint8_t code = sizes[slot];
        ++turn;
        size_t length = code < 240 ? code : (code - 239u) * 1024u;
        // Empty chunks are fed too, but the stream must move on.
        empty_run = length == 0 ? empty_run + 1 : 0;
        if (empty_run > n) length = 1;
        if (length > stream.size() - offset) length = stream.size() - offset;

        std::unique_ptr<uint8_t[]>& chunk = buffers[slot];
        if (!chunk || buffer_sizes[slot] != length) {
            chunk.reset(new uint8_t[length]);
            buffer_sizes[slot] = length;
        }
        if (length > 0) std::memcpy(chunk.get(), stream.data() + offset, length);
        int pos = 0;
        for (;;) {
            const int before = pos;
            const CutResult r = cutter->Cut(chunk.get(), static_cast<int>(length), &pos);
            Require(pos >= before && pos <= static_cast<int>(length));
            if (r == kCutNeedMore) {
                Require(pos == static_cast<int>(length));
                break;
            }
            if (r == kCutDropped) {
                got.dropped_lengths.push_back(cutter->DroppedLength());
                Require(!cutter->InFrame());
                continue;
            }
            Require(r == kCutFrame);
            const int frame_length = cutter->FrameLength();
            CheckPicture(cutter->Frame(), frame_length);
            // The picture ends at the byte just cut.
            const size_t end = offset + static_cast<size_t>(pos);
            Require(end >= static_cast<size_t>(frame_length));
            const size_t start = end - static_cast<size_t>(frame_length);
            Require(std::memcmp(cutter->Frame(), stream.data() + start, static_cast<size_t>(frame_length)) == 0);
            got.pictures.push_back({start, frame_length});
        }
        offset += length;
    } while (offset < stream.size());
    got.in_frame = cutter->InFrame();

    Require(got.pictures.size() == expected.pictures.size());
    for (size_t i = 0; i < got.pictures.size(); ++i) {
        Require(got.pictures[i].start == expected.pictures[i].start);
        Require(got.pictures[i].length == expected.pictures[i].length);
    }
    Require(got.dropped_lengths == expected.dropped_lengths);
    Require(got.in_frame == expected.in_frame);
    return 0;
}
