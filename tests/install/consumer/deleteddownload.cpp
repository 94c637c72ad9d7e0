// A download asked for a message the application deleted first, as two users of the installed
// library see it, one process each, against a local server (private deployment). Bob sends alice
// a file of 200 KB, twice. When the first arrives, alice deletes it from messagesDidReceive
// (deleteMessageWithId, after which loadMessageWithId finds nothing) and then asks for its
// attachment; when the second arrives she deletes its conversation with its messages and asks for
// the attachment from that deletion's completion. Each request must end with an error (403) and
// leave no file, neither at the body's path nor beside it. The processes tell each other of the
// steps by marker files.
//
//   deleteddownload alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include "consumer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace consumer;

namespace {

constexpr size_t kFileBytes = 200 * 1024;

std::string user;

// Every regular file under `folder` (none when it does not exist).
std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    if (folder.empty() || !std::filesystem::exists(folder, error)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    return found;
}

// One download request of alice's and what it left.
struct Download {
    bool done = false;
    std::shared_ptr<QVError> error;
    std::string path;  // the body's local path
};

// Alice's side: each file message is deleted (the first by itself, the second with its
// conversation) and its attachment asked for right after.
struct Events : QVChatManagerDelegate {
    QVClient* client = nullptr;
    int files = 0;
    std::vector<std::shared_ptr<Download>> downloads;

    void request(const std::shared_ptr<QVMessage>& message, const std::shared_ptr<Download>& download) {
        auto body = std::dynamic_pointer_cast<QVFileMessageBody>(message->body());
        download->path = body ? body->localPath() : std::string();
        client->chatManager()->downloadMessageAttachment(
            message, nullptr, [download](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                check(!download->done, "a download's completion ran twice");
                download->error = e;
                download->done = true;
            });
    }

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            if (!std::dynamic_pointer_cast<QVFileMessageBody>(m->body())) continue;
            auto download = std::make_shared<Download>();
            downloads.push_back(download);
            const std::string id = m->messageId();
            if (++files == 1) {
                auto conversation = client->chatManager()->getConversation(m->conversationId(), 0, false);
                if (!check(conversation != nullptr, "no conversation for the first file")) continue;
                std::shared_ptr<QVError> error;
                check(conversation->deleteMessageWithId(id, &error), "deleteMessageWithId: " + describe(error));
                check(conversation->loadMessageWithId(id) == nullptr, "the deleted message still loads");
                say("deleted the first file's message; asking for its attachment");
                request(m, download);
            } else {
                auto self = this;
                client->chatManager()->deleteConversation(
                    m->conversationId(), true, [self, m, download](std::string, std::shared_ptr<QVError> e) {
                        check(!e, "deleteConversation: " + describe(e));
                        say("deleted the conversation with its messages; asking for the second file's attachment");
                        self->request(m, download);
                    });
            }
        }
    }
};

// Waits for the download's completion and checks that it failed and left nothing.
bool expectNoFile(const Download& download, const std::string& what) {
    if (!waitFor([&] { return download.done; }, "completion of the download of " + what)) return false;
    say("the download of " + what + ": " + describe(download.error));
    check(download.error && download.error->code() == 403,
          "the download of " + what + " should end with 403; it ended with " + describe(download.error));
    check(!download.path.empty(), "the body of " + what + " names no local path");
    const std::string folder = std::filesystem::path(download.path).parent_path().string();
    const auto left = filesUnder(folder);
    for (const auto& file : left) say("left behind: " + file);
    check(left.empty(), "the download of " + what + " left " + std::to_string(left.size()) + " file(s)");
    return true;
}

bool runAlice(QVClient&, Events& events) {
    mark("alice-ready");
    if (!waitFor([&] { return events.downloads.size() >= 1; }, "first file")) return false;
    if (!expectNoFile(*events.downloads[0], "the deleted message")) return false;
    mark("alice-first-done");
    if (!waitFor([&] { return events.downloads.size() >= 2; }, "second file")) return false;
    if (!expectNoFile(*events.downloads[1], "the message of the deleted conversation")) return false;
    mark("alice-second-done");
    return true;
}

bool sendFile(QVClient& client, const std::string& path, const std::string& name) {
    auto body = QVFileMessageBody::initWithLocalPath(path, name);
    auto message = QVMessage::initWithConversationID("alice", user, "alice", body, std::nullopt);
    std::shared_ptr<QVError> error;
    bool done = false;
    client.chatManager()->sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "completion of " + name)) return false;
    if (error) return fail("sending " + name + ": " + describe(error));
    say("sent " + name);
    return true;
}

bool runBob(QVClient& client, const std::string& work) {
    const std::string path = work + "/report.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < kFileBytes; ++i) out.put(static_cast<char>(i * 131 % 251));
    }
    if (!waitForMarker("alice-ready")) return false;
    if (!sendFile(client, path, "first.bin")) return false;
    if (!waitForMarker("alice-first-done")) return false;
    if (!sendFile(client, path, "second.bin")) return false;
    return waitForMarker("alice-second-done");
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "deleteddownload");
    if (!run) return 2;
    user = run->user;
    auto options = run->options;
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + describe(error));
    auto events = std::make_shared<Events>();
    events->client = client.get();
    client->chatManager()->addDelegate(events);
    if (!login(*client, user, run->password)) return 1;

    bool ok = user == "alice" ? runAlice(*client, *events) : runBob(*client, argv[7]);

    client->chatManager()->removeDelegate(events);
    return finish(*client, ok);
}
