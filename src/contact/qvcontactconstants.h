#pragma once
// Time limits, retry counts and size caps of the contact manager.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// How long (nominal ms) a contact change waits for the server's confirmation.
inline constexpr int64_t kRosterWaitMs = 40000;
// Time limit (s) of one roster or blacklist request.
inline constexpr int kContactRestTimeoutSec = 60;
// Requests one roster or blacklist fetch sends at most (the first and one retry).
inline constexpr int kContactRestMaxAttempts = 2;
// Names one roster or blacklist answer may carry; a longer list is refused as a whole.
inline constexpr size_t kMaxContactsPerAnswer = 100000;
// Bytes of a refused answer written to the log.
inline constexpr size_t kMaxLoggedAnswerBytes = 2048;

}  // namespace quorvel
