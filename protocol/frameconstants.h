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

// Object caps of one received input, checked on the wire bytes before any object is built. The
// byte caps above do not bound objects: a small frame may inflate to millions of tiny items.
// A server sends a few dozen items per page of a queue read and one item per answer; the caps
// leave ample room above that.
//
// Items of one sync download; a frame beyond it fails the link like an oversized length.
inline constexpr size_t kMaxItemsPerDownload = 1000;
// Queues of one unread answer; a frame beyond it fails the link.
inline constexpr size_t kMaxUnreadQueues = 10000;
// Contents, and extension items, of one chat message body; a body beyond them is not read.
inline constexpr size_t kMaxContentsPerMessage = 100;
inline constexpr size_t kMaxExtsPerMessage = 1000;
// Command parameters of one message content; a body with a content beyond it is not read.
inline constexpr size_t kMaxParamsPerContent = 1000;

}  // namespace quorvel::protocol
