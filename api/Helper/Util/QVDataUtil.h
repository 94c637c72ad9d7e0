#pragma once
// Byte helpers of the public interface: lenient base64 decoding, base64 encoding with optional
// line breaks, and AES-256-ECB decryption of values stored by the previous version.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

class QV_EXPORT QVDataUtil {
public:
    // Keeps only characters of the base64 alphabet (padding, line breaks, blanks and anything
    // else are skipped); each four give three bytes, a tail of two or three gives one or two
    // more. None when no byte comes out.
    static std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(const std::string& text);
    // Standard base64. `wrapWidth` is rounded down to a multiple of 4; when not 0, CR LF follows
    // every full line of complete groups (the padded last group is never followed by one).
    static std::string base64EncodedString(const std::vector<uint8_t>& data, unsigned wrapWidth);
    // AES-256 in ECB mode with PKCS#7 padding under the first 32 bytes of `key`. None on any
    // failure: a key shorter than 32 bytes, a length that is not a whole number of blocks, bad
    // padding.
    static std::optional<std::vector<uint8_t>> aes256Decrypt(const std::vector<uint8_t>& data,
                                                             const std::vector<uint8_t>& key);
};
