#pragma once
// Size caps of the chat link's frames.

#include <cstddef>
#include <cstdint>

namespace quorvel::protocol {

// Bytes of the big-endian length in front of every frame.
inline constexpr size_t kFrameLengthPrefixSize = 4;

// Largest envelope a frame may announce. A reader that meets a larger length fails the link
// instead of buffering what follows.
inline constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// Largest payload that inflating a received frame may produce; a stream that would inflate past
// it fails (decompression bomb).
inline constexpr size_t kMaxInflatedPayload = 16u * 1024u * 1024u;

// First output guess of the streaming inflate, as a multiple of the compressed size; the buffer
// then doubles up to kMaxInflatedPayload.
inline constexpr size_t kInflateInitialFactor = 4;

// Smallest first output buffer of the streaming inflate.
inline constexpr size_t kInflateMinimumBuffer = 256;

}  // namespace quorvel::protocol
