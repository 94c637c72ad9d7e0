/*
 * Serves the media layer's time through one atomic pointer to the active source, at first the
 * system clock. Readers load the pointer without a lock; `install` first stores the owning
 * reference under `gKeepMutex`, then publishes the raw pointer. Replacing a source does not
 * release it, so a reader holding the old pointer can finish its call.
 */
#include "engine/base/mediaclock.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace quorvel::engine {
namespace {

class SystemClockSource : public MediaClockSource {
public:
    int64_t wallMs() const override {
        using namespace std::chrono;
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
    }
    int64_t steadyNs() const override {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

// The system's clock, never destroyed: engine threads still read the clock while the process exits.
union SystemClockHolder {
    SystemClockSource source;
    constexpr SystemClockHolder() : source() {}
    ~SystemClockHolder() {}
};
// `constinit` has it ready before dynamic initialization, so static constructors elsewhere may
// already read the time.
constinit SystemClockHolder gSystem;
std::atomic<const MediaClockSource*> gSource{&gSystem.source};

// Every source ever installed, kept for the process's life.
std::mutex gKeepMutex;
std::vector<std::shared_ptr<MediaClockSource>>& kept() {
    static auto* v = new std::vector<std::shared_ptr<MediaClockSource>>();
    return *v;
}

}  // namespace

int64_t MediaClock::wallMs() { return gSource.load(std::memory_order_acquire)->wallMs(); }
int64_t MediaClock::steadyNs() { return gSource.load(std::memory_order_acquire)->steadyNs(); }

void MediaClock::install(std::shared_ptr<MediaClockSource> source) {
    if (!source) {
        gSource.store(&gSystem.source, std::memory_order_release);
        return;
    }
    const MediaClockSource* raw = source.get();
    {
        std::lock_guard<std::mutex> lock(gKeepMutex);
        kept().push_back(std::move(source));
    }
    gSource.store(raw, std::memory_order_release);
}

void ManualMediaClock::advanceNs(int64_t ns) {
    steadyNs_.fetch_add(ns);
    // Carries the nanoseconds that do not fill a millisecond: two steps of 1,500,000 ns first add
    // 1 ms and leave 500,000, then reach 2,000,000 and add 2 ms.
    int64_t total = wallRemainderNs_.fetch_add(ns) + ns;
    int64_t wholeMs = total / 1000000;
    if (wholeMs) {
        wallRemainderNs_.fetch_sub(wholeMs * 1000000);
        wallMs_.fetch_add(wholeMs);
    }
}

ScopedManualMediaClock::ScopedManualMediaClock(int64_t wallMs) : clock_(std::make_shared<ManualMediaClock>(wallMs)) {
    MediaClock::install(clock_);
}

// Goes back to the system clock even when another source was installed before this one.
ScopedManualMediaClock::~ScopedManualMediaClock() { MediaClock::install(nullptr); }

}  // namespace quorvel::engine
