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
// Reconnecting a lost session backs off: the first wait is SESSION_RETRYING_TIMEOUT_MS, each
// further one twice the last, up to the cap, each lengthened by up to the jitter share;
// after the most attempts without a successful re-enter the session exits passively (the host
// is told with XSIG_ERR_CONNECT_TIMEOUT).
inline constexpr int64_t SESSION_RETRY_MAX_DELAY_MS = 30000;
inline constexpr double SESSION_RETRY_JITTER = 0.2;
inline constexpr int32_t SESSION_RECONNECT_MAX_ATTEMPTS = 8;
inline constexpr int64_t SESSION_REOPENING_TIMEOUT_MS = 5000;
inline constexpr int64_t SESSION_CLOSING_TIMEOUT_MS = 5000;
// The longest wait for the answer to an enter: a join that runs out fails with
// XSIG_ERR_JOIN_TIMEOUT and leaves nothing behind; a re-enter that runs out ends the session
// passively with the same code.
inline constexpr int64_t SESSION_ENTERING_TIMEOUT_MS = 15000;
inline constexpr int64_t SESSION_REENTERING_TIMEOUT_MS = 15000;

// Rtc machine: negotiation limit, wait for a lost ICE link, wait before an offerer reopens.
inline constexpr int64_t RTC_NEGOING_TIMEOUT_MS = 10000;
inline constexpr int64_t RTC_DISCONN_TIMEOUT_MS = 85000;
inline constexpr int64_t RTC_RETRYING_TIMEOUT_MS = 3000;

// A keep-alive goes out once more than this has passed since the last one.
inline constexpr int64_t KEEPALIVE_INTERVAL_MS = 49999;

// Rtc quality checker: the round-trip item's first hold (from the rtc's creation), the hold of
// every item after that, the least gap between two notices (a notice needs more than this),
// and the thresholds (a value at the threshold counts as above it).
inline constexpr int64_t RTC_QUALITY_RTT_HOLD_MS = 12000;
inline constexpr int64_t RTC_QUALITY_HOLD_MS = 8000;
inline constexpr int64_t RTC_QUALITY_NOTICE_GAP_MS = 9999;
inline constexpr int32_t RTC_QUALITY_RTT_THRESHOLD_MS = 500;
inline constexpr int32_t RTC_QUALITY_VIDEO_LOSS_THRESHOLD = 18;
inline constexpr int32_t RTC_QUALITY_AUDIO_LOSS_THRESHOLD = 23;

// Input bounds: a JSON text (frame, relayed payload, host request, ticket) longer than this is
// refused before parsing; so is one nested deeper, or one that would create more values.
inline constexpr size_t MAX_JSON_TEXT_BYTES = 4u << 20;
inline constexpr unsigned MAX_JSON_DEPTH = 64;
inline constexpr size_t MAX_JSON_VALUES = 1u << 20;

// Members and streams one answer may list, and members and streams one session keeps: an
// answer beyond this is refused before any record is made, a record beyond it is dropped.
inline constexpr size_t MAX_MEMBERS_PER_ANSWER = 10000;
inline constexpr size_t MAX_STREAMS_PER_ANSWER = 10000;

// Candidates one rtc keeps before they are sent.
inline constexpr size_t MAX_LOCAL_CANDS_PER_RTC = 256;

// The buffer the host writes its reply to an event into.
inline constexpr size_t XSIG_EVENT_REPLY_BYTES = 16384;

// The reply buffer the host bridge gives each agent request.
inline constexpr size_t XSIG_BRIDGE_REPLY_BYTES = 32768;

// Pending transactions one session keeps; the oldest is dropped beyond this.
inline constexpr size_t MAX_PENDING_TSX_PER_SESSION = 256;

// A log line carries at most this many bytes of text (a newline and a zero follow).
inline constexpr size_t MAX_LOG_LINE_BYTES = 16383;

// Random values drawn from the system at once for transaction and rtc ids.
inline constexpr size_t RANDOM_BATCH_VALUES = 256;

}  // namespace quorvel::xsig
