// The client object of the public interface, end to end against a local server started in this
// process: start-up with options for a private deployment, registration of two users, a login
// with a delegate that prints the connection events, a push nickname, the conversations the
// login's preload found (one, from a text the second user sent before), a friend request that the
// second user (a client object of its own) accepts, one chat room both users are in, with every
// contact and room event printed as the delegates receive it, one group the first user creates
// with the second (a text to the group included), with the group events of both sides, a text and a picture from the first
// user to the second through the chat manager (the picture downloaded, a read receipt sent back)
// with both users' chat events printed, and the logout.
// Exits non-zero when a step fails.

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/ChatManager/QVChatManager.h"
#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "examples/chat_step.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/message/qvtextmessagebody.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/loggerservice.h"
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

// Prints one user's contact, room and group events; counts them so that the example can wait for
// one.
class EventPrinter : public QVContactManagerDelegate, public QVChatroomManagerDelegate, public QVGroupManagerDelegate {
public:
    explicit EventPrinter(std::string user) : user_(std::move(user)) {}
    void friendRequestDidReceiveFromUser(const std::string& u, const std::string& m) override {
        print("friend request from " + u + ": " + m);
    }
    void friendRequestDidApproveByUser(const std::string& u) override { print("friend request approved by " + u); }
    void friendshipDidAddByUser(const std::string& u) override { print("now friends with " + u); }
    void userDidJoinChatroom(Room room, const std::string& u) override {
        print(u + " joined room " + room->subject().value_or(""));
    }
    void userDidLeaveChatroom(Room room, const std::string& u) override {
        print(u + " left room " + room->subject().value_or(""));
    }
    void chatroomAnnouncementDidUpdate(Room, const std::optional<std::string>& a) override {
        print("room announcement: " + a.value_or("(none)"));
    }
    void didJoinGroup(QVGroupManagerDelegate::Group group, const std::string& inviter, const std::string&) override {
        print("joined group " + group->subject().value_or("") + ", added by " + inviter);
    }
    void groupListDidUpdate(const Groups& groups) override {
        print("now in " + std::to_string(groups.size()) + " group(s)");
    }
    void userDidJoinGroup(QVGroupManagerDelegate::Group group, const std::string& u) override {
        print(u + " joined group " + group->subject().value_or(""));
    }
    void userDidLeaveGroup(QVGroupManagerDelegate::Group group, const std::string& u) override {
        print(u + " left group " + group->subject().value_or(""));
    }
    void groupAnnouncementDidUpdate(QVGroupManagerDelegate::Group, const std::optional<std::string>& a) override {
        print("group announcement: " + a.value_or("(none)"));
    }
    void didLeaveGroup(QVGroupManagerDelegate::Group group, int32_t reason) override {
        print(std::string("out of group ") + group->subject().value_or("") +
              (reason == QVGroupLeaveReasonDestroyed ? " (destroyed)" : " (removed)"));
    }
    // Waits (up to 10 s) until a printed event contains `text`.
    bool waitForText(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                for (const auto& line : lines_) {
                    if (line.find(text) != std::string::npos) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (up to 10 s) until `count` events were printed.
    bool waitFor(int count) {
        for (int i = 0; i < 200 && events_.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return events_.load() >= count;
    }

private:
    void print(const std::string& text) {
        say(user_ + ": " + text);
        {
            std::lock_guard<std::mutex> g(mutex_);
            lines_.push_back(text);
        }
        ++events_;
    }
    std::string user_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> events_{0};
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
        // The conversations the login's preload found (the text from bob arrives with the sync).
        auto chat = client->chatManager();
        IQVChatManager::ConversationList conversations;
        for (int i = 0; chat && i < 200; ++i) {
            conversations = chat->getAllConversations().value_or(IQVChatManager::ConversationList());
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
    // Bob on a client object of his own: a friend request from alice that bob accepts, then a room
    // alice creates and bob joins.
    std::shared_ptr<QVClient> bobClient;
    auto alicePrinter = std::make_shared<EventPrinter>("alice");
    auto bobPrinter = std::make_shared<EventPrinter>("bob");
    if (ok) {
        auto bobOptions = QVOptions::optionsWithAppkey(kApp);
        bobOptions->setWorkPath(folder + "/bob-api");
        bobOptions->setEnableDnsConfig(false);
        bobOptions->setChatServer(server.host());
        bobOptions->setChatPort(server.chatPort());
        bobOptions->setRestServer(server.restUrl());
        bobOptions->setUsingHttps(false);  // loopback only
        bobOptions->setIsAutoLogin(false);
        bobClient = qvsdk::QVClientSeam::makeClient();
        ok = check(bobClient->initializeSDKWithOptions(bobOptions), "start-up of bob's client") &&
             check(bobClient->loginWithUsernamePassword("bob", "bob-pw"), "log in bob");
    }
    if (ok) {
        auto aliceContacts = std::dynamic_pointer_cast<QVContactManager>(client->contactManager());
        auto bobContacts = std::dynamic_pointer_cast<QVContactManager>(bobClient->contactManager());
        auto aliceRooms = std::dynamic_pointer_cast<QVChatroomManager>(client->roomManager());
        auto bobRooms = std::dynamic_pointer_cast<QVChatroomManager>(bobClient->roomManager());
        aliceContacts->addDelegate(alicePrinter, nullptr);
        aliceRooms->addDelegate(alicePrinter);
        bobContacts->addDelegate(bobPrinter, nullptr);
        bobRooms->addDelegate(bobPrinter);

        ok = check(aliceContacts->addContact("bob", "let us be friends"), "alice invites bob") &&
             bobPrinter->waitFor(1) && check(bobContacts->acceptInvitationForUsername("alice"), "bob accepts") &&
             alicePrinter->waitFor(2);
        std::shared_ptr<QVError> error;
        const auto friends = aliceContacts->getContactsFromServerWithError(&error);
        ok = ok && check(error, "alice's friend list (" + std::to_string(friends.size()) + " contact(s))");
        auto room = ok ? aliceRooms->createChatroomWithSubject("example room", "", {}, "", 10, &error) : nullptr;
        ok = ok && check(error, "alice creates a room");
        const std::string roomId = room ? room->chatroomId().value_or("") : "";
        if (ok) bobRooms->joinChatroom(roomId, &error);
        ok = ok && check(error, "bob joins the room") && alicePrinter->waitFor(3);
        if (ok) aliceRooms->updateChatroomAnnouncementWithId(roomId, "welcome, bob", &error);
        ok = ok && check(error, "alice sets the announcement") && bobPrinter->waitFor(3);
        if (ok) bobRooms->leaveChatroom(roomId, &error);
        ok = ok && check(error, "bob leaves the room") && alicePrinter->waitFor(4);

        // A group alice creates with bob in it (bob's client accepts invitations by itself).
        auto aliceGroups = std::dynamic_pointer_cast<QVGroupManager>(client->groupManager());
        auto bobGroups = std::dynamic_pointer_cast<QVGroupManager>(bobClient->groupManager());
        aliceGroups->addDelegate(alicePrinter);
        bobGroups->addDelegate(bobPrinter);
        auto groupOptions = QVGroupOptions::init();
        groupOptions->setStyle(QVGroupStylePrivateMemberCanInvite);
        groupOptions->setMaxUsersCount(20);
        auto group = ok ? aliceGroups->createGroupWithSubject("example group", "made by the example", {"bob"},
                                                              "welcome", groupOptions, &error)
                        : nullptr;
        ok = ok && check(error, "alice creates a group with bob") && bobPrinter->waitForText("joined group example group");
        const std::string groupId = group ? group->groupId().value_or("") : "";
        if (ok) aliceGroups->updateGroupAnnouncementWithId(groupId, "hello, group", &error);
        ok = ok && check(error, "alice sets the group announcement") &&
             bobPrinter->waitForText("group announcement: hello, group");
        ok = ok && chat_step::groupText(client, bobClient, groupId);
        if (ok) bobGroups->leaveGroup(groupId, &error);
        ok = ok && check(error, "bob leaves the group") && alicePrinter->waitForText("bob left group example group");
        ok = ok && check(aliceGroups->destroyGroup(groupId), "alice destroys the group");
        bobGroups->removeDelegate(bobPrinter);
        aliceGroups->removeDelegate(alicePrinter);
        bobRooms->removeDelegate(bobPrinter);
        bobContacts->removeDelegate(bobPrinter);
        aliceRooms->removeDelegate(alicePrinter);
        aliceContacts->removeDelegate(alicePrinter);
    }
    // Alice's logged-in devices and her log bundle, uploaded to the server.
    if (ok) {
        std::shared_ptr<QVError> error;
        const auto devices = client->getLoggedInDevicesFromServerWithUsernamePasswordError("alice", "alice-pw", &error);
        ok = check(error, "alice's devices (" + std::to_string(devices ? devices->size() : 0) + ")");
        for (const auto& device : devices.value_or(std::vector<std::shared_ptr<QVDeviceConfig>>())) {
            say("  device " + device->deviceName() + " (" + device->deviceUUID() + ")");
        }
        ok = check(client->uploadLogToServer(), "alice uploads her log bundle") && ok;
        say("log bundles on the server: " + std::to_string(server.logger().archives().size()));
    }
    // Messaging between the two client objects: a text and a picture, the picture downloaded.
    if (ok) ok = chat_step::run(client, bobClient, folder);
    if (bobClient && bobClient->isLoggedIn()) ok = check(bobClient->logout(false), "log out bob") && ok;
    ok = check(client->logout(true), "log out alice") && ok;
    std::filesystem::remove_all(folder);
    say(ok ? "done" : "a step failed");
    return ok ? 0 : 1;
}
