// A group created with a member while its invitations need an answer, as two users of the installed
// library see it, one process each, against a local server (private deployment); bob answers
// invitations himself (automatic acceptance off). Alice creates the group naming bob: it holds her
// alone. Bob is invited, not joined; alice's group text, sent before a direct text to him, has not
// reached him when that direct text does. Reading the group's details as an invitee, he sees its
// owner and count but no role of his and none of its members. He accepts; alice hears of it, and
// her next group text reaches him, the only one of the group that does. The two processes tell each
// other of the steps the other side cannot see by marker files.
//
//   groupinvite alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include "consumer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace consumer;

namespace {

std::string user;

// What the delegates hear (on the main queue, their default).
struct Events : QVChatManagerDelegate, QVGroupManagerDelegate {
    struct Text {
        std::string from, text;
        int chatType;
    };
    std::vector<Text> texts;
    std::string invitedTo;
    std::vector<std::string> joined;
    std::vector<std::string> accepted;

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            texts.push_back({m->from(), body ? body->text() : std::string(), m->chatType()});
            say("received \"" + texts.back().text + "\" from " + m->from());
        }
    }
    void groupInvitationDidReceive(const std::string& groupId, const std::string& inviter,
                                   const std::string&) override {
        invitedTo = groupId;
        say("invited by " + inviter);
    }
    void didJoinGroup(Group group, const std::string& inviter, const std::string&) override {
        if (group && group->groupId()) joined.push_back(*group->groupId());
        say("joined a group of " + inviter);
    }
    void groupInvitationDidAccept(Group, const std::string& invitee) override {
        accepted.push_back(invitee);
        say(invitee + " accepted");
    }
    bool has(const std::string& from, const std::string& text, int chatType) const {
        for (const auto& t : texts) {
            if (t.from == from && t.text == text && t.chatType == chatType) return true;
        }
        return false;
    }
    std::vector<std::string> groupTexts() const {
        std::vector<std::string> out;
        for (const auto& t : texts) {
            if (t.chatType == CHAT_TYPE_GROUP_CHAT) out.push_back(t.text);
        }
        return out;
    }
};

bool runAlice(QVClient& client, Events& events) {
    auto groups = client.groupManager();
    std::shared_ptr<QVError> error;
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateMemberCanInvite);
    options->setIsInviteNeedConfirm(true);
    auto group = groupCall(
        [&](auto done) { groups->createGroupWithSubject("invited", "", {"bob"}, "", options, done); }, "group", error);
    if (error || !group) return fail("creating the group: " + describe(error));
    const std::string id = group->groupId().value_or("");
    check(group->occupantsCount() == 1,
          "the new group should hold its owner alone; it reads " + std::to_string(group->occupantsCount()));
    mark("alice-created", id);
    if (auto e = sendText(client, user, id, "before the answer", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
    // Behind the group text in bob's queue: once he has it, he has whatever of the group reached him.
    if (auto e = sendText(client, user, "bob", "sent before", CHAT_TYPE_CHAT)) return fail("text to bob: " + describe(e));
    if (!waitForMarker("bob-accepted")) return false;
    if (!waitFor([&] { return std::count(events.accepted.begin(), events.accepted.end(), "bob") > 0; },
                 "news of bob's acceptance"))
        return false;
    if (auto e = sendText(client, user, id, "after the answer", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
    return waitFor([&] { return events.has("bob", "done", CHAT_TYPE_CHAT); }, "bob's word");
}

bool runBob(QVClient& client, Events& events) {
    std::string id;
    if (!waitForMarker("alice-created", &id)) return false;
    if (!waitFor([&] { return events.invitedTo == id; }, "invitation")) return false;
    if (!waitFor([&] { return events.has("alice", "sent before", CHAT_TYPE_CHAT); }, "alice's text")) return false;
    check(events.groupTexts().empty(), "a text of the group reached me before I answered its invitation");
    check(events.joined.empty(), "I was made a member without answering the invitation");

    // As an invitee: the group's public details, nothing of its members.
    std::shared_ptr<QVError> error;
    auto seen = groupCall([&](auto done) { client.groupManager()->getGroupSpecificationFromServerWithId(id, done); },
                          "details", error);
    if (error || !seen) return fail("reading the group's details: " + describe(error));
    check(seen->owner().value_or("") == "alice", "the owner read: " + seen->owner().value_or("none"));
    check(seen->occupantsCount() == 1, "the count read: " + std::to_string(seen->occupantsCount()));
    check(seen->permissionType() == QVGroupPermissionTypeNone,
          "my role read: " + std::to_string(static_cast<int>(seen->permissionType())));
    check(seen->memberList().empty() && seen->adminList().empty(), "the group's members were shown to an invitee");

    groupCall([&](auto done) { client.groupManager()->acceptInvitationFromGroup(id, "alice", done); }, "acceptance",
              error);
    if (error) return fail("accepting: " + describe(error));
    say("accepted the invitation");
    mark("bob-accepted");
    if (!waitFor([&] { return events.has("alice", "after the answer", CHAT_TYPE_GROUP_CHAT); }, "the group's text")) {
        return false;
    }
    check(events.groupTexts() == std::vector<std::string>({"after the answer"}),
          "the group's texts should be the one after my answer; " + std::to_string(events.groupTexts().size()) +
              " came");
    if (auto e = sendText(client, user, "alice", "done", CHAT_TYPE_CHAT)) return fail("text to alice: " + describe(e));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "groupinvite");
    if (!run) return 2;
    user = run->user;
    auto options = run->options;
    options->setIsAutoAcceptGroupInvitation(false);  // bob answers the invitation himself
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + describe(error));
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    client->groupManager()->addDelegate(events);
    if (!login(*client, user, run->password)) return 1;

    bool ok = user == "alice" ? runAlice(*client, *events) : runBob(*client, *events);

    client->chatManager()->removeDelegate(events);
    client->groupManager()->removeDelegate(events);
    return finish(*client, ok);
}
