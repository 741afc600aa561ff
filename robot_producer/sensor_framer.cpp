#include "robot_producer/sensor_framer.h"

#include <cstring>

namespace {
constexpr int kPacket = kSensorPacketSize;
}

void SensorFramer::Clear() {
    length_ = 0;
    suspects_ = 0;
}

bool SensorFramer::GoodAt(int offset) const {
    return offset >= 0 && offset + kPacket <= length_ && CheckSensorPacket(buffer_ + offset);
}

void SensorFramer::Drop(int n) {
    if (n >= length_) {
        length_ = 0;
    } else if (n > 0) {
        std::memmove(buffer_, buffer_ + n, static_cast<size_t>(length_ - n));
        length_ -= n;
    }
}

SensorFramer::Verdict SensorFramer::Take(int offset, uint8_t packet[kSensorPacketSize]) {
    // The newest of packets that wait back to back.
    while (GoodAt(offset + kPacket)) offset += kPacket;
    std::memcpy(packet, buffer_ + offset, kPacket);
    Drop(offset + kPacket);
    suspects_ = 0;
    // Nothing should follow an answer before the next command: what does is
    // a stray byte or the start of a late next answer. Either way its
    // alignment is unknown.
    if (length_ > 0) Resync();
    return Verdict::kPacket;
}

SensorFramer::Verdict SensorFramer::Look(uint8_t packet[kSensorPacketSize]) {
    if (suspects_ == 0) {
        if (length_ < kPacket) return Verdict::kNeedMore;
        return GoodAt(0) ? Take(0, packet) : Verdict::kBad;
    }
    for (int offset = 0; offset <= suspects_ && offset + kPacket <= length_; ++offset) {
        if (GoodAt(offset)) return Take(offset, packet);
    }
    return length_ >= suspects_ + kPacket ? Verdict::kBad : Verdict::kNeedMore;
}

void SensorFramer::Resync() {
    for (int offset = 1; offset <= kPacket && offset + kPacket <= length_; ++offset) {
        if (GoodAt(offset)) {
            Drop(offset);
            suspects_ = 0;
            return;
        }
    }
    Drop(length_ - (kPacket - 1));
    suspects_ = length_;
}

void SensorFramer::KeepTail(const uint8_t* bytes, int n) {
    const int keep = n < kPacket - 1 ? n : kPacket - 1;
    std::memcpy(buffer_, bytes + n - keep, static_cast<size_t>(keep));
    length_ = keep;
    suspects_ = keep;
}
