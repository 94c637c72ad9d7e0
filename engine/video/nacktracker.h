#pragma once
// The receive side's list of missing RTP sequence numbers. A gap in the arriving numbers adds
// what is missing; an arrival (first or resent) removes it. Each number is asked for at most
// kNackMaxRetries times, not more often than once per max(kNackRetryIntervalMs, RTT), the RTT
// taken at most as kNackMaxRttMs; a number
// that ran out of asks is dropped and reported, so the stream can ask for a key frame instead. The
// list is bounded: a gap that would grow it beyond kNackMaxListSize clears it and is reported the
// same way.
//
// Sequence numbers are extended to 64 bits by the caller (`SequenceUnwrapper`).
// Thread-safety: none; one receive stream uses it on one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quorvel::engine {

class SequenceUnwrapper {
public:
    int64_t unwrap(uint16_t seq);

private:
    bool started_ = false;
    int64_t last_ = 0;
};

class NackTracker {
public:
    // One arrival. False when the list overflowed (it was cleared; ask for a key frame).
    bool onPacket(int64_t extendedSeq);
    // The numbers to ask for now; `gaveUp` becomes true when a number ran out of asks.
    std::vector<uint16_t> due(int64_t nowMs, int64_t rttMs, bool& gaveUp);
    // Forgets numbers before `extendedSeq` (a key frame made them useless).
    void clearBefore(int64_t extendedSeq);
    size_t size() const { return missing_.size(); }
    bool contains(int64_t extendedSeq) const { return missing_.count(extendedSeq) > 0; }
    // When a missing number was first asked for; nullopt when it is not listed or was never asked.
    std::optional<int64_t> firstAskedMs(int64_t extendedSeq) const;

private:
    struct Entry {
        int retries = 0;
        int64_t lastSentMs = 0;
        int64_t firstSentMs = 0;
    };
    bool started_ = false;
    int64_t highest_ = 0;
    std::map<int64_t, Entry> missing_;
};

}  // namespace quorvel::engine
