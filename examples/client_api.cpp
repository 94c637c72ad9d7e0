// The client object of the public interface, end to end against a local server started in this
// process: start-up with options for a private deployment, registration of two users, a login
// with a delegate that prints the connection events, a push nickname, the conversations the
// login's preload found (one, from a text the second user sent before), and the logout.
// Exits non-zero when a step fails.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/QVClient.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/message/qvtextmessagebody.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/pushservice.h"

namespace {

constexpr const char* kApp = "example#clientapi";

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Prints what the client reports about its connection and account.
class PrintingDelegate : public QVClientDelegate {
public:
    void connectionStateDidChange(QVConnectionState state) override {
        say(std::string("alice: connection ") + (state == QVConnectionConnected ? "connected" : "disconnected"));
    }
    void userAccountDidLoginFromOtherDevice() override { say("alice: logged in on another device"); }
    void userAccountDidRemoveFromServer() override { say("alice: removed from the server"); }
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) override {
        say("alice: logged out by the server (" + std::to_string(error ? error->code() : 0) + ")");
    }
};

bool check(const std::shared_ptr<QVError>& error, const std::string& step) {
    say(step + ": " + (error ? "failed, " + std::to_string(error->code()) + " " + error->errorDescription() : "ok"));
    return !error;
}

// The second user sends the first a text through a core client of its own, before the first logs in.
bool sendFromBob(const quorvel::localserver::LocalServer& server, const std::string& folder) {
    std::filesystem::create_directories(folder);
    auto configs = std::make_shared<quorvel::QVChatConfigs>(folder, folder, kApp, 0);
    configs->deviceUUID = "client-api-bob";
    auto* p = configs->privateConfigs();
    p->enableDnsConfig = false;
    p->chatServer = server.host();
    p->chatPort = server.chatPort();
    p->restServer = server.restUrl();
    auto bob = quorvel::createDefaultChatClient(configs);
    if (auto error = bob->login("bob", "bob-pw"); error && error->mErrorCode != 0) return false;
    auto message = quorvel::QVMessage::createSendMessage(
        "", "alice", std::make_shared<quorvel::QVTextMessageBody>("Hello alice"), quorvel::QVMessage::CHAT_TYPE_CHAT);
    bob->getChatManager()->sendMessage(message);
    for (int i = 0; i < 200 && message->status() != quorvel::QVMessage::MESSAGE_STATUS_SUCCEEDED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool sent = message->status() == quorvel::QVMessage::MESSAGE_STATUS_SUCCEEDED;
    say(std::string("bob: text to alice ") + (sent ? "sent" : "not sent"));
    bob->logout();
    return sent;
}

}  // namespace

int main() {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("lumatrine-client-api-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder + "/defaults");
    quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");

    quorvel::localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(serverOptions);
    std::string error;
    if (!server.start(&error)) {
        say("local server: " + error);
        return 1;
    }
    say("local server: chat port " + std::to_string(server.chatPort()) + ", REST " + server.restUrl());

    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(folder + "/alice");
    options->setEnableDnsConfig(false);
    options->setChatServer(server.host());
    options->setChatPort(server.chatPort());
    options->setRestServer(server.restUrl());
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    auto delegate = std::make_shared<PrintingDelegate>();
    client->addDelegate(delegate, nullptr);
    bool ok = check(client->initializeSDKWithOptions(options), "start-up (version " + client->version() + ")");
    ok = ok && check(client->registerWithUsername("alice", "alice-pw"), "register alice");
    ok = ok && check(client->registerWithUsername("bob", "bob-pw"), "register bob");
    ok = ok && sendFromBob(server, folder + "/bob");
    ok = ok && check(client->loginWithUsernamePassword("alice", "alice-pw"), "log in alice");
    ok = ok && check(client->setApnsNickname(std::string("Alice A.")), "push nickname");
    if (ok) {
        say("push nickname on the server: " + server.push().settings(kApp, "alice").nickname);
        // The messaging interface is not public yet: the conversations come from the core chat
        // manager whose cache the login's preload filled (the text from bob arrives with the sync).
        auto manager = std::dynamic_pointer_cast<QVManager>(client->chatManager());
        auto* chat = manager ? manager->coreClient()->getChatManager() : nullptr;
        std::vector<std::shared_ptr<quorvel::QVConversation>> conversations;
        for (int i = 0; chat && i < 200; ++i) {
            conversations = chat->getConversations();
            if (!conversations.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        say("alice: " + std::to_string(conversations.size()) + " conversation(s)");
        for (const auto& c : conversations) {
            auto latest = c->latestMessage();
            say("  with " + c->conversationId() + ", " + std::to_string(c->unreadMessagesCount()) + " unread" +
                (latest ? ", latest from " + latest->from() : ""));
        }
        ok = !conversations.empty();
    }
    ok = check(client->logout(true), "log out alice") && ok;
    std::filesystem::remove_all(folder);
    say(ok ? "done" : "a step failed");
    return ok ? 0 : 1;
}
