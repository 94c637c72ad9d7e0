// A ban and a mute as two users of the installed library see them, one process each, against a
// local server (private deployment). Alice creates a group whose invitations need an answer and
// invites bob; once bob holds the invitation she bans him, and his acceptance is refused (603).
// Alice then writes to the group, creates a second group with bob, mutes him there, and writes to
// bob directly: that text reaches him after anything of the first group could have, and nothing
// of that group did. Bob's text to the second group fails with 215 ("User muted"); he then
// writes to alice directly, and by that text she has heard nothing of his group text. The two
// processes tell each other of the steps the other side cannot see by marker files.
//
//   groupban alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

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
        std::string from, to, text;
        int chatType;
    };
    std::vector<Text> texts;
    std::string invitedTo;
    std::vector<std::string> joined;

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            texts.push_back({m->from(), m->to(), body ? body->text() : std::string(), m->chatType()});
            say("received \"" + texts.back().text + "\" from " + m->from());
        }
    }
    void groupInvitationDidReceive(const std::string& groupId, const std::string& inviter,
                                   const std::string&) override {
        invitedTo = groupId;
        say("invited by " + inviter);
    }
    void didJoinGroup(Group group, const std::string&, const std::string&) override {
        if (group && group->groupId()) joined.push_back(*group->groupId());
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

bool runAlice(QVClient& client, Events& events) {
    auto groups = client.groupManager();
    std::shared_ptr<QVError> error;
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateOnlyOwnerInvite);
    options->setIsInviteNeedConfirm(true);
    auto closed = groupCall(
        [&](auto done) { groups->createGroupWithSubject("closed", "", {}, "", options, done); }, "group", error);
    if (error || !closed) return fail("creating the group: " + describe(error));
    const std::string closedId = closed->groupId().value_or("");
    groupCall([&](auto done) { groups->addMembers({"bob"}, closedId, "", done); }, "invitation", error);
    if (error) return fail("inviting bob: " + describe(error));
    if (!waitForMarker("bob-invited")) return false;
    groupCall([&](auto done) { groups->blockMembers({"bob"}, closedId, done); }, "ban", error);
    if (error) return fail("banning bob: " + describe(error));
    say("banned bob while he held the invitation");
    mark("alice-banned");
    if (!waitForMarker("bob-answered")) return false;
    if (auto e = sendText(client, user, closedId, "after the ban", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));

    // Without confirmation bob is a member of the second group at once.
    auto direct = QVGroupOptions::init();
    direct->setIsInviteNeedConfirm(false);
    auto quiet = groupCall(
        [&](auto done) { groups->createGroupWithSubject("quiet", "", {"bob"}, "", direct, done); }, "group", error);
    if (error || !quiet) return fail("creating the second group: " + describe(error));
    const std::string quietId = quiet->groupId().value_or("");
    groupCall([&](auto done) { groups->muteMembers({"bob"}, 600000, quietId, done); }, "mute", error);
    if (error) return fail("muting bob: " + describe(error));
    say("muted bob");
    mark("alice-muted", quietId);
    // Behind the group text above in bob's queue: once he has it, he has whatever of it reached him.
    if (auto e = sendText(client, user, "bob", "that was all", CHAT_TYPE_CHAT)) return fail("text to bob: " + describe(e));
    if (!waitFor([&] { return events.has("bob", "done", CHAT_TYPE_CHAT); }, "bob's word")) return false;
    // His word came after his group text: had it gone out, it would be here by now.
    check(events.groupTexts() == 0, "the text of a muted member reached the group");
    return true;
}

bool runBob(QVClient& client, Events& events) {
    if (!waitFor([&] { return !events.invitedTo.empty(); }, "invitation")) return false;
    const std::string closedId = events.invitedTo;
    mark("bob-invited");
    if (!waitForMarker("alice-banned")) return false;
    std::shared_ptr<QVError> error;
    groupCall([&](auto done) { client.groupManager()->acceptInvitationFromGroup(closedId, "alice", done); },
              "acceptance", error);
    check(error && error->code() == 603, "the acceptance after the ban should be refused with 603; it ended with " +
                                             describe(error));
    say("the acceptance after the ban: " + describe(error));
    mark("bob-answered");

    std::string quietId;
    if (!waitForMarker("alice-muted", &quietId)) return false;
    if (!waitFor([&] { return std::find(events.joined.begin(), events.joined.end(), quietId) != events.joined.end(); },
                 "join of the second group"))
        return false;
    const auto muted = sendText(client, user, quietId, "while muted", CHAT_TYPE_GROUP_CHAT);
    check(muted && muted->code() == 215, "the text of a muted member should fail with 215; it ended with " +
                                             describe(muted));
    say("the text while muted: " + describe(muted));
    if (!waitFor([&] { return events.has("alice", "that was all", CHAT_TYPE_CHAT); }, "alice's text")) return false;
    check(events.groupTexts() == 0, "a text of the group that banned me reached me");
    if (auto e = sendText(client, user, "alice", "done", CHAT_TYPE_CHAT)) return fail("text to alice: " + describe(e));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "groupban");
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
