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

#include "consumer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace consumer;

namespace {

std::string user;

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

bool runAlice(QVClient& client, Events& events, int count) {
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateMemberCanInvite);
    options->setIsInviteNeedConfirm(true);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<QVError> error;
        auto group = groupCall(
            [&](IQVGroupManager::GroupCompletion completion) {
                client.groupManager()->createGroupWithSubject("away " + std::to_string(i), "", {"bob"}, "", options,
                                                              completion);
            },
            "group", error);
        if (error || !group || !group->groupId()) return fail("creating a group: " + describe(error));
        ids.push_back(*group->groupId());
    }
    if (auto e = sendText(client, user, "bob", "after the invitations")) return fail("text to bob: " + describe(e));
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
    if (!login(client, user, password)) return false;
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
    auto run = pairRun(argc, argv, "awayinvite", {"GROUPS"});
    if (!run) return 2;
    user = run->user;
    stepMs = 60000;
    const int count = std::atoi(argv[9]);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(run->options)) return failed("start-up: " + describe(error));
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    client->groupManager()->addDelegate(events);
    bool ok = false;
    if (user == "alice") {
        if (!login(*client, user, run->password)) return 1;
        ok = runAlice(*client, *events, count);
    } else {
        ok = runBob(*client, *events, run->password);
    }
    client->chatManager()->removeDelegate(events);
    client->groupManager()->removeDelegate(events);
    return finish(*client, ok);
}
