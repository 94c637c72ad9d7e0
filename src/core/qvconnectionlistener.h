#pragma once
// Connection events of the core, delivered one at a time on the session manager's callback
// thread ("CallbackTaskQueue") in the order they happened. Implemented by the core managers and
// by the application layer's bridge.

#include <memory>

#include "src/runtime/qverror.h"

namespace quorvel {

class QVConnectionListener {
public:
    virtual ~QVConnectionListener() = default;
    // The session is connected and logged in on the chat link.
    virtual void onConnect() {}
    // The connection ended (or the network went away); `error` carries the public code.
    virtual void onDisconnect(std::shared_ptr<QVError> error) { (void)error; }
    // The server answered a ping.
    virtual void onPong() {}
};

}  // namespace quorvel
