#pragma once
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
inline constexpr long SEND_ANSWER_WAIT_MS = 30000;

}  // namespace quorvel::chat
