#pragma once
// Time limits, size caps and fixed ports of the protocol layer.
// Time limits are nominal; every wait runs through platform::Clock, whose time scale applies.

#include <cstddef>
#include <cstdint>

namespace quorvel::protocol {

// --- TCP connection ---

// Port of the chat link made by the connection factory.
inline constexpr int kDefaultChatPort = 5222;
// Port used by a connect when the connection has no port set.
inline constexpr int kNoPortFallbackPort = 433;
// A connect time-out of -1 means this many seconds per address.
inline constexpr int kDefaultConnectTimeoutSec = 40;
// One read moves at most this many bytes; larger frames are assembled by the frame parser.
inline constexpr int kReceiveBufferSize = 8192;
// Length of one receive slice of receive(), in microseconds.
inline constexpr int kReceiveSliceUs = 1000000;
// A whole write (length prefix and data) must reach the socket within this time; a peer that
// stops reading fails the write instead of holding the send lock, and every sender behind it.
inline constexpr int64_t kSendTimeoutMs = 10000;
// Largest answer sync_recv() accepts after its length prefix; a longer one is refused unread.
inline constexpr uint32_t kSyncRecvMaxAnswerBytes = 1024 * 1024;

// --- protocol session ---

// Login answers in a row that may ask for another payload cipher before the link is given up.
inline constexpr int kLoginAttempts = 3;
// A pending answer that nobody has collected after this long is dropped. Far longer than any
// sender waits for its answer, so it only ever catches entries whose sender forgot them.
inline constexpr int64_t kPendingAnswerMaxAgeMs = 5 * 60 * 1000;
// Old pending answers are looked for at most once in this time, when an item is sent.
inline constexpr int64_t kPendingAnswerSweepIntervalMs = 10000;

// Prefixes of the actions of the library's internal command messages; a lone such message does
// not count as interaction on the link.
inline constexpr const char* COMMAND_QUORVEL_PREFIX = "quorvel::";
inline constexpr const char* COMMAND_QUORVEL_PREFIX2 = "qv_";

}  // namespace quorvel::protocol
