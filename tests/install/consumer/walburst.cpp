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
//   killed   registers alice and bob, logs alice in with automatic login on and sends bob texts
//            back to back from this thread until her log holds 3 MB (three quarters of the
//            checkpoint's pages, so that it has not started over yet), then kills itself with
//            SIGKILL, sends still in flight: the log stays beside the store as the process left it.
//   restart  the next process: initializeSDKWithOptions opens alice's store over that log for her
//            kept login, the automatic login returns, and she sends bob 2,000 texts back to back;
//            once every send has completed, her log may have grown past what the killed process
//            left (or past the checkpoint's pages, whichever is more) by 300 pages at most (about
//            1.2 MB; under SQLite's own automatic checkpoint it grows by one commit), and she logs
//            out.
//
//   walburst send|receive|killed|restart APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

using quorvel::platform::MainQueue;

namespace {

// Generous: the waits end as soon as the event arrives.
constexpr long kStepMs = 120000;
constexpr int kTexts = 2000;
// A frame of the log: a 4,096-byte page and its 24-byte header.
constexpr long long kFrame = 4096 + 24;
// Twice the checkpoint's 1,000 frames.
constexpr long long kLogBound = 2LL * 1000 * kFrame;
// The log the killed process leaves, and how far a start over it may let the log grow past it
// (or past the checkpoint's 1,000 frames): the store lets commits pile on past a left log by 256
// frames before it checkpoints, and the commit that reaches them is in the log too.
constexpr long long kLeftLog = 3000000;
constexpr long long kGrowthAfterStart = 300 * kFrame;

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

// What the start-up's automatic login reported (on the main queue).
struct AutoLogin : QVClientDelegate {
    std::optional<std::string> result;
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> error) override { result = codeOf(error); }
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

// Sends bob `n` texts back to back; false (with `failure` set) unless each completed without error.
bool sendBurst(QVClient& client, int n, std::string& failure) {
    int completed = 0;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        auto text = QVMessage::initWithConversationID("bob", "alice", "bob",
                                                      QVTextMessageBody::initWithText("burst " + std::to_string(i)),
                                                      std::nullopt);
        client.chatManager()->sendMessage(text, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
            ++completed;
            if (e) ++failed;
        });
    }
    if (!MainQueue::drainUntil([&] { return completed == n; }, kStepMs)) {
        failure = std::to_string(completed) + " of the sends completed";
        return false;
    }
    if (failed) failure = std::to_string(failed) + " sends failed";
    return failed == 0;
}

int restart(QVClient& client, std::shared_ptr<QVOptions> options, const std::string& work) {
    const long long left = logSize(work, "alice");
    if (left < kLeftLog) return fail("the killed process left a log of " + std::to_string(left) + " bytes");
    auto autoLogin = std::make_shared<AutoLogin>();
    client.addDelegate(autoLogin, nullptr);
    if (auto error = client.initializeSDKWithOptions(options)) return fail("start-up: " + codeOf(error));
    if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, kStepMs)) {
        return fail("no automatic login");
    }
    if (*autoLogin->result != "0") return fail("automatic login: " + *autoLogin->result);
    std::string failure;
    if (!sendBurst(client, kTexts, failure)) return fail(failure);
    const long long size = logSize(work, "alice");
    if (!logout(client)) return fail("logout");
    const long long bound = std::max(left, 1000 * kFrame) + kGrowthAfterStart;
    if (size > bound) {
        return fail("alice's log reached " + std::to_string(size) + " bytes in a burst of " + std::to_string(kTexts) +
                    " texts after a start over a log of " + std::to_string(left) + " bytes (at most " +
                    std::to_string(bound) + " expected)");
    }
    say("alice's log held " + std::to_string(size) + " bytes after a start over a log of " + std::to_string(left) +
        " bytes and " + std::to_string(kTexts) + " texts sent");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mode = argc > 1 ? argv[1] : "";
    if (argc != 8 || (mode != "send" && mode != "receive" && mode != "killed" && mode != "restart")) {
        std::fprintf(stderr, "usage: walburst send|receive|killed|restart APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK\n");
        return 2;
    }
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
    options->setIsAutoLogin(mode == "killed" || mode == "restart");
    auto client = QVClient::sharedClient();
    if (mode == "restart") return restart(*client, options, work);
    if (auto error = client->initializeSDKWithOptions(options)) return fail("start-up: " + codeOf(error));

    const std::string user = mode == "receive" ? "bob" : "alice";
    if (mode != "receive") {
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

    if (mode == "killed") {
        for (int i = 0;; ++i) {
            auto text = QVMessage::initWithConversationID(
                "bob", "alice", "bob", QVTextMessageBody::initWithText("cut " + std::to_string(i)), std::nullopt);
            client->chatManager()->sendMessage(text, nullptr, [](std::shared_ptr<QVMessage>, std::shared_ptr<QVError>) {});
            // Stored when sendMessage returns: the log holds it.
            const long long size = logSize(work, user);
            if (size >= kLeftLog) {
                say("killed with " + std::to_string(i + 1) + " texts sent and a log of " + std::to_string(size) +
                    " bytes");
                ::raise(SIGKILL);
            }
            if (i == 100000) return fail("the log never reached " + std::to_string(kLeftLog) + " bytes");
        }
    }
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
