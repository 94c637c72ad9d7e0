#pragma once
// The login a bridge's reports belong to, for QVMulticastDelegate::bindToSession: the core
// client's session token current at the send, live until that login ends.

#include <functional>

namespace quorvel {
class QVChatClient;
}

namespace qvsdk {

// The source of the core client's login checks; empty without a core client.
std::function<std::function<bool()>()> coreSessionSource(quorvel::QVChatClient* client);

}  // namespace qvsdk
