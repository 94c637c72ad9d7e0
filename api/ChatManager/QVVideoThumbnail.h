#pragma once
// Internal: one frame of a video file as a JPEG image, for the thumbnail of a video body.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsdk {

class QVVideoThumbnail {
public:
    // The frame shown at 1 s (for a shorter video the last frame that decodes before it), turned
    // as the video's display rotation says, encoded as JPEG into `jpeg` with its size. False, and
    // nothing written, when the file cannot be opened, has no video stream, is larger than
    // kJpegMaxPixels (checked before decoding) or any decoding step fails.
    static bool grab(const std::string& videoPath, std::vector<uint8_t>& jpeg, int& width, int& height);
};

}  // namespace qvsdk
