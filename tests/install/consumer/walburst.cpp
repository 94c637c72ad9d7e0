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

#include "consumer.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

using namespace consumer;

namespace {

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

// Sends bob `n` texts back to back; false (with `failure` set) unless each completed without error.
bool sendBurst(QVClient& client, int n, std::string& failure) {
    int completed = 0;
    int failedSends = 0;
    for (int i = 0; i < n; ++i) {
        auto text = QVMessage::initWithConversationID("bob", "alice", "bob",
                                                      QVTextMessageBody::initWithText("burst " + std::to_string(i)),
                                                      std::nullopt);
        client.chatManager()->sendMessage(text, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
            ++completed;
            if (e) ++failedSends;
        });
    }
    if (!MainQueue::drainUntil([&] { return completed == n; }, stepMs)) {
        failure = std::to_string(completed) + " of the sends completed";
        return false;
    }
    if (failedSends) failure = std::to_string(failedSends) + " sends failed";
    return failedSends == 0;
}

int restart(QVClient& client, std::shared_ptr<QVOptions> options, const std::string& work) {
    const long long left = logSize(work, "alice");
    if (left < kLeftLog) return failed("the killed process left a log of " + std::to_string(left) + " bytes");
    auto autoLogin = std::make_shared<AutoLoginResult>();
    client.addDelegate(autoLogin, nullptr);
    if (auto error = client.initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));
    if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
        return failed("no automatic login");
    }
    if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
    std::string failure;
    if (!sendBurst(client, kTexts, failure)) return failed(failure);
    const long long size = logSize(work, "alice");
    if (!logout(client)) return 1;
    const long long bound = std::max(left, 1000 * kFrame) + kGrowthAfterStart;
    if (size > bound) {
        return failed("alice's log reached " + std::to_string(size) + " bytes in a burst of " + std::to_string(kTexts) +
                      " texts after a start over a log of " + std::to_string(left) + " bytes (at most " +
                      std::to_string(bound) + " expected)");
    }
    say("alice's log held " + std::to_string(size) + " bytes after a start over a log of " + std::to_string(left) +
        " bytes and " + std::to_string(kTexts) + " texts sent");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc != 8 || (mode != "send" && mode != "receive" && mode != "killed" && mode != "restart")) {
        std::fprintf(stderr, "usage: walburst send|receive|killed|restart APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK\n");
        return 2;
    }
    speaker = "walburst " + mode;
    // Generous: the waits end as soon as the event arrives.
    stepMs = 120000;
    const std::string password = argv[6];
    const std::string work = argv[7];
    // The completions and events run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[2], argv[3], argv[4], argv[5], work);
    options->setIsAutoLogin(mode == "killed" || mode == "restart");
    auto client = QVClient::sharedClient();
    if (mode == "restart") return restart(*client, options, work);
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));

    const std::string user = mode == "receive" ? "bob" : "alice";
    if (mode != "receive") {
        for (const char* name : {"alice", "bob"}) {
            if (auto error = client->registerWithUsername(name, password)) {
                return failed(std::string("registration of ") + name + ": " + codeOf(error));
            }
        }
    }
    auto received = std::make_shared<Received>();
    client->chatManager()->addDelegate(received);
    if (!login(*client, user, password)) return 1;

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
            if (i == 100000) return failed("the log never reached " + std::to_string(kLeftLog) + " bytes");
        }
    }
    if (mode == "send") {
        std::string failure;
        if (!sendBurst(*client, kTexts, failure)) return failed(failure);
    } else {
        if (!MainQueue::drainUntil([&] { return received->texts.size() == static_cast<size_t>(kTexts); }, stepMs)) {
            return failed(std::to_string(received->texts.size()) + " of alice's texts received");
        }
    }
    // The log file keeps the largest size it reached until the store closes.
    const long long size = logSize(work, user);
    client->chatManager()->removeDelegate(received);
    if (!logout(*client)) return 1;
    if (size < 0) return failed("no log beside " + user + "'s store");
    if (size > kLogBound) {
        return failed(user + "'s log reached " + std::to_string(size) + " bytes in a burst of " + std::to_string(kTexts) +
                      " texts (at most " + std::to_string(kLogBound) + " expected)");
    }
    say(user + "'s log held " + std::to_string(size) + " bytes after " + std::to_string(kTexts) + " texts " +
        (mode == "send" ? "sent" : "received"));
    return 0;
}
