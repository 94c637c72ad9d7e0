#pragma once
// Internal to the library and its tests (not installed): conversation objects over a core
// conversation, and where they learn whether a user is logged in: from the login test their
// maker (the chat manager) gave them, unless a test replaced it for every object.

#include <functional>
#include <memory>

#include "api/ChatManager/QVConversation.h"

namespace qvsdk {

class QVConversationSeam {
public:
    // Replaces the login test of every conversation object; an empty function restores each
    // object's own.
    static void setLoginCheck(std::function<bool()> check);
    // The replaced test when there is one, else `ownCheck` (false when empty).
    static bool isLoggedIn(const std::function<bool()>& ownCheck);
    // A conversation object over the core's (also over none), and the core's of an object.
    static std::shared_ptr<QVConversation> make(std::shared_ptr<quorvel::QVConversation> core,
                                                std::function<bool()> loggedIn = {}) {
        return QVConversation::initWithCoreConversation(std::move(core), std::move(loggedIn));
    }
    static std::shared_ptr<quorvel::QVConversation> core(const QVConversation& conversation) {
        return conversation.getCoreConversation();
    }
};

}  // namespace qvsdk
