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

// base with the sequence stamp (and, oversize, a filler segment that puts
// it well past 20000 bytes) after its start marker: still a valid JPEG.
std::string StampedPicture(const std::string& base, unsigned long seq, bool oversize);

// The picture sent with sequence number seq (not oversize).
std::string PictureFor(const std::vector<std::string>& pictures, unsigned long seq);

}  // namespace camera_sim
