#pragma once
// Size caps and defaults of the local server.

#include <cstddef>
#include <cstdint>

namespace quorvel::localserver {

// Largest envelope a client frame may announce; a larger length ends the connection.
inline constexpr uint32_t kMaxClientFrame = 16u << 20;
// Largest payload that inflating a client frame may produce.
inline constexpr size_t kMaxInflatedPayload = 16u << 20;
// Before its login a connection's frames (announced, and inflated) are at most this large; a
// larger one ends the connection.
inline constexpr uint32_t kMaxLoginFrame = 64u << 10;
// A connection that has not logged in within this (real milliseconds) is closed.
inline constexpr int64_t kDefaultLoginDeadlineMs = 30LL * 1000;
// Largest item a client may send, as the server keeps it (inflated and deciphered); a larger
// one is refused with PLATFORM_LIMIT.
inline constexpr size_t kMaxItemBytes = 1u << 20;
// Bytes of answers and notices that may wait to go out to one connection; beyond it the peer is
// not reading and the connection is closed.
inline constexpr size_t kDefaultMaxUnsentBytes = 64u << 20;
// Largest REST request body.
inline constexpr size_t kMaxHttpBody = 1u << 20;
// Items and bytes (items as kept: inflated) queued per user; a store beyond either is refused
// (the sender's answer is PLATFORM_LIMIT), nothing kept is dropped.
inline constexpr size_t kMaxMailboxItems = 10000;
inline constexpr size_t kMaxMailboxBytes = 64u << 20;
// Largest frame a client reads (its length as announced, and its payload once inflated): a larger
// one makes the client drop the link. A page of a queue read, and a batch of a history read, is
// built to stay under it.
inline constexpr size_t kMaxFrameToClient = 16u << 20;
// Room a page leaves in such a frame for what is not an item: the envelope, the queue's address,
// the keys and the status, and the padding of the payload cipher.
inline constexpr size_t kPageFrameReserve = 64u << 10;
// Bytes of the items of one page (or history batch) as encoded in a download: within the frame bound, also when the
// payload cipher sends the page as base64 (4 bytes for every 3).
inline constexpr size_t kMaxPageItemBytes = (kMaxFrameToClient - kPageFrameReserve) / 4 * 3;
// STATISTIC items kept per user for inspection.
inline constexpr size_t kMaxKeptStatistics = 64;
// Sent items remembered per server (by sender and item id), so an item sent again after a lost
// answer gets its first server id and is not routed twice; the oldest are forgotten beyond it.
inline constexpr size_t kMaxRememberedSends = 100000;
// Longest user name, password and device text accepted.
inline constexpr size_t kMaxUserNameLength = 64;
inline constexpr size_t kMaxPasswordLength = 256;
inline constexpr size_t kMaxDeviceTextLength = 128;

// The mark in front of a token sent where a password or token may stand.
inline constexpr const char* kTokenMark = "$t$";

// One-to-one calls the call service follows (to end them with a login that ends), per caller. At
// the bound a caller's call that has passed no record for kFollowedCallIdleMs (nominal) is over at
// both ends by their own bounds (a ring time-out of 60 s, keep-alives at least every 30 s) and is
// forgotten; a new offer beside calls that are all in use is refused.
inline constexpr size_t kMaxFollowedCallsPerUser = 100;
inline constexpr int64_t kFollowedCallIdleMs = 180000;
// Devices of one user whose link dropped while their login stands (they may come back with it);
// beyond it the one that dropped first counts as logged out.
inline constexpr size_t kMaxStandingLoginsPerUser = 32;
// Conferences the call service keeps per creator; beyond it the creator's own oldest that has
// ended is forgotten, and while every one is in use his creation is refused.
inline constexpr size_t kMaxConferencesPerUser = 100;
// Nominal time after which a conference with no socket open on it (its members dropped without an
// exit, or never entered) has ended, and its creator's bound may forget it.
inline constexpr int64_t kConferenceAbandonedMs = 600000;

// Relayed chat messages remembered for recalls.
inline constexpr size_t kMaxRecallLedger = 100000;

// Relayed one-to-one messages (and their bytes) kept per conversation for history reads; the
// oldest go first.
inline constexpr size_t kMaxHistoryItems = 100000;
inline constexpr size_t kMaxHistoryBytes = 64u << 20;
// The domain of the service's own address (command messages from the service carry only it).
inline constexpr const char* kServiceDomain = "service.localserver";
// Largest log archive accepted by the log upload.
inline constexpr size_t kMaxLogArchive = 64u << 20;
// Log archives and their records kept for inspection; the oldest go first.
inline constexpr size_t kMaxLogUploads = 64;

// Defaults of the options.
inline constexpr int64_t kDefaultRecallLimitMs = 2LL * 60 * 1000;
inline constexpr int64_t kDefaultTokenLifetimeMs = 7LL * 24 * 3600 * 1000;
inline constexpr int kDefaultMaxDevicesPerUser = 8;
inline constexpr int kDefaultPageSize = 20;
inline constexpr int kDefaultHistoryBatchSize = 20;

// Real seconds a REST connection's read may wait for the client's next bytes.
inline constexpr int kDefaultHttpReadTimeoutSec = 5;
// Real seconds the HTTP server may take to enter its loop.
inline constexpr int kHttpStartWaitSec = 10;
// Connections the REST listener lets wait for their accept (the system's own cap may be lower):
// a burst of clients queues there instead of losing its handshakes and retrying a second later.
inline constexpr int kHttpListenBacklog = 4096;
// Threads serving REST connections that are kept waiting for the next one; a thread beyond them
// ends once it has waited this long (nominal milliseconds) without a connection.
inline constexpr size_t kHttpKeptIdleThreads = 8;
inline constexpr int64_t kHttpIdleThreadEndMs = 2000;

// Real seconds a group request held by a scripted fault waits for its release at most.
inline constexpr int kGroupHoldMaxSec = 60;
// Longest wait of a held push-settings request, in real seconds.
inline constexpr int kPushHoldMaxSec = 60;

// Real seconds a held history read waits for its release at most.
inline constexpr int kHistoryHoldMaxSec = 60;
// Real seconds a held log upload waits for its release at most.
inline constexpr int kLogHoldMaxSec = 60;
// Roster item bodies remembered for tests; contacts per roster and blacklist; real seconds a
// contact request held by a scripted fault waits for its release at most.
inline constexpr size_t kMaxRosterBodiesKept = 10000;
inline constexpr size_t kMaxContactsPerUser = 100000;
inline constexpr int kRosterHoldMaxSec = 60;

// Largest chat file an upload may carry, the piece of a file sent at once, and how long (real
// seconds) a held download waits for its release at most.
inline constexpr size_t kMaxChatFileBytes = size_t{512} << 20;
inline constexpr size_t kFileChunkBytes = size_t{64} << 10;
inline constexpr int kFileHoldMaxSec = 60;

// Real milliseconds between checks of the stop flag in the socket loops.
inline constexpr int kPollSliceMs = 50;

// Conference media endpoint: the largest frame a client may send (a larger one ends its socket)
// and the deepest nesting of a frame that is read at all.
inline constexpr size_t kMaxMediaFrame = 1u << 20;
inline constexpr unsigned kMaxMediaJsonDepth = 64;
// Frames the media endpoint's journal keeps; the oldest are dropped beyond it.
inline constexpr size_t kMaxMediaJournal = 100000;
// The TLS handshake of a media endpoint connection must end within this (real seconds).
inline constexpr int kMediaTlsHandshakeSeconds = 10;
// Frames of one socket that may wait while the media side answers its offer; more end the socket.
inline constexpr size_t kMaxMediaWaitingFrames = 256;
// Candidate records taken from one frame; more are ignored.
inline constexpr size_t kMaxMediaCandidates = 64;

// Conference administration over REST: administration requests kept for inspection (the oldest go
// first), conferences one user keeps (beyond it his oldest that has ended is forgotten; while all
// are in use his creation is refused), and members named in one request.
inline constexpr size_t kMaxConfRestRequests = 256;
inline constexpr size_t kMaxRestConferencesPerUser = 100;
inline constexpr size_t kMaxConfRestMembers = 256;

}  // namespace quorvel::localserver
