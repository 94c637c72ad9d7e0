// Groups created with a user who is away, as two users of the installed library see them, one
// process each, against a local server (private deployment); automatic acceptance is on (the
// default). Alice creates the groups naming bob, then sends him a text. Bob's process starts once
// they exist (the script runs it with its threads at the lowest priority beside a busy core, so
// that its login's own thread is late) and logs in: every invitation is accepted by his library
// (one didJoinGroup each, none left as a plain invitation), getJoinedGroups() lists every group, and
// alice hears of each acceptance with the group counting both members. The two processes tell each
// other of their steps by marker files.
//
//   awayinvite alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER GROUPS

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
#include <set>
#include <sstream>
#include <string>
#include <vector>

using quorvel::platform::MainQueue;

namespace {

// Generous: each wait ends as soon as its event arrives.
constexpr long kStepMs = 60000;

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
    std::vector<std::string> texts;
    std::vector<std::string> invitedTo;
    std::vector<std::string> joined;
    std::vector<std::pair<std::string, int64_t>> accepted;  // the group, its count when told

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            texts.push_back(body ? body->text() : std::string());
        }
    }
    void groupInvitationDidReceive(const std::string& groupId, const std::string& inviter,
                                   const std::string&) override {
        invitedTo.push_back(groupId);
        say("left with an invitation of " + inviter + " to " + groupId);
    }
    void didJoinGroup(Group group, const std::string&, const std::string&) override {
        if (group && group->groupId()) joined.push_back(*group->groupId());
    }
    void groupInvitationDidAccept(Group group, const std::string& invitee) override {
        if (group && group->groupId()) accepted.emplace_back(*group->groupId(), group->occupantsCount());
        say(invitee + " accepted, the group counts " + std::to_string(group ? group->occupantsCount() : -1));
    }
};

std::shared_ptr<QVError> send(QVClient& client, const std::string& to, const std::string& text) {
    auto message = QVMessage::initWithConversationID(to, user, to, QVTextMessageBody::initWithText(text), std::nullopt);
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

bool runAlice(QVClient& client, Events& events, int count) {
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateMemberCanInvite);
    options->setIsInviteNeedConfirm(true);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<QVGroup> group;
        std::shared_ptr<QVError> error;
        bool done = false;
        client.groupManager()->createGroupWithSubject("away " + std::to_string(i), "", {"bob"}, "", options,
                                                      [&](std::shared_ptr<QVGroup> g, std::shared_ptr<QVError> e) {
                                                          group = g;
                                                          error = e;
                                                          done = true;
                                                      });
        if (!waitFor([&] { return done; }, "group")) return false;
        if (error || !group || !group->groupId()) return fail("creating a group: " + describe(error));
        ids.push_back(*group->groupId());
    }
    if (auto e = send(client, "bob", "after the invitations")) return fail("text to bob: " + describe(e));
    std::string list;
    for (const auto& id : ids) list += id + " ";
    mark("alice-created", list);
    if (!waitFor([&] { return events.accepted.size() >= ids.size(); }, "news of every acceptance")) return false;
    for (const auto& [id, members] : events.accepted) {
        check(members == 2, "group " + id + " counts " + std::to_string(members) + " members when bob accepts");
    }
    return waitForMarker("bob-done");
}

bool runBob(QVClient& client, Events& events, const std::string& password) {
    std::string line;
    if (!waitForMarker("alice-created", &line)) return false;
    std::vector<std::string> ids;
    std::istringstream in(line);
    for (std::string id; in >> id;) ids.push_back(id);
    std::shared_ptr<QVError> error;
    bool loggedIn = false;
    client.loginWithUsernamePasswordCompletion(user, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        loggedIn = true;
    });
    if (!waitFor([&] { return loggedIn; }, "login")) return false;
    if (error) return fail("login: " + describe(error));
    // The text came after the invitations: once it is here, every invitation has been read.
    if (!waitFor([&] { return std::count(events.texts.begin(), events.texts.end(), "after the invitations") > 0; },
                 "alice's text"))
        return false;
    const bool all = waitFor(
        [&] { return events.joined.size() + events.invitedTo.size() >= ids.size(); }, "an answer to every invitation");
    std::set<std::string> joined(events.joined.begin(), events.joined.end());
    check(all && joined == std::set<std::string>(ids.begin(), ids.end()),
          std::to_string(joined.size()) + " of " + std::to_string(ids.size()) + " groups were joined");
    check(events.invitedTo.empty(), std::to_string(events.invitedTo.size()) + " invitations were left unanswered");
    std::set<std::string> listed;
    if (auto groups = client.groupManager()->getJoinedGroups()) {
        for (const auto& g : *groups) {
            if (g && g->groupId()) listed.insert(*g->groupId());
        }
    }
    check(listed == std::set<std::string>(ids.begin(), ids.end()),
          "getJoinedGroups() lists " + std::to_string(listed.size()) + " of " + std::to_string(ids.size()) + " groups");
    mark("bob-done");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10 || (std::string(argv[1]) != "alice" && std::string(argv[1]) != "bob")) {
        std::fprintf(stderr, "usage: awayinvite alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER "
                             "MARKER_FOLDER GROUPS\n");
        return 2;
    }
    user = argv[1];
    markers = argv[8];
    const int count = std::atoi(argv[9]);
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
    bool ok = false;
    if (user == "alice") {
        bool loggedIn = false;
        client->loginWithUsernamePasswordCompletion(user, argv[6], [&](const std::string&, std::shared_ptr<QVError> e) {
            error = e;
            loggedIn = true;
        });
        if (!waitFor([&] { return loggedIn; }, "login")) return 1;
        if (error) return fail("login: " + describe(error)), 1;
        ok = runAlice(*client, *events, count);
    } else {
        ok = runBob(*client, *events, argv[6]);
    }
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
