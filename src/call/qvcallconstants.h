#pragma once
// Every time limit, period, retry count and size cap of the call signalling core.

#include <cstddef>
#include <cstdint>

namespace quorvel::qvcall {

// Longest wait for the server's answer to a call request or a conference ticket request.
inline constexpr long kServerAnswerTimeoutMs = 60000;
// Longest wait (nominal) of a logout for the server to take the terminate of the current call
// before the link closes.
inline constexpr int64_t kLogoutTerminateWaitMs = 2000;
// Period of the probes sent while the caller waits for an offline callee.
inline constexpr int kWaitCalleePingPeriodMs = 5000;
// Keep-alive period used when the configuration holds none (seconds).
inline constexpr int32_t kDefaultPingIntervalSec = 30;
// Shortest keep-alive period the session accepts (seconds); shorter settings are raised to it.
inline constexpr int32_t kMinPingIntervalSec = 1;
// An answered call whose media link has been disconnected this long ends as failed (the peer's
// process or network is gone; the link cannot be restarted). A call that rings carries no media by
// design (the callee's provisional answer is inactive): its silence is no disconnection, and the
// bound starts only once the call is answered.
inline constexpr int64_t kMediaDisconnectedEndMs = 20000;
// A call that is not answered within this time ends on both sides with reason 1 (no response):
// the caller counts from the server's answer to its call request, the callee from the invite's
// arrival less the time the invite waited at the server. Whichever side's time runs out first
// sends the terminate; both applications hear the end.
inline constexpr int64_t kRingTimeoutMs = 60000;
// An answered call ends as failed when its peer has given no sign (a record or a keep-alive of
// the call, or a connected media link) for this many keep-alive periods, a period counting at
// least kDefaultPingIntervalSec (a peer may keep a longer period than this side) and only while
// this side's own keep-alives go out.
inline constexpr int kKeepAliveMissedLimit = 3;

// Quality checker: thresholds and hold times of the watches.
inline constexpr int32_t kRttThreshold = 500;
inline constexpr int32_t kVideoLostThreshold = 18;
inline constexpr int32_t kAudioLostThreshold = 23;
inline constexpr int64_t kWatchHoldTimeMs = 8000;
// The round-trip watch of a new checker holds this long before its first report.
inline constexpr int64_t kFirstRttHoldTimeMs = 12000;
// At most one poor-quality report in this period.
inline constexpr int64_t kQualityReportIntervalMs = 10000;

// Candidates that arrive before the initiate of their call: at most this many per call id, for
// at most this long, and for at most this many call ids at once.
inline constexpr size_t kMaxPendingCandidatesPerCall = 32;
inline constexpr int64_t kPendingCandidateMaxAgeMs = 60000;
inline constexpr size_t kMaxPendingCandidateCalls = 8;

// Items a call sends after the server answered the login and before the login returns are held
// until it returns: at most this many at once (a provisional answer and its candidates, probe
// answers, refusals), each at most this long (nothing of a call matters after its ring time-out).
// They go out when the login returns; while any is held, a check every kHeldSendCheckMs drops
// those whose login ended or that waited too long.
inline constexpr size_t kMaxHeldSends = 128;
inline constexpr int64_t kHeldSendMaxAgeMs = kRingTimeoutMs;
inline constexpr int64_t kHeldSendCheckMs = 1000;

// The terminate of a call that a logout ended while the chat link was already closed (the server
// had ended the login) goes out at the user's next login, unless that comes later than this: by
// then the peer's own bounds have ended its side.
inline constexpr int64_t kUnsentEndMaxAgeMs = kRingTimeoutMs;

// Ended call ids remembered so that each gets one end event.
inline constexpr size_t kEndedCallIdsKept = 64;

// An incoming invite that waited at the server longer than this (the server's own stamps: the
// item's and that of the queue read that delivered it) rings no more: its caller has given up
// (its ring time-out is as long). It is answered with a terminate of reason 1 (no response), so
// that a caller still waiting ends its call.
inline constexpr int64_t kIncomingInviteMaxAgeMs = kRingTimeoutMs;
// An invite that waited at the server longer than this came from the offline queue: its caller
// may be gone. Its call is set up without ringing until its media link comes up (proof that the
// caller is there and still holds the call); until then it makes no other caller's call busy.
inline constexpr int64_t kQueuedInviteProofMs = 3000;

// The only media configuration keys a peer's record may set on this side's connection (the
// media layer's names). Everything else (ICE and relay servers, relay-only, codecs, rates,
// camera, answering without the user) comes from the own options or the service only.
inline constexpr const char* kPeerConfigurationKeys[] = {"enableDTX"};

// Conference-administration REST: wait per attempt (seconds) and attempts after a transport
// failure of the kind that is retried.
inline constexpr long kMediaRestTimeoutSec = 60;
inline constexpr int kMediaRestAttempts = 2;

// Size caps of what a received record may hold.
inline constexpr size_t kMaxContentBytes = 256 * 1024;
inline constexpr size_t kMaxCandidatesPerRecord = 64;
inline constexpr unsigned kMaxContentDepth = 16;

}  // namespace quorvel::qvcall
