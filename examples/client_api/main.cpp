// The public interface as an application uses it: this program includes only <lumatrine/...>
// headers and links only the library, so it builds the same against an installed package.
//
// It runs against a chat server given on the command line (scripts/demo starts the local server):
// start-up with the options of a private deployment, registration of two users, and then each user
// in a process of its own (the client object is one per process; this program starts itself again
// for bob). Alice logs in with a delegate that prints the connection events and sets a push
// nickname; she sends bob a text (delivery receipts on, on both sides: printed as they come), bob answers, alice asks
// bob to be her friend and bob accepts, alice creates a group with bob, bob's client accepts the
// invitation and bob writes to the group, alice answers there and destroys the group, and both
// log out. Every step waits for its completion or event on the main queue (this thread); the
// program exits non-zero when a step fails.
//
//   client_api --host HOST --http-port PORT --chat-port PORT

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/ContactManager/QVContactManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>
#include <lumatrine/version.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using quorvel::platform::MainQueue;

namespace {

constexpr const char* kApp = "example#clientapi";
// Generous: a wait ends as soon as its event arrives.
constexpr long kStepMs = 90000;

std::string me = "alice";

void say(const std::string& text) {
    std::printf("%s: %s\n", me.c_str(), text.c_str());
    std::fflush(stdout);
}

bool check(const std::shared_ptr<QVError>& error, const std::string& step) {
    say(step + ": " + (error ? "failed, " + std::to_string(error->code()) + " " + error->errorDescription() : "ok"));
    return !error;
}

bool waitFor(const std::function<bool()>& done, const std::string& what) {
    if (MainQueue::drainUntil(done, kStepMs)) return true;
    say("no " + what + " within " + std::to_string(kStepMs / 1000) + " s");
    return false;
}

std::string textOf(const std::shared_ptr<QVMessage>& message) {
    auto body = message ? std::dynamic_pointer_cast<QVTextMessageBody>(message->body()) : nullptr;
    return body ? body->text() : std::string();
}

// Prints what the delegates hear and keeps it, so that a step can wait for an event.
class Printer : public QVClientDelegate,
                public QVChatManagerDelegate,
                public QVContactManagerDelegate,
                public QVGroupManagerDelegate {
public:
    void connectionStateDidChange(QVConnectionState state) override {
        say(std::string("connection ") + (state == QVConnectionConnected ? "connected" : "disconnected"));
    }
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) override {
        say("logged out by the server (" + std::to_string(error ? error->code() : 0) + ")");
    }
    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            say("received \"" + textOf(m) + "\" from " + m->from() +
                (m->chatType() == CHAT_TYPE_GROUP_CHAT ? " in the group" : ""));
            texts.push_back(m->from() + ":" + textOf(m));
        }
    }
    void messagesDidDeliver(const MessageList& messages) override {
        for (const auto& m : messages) {
            say("delivered: \"" + textOf(m) + "\"");
            delivered.push_back(textOf(m));
        }
    }
    void friendRequestDidReceiveFromUser(const std::string& user, const std::string& message) override {
        say("friend request from " + user + ": " + message);
        friendRequests.push_back(user);
    }
    void friendRequestDidApproveByUser(const std::string& user) override {
        say("friend request approved by " + user);
        friends.push_back(user);
    }
    void didJoinGroup(Group group, const std::string& inviter, const std::string&) override {
        say("joined group \"" + group->subject().value_or("") + "\", added by " + inviter);
        joinedGroup = group->groupId().value_or("");
    }
    void groupInvitationDidAccept(Group group, const std::string& user) override {
        say(user + " accepted the invitation to group \"" + (group ? group->subject().value_or("") : "") + "\"");
        groupJoins.push_back(user);
    }
    void userDidJoinGroup(Group group, const std::string& user) override {
        say(user + " joined group \"" + (group ? group->subject().value_or("") : "") + "\"");
    }
    void didLeaveGroup(Group group, int32_t reason) override {
        say("out of group \"" + group->subject().value_or("") + "\"" +
            (reason == QVGroupLeaveReasonDestroyed ? " (destroyed)" : " (removed)"));
        leftGroup = true;
    }

    bool hasText(const std::string& from, const std::string& text) const {
        for (const auto& t : texts) {
            if (t == from + ":" + text) return true;
        }
        return false;
    }

    std::vector<std::string> texts, delivered, friendRequests, friends, groupJoins;
    std::string joinedGroup;
    bool leftGroup = false;
};

bool send(IQVChatManager& chat, const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, me, to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    bool done = false;
    std::shared_ptr<QVError> error;
    chat.sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "completion of the text") && check(error, "send \"" + text + "\"");
}

std::shared_ptr<QVOptions> privateDeployment(const std::string& host, int httpPort, int chatPort,
                                            const std::string& work) {
    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(work);
    options->setEnableDnsConfig(false);
    options->setChatServer(host);
    options->setChatPort(chatPort);
    options->setRestServer("http://" + host + ":" + std::to_string(httpPort));
    options->setUsingHttps(false);  // a server on the local machine only
    options->setIsAutoLogin(false);
    options->setEnableDeliveryAck(true);  // off by default: no delivery receipts
    return options;
}

bool login(QVClient& client, const std::string& password) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.loginWithUsernamePasswordCompletion(me, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "login") && check(error, "log in");
}

bool logout(QVClient& client) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.logout(true, [&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "logout") && check(error, "log out");
}

// Bob, in the second process.
bool runBob(QVClient& client, Printer& printer) {
    auto chat = client.chatManager();
    auto contacts = client.contactManager();
    bool ok = login(client, "bob-pw") && waitFor([&] { return printer.hasText("alice", "Hello bob"); }, "text from alice") &&
              send(*chat, "alice", "Hello alice", CHAT_TYPE_CHAT) &&
              waitFor([&] { return !printer.friendRequests.empty(); }, "friend request") &&
              check(contacts->acceptInvitationForUsername("alice"), "accept alice's friend request") &&
              // The client accepts group invitations by itself (isAutoAcceptGroupInvitation, on by default).
              waitFor([&] { return !printer.joinedGroup.empty(); }, "group invitation") &&
              send(*chat, printer.joinedGroup, "Hello group", CHAT_TYPE_GROUP_CHAT) &&
              waitFor([&] { return printer.leftGroup; }, "end of the group");
    return logout(client) && ok;
}

// Alice, in the first process; bob runs meanwhile.
bool runAlice(QVClient& client, Printer& printer) {
    auto chat = client.chatManager();
    auto contacts = client.contactManager();
    auto groups = client.groupManager();
    if (!login(client, "alice-pw")) return false;
    bool ok = check(client.setApnsNickname(std::string("Alice A.")), "push nickname") &&
              send(*chat, "bob", "Hello bob", CHAT_TYPE_CHAT) &&
              waitFor([&] { return printer.hasText("bob", "Hello alice"); }, "answer from bob");
    bool asked = false;
    std::shared_ptr<QVError> error;
    if (ok) {
        contacts->addContact("bob", "let us be friends", [&](const std::string&, std::shared_ptr<QVError> e) {
            error = e;
            asked = true;
        });
        ok = waitFor([&] { return asked; }, "friend request") && check(error, "ask bob to be a friend") &&
             waitFor([&] { return !printer.friends.empty(); }, "answer to the friend request");
    }
    std::string groupId;
    if (ok) {
        // A new group asks its invitees to confirm: until bob's client accepts, it holds alice alone.
        bool created = false;
        auto options = QVGroupOptions::init();
        options->setStyle(QVGroupStylePrivateMemberCanInvite);
        groups->createGroupWithSubject("example group", "made by the example", {"bob"}, "welcome", options,
                                       [&](std::shared_ptr<QVGroup> group, std::shared_ptr<QVError> e) {
                                           error = e;
                                           if (group) groupId = group->groupId().value_or("");
                                           created = true;
                                       });
        ok = waitFor([&] { return created; }, "group") && check(error, "create a group with bob") &&
             waitFor([&] { return printer.hasText("bob", "Hello group"); }, "group text from bob") &&
             send(*chat, groupId, "Welcome, bob", CHAT_TYPE_GROUP_CHAT);
    }
    if (!groupId.empty()) ok = check(groups->destroyGroup(groupId), "destroy the group") && ok;
    return logout(client) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", work;
    int httpPort = 0, chatPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") host = argv[i + 1];
        else if (flag == "--http-port") httpPort = std::atoi(argv[i + 1]);
        else if (flag == "--chat-port") chatPort = std::atoi(argv[i + 1]);
        else if (flag == "--as") me = argv[i + 1];
        else if (flag == "--work") work = argv[i + 1];
    }
    if (httpPort <= 0 || chatPort <= 0 || (me != "alice" && me != "bob")) {
        std::fprintf(stderr, "usage: client_api --host HOST --http-port PORT --chat-port PORT\n");
        return 2;
    }
    const bool first = work.empty();
    if (first) {
        work = (std::filesystem::temp_directory_path() / ("lumatrine-client-api-" + std::to_string(::getpid()))).string();
    }
    // Each process keeps its user defaults and data under the work folder.
    const std::string folder = work + "/" + me;
    std::filesystem::create_directories(folder + "/config");
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

    MainQueue::setOwnThread(false);  // completions and events run here, in drainUntil
    auto client = QVClient::sharedClient();
    auto printer = std::make_shared<Printer>();
    client->addDelegate(printer, nullptr);
    bool ok = check(client->initializeSDKWithOptions(privateDeployment(host, httpPort, chatPort, folder + "/work")),
                    "start-up (library " LUMATRINE_VERSION_STRING ", client version " + client->version() + ")");
    if (ok) {
        client->chatManager()->addDelegate(printer);
        client->contactManager()->addDelegate(printer, nullptr);
        client->groupManager()->addDelegate(printer, nullptr);
    }
    if (ok && !first) ok = runBob(*client, *printer);
    if (ok && first) {
        ok = check(client->registerWithUsername("alice", "alice-pw"), "register alice") &&
             check(client->registerWithUsername("bob", "bob-pw"), "register bob");
        // Bob: this program again, in a process of its own.
        pid_t bob = -1;
        if (ok) {
            const std::string ports[] = {host, std::to_string(httpPort), std::to_string(chatPort)};
            std::vector<std::string> args = {argv[0], "--host", ports[0], "--http-port", ports[1], "--chat-port",
                                             ports[2], "--as", "bob", "--work", work};
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            ok = ::posix_spawn(&bob, "/proc/self/exe", nullptr, nullptr, raw.data(), environ) == 0;
            if (!ok) say("could not start bob's process");
        }
        ok = ok && runAlice(*client, *printer);
        if (bob > 0) {
            if (!ok) ::kill(bob, SIGTERM);  // bob would wait for steps that will not come
            int status = 0;
            ok = ::waitpid(bob, &status, 0) == bob && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        }
        std::filesystem::remove_all(work);
        say(ok ? "done" : "a step failed");
    }
    return ok ? 0 : 1;
}
