#pragma once
// Receiver of what the frame parser takes from the link.

#include <string>

#include "protocol/connectionerror.h"

namespace quorvel::protocol {

class SyncDL;
class UnreadDL;
class Notice;
class Provision;

class CommandHandler {
public:
    virtual ~CommandHandler() = default;

    // The bodies live only for the duration of the call.
    virtual void handleSync(const SyncDL& sync) = 0;
    virtual void handleUnread(const UnreadDL& unread) = 0;
    virtual void handleNotice(const Notice& notice) = 0;
    virtual void handleProvision(const Provision& provision) = 0;
    // A received frame could not be used; the link is to be closed.
    virtual void handleParseFailure(ConnectionError error) = 0;
    // The dump of each received frame, its body in place of the payload.
    virtual void handleDebugString(const std::string& text) = 0;
};

}  // namespace quorvel::protocol
