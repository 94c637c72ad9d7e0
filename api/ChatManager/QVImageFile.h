#pragma once
// Reading a picture file (PNG or JPEG, told apart by their first bytes) into an RGBA image for
// re-encoding on the send road (internal).

#include <memory>
#include <string>

#include "api/Helper/Util/QVImageUtil.h"

namespace qvsdk {

// The decoded picture; null for a missing or unreadable file, another format, a damaged
// picture or one above kSendImageMaxDecodePixels.
std::shared_ptr<QVImage> loadImageFile(const std::string& path);

}  // namespace qvsdk
