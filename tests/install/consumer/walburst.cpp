// The user's store in a burst, built only against the installed library and run one process per
// user against a local server: the write-ahead log beside the store (`<user>.db-wal` under the
// work folder) stays within about twice the 1,000 pages at which the store checkpoints it.
//
//   send     registers alice and bob, logs alice in and sends bob 2,000 texts back to back from
//            this thread; once every send has completed (each without error), alice's log is
//            measured, then she logs out.
//   receive  logs bob in: the 2,000 texts come with the login's first sync, a backlog stored page
//            by page; once every one of them has been heard of, bob's log is measured, then he
//            logs out.
//
//   walburst send|receive APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

using quorvel::platform::MainQueue;

namespace {

// Generous: the waits end as soon as the event arrives.
constexpr long kStepMs = 120000;
constexpr int kTexts = 2000;
// Twice the checkpoint's 1,000 frames of a 4,096-byte page and its 24-byte header.
constexpr long long kLogBound = 2LL * 1000 * (4096 + 24);

std::string mode;

int fail(const std::string& step) {
    std::printf("walburst %s: FAILED: %s\n", mode.c_str(), step.c_str());
    std::fflush(stdout);
    return 1;
}

void say(const std::string& text) {
    std::printf("walburst %s: %s\n", mode.c_str(), text.c_str());
    std::fflush(stdout);
}

std::string codeOf(const std::shared_ptr<QVError>& error) { return error ? std::to_string(error->code()) : "0"; }

// The size of the log of `user`'s store under `work`; -1 when there is none.
long long logSize(const std::string& work, const std::string& user) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == user + ".db-wal") return static_cast<long long>(it->file_size(ec));
    }
    return -1;
}

struct Received : QVChatManagerDelegate {
    std::set<std::string> texts;  // the ids heard of, from alice
    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            if (m->from() == "alice") texts.insert(m->messageId());
        }
    }
};

bool logout(QVClient& client) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return MainQueue::drainUntil([&] { return done; }, kStepMs) && !error;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 || (std::string(argv[1]) != "send" && std::string(argv[1]) != "receive")) {
        std::fprintf(stderr, "usage: walburst send|receive APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK\n");
        return 2;
    }
    mode = argv[1];
    const std::string password = argv[6];
    const std::string work = argv[7];
    // The completions and events run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey(argv[2]);
    options->setWorkPath(work);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[3]));
    options->setChatPort(std::atoi(argv[4]));
    options->setRestServer(std::string(argv[5]));
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return fail("start-up: " + codeOf(error));

    const std::string user = mode == "send" ? "alice" : "bob";
    if (mode == "send") {
        for (const char* name : {"alice", "bob"}) {
            if (auto error = client->registerWithUsername(name, password)) {
                return fail(std::string("registration of ") + name + ": " + codeOf(error));
            }
        }
    }
    auto received = std::make_shared<Received>();
    client->chatManager()->addDelegate(received);
    bool loggedIn = false;
    std::shared_ptr<QVError> error;
    client->loginWithUsernamePasswordCompletion(user, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        loggedIn = true;
    });
    if (!MainQueue::drainUntil([&] { return loggedIn; }, kStepMs)) return fail("no login");
    if (error) return fail("login: " + codeOf(error));

    if (mode == "send") {
        int completed = 0;
        int failed = 0;
        for (int i = 0; i < kTexts; ++i) {
            auto text = QVMessage::initWithConversationID(
                "bob", "alice", "bob", QVTextMessageBody::initWithText("burst " + std::to_string(i)), std::nullopt);
            client->chatManager()->sendMessage(text, nullptr,
                                               [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                                                   ++completed;
                                                   if (e) ++failed;
                                               });
        }
        if (!MainQueue::drainUntil([&] { return completed == kTexts; }, kStepMs)) {
            return fail(std::to_string(completed) + " of the sends completed");
        }
        if (failed) return fail(std::to_string(failed) + " sends failed");
    } else {
        if (!MainQueue::drainUntil([&] { return received->texts.size() == static_cast<size_t>(kTexts); }, kStepMs)) {
            return fail(std::to_string(received->texts.size()) + " of alice's texts received");
        }
    }
    // The log file keeps the largest size it reached until the store closes.
    const long long size = logSize(work, user);
    client->chatManager()->removeDelegate(received);
    if (!logout(*client)) return fail("logout");
    if (size < 0) return fail("no log beside " + user + "'s store");
    if (size > kLogBound) {
        return fail(user + "'s log reached " + std::to_string(size) + " bytes in a burst of " + std::to_string(kTexts) +
                    " texts (at most " + std::to_string(kLogBound) + " expected)");
    }
    say(user + "'s log held " + std::to_string(size) + " bytes after " + std::to_string(kTexts) + " texts " +
        (mode == "send" ? "sent" : "received"));
    return 0;
}
