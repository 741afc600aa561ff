#pragma once
// Finds the robot's 21-byte sensor packets in the bytes that arrive, and
// finds the packet boundary again after stray, lost or corrupted bytes.
// Pure logic over one fixed buffer; the robot link feeds it.
//
// The answer to a command is the next 21 bytes while the framer is aligned.
// When they fail the check the exchange is bad, and Resync keeps a good
// packet already waiting within the next 21 bytes, or else the last 20 bytes
// as "suspects": the possible start of a packet whose end is still on its
// way (a late answer in pieces). Unaligned, the next answer is the first
// 21-byte window that checks and starts within the suspects or right after
// them; the exchange is bad only once a whole answer's worth of bytes came
// after the suspects without one. So a stray byte costs one bad exchange,
// and the windows tried per exchange stay few (each can pass the 16-bit
// check by chance). When more than one whole good packet waits back to
// back, the newest is taken; bytes left after a taken packet are suspects
// too (a stray byte, or the start of a late next answer).
#include <cstdint>

#include "robot_producer/wire_protocol.h"

class SensorFramer {
public:
    static constexpr int kCapacity = 128;

    enum class Verdict { kNeedMore, kPacket, kBad };

    // Empty and aligned: a new connection.
    void Clear();

    // Where the next bytes go, and how many fit.
    uint8_t* Space() { return buffer_ + length_; }
    int SpaceLeft() const { return kCapacity - length_; }
    void Added(int n) { length_ += n; }

    // Looks for the current answer. kPacket copies it into packet and takes
    // it (and any older packet before it) out of the buffer.
    Verdict Look(uint8_t packet[kSensorPacketSize]);

    // After a bad or incomplete answer: see the class comment.
    void Resync();

    // Replaces everything with the last bytes of a longer stretch that was
    // read past the buffer (a flood): they become the suspects.
    void KeepTail(const uint8_t* bytes, int n);

    // Bytes of the current answer received so far (after the suspects).
    int AnswerBytes() const { return length_ > suspects_ ? length_ - suspects_ : 0; }
    bool Aligned() const { return suspects_ == 0; }
    int Length() const { return length_; }

private:
    bool GoodAt(int offset) const;
    void Drop(int n);
    Verdict Take(int offset, uint8_t packet[kSensorPacketSize]);

    uint8_t buffer_[kCapacity] = {};
    int length_ = 0;
    int suspects_ = 0;  // leading bytes of unknown alignment; 0 when aligned
};
