#pragma once
// Every time limit, retry count and size cap of the conference signalling client.

#include <cstddef>
#include <cstdint>

namespace quorvel::xsig {

// A state time-out that never fires in practice.
inline constexpr int64_t STATE_TIMEOUT_NEVER_MS = 9999999000LL;

// Session machine: wait before asking the host to reopen a lost socket, wait for the reopened
// socket, wait for the exit answer.
inline constexpr int64_t SESSION_RETRYING_TIMEOUT_MS = 2000;
inline constexpr int64_t SESSION_REOPENING_TIMEOUT_MS = 5000;
inline constexpr int64_t SESSION_CLOSING_TIMEOUT_MS = 5000;

// Rtc machine: negotiation limit, wait for a lost ICE link, wait before an offerer reopens.
inline constexpr int64_t RTC_NEGOING_TIMEOUT_MS = 10000;
inline constexpr int64_t RTC_DISCONN_TIMEOUT_MS = 85000;
inline constexpr int64_t RTC_RETRYING_TIMEOUT_MS = 3000;

// A keep-alive goes out once more than this has passed since the last one.
inline constexpr int64_t KEEPALIVE_INTERVAL_MS = 49999;

// Hold time of an rtc quality checker's connection round-trip item.
inline constexpr int64_t RTC_QUALITY_RTT_HOLD_MS = 12000;

// Input bounds: a JSON text (frame, relayed payload, host request, ticket) longer than this is
// refused before parsing; so is one nested deeper, or one that would create more values.
inline constexpr size_t MAX_JSON_TEXT_BYTES = 4u << 20;
inline constexpr unsigned MAX_JSON_DEPTH = 64;
inline constexpr size_t MAX_JSON_VALUES = 1u << 20;

// Pending transactions one session keeps; the oldest is dropped beyond this.
inline constexpr size_t MAX_PENDING_TSX_PER_SESSION = 256;

// A log line carries at most this many bytes of text (a newline and a zero follow).
inline constexpr size_t MAX_LOG_LINE_BYTES = 16383;

// Random values drawn from the system at once for transaction and rtc ids.
inline constexpr size_t RANDOM_BATCH_VALUES = 256;

}  // namespace quorvel::xsig
