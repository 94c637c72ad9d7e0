// The video thumbnail grabber over any file: it must never crash or hang, and a frame it
// reports is a JPEG of a size within the pixel cap.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/ChatManager/QVVideoThumbnail.h"
#include "api/Helper/QVApiConstants.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/videothumbnail_fuzz_" + std::to_string(::getpid()) + ".mp4";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
    std::vector<uint8_t> jpeg;
    int width = 0, height = 0;
    if (qvsdk::QVVideoThumbnail::grab(path, jpeg, width, height)) {
        quorvel::fuzz::require(jpeg.size() > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "a JPEG comes back");
        quorvel::fuzz::require(width > 0 && height > 0 &&
                                   static_cast<double>(width) * height <= qvsdk::kJpegMaxPixels,
                               "the size is within the cap");
    }
    ::unlink(path.c_str());
    return 0;
}
