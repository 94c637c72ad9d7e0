#pragma once
// Time limits, retry counts and size caps of the core runtime.

#include <cstdint>

namespace quorvel {

// --- task queues, keyed waits, timers ---
// Smallest worker count of a task queue; a pool asked for fewer gets this many.
constexpr int kTaskQueueMinThreadCount = 1;
// Shortest interval, in milliseconds, with which a timer runs; shorter intervals leave it stopped.
constexpr int kTimerMinIntervalMs = 1;


// --- log and log bundle ---


// --- utilities ---


// --- error record, attribute values, callbacks ---


// --- HTTP client and transport ---


// --- collector ---


}  // namespace quorvel
