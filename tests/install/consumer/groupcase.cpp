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

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return "[" + out + "]";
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
    if (auto e = sendText(client, user, id, "hello, typed Bob", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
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
    if (auto e = sendText(client, user, id, "after the ban", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));
    // Behind the group text above in bob's queue: once he has it, he has whatever of it reached him.
    if (auto e = sendText(client, user, "bob", "that was all", CHAT_TYPE_CHAT)) return fail("text to bob: " + describe(e));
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
    if (auto e = sendText(client, user, id, "bob here", CHAT_TYPE_GROUP_CHAT)) return fail("group text: " + describe(e));

    if (!waitFor([&] { return events.has("alice", "that was all", CHAT_TYPE_CHAT); }, "alice's text")) return false;
    check(events.groupTexts() == 1, "a text of the group that banned me reached me");
    const auto banned = sendText(client, user, id, "while banned", CHAT_TYPE_GROUP_CHAT);
    check(banned != nullptr, "the text of a banned member should fail; it ended with " + describe(banned));
    say("the text while banned: " + describe(banned));
    if (auto e = sendText(client, user, "alice", "done", CHAT_TYPE_CHAT)) return fail("text to alice: " + describe(e));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "groupcase");
    if (!run) return 2;
    user = run->user;
    auto options = run->options;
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
