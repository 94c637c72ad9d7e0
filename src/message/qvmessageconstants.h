#pragma once
// Size caps of the message model.

#include <cstddef>

namespace quorvel {

// Message ids made in one millisecond carry a sequence number below this.
constexpr int QV_MSGID_SEQUENCE_SIZE = 1000;

// A message document read from the server or the database holds at most this many bodies (a
// message this library sends has one) ...
constexpr size_t kMaxBodiesPerMessage = 256;
// ... and at most this many extension attributes; a document over either cap is refused as a
// whole before any body or attribute is built.
constexpr size_t kMaxExtAttributesPerMessage = 1024;

}  // namespace quorvel
