#pragma once
// The media clock: wall time (time stamps, statistics windows) and steady time (bitrate trackers,
// engine timers, frame time stamps) for the whole media layer, from one injectable source, so
// tests drive windows and timers by hand.
//
// A source installed once stays alive for the rest of the process (sources are tiny and few),
// so a reader on another thread never sees a source that is being destroyed.

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvel::engine {

class MediaClockSource {
public:
    virtual ~MediaClockSource() = default;
    // Milliseconds since 1970.
    virtual int64_t wallMs() const = 0;
    // Monotonic nanoseconds since an arbitrary start.
    virtual int64_t steadyNs() const = 0;
};

class MediaClock {
public:
    static int64_t wallMs();
    static int64_t steadyNs();
    static int64_t steadyMs() { return steadyNs() / 1000000; }
    static double steadySeconds() { return static_cast<double>(steadyNs()) / 1e9; }

    // Installs a source; null restores the system clocks.
    static void install(std::shared_ptr<MediaClockSource> source);
};

// A clock that moves only when told to. Both times start at the values given.
class ManualMediaClock : public MediaClockSource {
public:
    explicit ManualMediaClock(int64_t wallMs = 1700000000000, int64_t steadyNs = 1000000000)
        : wallMs_(wallMs), steadyNs_(steadyNs) {}
    int64_t wallMs() const override { return wallMs_.load(); }
    int64_t steadyNs() const override { return steadyNs_.load(); }
    // Moves both times forward.
    void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }
    void advanceNs(int64_t ns);
    void setWallMs(int64_t ms) { wallMs_.store(ms); }

private:
    std::atomic<int64_t> wallMs_;
    std::atomic<int64_t> steadyNs_;
    std::atomic<int64_t> wallRemainderNs_{0};
};

// Installs a manual clock for its scope and the system clocks afterwards (tests).
class ScopedManualMediaClock {
public:
    explicit ScopedManualMediaClock(int64_t wallMs = 1700000000000);
    ~ScopedManualMediaClock();
    ScopedManualMediaClock(const ScopedManualMediaClock&) = delete;
    ScopedManualMediaClock& operator=(const ScopedManualMediaClock&) = delete;
    ManualMediaClock& clock() { return *clock_; }
    ManualMediaClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<ManualMediaClock> clock_;
};

}  // namespace quorvel::engine
