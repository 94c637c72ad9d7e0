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
#include <lumatrine/platform/dispatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using quorvel::platform::MainQueue;

namespace {

// Generous: each wait ends as soon as its event arrives.
constexpr long kStepMs = 90000;
constexpr int kTexts = 250;
constexpr int kRound = 25;

std::string device;
std::string markers;

void say(const std::string& text) {
    std::printf("awaytablet %s: %s\n", device.c_str(), text.c_str());
    std::fflush(stdout);
}

bool fail(const std::string& step) {
    say("FAILED: " + step);
    return false;
}

std::string describe(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "no error";
}

// A marker written under a temporary name and renamed, so the other side never reads half of it.
void mark(const std::string& name, const std::string& line = std::string()) {
    std::ofstream(markers + "/" + name + ".part") << line << "\n";
    std::rename((markers + "/" + name + ".part").c_str(), (markers + "/" + name).c_str());
}

bool marked(const std::string& name) { return std::ifstream(markers + "/" + name).good(); }

bool waitFor(const std::function<bool()>& done, const std::string& step) {
    if (MainQueue::drainUntil(done, kStepMs)) return true;
    return fail("no " + step + " within " + std::to_string(kStepMs / 1000) + " s");
}

// Runs the main queue until `done` or a marker `name` of the other process (the file system tells
// nobody, so it is looked at every 20 ms): false on the marker or when the time ran out.
bool waitUnlessMarked(const std::function<bool()>& done, const std::string& name, const std::string& step) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (!done()) {
        if (marked(name)) return fail(step + ": the other side gave up");
        if (std::chrono::steady_clock::now() >= end) return fail("no " + step);
        MainQueue::drainUntil(done, 20);
    }
    return true;
}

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

std::shared_ptr<QVError> send(QVClient& client, const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, "alice", to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    std::shared_ptr<QVError> error;
    bool done = false;
    client.chatManager()->sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "completion of a text to " + to)) {
        return QVError::errorWithDescription("no completion", -1);
    }
    return error;
}

bool runAlice(QVClient& client) {
    if (!waitUnlessMarked([] { return marked("phone-in"); }, "phone-failed", "login of bob's phone")) return false;
    std::shared_ptr<QVError> error;
    auto direct = QVGroupOptions::init();
    direct->setIsInviteNeedConfirm(false);
    auto group = client.groupManager()->createGroupWithSubject("away", "", {"bob"}, "", direct, &error);
    if (error || !group || !group->groupId()) return fail("creating the group: " + describe(error));
    for (int sent = 0; sent < kTexts;) {
        for (int i = 0; i < kRound; ++i, ++sent) {
            if (auto e = send(client, "bob", "text " + std::to_string(sent + 1), CHAT_TYPE_CHAT)) {
                return fail("text " + std::to_string(sent + 1) + " to bob: " + describe(e));
            }
        }
        const std::string round = "phone-" + std::to_string(sent);
        if (!waitUnlessMarked([&] { return marked(round); }, "phone-failed", "round of " + round)) return false;
    }
    if (auto e = send(client, *group->groupId(), "to the group", CHAT_TYPE_GROUP_CHAT)) {
        return fail("the group text: " + describe(e));
    }
    say(std::to_string(kTexts) + " texts and a group text sent, each completed without error");
    return true;
}

bool runPhone(QVClient& client, Events& events) {
    mark("phone-in");
    if (!waitUnlessMarked([&] { return events.texts == kTexts && events.groupText; }, "alice-failed",
                          "every text and the group text")) {
        return false;
    }
    say("received " + std::to_string(events.texts) + " texts and the group text");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    device = argc > 1 ? argv[1] : "";
    if (argc != 9 || (device != "tablet" && device != "phone" && device != "alice")) {
        std::fprintf(stderr,
                     "usage: awaytablet tablet|phone|alice APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER "
                     "MARKER_FOLDER\n");
        return 2;
    }
    markers = argv[8];
    const std::string user = device == "alice" ? "alice" : "bob";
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
    std::shared_ptr<QVError> error;
    bool loggedIn = false;
    client->loginWithUsernamePasswordCompletion(user, argv[6], [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        loggedIn = true;
    });
    bool ok = waitFor([&] { return loggedIn; }, "login") && (!error || fail("login: " + describe(error)));
    if (ok && device == "alice") ok = runAlice(*client);
    if (ok && device == "phone") ok = runPhone(*client, *events);
    if (!ok && device != "tablet") mark(device + "-failed");

    client->chatManager()->removeDelegate(events);
    bool loggedOut = false;
    client->logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        loggedOut = true;
    });
    ok = waitFor([&] { return loggedOut; }, "logout") && ok && (!error || fail("logout: " + describe(error)));
    say(ok ? "every step done" : "a step failed");
    return ok ? 0 : 1;
}
