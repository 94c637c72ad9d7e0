#pragma once
// Size caps of the message model.

namespace quorvel {

// Message ids made in one millisecond carry a sequence number below this.
constexpr int QV_MSGID_SEQUENCE_SIZE = 1000;

}  // namespace quorvel
