// An application's launches beside another process that holds the lock of the user's store (a
// second instance of the application, a backup or sync tool), built only against the installed
// library, run one after another on one device (one home, one work folder) against a local server:
//
//   first   the user logs in by password with automatic login on (the default) and the program
//           returns from main: the login is kept for the next start.
//   locked-window  a launch whose chat server takes the connection and never answers: the start-up
//           logs in automatically; the application writes STATE/go, and once another process has
//           taken the write lock of the user's database (it writes STATE/locked, and lets go of
//           the lock by itself a moment later) sends bob five texts while that login still waits.
//           None may fail; their ids go to STATE/ids, and the program returns from main.
//   find    the next launch, on the network again: the start-up logs in automatically and finds
//           the five texts in their conversation, failed; each resend succeeds.
//
//   lockedstore first|locked-window|find USER APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK STATE

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include "consumer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace consumer;

namespace {

constexpr int kTexts = 5;

std::string mode;

bool exists(const std::string& path) { return static_cast<bool>(std::ifstream(path)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr, "usage: lockedstore first|locked-window|find USER APPKEY HOST CHAT_PORT REST_URL PASSWORD "
                             "WORK STATE\n");
        return 2;
    }
    mode = argv[1];
    speaker = mode;
    const std::string user = argv[2];
    const std::string state = argv[9];
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[3], argv[4], argv[5], argv[6], argv[8]);

    auto client = QVClient::sharedClient();
    auto autoLogin = std::make_shared<AutoLoginResult>();
    client->addDelegate(autoLogin, nullptr);
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));

    if (mode == "first") {
        if (auto error = client->loginWithUsernamePassword(user, argv[7])) return failed("login: " + codeOf(error));
        if (!client->isAutoLogin()) return failed("the login was not kept for the next start");
        say("logged in by password");
        return 0;
    }

    if (mode == "locked-window") {
        if (!client->isLoggedIn()) return failed("no automatic login under way");
        std::ofstream(state + "/go").close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
        while (!exists(state + "/locked")) {
            if (std::chrono::steady_clock::now() > deadline) return failed("the store was not locked");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<std::optional<std::string>> ended(kTexts);
        std::ofstream ids(state + "/ids", std::ios::trunc);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kTexts; ++i) {
            auto text = QVMessage::initWithConversationID(
                "bob", user, "bob", QVTextMessageBody::initWithText("beside a locked store " + std::to_string(i)),
                std::nullopt);
            client->chatManager()->sendMessage(
                text, nullptr, [&ended, i](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                    ended[static_cast<size_t>(i)] = codeOf(e);
                });
            if (text->status() != MESSAGE_STATUS_DELIVERING) return failed("a send at start-up is not under way");
            ids << text->messageId() << "\n";
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        ids.close();
        if (!ids) return failed("the ids were not written");
        // A send that could not be stored would have ended by now, with the database error.
        MainQueue::drain();
        for (const auto& code : ended) {
            if (code) return failed("a send at start-up ended with " + *code);
        }
        say("sent five texts beside the locked store in " + std::to_string(ms) + " ms while the automatic login waits");
        // Returns from main while the automatic login still waits.
        return 0;
    }

    if (mode == "find") {
        if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
            return failed("no result of the automatic login");
        }
        if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
        auto conversation = client->chatManager()->getConversation("bob", 0, true);
        if (!conversation) return failed("no conversation with bob");
        std::ifstream ids(state + "/ids");
        std::string id;
        int found = 0;
        while (std::getline(ids, id)) {
            auto text = conversation->loadMessageWithId(id);
            if (!text) return failed("a text sent beside the locked store is lost");
            if (text->status() != MESSAGE_STATUS_FAILED) return failed("a text of the last launch does not read failed");
            std::optional<std::string> sent;
            client->chatManager()->resendMessage(text, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                sent = codeOf(e);
            });
            if (!MainQueue::drainUntil([&] { return sent.has_value(); }, stepMs)) return failed("no completion of a resend");
            if (*sent != "0") return failed("resend: " + *sent);
            ++found;
        }
        if (found != kTexts) return failed("found " + std::to_string(found) + " of the last launch's texts");
        say("found the last launch's five texts in their conversation and sent them");
        return 0;
    }
    return failed("unknown mode");
}
