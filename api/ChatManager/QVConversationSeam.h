#pragma once
// Internal to the library and its tests (not installed): where conversation objects learn
// whether a user is logged in (the shared client object unless replaced), and conversation
// objects over a core conversation.

#include <functional>
#include <memory>

#include "api/ChatManager/QVConversation.h"

namespace qvsdk {

class QVConversationSeam {
public:
    // Replaces the login test; an empty function restores the shared client's.
    static void setLoginCheck(std::function<bool()> check);
    static bool isLoggedIn();
    // A conversation object over the core's (also over none), and the core's of an object.
    static std::shared_ptr<QVConversation> make(std::shared_ptr<quorvel::QVConversation> core) {
        return QVConversation::initWithCoreConversation(std::move(core));
    }
    static std::shared_ptr<quorvel::QVConversation> core(const QVConversation& conversation) {
        return conversation.getCoreConversation();
    }
};

}  // namespace qvsdk
