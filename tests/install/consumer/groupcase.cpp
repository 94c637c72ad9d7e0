// A user named in another letter case, as two users of the installed library see it, one process
// each, against a local server (private deployment). Alice creates a group with the member "Bob"
// (as an application passes a typed name) and writes to it: bob's process receives the text, and
// his own text to the group reaches her. The server's lists name him "bob". Alice then bans "BOB"
// (blockOccupants): the ban list holds "bob", he is off the member list, her next group text does
// not reach him and his text to the group fails; her direct text to him, sent after her group
// text, tells him that anything of the group would have come by then. The two processes tell each
// other of the steps the other side cannot see by marker files.
//
//   groupcase alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using quorvel::platform::MainQueue;

namespace {

// Generous: each wait ends as soon as its event arrives.
constexpr long kStepMs = 90000;

std::string user;
std::string markers;
int failedChecks = 0;

void say(const std::string& text) {
    std::printf("%s: %s\n", user.c_str(), text.c_str());
    std::fflush(stdout);
}

bool fail(const std::string& step) {
    say("FAILED: " + step);
    return false;
}

// A check whose failure does not keep the other process waiting: counted, and the steps go on.
bool check(bool ok, const std::string& what) {
    if (!ok) {
        ++failedChecks;
        fail(what);
    }
    return ok;
}

std::string describe(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "no error";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return "[" + out + "]";
}

// A marker written under a temporary name and renamed, so the other side never reads half of it.
void mark(const std::string& name, const std::string& line = std::string()) {
    std::ofstream(markers + "/" + name + ".part") << line << "\n";
    std::rename((markers + "/" + name + ".part").c_str(), (markers + "/" + name).c_str());
}

bool waitFor(const std::function<bool()>& done, const std::string& step) {
    if (MainQueue::drainUntil(done, kStepMs)) return true;
    return fail("no " + step + " within " + std::to_string(kStepMs / 1000) + " s");
}

// The first line of the other process's marker; the file system tells nobody, so it is looked at
// every 20 ms while the main queue runs its tasks.
bool waitForMarker(const std::string& name, std::string* line = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (!std::ifstream(markers + "/" + name).good()) {
        if (std::chrono::steady_clock::now() >= end) return fail("no marker " + name);
        MainQueue::drainUntil([] { return false; }, 20);
    }
    if (line) {
        std::ifstream in(markers + "/" + name);
        std::getline(in, *line);
    }
    return true;
}

// What the delegates hear (on the main queue, their default).
struct Events : QVChatManagerDelegate, QVGroupManagerDelegate {
    struct Text {
        std::string from, text;
        int chatType;
    };
    std::vector<Text> texts;
    std::vector<std::string> joinedGroups;

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            texts.push_back({m->from(), body ? body->text() : std::string(), m->chatType()});
            say("received \"" + texts.back().text + "\" from " + m->from());
        }
    }
    void didJoinGroup(Group group, const std::string&, const std::string&) override {
        if (group && group->groupId()) joinedGroups.push_back(*group->groupId());
    }
    bool has(const std::string& from, const std::string& text, int chatType) const {
        for (const auto& t : texts) {
            if (t.from == from && t.text == text && t.chatType == chatType) return true;
        }
        return false;
    }
    int groupTexts() const {
        int n = 0;
        for (const auto& t : texts) n += t.chatType == CHAT_TYPE_GROUP_CHAT;
        return n;
    }
};

// Sends a text and waits for its completion; the completion's error, or a failure of its own when
// none came.
std::shared_ptr<QVError> send(QVClient& client, const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, user, to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    std::shared_ptr<QVError> error;
    bool done = false;
    client.chatManager()->sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "completion of the text to " + to)) {
        return QVError::errorWithDescription("no completion", -1);
    }
    return error;
}

bool runAlice(QVClient& client, Events& events) {
    auto groups = client.groupManager();
    std::shared_ptr<QVError> error;
    // Without confirmation bob is a member at once.
    auto direct = QVGroupOptions::init();
    direct->setIsInviteNeedConfirm(false);
    auto group = groups->createGroupWithSubject("typed", "", {"Bob"}, "", direct, &error);
    if (error || !group || !group->groupId()) return fail("creating the group with \"Bob\": " + describe(error));
    const std::string id = *group->groupId();
    mark("alice-created", id);
    if (auto e = send(client, id, "hello, typed Bob", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
    if (!waitFor([&] { return events.has("bob", "bob here", CHAT_TYPE_GROUP_CHAT); }, "bob's group text")) return false;
    auto memberList = [&] {
        const auto page = groups->getGroupMemberListFromServerWithId(id, "", 50, &error);
        return page ? page->list : std::vector<std::string>{};
    };
    const auto members = memberList();
    check(!error && members == std::vector<std::string>{"bob"},
          "the member list should name bob as his login does; it is " + joined(members) + ", " + describe(error));

    groups->blockOccupants({"BOB"}, id, &error);
    if (error) return fail("banning \"BOB\": " + describe(error));
    say("banned \"BOB\"");
    const auto bans = groups->getGroupBlacklistFromServerWithId(id, 1, 50, &error);
    check(!error && bans == std::vector<std::string>{"bob"},
          "the ban list should hold bob; it is " + joined(bans) + ", " + describe(error));
    const auto after = memberList();
    check(!error && after.empty(), "bob should be off the member list; it is " + joined(after));
    if (auto e = send(client, id, "after the ban", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
    // Behind the group text above in bob's queue: once he has it, he has whatever of it reached him.
    if (auto e = send(client, "bob", "that was all", CHAT_TYPE_CHAT)) return fail("text to bob: " + describe(e));
    if (!waitFor([&] { return events.has("bob", "done", CHAT_TYPE_CHAT); }, "bob's word")) return false;
    // His word came after his group text while banned: had it gone out, it would be here by now.
    check(events.groupTexts() == 1, "a text of the banned member reached the group");
    return true;
}

bool runBob(QVClient& client, Events& events) {
    std::string id;
    if (!waitForMarker("alice-created", &id)) return false;
    if (!waitFor([&] { return std::find(events.joinedGroups.begin(), events.joinedGroups.end(), id) !=
                              events.joinedGroups.end(); },
                 "join of the group"))
        return false;
    if (!waitFor([&] { return events.has("alice", "hello, typed Bob", CHAT_TYPE_GROUP_CHAT); }, "alice's group text")) {
        return false;
    }
    if (auto e = send(client, id, "bob here", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));

    if (!waitFor([&] { return events.has("alice", "that was all", CHAT_TYPE_CHAT); }, "alice's text")) return false;
    check(events.groupTexts() == 1, "a text of the group that banned me reached me");
    const auto banned = send(client, id, "while banned", CHAT_TYPE_GROUP_CHAT);
    check(banned != nullptr, "the text of a banned member should fail; it ended with " + describe(banned));
    say("the text while banned: " + describe(banned));
    if (auto e = send(client, "alice", "done", CHAT_TYPE_CHAT)) return fail("text to alice: " + describe(e));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9 || (std::string(argv[1]) != "alice" && std::string(argv[1]) != "bob")) {
        std::fprintf(stderr,
                     "usage: groupcase alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER\n");
        return 2;
    }
    user = argv[1];
    markers = argv[8];
    MainQueue::setOwnThread(false);  // the completions and events run here, in drainUntil
    auto options = QVOptions::optionsWithAppkey(argv[2]);
    options->setWorkPath(argv[7]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[3]));
    options->setChatPort(std::atoi(argv[4]));
    options->setRestServer(std::string(argv[5]));
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return fail("start-up: " + describe(error)), 1;
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    client->groupManager()->addDelegate(events);
    std::shared_ptr<QVError> error;
    bool loggedIn = false;
    client->loginWithUsernamePasswordCompletion(user, argv[6], [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        loggedIn = true;
    });
    if (!waitFor([&] { return loggedIn; }, "login")) return 1;
    if (error) return fail("login: " + describe(error)), 1;

    bool ok = user == "alice" ? runAlice(*client, *events) : runBob(*client, *events);

    client->chatManager()->removeDelegate(events);
    client->groupManager()->removeDelegate(events);
    bool loggedOut = false;
    client->logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        loggedOut = true;
    });
    if (!waitFor([&] { return loggedOut; }, "logout")) return 1;
    ok = ok && !error && failedChecks == 0;
    say(ok ? "every step done" : "a step failed");
    return ok ? 0 : 1;
}
