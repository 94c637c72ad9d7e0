#pragma once
// The client object's state of the application life-cycle hooks and the login statistics (not
// installed, not exported).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/QVClient.h"
#include "platform/dispatch.h"
#include "platform/location.h"

struct QVClient::AppState {
    std::mutex lock;
    // The background task held while in the background; 0 is the invalid identifier. Linux has
    // no background time: nothing expires a task but the internal seam.
    uint64_t backgroundTaskId = 0;
    uint64_t lastTaskId = 0;
    std::function<void()> expirationHandler;
    // The delayed disconnect and reconnect after returning to the foreground.
    std::shared_ptr<quorvel::platform::DispatchTimer> foregroundTimer;
    // Gives "deviceid" of the login statistics.
    std::function<std::string()> identifierProvider;
    // The location fix being waited for, if any, and the count of context reports started or
    // ended: a context is sent only while its count is the current one.
    std::shared_ptr<quorvel::platform::LocationRequest> locationRequest;
    uint64_t contextSession = 0;

    ~AppState() {
        if (locationRequest) locationRequest->cancel();
    }
};
