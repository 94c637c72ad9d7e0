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

}  // namespace qvsdk
