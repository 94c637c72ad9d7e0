#pragma once
// The session WebSocket: the platform WebSocket with the id of the session it belongs to.

#include <memory>
#include <string>

#include "platform/websocket.h"

class SRWebSocketExt : public quorvel::platform::WebSocket {
public:
    SRWebSocketExt(const std::string& url, quorvel::platform::WebSocketOptions options)
        : WebSocket(url, std::move(options)) {}
    static std::shared_ptr<SRWebSocketExt> create(const std::string& url, quorvel::platform::WebSocketOptions options) {
        return std::make_shared<SRWebSocketExt>(url, std::move(options));
    }
    // The instanceId of the session; set before open(), read on the manager's queues.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
};
