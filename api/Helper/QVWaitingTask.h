#pragma once
// The global-queue form of the API's completion forms. Their tasks wait on the server (or on a
// lock such a wait holds): each one is marked blocking for its whole run, so tasks held by a
// slow server in one area never take every run slot of the global queue from the others.

#include <functional>
#include <utility>

#include "platform/dispatch.h"

namespace qvsdk {

inline void asyncWaitingTask(std::function<void()> task) {
    if (!task) return;
    quorvel::platform::DispatchQueue::global()->async([task = std::move(task)] {
        quorvel::platform::BlockingScope blocking;
        task();
    });
}

}  // namespace qvsdk
