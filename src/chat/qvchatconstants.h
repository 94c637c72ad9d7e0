#pragma once

#include <cstddef>
#include <cstdint>
// Every time limit, retry count, size cap and queue of the chat subsystem.

namespace quorvel::chat {

// Queues of the chat manager and the conversation manager, with their most threads.
inline constexpr char FAST_MESSAGE_QUEUE[] = "FastMessageQueue";
inline constexpr int FAST_MESSAGE_QUEUE_THREADS = 1;
inline constexpr char SLOW_MESSAGE_QUEUE[] = "SlowMessageQueue";
inline constexpr int SLOW_MESSAGE_QUEUE_THREADS = 2;
inline constexpr char DOWNLOAD_QUEUE[] = "DownloadAttachmentsQueue";
inline constexpr int DOWNLOAD_QUEUE_THREADS = 2;
inline constexpr char THUMBNAIL_QUEUE[] = "DownloadThumbnailAttachmentsQueue";
inline constexpr int THUMBNAIL_QUEUE_THREADS = 2;
inline constexpr char CONVERSATION_QUEUE[] = "ConversationTaskQueue";
inline constexpr int CONVERSATION_QUEUE_THREADS = 1;

// Codes that end the chat manager's answer waits early.
inline constexpr int WAIT_CANCELLED_LOGOUT = -1;
inline constexpr int WAIT_CANCELLED_CONNECTED = -2;
inline constexpr int WAIT_CANCELLED_DISCONNECTED = -3;

// Send pipeline: attempts to get a connection (and upload attachments), tries to send the item
// and get its answer, the wait for a connection and the wait for the server's answer.
inline constexpr int SEND_CONNECT_ATTEMPTS = 2;
inline constexpr int SEND_TRIES = 2;
inline constexpr int SEND_CONNECT_WAIT_SECONDS = 30;
// The connection wait runs in slices of this length, between which it notices a closing manager.
inline constexpr int SEND_CONNECT_WAIT_SLICE_SECONDS = 1;
inline constexpr long SEND_ANSWER_WAIT_MS = 30000;
// A try ended by the link going down does not count against SEND_TRIES: the next one waits for the
// link that follows, all of it within this limit from the start of the send phase.
inline constexpr int64_t SEND_PHASE_LIMIT_MS = SEND_TRIES * SEND_ANSWER_WAIT_MS + SEND_CONNECT_WAIT_SECONDS * 1000;

// A send's outcome (the server's id and the status) that the store could not write (another
// process held the file's lock past the store's wait) is written again after this delay (nominal
// milliseconds), for as long as its login lasts; a logout and the manager's end try once more.
inline constexpr int64_t SENT_OUTCOME_RETRY_DELAY_MS = 2000;

// Tags of the items whose answers are not a send's: recall verdicts and history answers.
inline constexpr int ANSWER_TAG_RECALL = 1;
inline constexpr int ANSWER_TAG_HISTORY = 2;
// Received command ids remembered per login, so that a command delivered again (a page sent again
// after a reconnect) is neither reported nor run again.
inline constexpr size_t MAX_REMEMBERED_COMMAND_IDS = 4096;
// Sends that ended failed without the server's verdict, remembered so that a late OK completes
// them as sent.
inline constexpr size_t MAX_UNANSWERED_SENDS = 1024;

// Debug commands that take long (log upload, server-list download) run on their own worker so
// that receiving goes on meanwhile.
inline constexpr char DEBUG_COMMAND_QUEUE[] = "DebugCommandQueue";
inline constexpr int DEBUG_COMMAND_QUEUE_THREADS = 1;
// Delay before the reconnect that a server-list refresh asks for; a second refresh within it
// restarts the delay.
inline constexpr int DEBUG_RECONNECT_DELAY_MS = 3000;
// Defaults of the delayed-connect command's parameters.
inline constexpr int DEBUG_DEFAULT_DELAY_SECONDS = 180;
inline constexpr int DEBUG_DEFAULT_IDLE_SECONDS = 180;
// Log upload: the archive upload's and the record's time limits (seconds).
inline constexpr long LOG_UPLOAD_TIMEOUT_SECONDS = 300;
inline constexpr long LOG_RECORD_TIMEOUT_SECONDS = 60;

// Server history: the wait for one answer, the tries per request, the wait for a connection
// after a lost answer, and the most requests one page may take (a server that keeps answering
// without new messages ends there).
inline constexpr long HISTORY_ANSWER_WAIT_MS = 30000;
inline constexpr int HISTORY_REQUEST_TRIES = 2;
inline constexpr int HISTORY_CONNECT_WAIT_SECONDS = 30;
inline constexpr int HISTORY_MAX_ROUNDS_PER_PAGE = 50;

// Attachment transfer: the wait limit of every upload and download request, the requests of one
// transfer, the smallest video or voice file sent (local names made from a sender's texts follow
// QVPathUtil::escapedComponent and QVPathUtil::safeExtension).
inline constexpr long TRANSFER_TIMEOUT_SECONDS = 300;
inline constexpr int TRANSFER_REQUESTS = 2;
inline constexpr long long MIN_MEDIA_FILE_BYTES = 7;
// Members of the file store's upload answer.
inline constexpr const char* UPLOAD_ATTR_URI = "uri";
inline constexpr const char* UPLOAD_ATTR_ENTITIES = "entities";
inline constexpr const char* UPLOAD_ATTR_UUID = "uuid";
inline constexpr const char* UPLOAD_ATTR_SHARESECRET = "share-secret";
// Variants tried for a temporary or final download name before giving up.
inline constexpr int MAX_NAME_VARIANTS = 10000;

// The refusal text of a message with no recipient.
inline constexpr char kNoRecipientText[] = "The message has no recipient.";

}  // namespace quorvel::chat
