/*
 * Gives names to the fixed strings used as JSON members, so that code building a body and code
 * reading an answer share one spelling. JSON member names match exactly and by case, so changing a
 * value here changes what is sent or found, while renaming a constant touches code only. The
 * constants are inline, so many source files can include the header without duplicate definitions.
 * They are plain pointers: compare them by content, since == between two of them compares
 * addresses.
 */
#pragma once
// JSON keys of the group, chat-room and contact REST requests and answers.
//
// "data" (ATTR_DATA) comes with the configuration manager's REST calls, "error",
// "error_description" and the service-limit text with the session manager.

#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"

namespace quorvel {

inline constexpr const char* ATTR_RESULT = "result";
// A whole sentence rather than a member name; a comparison with it holds only while wording and
// spacing stay exactly the same.
inline constexpr const char* ATTR_ERROR_PERMISSION_DENIED = "you have no permission to do this";
inline constexpr const char* ATTR_ID = "id";
inline constexpr const char* ATTR_NAME = "name";
inline constexpr const char* ATTR_DESCRIPTION = "description";
inline constexpr const char* ATTR_OWNER = "owner";
inline constexpr const char* ATTR_ADMIN = "admin";
// Singular, beside ATTR_MEMBERS ("members") below; mixing up the two still compiles but addresses
// another JSON member.
inline constexpr const char* ATTR_MEMBER = "member";
inline constexpr const char* ATTR_ROLES = "roles";
inline constexpr const char* ATTR_PERMISSION = "permission";
inline constexpr const char* ATTR_SHIELDGROUP = "shieldgroup";
inline constexpr const char* ATTR_AFFILIATIONSCOUNT = "affiliations_count";
inline constexpr const char* ATTR_PUBLIC = "public";
inline constexpr const char* ATTR_MEMBERONLY = "membersonly";
inline constexpr const char* ATTR_ALLOWINVITES = "allowinvites";
inline constexpr const char* ATTR_MAXUSERS = "maxusers";
inline constexpr const char* ATTR_INVITENEEDCONFIRM = "invite_need_confirm";
inline constexpr const char* ATTR_CUSTOM = "custom";
inline constexpr const char* ATTR_MEMBERS = "members";
inline constexpr const char* ATTR_WELCOME = "welcome";
inline constexpr const char* ATTR_CURSOR = "cursor";
inline constexpr const char* ATTR_COUNT = "count";
inline constexpr const char* ATTR_USER = "user";
inline constexpr const char* ATTR_EXPIRE = "expire";
inline constexpr const char* ATTR_NEWOWNER = "newowner";
inline constexpr const char* ATTR_NEWADMIN = "newadmin";
inline constexpr const char* ATTR_OLDADMIN = "oldadmin";
inline constexpr const char* ATTR_ANNOUNCEMENT = "announcement";
inline constexpr const char* ATTR_ROLE = "role";
inline constexpr const char* ATTR_USERNAME = "username";
inline constexpr const char* ATTR_ONLINE = "online";
inline constexpr const char* ATTR_INVITEE = "invitee";
inline constexpr const char* ATTR_APPLICANT = "applicant";
// Mixed case, unlike the other keys here: "verifyresult" would be a different member.
inline constexpr const char* ATTR_VERIFYRESULT = "verifyResult";
inline constexpr const char* ATTR_REASON = "reason";
inline constexpr const char* ATTR_SHARE_FILE_ID = "file_id";
inline constexpr const char* ATTR_SHARE_FILE_NAME = "file_name";
inline constexpr const char* ATTR_SHARE_FILE_OWNER = "file_owner";
inline constexpr const char* ATTR_SHARE_FILE_CREATE = "created";
inline constexpr const char* ATTR_SHARE_FILE_SIZE = "file_size";
// The constant is plural but its text is singular.
inline constexpr const char* ATTR_ROSTERS = "roster";
inline constexpr const char* ATTR_VERSION = "version";

// Body keys of requests that carry user names and other values.
inline constexpr const char* ATTR_USERNAMES = "usernames";
inline constexpr const char* ATTR_MUTE_DURATION = "mute_duration";
inline constexpr const char* ATTR_NICKNAME = "nickname";
inline constexpr const char* ATTR_MESSAGE = "message";

}  // namespace quorvel
