#pragma once
// Reading a picture file (PNG or JPEG, told apart by their first bytes) into an RGBA image for
// re-encoding on the send road, or reading only its size from its header (internal).

#include <memory>
#include <optional>
#include <string>

#include "api/Helper/Util/QVImageUtil.h"

namespace qvsdk {

// The decoded picture; null for a missing or unreadable file, another format, a damaged
// picture or one above kSendImageMaxDecodePixels.
std::shared_ptr<QVImage> loadImageFile(const std::string& path);

// The picture's size as its header states it, read without decoding its pixels (a JPEG is read
// up to its first scan, a PNG up to its image data): the size `loadImageFile` would decode, as
// stored (no EXIF orientation is applied by either). Null for a missing or unreadable file,
// another format, a damaged header or a side outside 1 to kImageMaxSide.
std::optional<QVSize> readImageFileSize(const std::string& path);

}  // namespace qvsdk
