#pragma once
// Every size cap of the public chat manager.

#include <cstdint>

namespace qvsdk {

// The largest picture the send road decodes for re-encoding (pixels, 8192 x 8192); a larger one
// is sent as it is.
constexpr int64_t kSendImageMaxDecodePixels = 8192LL * 8192LL;
// The folder under the work folder that buffer files are written to.
constexpr const char* kChatBufferFolderName = "chatbuffer";

}  // namespace qvsdk
