// The camera simulator's pictures have exactly one end marker, at their
// end, whatever their size: a stray FF D9 inside would make the producer
// publish a cut picture, and the byte-for-byte tests fail by chance.
#include "tools/camera_simulator/simulator_pictures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SimulatorPictures, TheOnlyEndMarkerIsTheLastTwoBytes) {
    const std::string base = std::string("\xFF\xD8", 2) + "picture" + std::string("\xFF\xD9", 2);
    for (size_t bytes : {0u, 20001u, 65537u, 65800u, 90000u, 100004u, 131000u}) {
        for (unsigned long seq = 0; seq < 300; ++seq) {
            const std::string p = camera_sim::StampedPicture(base, seq, bytes);
            if (bytes != 0) {
                ASSERT_EQ(p.size(), bytes) << "seq " << seq;
            }
            ASSERT_EQ(p.find("\xFF\xD9"), p.size() - 2) << "size " << bytes << " seq " << seq;
        }
    }
}

}  // namespace
