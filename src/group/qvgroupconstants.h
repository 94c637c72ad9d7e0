#pragma once
// Time limits, retry counts and size caps of the group and chat-room subsystem.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Attempts of one REST operation (the first and at most one retry).
inline constexpr int kMucRestMaxAttempts = 2;
// Timeout handed to a REST request of the group client, in seconds.
inline constexpr long kMucRestTimeoutSec = 60;
// Timeout handed to a shared-file upload or download, in seconds.
inline constexpr long kMucFileTransferTimeoutSec = 300;
// Longest announcement the client sends, in bytes.
inline constexpr size_t kMucAnnouncementMaxBytes = 512;
// Most elements of one answer's "data" array that the readers turn into objects or names
// (groups, chat rooms, members, bans, mutes, shared files, role entries); the rest are dropped.
inline constexpr size_t kMucMaxItemsPerAnswer = 10000;
// Maximum members of a group whose row carries no settings record.
inline constexpr int32_t kMucDefaultMaxUsers = 200;

}  // namespace quorvel
