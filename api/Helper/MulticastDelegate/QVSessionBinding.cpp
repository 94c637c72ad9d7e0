#include "api/Helper/MulticastDelegate/QVSessionBinding.h"

#include "src/core/qvchatclient.h"
#include "src/core/qvsessionmanager.h"
#include "src/core/qvsessiontoken.h"

namespace qvsdk {

std::function<std::function<bool()>()> loginSessionSource(
    std::function<std::shared_ptr<quorvel::QVSessionToken>()> currentLogin) {
    if (!currentLogin) return nullptr;
    return [currentLogin = std::move(currentLogin)]() -> std::function<bool()> {
        // The login the event was produced under when the core names it: the login current now
        // may already be the next user's.
        std::shared_ptr<quorvel::QVSessionToken> login;
        if (!quorvel::QVEventLogin::current(&login)) login = currentLogin();
        // Produced while nobody was logged in: it belongs to no application's user.
        if (!login) return [] { return false; };
        // A token ends before the next login makes its own, so a live one is the current login.
        return [login = std::move(login)] { return login->live(); };
    };
}

std::function<std::shared_ptr<quorvel::QVSessionToken>()> coreLoginSource(quorvel::QVChatClient* client) {
    // The session manager lives as long as the core client, which outlives its bridges; the
    // check run at delivery holds only the token. Read without the client's lock, which a login
    // holds while it waits for the server: a manager made then (a conference manager taken while
    // the automatic login runs) must not wait for that login.
    quorvel::QVSessionManager* session = client && client->impl() ? client->impl()->session() : nullptr;
    if (!session) return nullptr;
    return [session] { return session->sessionToken(); };
}

std::function<std::function<bool()>()> coreSessionSource(quorvel::QVChatClient* client) {
    return loginSessionSource(coreLoginSource(client));
}

}  // namespace qvsdk
