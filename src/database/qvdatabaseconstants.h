#pragma once
// Names of the tables and columns of the per-user database, the schema version, and every size
// cap of the database layer.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The schema version kept in SQLite's user_version.
constexpr int QV_DB_SCHEMA_VERSION = 5;

inline constexpr const char* KEY_TABLE_NAME = "key";
inline constexpr const char* COLUMN_KEY_KEY = "key";

inline constexpr const char* PROFILE_TABLE_NAME = "profile";
inline constexpr const char* COLUMN_PROFILE_USERNAME = "username";
inline constexpr const char* COLUMN_PROFILE_TOKEN = "token";
inline constexpr const char* COLUMN_PROFILE_TOKEN_SAVEDTIME = "token_savedtime";
inline constexpr const char* COLUMN_PROFILE_ROSTER_VERSION = "rosterversion";
inline constexpr const char* COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY = "publickey";
inline constexpr const char* COLUMN_PROFILE_ENCRYPT_TYPE = "encrypt_type";

inline constexpr const char* MSG_TABLE_NAME = "message";
inline constexpr const char* COLUMN_MSG_ID = "msgid";
inline constexpr const char* COLUMN_MSG_TIME = "msgtime";
inline constexpr const char* COLUMN_MSG_DIRECTION = "msgdirection";
inline constexpr const char* COLUMN_MSG_CONVERSATION = "conversation";
inline constexpr const char* COLUMN_MSG_BODY = "msgbody";
inline constexpr const char* COLUMN_MSG_ISREAD = "isread";
inline constexpr const char* COLUMN_MSG_ISACKED = "isacked";
inline constexpr const char* COLUMN_MSG_ISDELIVERED = "isdelivered";
inline constexpr const char* COLUMN_MSG_ISLISTENED = "islistened";
inline constexpr const char* COLUMN_MSG_STATUS = "status";
inline constexpr const char* COLUMN_MSG_TYPE = "msgtype";
inline constexpr const char* COLUMN_MSG_BODY_TYPE = "bodytype";
inline constexpr const char* COLUMN_MSG_SERVERTIME = "servertime";

inline constexpr const char* CONVERSATION_TABLE_NAME = "conversation";
inline constexpr const char* COLUMN_CONVERSATION_ID = "id";
inline constexpr const char* COLUMN_CONVERSATION_TYPE = "type";
inline constexpr const char* COLUMN_CONVERSATION_EXT = "ext";
inline constexpr const char* COLUMN_CONVERSATION_UNREADCOUNT = "unreadcount";

inline constexpr const char* CONTACT_TABLE_NAME = "contact";
inline constexpr const char* COLUMN_CONTACT_USERNAME = "username";

inline constexpr const char* BLACKLIST_TABLE_NAME = "blacklist";
inline constexpr const char* COLUMN_BLACKLIST_USERNAME = "username";

inline constexpr const char* GROUP_TABLE_NAME = "group";
inline constexpr const char* COLUMN_GROUP_ID = "groupid";
inline constexpr const char* COLUMN_GROUP_SUBJECT = "groupsubject";
inline constexpr const char* COLUMN_GROUP_DESCRIPTION = "groupdescription";
inline constexpr const char* COLUMN_GROUP_STYLE = "groupstyle";
inline constexpr const char* COLUMN_GROUP_MAXUSERSCOUNT = "maxuserscount";
inline constexpr const char* COLUMN_GROUP_OWNER = "groupowner";
inline constexpr const char* COLUMN_GROUP_ADMINLIST = "groupadmins";
inline constexpr const char* COLUMN_GROUP_MEMBERTYPE = "groupmembertype";
inline constexpr const char* COLUMN_GROUP_MEMBERLIST = "members";
inline constexpr const char* COLUMN_GROUP_BANNEDLIST = "bannedlist";
inline constexpr const char* COLUMN_GROUP_ISBLOCKED = "isblocked";
inline constexpr const char* COLUMN_GROUP_MEMBERSCOUNT = "memberscount";
inline constexpr const char* COLUMN_GROUP_INVITENEEDCONFIRM = "groupinviteneedconfirm";
inline constexpr const char* COLUMN_GROUP_CUSTOM = "groupcustom";

inline constexpr const char* CHATROOM_TABLE_NAME = "chatroom";
inline constexpr const char* COLUMN_CHATROOM_ID = "chatroomid";
inline constexpr const char* COLUMN_CHATROOM_OWNER = "chatroomowner";
inline constexpr const char* COLUMN_CHATROOM_ADMINLIST = "chatroomadmins";
inline constexpr const char* COLUMN_CHATROOM_MEMBERTYPE = "chatroommembertype";
inline constexpr const char* COLUMN_CHATROOM_SUBJECT = "chatroomsubject";
inline constexpr const char* COLUMN_CHATROOM_DESCRIPTION = "chatroomdescription";

// Joins user lists in text columns.
inline constexpr const char* GROUP_MEMBER_SEPARATOR = ",";

// How long a statement waits for a lock that another process (a second instance of the
// application, a backup or sync tool) holds on the file, in nominal milliseconds, before it
// fails with "database is locked". The wait belongs to the connection: once it ran out, the
// connection's statements that meet the lock within the same time again fail at once, so that a
// call made of several statements waits for the lock about this long, and never more than twice
// as long.
constexpr int64_t QV_DB_BUSY_WAIT_MS = 5000;
// The pauses of that wait between two tries for the lock (nominal milliseconds), the last one
// repeated: short at first, so that a lock held a moment costs a moment.
inline constexpr int64_t QV_DB_BUSY_PAUSES_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// Prepared statements kept for reuse: in all, and per SQL text.
constexpr size_t QV_DB_STATEMENT_CACHE_SIZE = 64;
constexpr size_t QV_DB_STATEMENT_CACHE_PER_TEXT = 4;

// The message cache sweeps its expired entries when it has grown to twice its size after the
// last sweep, and never below this size.
constexpr size_t QV_DB_MESSAGE_CACHE_SWEEP_MIN = 1024;

// Longest keyword or sender name (bytes) a message search takes; a longer one finds nothing.
constexpr size_t QV_DB_MAX_SEARCH_TEXT_LENGTH = 1000;

// Message rows that count as unread: isread is not 1 (0, or NULL in rows written without it).
// One text for the partial index and the statements that count through it, so that SQLite sees
// that the index covers them.
#define QV_DB_UNREAD_WHERE "isread IS NOT 1"

// The conversation list reads this many conversations per hold of the database mutex (and per
// read transaction), so that a long list does not hold other users of the store up for its
// whole run.
constexpr int QV_DB_CONVERSATIONS_PER_BATCH = 16;

// A file with at least this many message rows gets its missing indexes with progress lines in
// the log.
constexpr long long QV_DB_LARGE_STORE_ROWS = 100000;

// The write-ahead log's frames (pages) added since the last checkpoint at which the store's
// connection copies the log into the file: SQLite's own threshold for its automatic checkpoint,
// which the checkpointer stands in for. And the queue name of its worker, which copies a log an
// earlier run left.
constexpr int QV_DB_CHECKPOINT_FRAMES = 1000;
inline constexpr const char* QV_DB_CHECKPOINT_QUEUE = "UserStoreCheckpoint";
// The frames the store's connection may add past a log an earlier run left before it checkpoints
// (waiting for the worker's copy of that log when it has not ended): the start-up's commits and
// the first few dozen sends after it pay no checkpoint, and the log file grows by about 1 MB at
// most (4,096-byte pages).
constexpr int QV_DB_CHECKPOINT_LEFT_LOG_SLACK_FRAMES = 256;

// The start-up's open of a kept user's file that needs its migration or index build runs on this
// queue; a write for her waits for it at most this long (a send's row then follows the open on
// the queue, and the send is held for after the login).
inline constexpr const char* QV_DB_OPEN_QUEUE = "UserStoreOpen";
constexpr int QV_DB_OPEN_WAIT_SECONDS = 10;

// A token wipe that met another process's lock on a user's file (a logout, automatic login
// switched off, the start-up) is tried again off the caller's thread on this queue, as long as
// the process runs: the first time at once, then after pauses that double from the first to the
// longest (nominal milliseconds); each try waits for the lock as a statement does
// (QV_DB_BUSY_WAIT_MS). The files still owed a wipe are listed in the database folder under this
// name, so that the next start-up tries them again, whatever the automatic-login setting.
inline constexpr const char* QV_DB_WIPE_QUEUE = "UserStoreWipe";
constexpr int64_t QV_DB_WIPE_RETRY_FIRST_MS = 1000;
constexpr int64_t QV_DB_WIPE_RETRY_LONGEST_MS = 60000;
inline constexpr const char* QV_DB_WIPE_LIST_NAME = "token-wipes-owed";
// The processes of one folder share its list: each changes it under an advisory lock on this file
// beside it (waiting for it this long at most, nominal milliseconds), adding and taking off only
// its own entries, and writes it to a temporary name that it renames. A list is read up to this
// size; what could not be read of it (a cut or garbled line, the rest of a longer one, a list that
// is no regular file) is owed a wipe of every store in the folder, of the tokens saved up to the
// list's last change.
inline constexpr const char* QV_DB_WIPE_LIST_LOCK_NAME = "token-wipes-owed.lock";
constexpr int64_t QV_DB_WIPE_LIST_LOCK_WAIT_MS = 2000;
constexpr size_t QV_DB_WIPE_LIST_MAX_BYTES = 1u << 20;

// Modes of the database folder and of the database files.
constexpr unsigned QV_DB_FOLDER_MODE = 0700;
constexpr unsigned QV_DB_FILE_MODE = 0600;

}  // namespace quorvel
