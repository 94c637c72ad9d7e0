#pragma once
// Time limits, retry counts and size caps of the core runtime.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// --- task queues, keyed waits, timers ---
// Smallest worker count of a task queue; a pool asked for fewer gets this many.
constexpr int kTaskQueueMinThreadCount = 1;
// Shortest interval, in milliseconds, with which a timer runs; shorter intervals leave it stopped.
constexpr int kTimerMinIntervalMs = 1;


// --- log and log bundle ---
// The live log file rotates once its written size exceeds this many bytes (2 MiB - 1).
constexpr int64_t kLogRotateThresholdBytes = 2 * 1024 * 1024 - 1;
// Rotated log files kept beside the live one.
constexpr int kLogKeptRotatedFiles = 3;
// Bytes read from a file per chunk when it is appended to a gzip bundle.
constexpr int kGzBundleChunkBytes = 10240;
// The log thread writes gathered lines to the file in pieces of about this size.
constexpr uint64_t kLogWriteChunkBytes = 64 * 1024;
// Largest text buffer a thread keeps from one log line for its next one.
constexpr uint64_t kLogSpareBufferBytes = 16 * 1024;
// Nominal time a log flush (and the log bundle) waits for the log's queues to catch up.
constexpr int64_t kLogFlushTimeoutMs = 10000;
// Real milliseconds the log's file thread gathers lines after the first one of a quiet spell woke
// it: a line reaches the disk at most about this long after it was logged. Not scaled by the clock.
constexpr int kLogFlushIntervalMs = 5;
// Real milliseconds it gathers lines that came while it was writing the previous ones.
constexpr int kLogBusyFlushIntervalMs = 1;
// Real milliseconds the file thread keeps looking for lines on its own, once every
// kLogFlushIntervalMs, after its last write, as long as each look finds lines: a line logged
// meanwhile costs its caller no wake-up. A look that finds none, or this much time, ends the spell
// and it sleeps until a line wakes it.
constexpr int kLogLookAfterWriteMs = 100;
// Lines waiting for the file thread at which the caller that hands over the next one wakes it.
constexpr size_t kLogWakeHighWaterLines = 1024;
// Lines kept in memory while no log folder is set (nothing is written outside the library's own
// folders); they go into the first folder set. Older ones are dropped beyond this.
constexpr size_t kLogLinesBeforeFolderMax = 1000;
// Real milliseconds the exit handler waits for the file thread to write the waiting lines.
constexpr int64_t kLogExitDrainMs = 5000;


// --- utilities ---
// Longest user name accepted by QVStringUtil::regexUsername.
constexpr int kUsernameMaxLength = 255;
// Modes of the folders and files the client makes in its work directory.
constexpr unsigned kPrivateDirectoryMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;


// --- error record, attribute values, callbacks ---


// --- HTTP client and transport ---
// The HTTP client's own wait for a REST answer and for a file transfer (nominal ms, scaled by Clock).
constexpr int64_t kHttpRestWaitMs = 60 * 1000;
constexpr int64_t kHttpFileWaitMs = 300 * 1000;
// A transfer's time-out when its caller gives none (seconds, nominal): no bytes moving for this long ends it.
constexpr int64_t kHttpDefaultRequestTimeoutSec = 120;
// Redirects a transfer follows at most.
constexpr long kHttpMaxRedirects = 16;
// Largest answer text kept in memory (REST and upload answers); downloads go to a file.
constexpr int64_t kHttpMaxResponseBytes = 32 * 1024 * 1024;
// Largest download body when the caller announces no length; a body beyond it (or beyond the
// announced length) ends the download as failed.
constexpr int64_t kHttpMaxDownloadBytes = 1024LL * 1024 * 1024;
// Longest real pause of the transport thread between checks of its transfers' cancel flags and
// silence deadlines while transfers run (a tick, not a time-out).
constexpr int kHttpTransportTickMs = 50;
// Longest single wait of the transport thread with no transfer running and no deadline of
// libcurl's own: new work wakes it, so this only splits an endless sleep into pieces.
constexpr int kHttpTransportIdleWaitMs = 24 * 3600 * 1000;


// --- collector ---
// The minutes field of a measured duration stops at this value.
constexpr int kCollectorMaxMinutes = 59;


// Longest local file or folder name made from outside text, in bytes; a longer one becomes a digest.
inline constexpr size_t kMaxLocalNameBytes = 200;
// Longest file extension kept from a peer's file name, in characters.
inline constexpr size_t kMaxFileExtensionChars = 10;

}  // namespace quorvel
