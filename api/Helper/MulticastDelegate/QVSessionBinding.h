#pragma once
// The login a bridge's reports belong to, for QVMulticastDelegate::bindToSession: the login the
// core named when it produced the event (QVEventLogin), or else the core client's login current
// at the send; live until that login ends. An event that belongs to no login is never delivered.

#include <functional>
#include <memory>

namespace quorvel {
class QVChatClient;
class QVSessionToken;
}  // namespace quorvel

namespace qvsdk {

// The core client's current login (null while nobody is logged in); empty without a core client.
std::function<std::shared_ptr<quorvel::QVSessionToken>()> coreLoginSource(quorvel::QVChatClient* client);

// The source of the core client's login checks; empty without a core client.
std::function<std::function<bool()>()> coreSessionSource(quorvel::QVChatClient* client);

// The same over any source of the current login (null: nobody is logged in).
std::function<std::function<bool()>()> loginSessionSource(
    std::function<std::shared_ptr<quorvel::QVSessionToken>()> currentLogin);

}  // namespace qvsdk
