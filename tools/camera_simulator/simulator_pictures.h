#pragma once
// The pictures camera_simulator sends, for the simulator itself and for the
// consumers that check what arrived: each sent picture is one of the JPEG
// files of its pictures directory (in sorted name order, round robin) with
// a "seq=%010lu" comment segment right after the start marker.
#include <string>
#include <vector>

namespace camera_sim {

// The JPEG files of dir (those that start with FF D8), by sorted name.
std::vector<std::string> LoadPictures(const std::string& dir);

// base with the sequence stamp after its start marker and, when bytes is
// larger than that, filler segments after the stamp that make it exactly
// bytes long (their content follows from seq and bytes, with 0xFF only as
// FF 00, as in JPEG data): still a valid JPEG.
std::string StampedPicture(const std::string& base, unsigned long seq, size_t bytes = 0);

// The picture sent with sequence number seq, bytes long (0: unfilled). A
// consumer that got a picture of n bytes rebuilds it with bytes = n.
std::string PictureFor(const std::vector<std::string>& pictures, unsigned long seq, size_t bytes = 0);

}  // namespace camera_sim
