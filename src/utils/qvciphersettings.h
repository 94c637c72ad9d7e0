#pragma once
// Deployment values of the chat link's payload cipher.

#include <string>

namespace quorvel {

// Size of the AES-CBC initialisation vector.
inline constexpr size_t kCipherIvSize = 16;

// The fixed IV that the chat server uses for every payload of every session. A deployment with its
// own server may set another one on the cipher adapter. Never written to a log or a dump.
inline constexpr unsigned char kDefaultCipherIv[kCipherIvSize] = {0x51, 0x76, 0x2d, 0x4c, 0x69, 0x6e, 0x6b, 0x21,
                                                                  0x09, 0x5a, 0x3e, 0x71, 0x0c, 0x44, 0x2b, 0x68};

inline std::string defaultCipherIv() {
    return std::string(reinterpret_cast<const char*>(kDefaultCipherIv), kCipherIvSize);
}

}  // namespace quorvel
