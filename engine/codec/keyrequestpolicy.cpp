/*
 * Rations key-frame requests to one check per interval: the deadline moves under the lock, while
 * the flag test and the callback run after it is released, so the callback may call back into this
 * object without deadlocking.
 */
#include "engine/codec/keyrequestpolicy.h"

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

KeyRequestPolicy::KeyRequestPolicy(std::function<void()> requestKeyFrame)
    : request_(std::move(requestKeyFrame)), nextTickMs_(MediaClock::steadyMs() + kKeyRequestIntervalMs) {}

int64_t KeyRequestPolicy::TimeUntilNextProcess() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t left = nextTickMs_ - MediaClock::steadyMs();
    return left > 0 ? left : 0;
}

bool KeyRequestPolicy::Process() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t now = MediaClock::steadyMs();
        if (now < nextTickMs_) return false;
        // The next tick is one interval from now: a late call does not bunch requests up.
        nextTickMs_ = now + kKeyRequestIntervalMs;
    }
    // The tick is already spent here, so a flag set just after this test waits for the next
    // interval.
    if (!VideoOverrides::recordReqKeyFrame()) return false;
    if (request_) request_();
    return true;
}

void KeyRequestPolicy::OnFrameToDecode(bool keyFrame) {
    if (keyFrame && VideoOverrides::recordReqKeyFrame()) setrecordreqkeyframe(false);
}

}  // namespace quorvel::engine
