// A device that logged in once and never came back, as users of the installed library see it, one
// process per device, against a local server whose queues hold 100 items. Bob logs in on his
// tablet and logs out; his phone logs in and stays. Alice makes a group with bob and sends him 250
// texts, 25 at a time, waiting after each round until his phone has them all (the phone marks its
// count), then a group text. Every send completes without error and the phone receives every text:
// the tablet holds nothing back from the phone. The processes tell each other of their steps by
// marker files.
//
//   awaytablet tablet|phone|alice APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>

#include "consumer.h"

#include <memory>
#include <string>

using namespace consumer;

namespace {

constexpr int kTexts = 250;
constexpr int kRound = 25;

// What the phone hears (on the main queue, the delegates' default).
struct Events : QVChatManagerDelegate {
    int texts = 0;
    bool groupText = false;
    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            if (m->from() != "alice") continue;
            if (m->chatType() == CHAT_TYPE_GROUP_CHAT) {
                groupText = true;
                continue;
            }
            if (++texts % kRound == 0) mark("phone-" + std::to_string(texts));
        }
    }
};

bool runAlice(QVClient& client) {
    if (!waitForMarker("phone-in", "login of bob's phone")) return false;
    std::shared_ptr<QVError> error;
    auto direct = QVGroupOptions::init();
    direct->setIsInviteNeedConfirm(false);
    auto group = client.groupManager()->createGroupWithSubject("away", "", {"bob"}, "", direct, &error);
    if (error || !group || !group->groupId()) return fail("creating the group: " + describe(error));
    for (int sent = 0; sent < kTexts;) {
        for (int i = 0; i < kRound; ++i, ++sent) {
            if (auto e = sendText(client, "alice", "bob", "text " + std::to_string(sent + 1))) {
                return fail("text " + std::to_string(sent + 1) + " to bob: " + describe(e));
            }
        }
        const std::string round = "phone-" + std::to_string(sent);
        if (!waitForMarker(round, "round of " + round)) return false;
    }
    if (auto e = sendText(client, "alice", *group->groupId(), "to the group", CHAT_TYPE_GROUP_CHAT)) {
        return fail("the group text: " + describe(e));
    }
    say(std::to_string(kTexts) + " texts and a group text sent, each completed without error");
    return true;
}

bool runPhone(Events& events) {
    mark("phone-in");
    if (!waitFor([&] { return events.texts == kTexts && events.groupText; }, "every text and the group text")) {
        return false;
    }
    say("received " + std::to_string(events.texts) + " texts and the group text");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string device = argc > 1 ? argv[1] : "";
    if (argc != 9 || (device != "tablet" && device != "phone" && device != "alice")) {
        std::fprintf(stderr,
                     "usage: awaytablet tablet|phone|alice APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER "
                     "MARKER_FOLDER\n");
        return 2;
    }
    speaker = "awaytablet " + device;
    markers = argv[8];
    // The phone and alice tell each other of a failure; the tablet only logs in and out.
    if (device != "tablet") {
        side = device;
        peer = device == "alice" ? "phone" : "alice";
    }
    const std::string user = device == "alice" ? "alice" : "bob";
    MainQueue::setOwnThread(false);  // the completions and events run here, in drainUntil
    auto options = privateDeployment(argv[2], argv[3], argv[4], argv[5], argv[7]);
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + describe(error));
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    bool ok = login(*client, user, argv[6]);
    if (ok && device == "alice") ok = runAlice(*client);
    if (ok && device == "phone") ok = runPhone(*events);

    client->chatManager()->removeDelegate(events);
    return finish(*client, ok);
}
