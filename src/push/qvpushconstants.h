#pragma once
// Time limits and retry counts of the push-settings client.

namespace quorvel {

// Timeout handed to each push-settings request, in seconds.
inline constexpr long kPushRestTimeoutSec = 60;
// Attempts of one settings read or change (the first and at most one retry).
inline constexpr int kPushRestMaxAttempts = 2;
// Deepest JSON nesting that the log redaction walks; deeper values print "***".
inline constexpr int kPushRedactMaxDepth = 32;

}  // namespace quorvel
