// One user of a program built only against the installed library: it includes nothing but
// <lumatrine/...> headers. Two of them run, one process each, against a local server (private
// deployment): both log in, alice sends bob a text and bob answers, alice creates a group with bob
// (bob's client accepts the invitation by itself), bob writes to the group and tells alice once his
// send is complete, alice destroys the group, alice calls bob through the client's call manager
// (no cast), bob answers, alice hangs up once the call is accepted. Then bob logs out, alice sends
// him a friend request and three texts while he is away, and bob logs in again in the same
// process: the request and the texts come with that login's first sync. Both log out. Every step
// waits for its completion or event on the main queue (this thread); the two processes tell each
// other of the away step by marker files in MARKER_FOLDER.
//
//   consumer alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/ContactManager/QVContactManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/media.h>
#include <lumatrine/media/session/QMediaManager.h>
#include <lumatrine/platform/dispatch.h>
#include <lumatrine/version.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using quorvel::platform::MainQueue;

namespace {

// Generous: the wait ends as soon as the event arrives.
constexpr long kStepMs = 90000;

std::string user;
std::string markers;

void mark(const std::string& name) { std::ofstream(markers + "/" + name) << user << "\n"; }
bool marked(const std::string& name) { return std::ifstream(markers + "/" + name).good(); }

void say(const std::string& text) {
    std::printf("%s: %s\n", user.c_str(), text.c_str());
    std::fflush(stdout);
}

bool fail(const std::string& step) {
    say("FAILED: " + step);
    return false;
}

bool waitFor(const std::function<bool()>& done, const std::string& step) {
    if (MainQueue::drainUntil(done, kStepMs)) return true;
    return fail("no " + step + " within " + std::to_string(kStepMs / 1000) + " s");
}

// Waits for the other process's marker file. The file system tells nobody, so it is looked at
// every 20 ms while the main queue runs its tasks.
bool waitForMarker(const std::string& name, const std::string& step) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (!marked(name)) {
        if (std::chrono::steady_clock::now() >= end) {
            return fail("no " + step + " within " + std::to_string(kStepMs / 1000) + " s");
        }
        MainQueue::drainUntil([] { return false; }, 20);
    }
    return true;
}

std::string textOf(const std::shared_ptr<QVMessage>& message) {
    auto body = message ? std::dynamic_pointer_cast<QVTextMessageBody>(message->body()) : nullptr;
    return body ? body->text() : std::string();
}

// Keeps what the delegates hear (on the main queue, the delegates' default).
struct Events : QVChatManagerDelegate, QVGroupManagerDelegate, QVContactManagerDelegate {
    struct Text {
        std::string from, to, text;
        int chatType;
    };
    std::vector<Text> texts;
    std::string joinedGroup;
    std::vector<std::string> joinedUsers;
    std::vector<std::string> friendRequests;

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            texts.push_back({m->from(), m->to(), textOf(m), m->chatType()});
            say("received \"" + textOf(m) + "\" from " + m->from());
        }
    }
    void didJoinGroup(Group group, const std::string& inviter, const std::string&) override {
        joinedGroup = group ? group->groupId().value_or("") : "";
        say("joined the group of " + inviter);
    }
    void groupInvitationDidAccept(Group, const std::string& username) override {
        joinedUsers.push_back(username);
        say(username + " accepted the invitation");
    }
    void userDidJoinGroup(Group, const std::string& username) override { say(username + " joined the group"); }
    void friendRequestDidReceiveFromUser(const std::string& username, const std::string& message) override {
        friendRequests.push_back(username + ": " + message);
        say("friend request from " + username + ": " + message);
    }
    bool hasText(const std::string& from, const std::string& text, int chatType) const {
        for (const auto& t : texts) {
            if (t.from == from && t.text == text && t.chatType == chatType) return true;
        }
        return false;
    }
};

// What the call delegate hears (on the main queue).
struct CallEvents : QVCallManagerDelegate {
    std::shared_ptr<QVCallSession> incoming;
    bool accepted = false;
    int endReason = -1;

    void callDidReceive(std::shared_ptr<QVCallSession> session) override {
        incoming = session;
        say("call from " + (session ? session->remoteName() : std::string("?")));
    }
    void callDidAccept(std::shared_ptr<QVCallSession>) override {
        accepted = true;
        say("call accepted");
    }
    void callDidEnd(std::shared_ptr<QVCallSession>, int reason, std::shared_ptr<QVError>) override {
        endReason = reason;
        say("call ended, reason " + std::to_string(reason));
    }
};

// Sends a text and waits for its completion.
bool send(IQVChatManager& chat, const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, user, to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    bool done = false;
    std::shared_ptr<QVError> error;
    chat.sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "completion of the text to " + to)) return false;
    if (error) return fail("text to " + to + ": " + std::to_string(error->code()) + " " + error->errorDescription());
    say("sent \"" + text + "\" to " + to);
    return true;
}

bool runAlice(QVClient& client, Events& events) {
    auto chat = client.chatManager();
    auto groups = client.groupManager();
    if (!send(*chat, "bob", "hello bob", CHAT_TYPE_CHAT)) return false;
    if (!waitFor([&] { return events.hasText("bob", "hello alice", CHAT_TYPE_CHAT); }, "answer from bob")) return false;

    // A new group asks its invitees to confirm: it holds alice alone until bob's client accepts
    // (the count printed depends on whether bob's client was quicker than this completion).
    std::shared_ptr<QVGroup> group;
    std::shared_ptr<QVError> error;
    bool created = false;
    groups->createGroupWithSubject("consumer group", "", {"bob"}, "join us", QVGroupOptions::init(),
                                   [&](std::shared_ptr<QVGroup> g, std::shared_ptr<QVError> e) {
                                       group = g;
                                       error = e;
                                       created = true;
                                   });
    if (!waitFor([&] { return created; }, "group")) return false;
    if (error || !group) return fail("group: " + std::to_string(error ? error->code() : -1));
    const std::string groupId = group->groupId().value_or("");
    say("created group " + groupId + " with " + std::to_string(group->occupantsCount()) + " member(s)");
    if (!waitFor([&] { return events.hasText("bob", "hello group", CHAT_TYPE_GROUP_CHAT); }, "group text from bob"))
        return false;
    // Bob says when his send is complete: a group destroyed before that would take his message
    // out of his store while it is still on its way (his send then ends with an error).
    if (!waitFor([&] { return events.hasText("bob", "group text sent", CHAT_TYPE_CHAT); }, "bob's word on his send"))
        return false;

    bool destroyed = false;
    groups->destroyGroupFinishCompletion(groupId, [&](std::shared_ptr<QVError> e) {
        error = e;
        destroyed = true;
    });
    if (!waitFor([&] { return destroyed; }, "destruction of the group")) return false;
    if (error) return fail("destroying the group: " + std::to_string(error->code()));
    return true;
}

// Alice calls bob through the interface the client hands out, and hangs up once he answered.
bool callBob(QVClient& client, CallEvents& calls) {
    std::shared_ptr<IQVCallManager> manager = client.callManager();
    std::shared_ptr<QVCallSession> session;
    std::shared_ptr<QVError> error;
    bool started = false;
    manager->startCall(1, "bob", "consumer", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        session = s;
        error = e;
        started = true;
    });
    if (!waitFor([&] { return started; }, "start of the call")) return false;
    if (error || !session) return fail("call: " + std::to_string(error ? error->code() : -1));
    say("calling bob");
    if (!waitFor([&] { return calls.accepted; }, "answer of bob")) return false;
    if (auto e = manager->endCall(session->callId(), 0)) return fail("hang-up: " + std::to_string(e->code()));
    return waitFor([&] { return calls.endReason == 0; }, "end of the call");
}

// Bob answers alice's call and waits for her to hang up.
bool answerAlice(QVClient& client, CallEvents& calls) {
    if (!waitFor([&] { return calls.incoming != nullptr; }, "call from alice")) return false;
    if (auto e = client.callManager()->answerIncomingCall(calls.incoming->callId())) {
        return fail("answer: " + std::to_string(e->code()));
    }
    return waitFor([&] { return calls.endReason == 0; }, "end of the call");
}

bool runBob(QVClient& client, Events& events) {
    auto chat = client.chatManager();
    if (!waitFor([&] { return events.hasText("alice", "hello bob", CHAT_TYPE_CHAT); }, "text from alice")) return false;
    if (!send(*chat, "alice", "hello alice", CHAT_TYPE_CHAT)) return false;
    // The client accepts group invitations by itself (isAutoAcceptGroupInvitation, on by default).
    if (!waitFor([&] { return !events.joinedGroup.empty(); }, "invitation to alice's group")) return false;
    return send(*chat, events.joinedGroup, "hello group", CHAT_TYPE_GROUP_CHAT) &&
           send(*chat, "alice", "group text sent", CHAT_TYPE_CHAT);
}

constexpr int kAwayTexts = 3;

// Alice, once bob is away: a friend request and three texts that wait for him at the server.
bool writeToAbsentBob(QVClient& client) {
    if (!waitForMarker("bob-away", "bob's logout")) return false;
    if (auto e = client.contactManager()->addContact("bob", "while you were away")) {
        return fail("friend request: " + std::to_string(e->code()));
    }
    say("asked bob to be a friend");
    for (int i = 1; i <= kAwayTexts; ++i) {
        if (!send(*client.chatManager(), "bob", "away " + std::to_string(i), CHAT_TYPE_CHAT)) return false;
    }
    mark("alice-sent");
    return true;
}

// Bob logs out, and logs in again once alice has written: her request and texts come with the
// first sync of that login.
bool comeBack(QVClient& client, Events& events, const std::string& password) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "logout before the away step")) return false;
    if (error) return fail("logout before the away step: " + std::to_string(error->code()));
    mark("bob-away");
    say("away");
    if (!waitForMarker("alice-sent", "alice's word on her texts")) return false;
    done = false;
    client.loginWithUsernamePasswordCompletion(user, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "second login")) return false;
    if (error) return fail("second login: " + std::to_string(error->code()) + " " + error->errorDescription());
    say("logged in again");
    if (!waitFor([&] { return !events.friendRequests.empty(); }, "friend request of the first sync")) return false;
    if (events.friendRequests.front() != "alice: while you were away") return fail("friend request text");
    return waitFor(
        [&] {
            for (int i = 1; i <= kAwayTexts; ++i) {
                if (!events.hasText("alice", "away " + std::to_string(i), CHAT_TYPE_CHAT)) return false;
            }
            return true;
        },
        "texts of the first sync");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9 || (std::string(argv[1]) != "alice" && std::string(argv[1]) != "bob")) {
        std::fprintf(stderr,
                     "usage: consumer alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER\n");
        return 2;
    }
    user = argv[1];
    markers = argv[8];
    // The completions and events run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey(argv[2]);
    options->setWorkPath(argv[7]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[3]));
    options->setChatPort(std::atoi(argv[4]));
    options->setRestServer(std::string(argv[5]));
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) {
        return fail("start-up: " + std::to_string(error->code()) + " " + error->errorDescription()), 1;
    }
    say("package " LUMATRINE_VERSION_STRING ", client version " + client->version() + ", media clock " +
        (get_timestamp_ms() > 0 ? "running" : "stopped"));
    if (std::string(reinterpret_cast<const char*>(LumatrineVersionString)) != "Lumatrine " LUMATRINE_VERSION_STRING) {
        return fail("the library in use is not the package of the headers"), 1;
    }
    // The media session API through its installed headers: the manager and its version, the
    // publish names, a ticket that is no JSON object refused.
    auto media = QMediaManager::shared();
    if (!media || media->getVersion().empty()) return fail("no media manager"), 1;
    if (QMediaPublishConfiguration::normalConfiguration()->name != "iOSNormal") return fail("publish names"), 1;
    if (media->newSessionWithTicket("[]", "", "", std::weak_ptr<QVMediaSessionDelegate>(), nullptr)) {
        return fail("a ticket that is no object made a session"), 1;
    }

    // The delegates before the login: the texts waiting on the server arrive with it.
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    client->groupManager()->addDelegate(events);
    client->contactManager()->addDelegate(events, nullptr);
    auto callEvents = std::make_shared<CallEvents>();
    client->callManager()->addDelegate(callEvents);
    bool loggedIn = false;
    std::shared_ptr<QVError> error;
    client->loginWithUsernamePasswordCompletion(user, argv[6], [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        loggedIn = true;
    });
    if (!waitFor([&] { return loggedIn; }, "login")) return 1;
    if (error) return fail("login: " + std::to_string(error->code()) + " " + error->errorDescription()), 1;
    say("logged in");

    bool ok = user == "alice"
                  ? runAlice(*client, *events) && callBob(*client, *callEvents) && writeToAbsentBob(*client)
                  : runBob(*client, *events) && answerAlice(*client, *callEvents) && comeBack(*client, *events, argv[6]);

    client->chatManager()->removeDelegate(events);
    client->groupManager()->removeDelegate(events);
    client->contactManager()->removeDelegate(events);
    client->callManager()->removeDelegate(callEvents);
    bool loggedOut = false;
    client->logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        loggedOut = true;
    });
    if (!waitFor([&] { return loggedOut; }, "logout")) return 1;
    if (error || client->isLoggedIn()) return fail("logout"), 1;
    say(ok ? "logged out, every step done" : "logged out after a failed step");
    return ok ? 0 : 1;
}
