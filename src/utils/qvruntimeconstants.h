#pragma once
// Time limits, retry counts and size caps of the core runtime.

#include <cstdint>

namespace quorvel {

// --- task queues, keyed waits, timers ---


// --- log and log bundle ---


// --- utilities ---


// --- error record, attribute values, callbacks ---


// --- HTTP client and transport ---
// The HTTP client's own wait for a REST answer and for a file transfer (nominal ms, scaled by Clock).
constexpr int64_t kHttpRestWaitMs = 60 * 1000;
constexpr int64_t kHttpFileWaitMs = 300 * 1000;
// A transfer's time-out when its caller gives none (seconds, nominal): no bytes moving for this long ends it.
constexpr int64_t kHttpDefaultRequestTimeoutSec = 120;
// Redirects a transfer follows at most.
constexpr long kHttpMaxRedirects = 16;
// Largest answer text kept in memory (REST and upload answers); downloads go to a file.
constexpr int64_t kHttpMaxResponseBytes = 32 * 1024 * 1024;
// Longest real pause of the transport thread between checks of its transfers' cancel flags and
// silence deadlines (a tick, not a time-out).
constexpr int kHttpTransportTickMs = 50;


// --- collector ---
// The minutes field of a measured duration stops at this value.
constexpr int kCollectorMaxMinutes = 59;


}  // namespace quorvel
