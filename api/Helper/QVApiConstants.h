#pragma once
// Every size cap and retry count of the API helpers.

#include <cstddef>
#include <cstdint>

namespace qvsdk {

// Suffixes "_1", "_2", ... tried when a new cache file name is taken.
constexpr int kCacheFileNameAttempts = 1000;
// Pixels that a compressed JPEG may keep at most (3840 x 3840).
constexpr double kJpegMaxPixels = 14745600.0;
// The largest image side the image helpers accept (pixels).
constexpr int kImageMaxSide = 32768;
// The length of the previous version's AES key.
constexpr size_t kPreviousVersionKeyBytes = 32;

// Video thumbnails: the time of the frame taken (ms), the bytes and the time the demuxer may
// read to learn the streams, and the packets read at most while looking for the frame.
constexpr int64_t kVideoThumbnailAtMs = 1000;
constexpr int64_t kVideoProbeBytes = 5 * 1000 * 1000;
constexpr int64_t kVideoAnalyzeMicroseconds = 5 * 1000 * 1000;
constexpr int kVideoThumbnailMaxPackets = 2000;
// JPEG quality of a video thumbnail.
constexpr int kVideoThumbnailJpegQuality = 85;

// The values one answer of the conference administration may make (the admins of a queried
// conference among them); a larger answer is taken as unreadable.
constexpr size_t kConferenceAnswerMaxValues = 10000;

}  // namespace qvsdk
