#pragma once
// Time limits, retry counts and size caps of the core runtime.

#include <cstdint>

namespace quorvel {

// --- task queues, keyed waits, timers ---


// --- log and log bundle ---


// --- utilities ---


// --- error record, attribute values, callbacks ---


// --- HTTP client and transport ---


// --- collector ---


}  // namespace quorvel
