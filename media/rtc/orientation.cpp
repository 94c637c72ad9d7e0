#include "media/rtc/orientation.h"

#include <map>
#include <mutex>
#include <vector>

namespace quorvel::media {
namespace {
std::mutex gMutex;
std::function<int()> gDevice;
std::function<int()> gInterface;
std::map<uint64_t, std::function<void()>> gListeners;
uint64_t gNextToken = 1;
}  // namespace

void Orientation::setDeviceOrientationProvider(std::function<int()> p) {
    std::lock_guard<std::mutex> lock(gMutex);
    gDevice = std::move(p);
}
void Orientation::setInterfaceOrientationProvider(std::function<int()> p) {
    std::lock_guard<std::mutex> lock(gMutex);
    gInterface = std::move(p);
}
int Orientation::deviceOrientation() {
    std::function<int()> p;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        p = gDevice;
    }
    return p ? p() : 1;
}
int Orientation::interfaceOrientation() {
    std::function<int()> p;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        p = gInterface;
    }
    return p ? p() : 1;
}
uint64_t Orientation::addDeviceOrientationListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(gMutex);
    uint64_t token = gNextToken++;
    gListeners[token] = std::move(listener);
    return token;
}
void Orientation::removeDeviceOrientationListener(uint64_t token) {
    std::lock_guard<std::mutex> lock(gMutex);
    gListeners.erase(token);
}
void Orientation::postDeviceOrientationChange() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (auto& [t, l] : gListeners) copy.push_back(l);
    }
    for (auto& l : copy) l();
}

}  // namespace quorvel::media
