#pragma once
// Time limits, retry counts and size caps of the core runtime.

#include <cstdint>

namespace quorvel {

// --- task queues, keyed waits, timers ---


// --- log and log bundle ---
// The live log file rotates once its written size exceeds this many bytes (2 MiB - 1).
constexpr int64_t kLogRotateThresholdBytes = 2 * 1024 * 1024 - 1;
// Rotated log files kept beside the live one.
constexpr int kLogKeptRotatedFiles = 3;
// Bytes read from a file per chunk when it is appended to a gzip bundle.
constexpr int kGzBundleChunkBytes = 10240;
// Nominal time a log flush waits for the log's queues to catch up.
constexpr int64_t kLogFlushTimeoutMs = 10000;


// --- utilities ---
// Longest user name accepted by QVStringUtil::regexUsername.
constexpr int kUsernameMaxLength = 255;
// Modes of the folders and files the client makes in its work directory.
constexpr unsigned kPrivateDirectoryMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;


// --- error record, attribute values, callbacks ---


// --- HTTP client and transport ---


// --- collector ---


}  // namespace quorvel
