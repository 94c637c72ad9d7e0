#include "api/Helper/MulticastDelegate/QVSessionBinding.h"

#include "src/core/qvchatclient.h"
#include "src/core/qvsessionmanager.h"
#include "src/core/qvsessiontoken.h"

namespace qvsdk {

std::function<std::function<bool()>()> coreSessionSource(quorvel::QVChatClient* client) {
    // The session manager lives as long as the core client, which outlives its bridges.
    quorvel::QVSessionManager* session = client && client->impl() ? client->impl()->getSessionManager() : nullptr;
    if (!session) return nullptr;
    return [session]() -> std::function<bool()> {
        auto token = session->sessionToken();
        if (!token) return nullptr;
        return [token] { return token->live(); };
    };
}

}  // namespace qvsdk
