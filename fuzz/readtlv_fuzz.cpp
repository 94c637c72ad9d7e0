// The TLV reader over hostile files: every result is one of the documented codes, a record read
// is no longer than the buffer or the file, and nothing is written past the buffer.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/rtc/rtcutil.h"

using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* file = std::tmpfile();
    if (!file || size == 0) return 0;
    // The first byte chooses the buffer's capacity (0..255); the rest is the file.
    int32_t capacity = data[0];
    if (ftruncate(fileno(file), 0) != 0) return 0;
    std::rewind(file);
    if (size > 1) std::fwrite(data + 1, 1, size - 1, file);
    std::fflush(file);
    std::rewind(file);
    // A guard area behind the buffer must stay untouched.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 16, 0xA5);
    for (int records = 0; records < 1000; ++records) {
        int32_t length = -7, tag = -7;
        int32_t r = read_tlv(file, buffer.data(), capacity, &length, &tag);
        require(r == 0 || r == -11 || r == -12 || r == -13 || r == -1000, "result is a documented code");
        for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) {
            require(buffer[i] == 0xA5, "nothing written past the buffer");
        }
        if (r != 0) {
            require(length == -7 && tag == -7, "out parameters untouched on failure");
            break;
        }
        require(length >= 0 && length <= capacity, "length within the buffer");
        require(static_cast<size_t>(length) <= size, "length within the file");
    }
    return 0;
}
