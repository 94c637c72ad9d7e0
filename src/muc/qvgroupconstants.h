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

// Groups per request when the group manager fetches all joined groups.
inline constexpr int kGroupFetchPageSize = 200;
// Most pages one fetch of all joined groups asks for, whatever the server announces; a fetch
// also ends at a page that adds no new group and one page after the announced count.
inline constexpr int kGroupFetchMaxPages = 500;
// Name of the group manager's queue for the details fetches that notices need.
inline constexpr const char* kGroupDetailsQueueName = "GroupDetailsQueue";
// Members per request when a group's details are fetched with its members.
inline constexpr int kGroupMembersPageSize = 200;
// Expiry (ms since the epoch) of a mute announced by a notification, which carries none.
inline constexpr int64_t kGroupNotifiedMuteExpiryMs = 4638873600000LL;
// Expiry of a mute made on another of the user's devices (all bits set when read unsigned).
inline constexpr int64_t kGroupOtherDeviceMuteExpiryMs = -1;

}  // namespace quorvel
