/*
 * Sets and reads the calling thread's name, cutting it to 15 bytes first because
 * pthread_setname_np rejects a longer name instead of shortening it.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace quorvel::platform {

void setCurrentThreadName(const std::string& name) {
    if (name.empty()) return;
    pthread_setname_np(pthread_self(), name.substr(0, kThreadNameMax).c_str());
}

std::string currentThreadName() {
    char buffer[kThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace quorvel::platform
