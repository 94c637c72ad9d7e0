/*
 * Keeps the orientation providers and the change listeners in one process-wide state under one
 * mutex. Callbacks are copied under the lock and called after its release, so they may call back
 * into these functions without deadlock. A posted change carries no value; a listener that needs
 * the orientation has to ask for it.
 */
#include "media/rtc/orientation.h"

#include <map>
#include <mutex>
#include <vector>

namespace quorvel::media {
namespace {
struct OrientationState {
    std::mutex mutex;
    std::function<int()> device;
    std::function<int()> interface;
    std::map<uint64_t, std::function<void()>> listeners;
    uint64_t nextToken = 1;
};

// Lives for the process: the RTC work queue removes listeners (a hang-up's capturer) while the
// process exits.
OrientationState& orientationState() {
    static auto* s = new OrientationState;
    return *s;
}
}  // namespace

void Orientation::setDeviceOrientationProvider(std::function<int()> p) {
    OrientationState& s = orientationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.device = std::move(p);
}
void Orientation::setInterfaceOrientationProvider(std::function<int()> p) {
    OrientationState& s = orientationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interface = std::move(p);
}
int Orientation::deviceOrientation() {
    std::function<int()> p;
    {
        OrientationState& s = orientationState();
        std::lock_guard<std::mutex> lock(s.mutex);
        p = s.device;
    }
    return p ? p() : 1;
}
int Orientation::interfaceOrientation() {
    std::function<int()> p;
    {
        OrientationState& s = orientationState();
        std::lock_guard<std::mutex> lock(s.mutex);
        p = s.interface;
    }
    return p ? p() : 1;
}
uint64_t Orientation::addDeviceOrientationListener(std::function<void()> listener) {
    OrientationState& s = orientationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tokens count up from 1, so 0 names no listener and a stale token cannot remove a newer one.
    uint64_t token = s.nextToken++;
    s.listeners[token] = std::move(listener);
    return token;
}
void Orientation::removeDeviceOrientationListener(uint64_t token) {
    OrientationState& s = orientationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A token that is unknown or already removed erases nothing.
    s.listeners.erase(token);
}
void Orientation::postDeviceOrientationChange() {
    std::vector<std::function<void()>> copy;
    {
        OrientationState& s = orientationState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The map is ordered by token, so listeners run in the order they were added. One removed
        // after this copy is still called this once, so what it captures must stay valid until
        // then.
        for (auto& [t, l] : s.listeners) copy.push_back(l);
    }
    for (auto& l : copy) l();
}

}  // namespace quorvel::media
