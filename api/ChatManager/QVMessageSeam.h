#pragma once
// Message objects over the core's messages, and the core message of one (inside the library and
// its tests, not installed).

#include <memory>

#include "api/ChatManager/QVMessage.h"

namespace qvsdk {

class QVMessageSeam {
public:
    // A view of the core message (also of none), showing its first body.
    static std::shared_ptr<QVMessage> initWithCoreMessage(std::shared_ptr<quorvel::QVMessage> message) {
        return QVMessage::initWithCoreMessage(std::move(message));
    }
    static std::shared_ptr<quorvel::QVMessage> getCoreMessage(const QVMessage& message) {
        return message.getCoreMessage();
    }
};

}  // namespace qvsdk
