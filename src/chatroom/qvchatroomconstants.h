#pragma once
// Limits and fixed values of the chat-room manager.

#include <cstdint>

namespace quorvel {

// Page size of the member fetch that a room details fetch with members runs.
inline constexpr int kChatroomSpecificationMemberPageSize = 200;
// Mute expiry reported for a mute notice, which carries no duration (2116-12-31 16:00:00 UTC).
inline constexpr int64_t kChatroomNoticeMuteExpiryMs = 4638873600000LL;
// The reason text of a kick that removed the user for being offline.
inline constexpr const char* kChatroomKickOfflineReason = "chatroom kick offline user";
// Name of the thread that sends the leaves owed to the server.
inline constexpr const char* kChatroomLeaveQueueName = "ChatroomTaskQueue";

}  // namespace quorvel
