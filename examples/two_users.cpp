// two_users: the library's first job end to end.
//
// Starts the local server in this process (or uses a running one given by --host, --http-port and
// --chat-port), creates two accounts, logs both users in with their own core client, prints the
// connection events and the devices each user has logged in, sends a text and a file from the
// first user to the second and prints each outcome; the second user prints what arrived, downloads
// the file and sends a read receipt for the text, the first prints the delivery and read receipts,
// and the second fetches the conversation's history from the server; then the second user creates
// a group with the first and both send a group message (examples/group_step.h, printing the group
// events each side sees). Both log out and it exits 0. Any step that fails makes it exit 1.
//
//   two_users [--host ADDRESS --http-port N --chat-port N] [--app ORG#APP]

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "examples/group_step.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "tools/localserver/localserver.h"

namespace {

// Nominal milliseconds to wait for a connection event, and for the outcome of a send.
constexpr int64_t kEventWaitMs = 10000;
constexpr int64_t kSendWaitMs = 120000;

void say(const std::string& text) {
    std::printf("[two_users] %s\n", text.c_str());
    std::fflush(stdout);
}

// Prints the connection events of one user and lets the main thread wait for them.
class EventPrinter : public quorvel::QVConnectionListener {
public:
    explicit EventPrinter(std::string user) : mUser(std::move(user)) {}

    void onConnect() override {
        say(mUser + ": connected (event on thread " + quorvel::platform::currentThreadName() + ")");
        std::lock_guard<std::mutex> lock(mMutex);
        ++mConnects;
        mChanged.notify_all();
    }
    void onDisconnect(std::shared_ptr<quorvel::QVError> error) override {
        say(mUser + ": disconnected, code " + std::to_string(error ? error->mErrorCode : 0));
    }
    void onPong() override { say(mUser + ": pong"); }

    bool waitForConnect() {
        std::unique_lock<std::mutex> lock(mMutex);
        return quorvel::platform::Clock::waitForMs(mChanged, lock, kEventWaitMs, [&] { return mConnects > 0; });
    }

private:
    std::string mUser;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mConnects = 0;
};

class ChatPrinter;

struct User {
    std::string name;
    std::string password;
    std::unique_ptr<EventPrinter> events;
    std::unique_ptr<ChatPrinter> chatEvents;
    std::unique_ptr<quorvel::QVChatClient> client;
};

struct Options {
    std::string host = "127.0.0.1";
    int httpPort = 0;
    int chatPort = 0;
    std::string app = "demo#two_users";
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--host") {
            o.host = value;
        } else if (arg == "--http-port") {
            o.httpPort = std::atoi(value.c_str());
        } else if (arg == "--chat-port") {
            o.chatPort = std::atoi(value.c_str());
        } else if (arg == "--app") {
            o.app = value;
        } else {
            return false;
        }
    }
    // Both ports or neither.
    return (o.httpPort > 0) == (o.chatPort > 0);
}

// The configuration of one client: its own work folder, the server list of the local server.
std::shared_ptr<quorvel::QVChatConfigs> configsFor(const std::string& folder, const std::string& user,
                                                   const Options& o) {
    std::filesystem::create_directories(folder + "/work");
    auto configs = std::make_shared<quorvel::QVChatConfigs>(folder + "/resource", folder + "/work", o.app, 0);
    configs->deviceUUID = "two-users-" + user;
    configs->deviceName = "two_users example (" + user + ")";
    configs->usingHttps = false;
    quorvel::QVServiceEndpoints endpoints;
    endpoints.serverListHost = o.host + ":" + std::to_string(o.httpPort);
    endpoints.serverListFallbackAddress = endpoints.serverListHost;
    endpoints.tcpResolverAddress = o.host;
    endpoints.tcpResolverFixedAddress1 = o.host;
    endpoints.tcpResolverFixedAddress2 = o.host;
    configs->privateConfigs()->serviceEndpoints = endpoints;
    return configs;
}

// --- step: what arrives ---

// Prints the receiving events of one user and lets the main thread wait for them.
class ChatPrinter : public quorvel::QVChatManagerListener {
public:
    explicit ChatPrinter(std::string user) : mUser(std::move(user)) {}

    void onReceiveMessages(const MessageList& messages) override {
        for (const auto& m : messages) say(mUser + ": received " + describe(m) + " from " + m->from());
        add(mMessages, messages);
    }
    void onReceiveHasDeliveredAcks(const MessageList& messages) override {
        for (const auto& m : messages) say(mUser + ": delivered to " + m->to() + ": message " + m->msgId());
        add(mDelivered, messages);
    }
    void onReceiveHasReadAcks(const MessageList& messages) override {
        for (const auto& m : messages) say(mUser + ": read by " + m->to() + ": message " + m->msgId());
        add(mRead, messages);
    }

    MessageList waitForMessages(size_t count) { return wait(mMessages, count); }
    MessageList waitForDelivered(size_t count) { return wait(mDelivered, count); }
    MessageList waitForRead(size_t count) { return wait(mRead, count); }

    static std::string describe(const std::shared_ptr<quorvel::QVMessage>& m) {
        const auto bodies = m->bodies();
        if (bodies.empty()) return "an empty message";
        if (auto text = std::dynamic_pointer_cast<quorvel::QVTextMessageBody>(bodies[0])) {
            return "text \"" + text->text() + "\"";
        }
        if (auto file = std::dynamic_pointer_cast<quorvel::QVFileMessageBody>(bodies[0])) {
            return "file \"" + file->displayName() + "\" (" + std::to_string(file->fileLength()) + " bytes)";
        }
        return "a message of body type " + std::to_string(bodies[0]->type());
    }

private:
    void add(MessageList& to, const MessageList& list) {
        std::lock_guard<std::mutex> lock(mMutex);
        to.insert(to.end(), list.begin(), list.end());
        mChanged.notify_all();
    }
    MessageList wait(MessageList& from, size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        quorvel::platform::Clock::waitForMs(mChanged, lock, kSendWaitMs, [&] { return from.size() >= count; });
        return from;
    }
    std::string mUser;
    std::mutex mMutex;
    std::condition_variable mChanged;
    MessageList mMessages, mDelivered, mRead;
};

// The second user reads what came, downloads the file and acknowledges the text; the first hears
// of it; the second fetches the history of the conversation.
bool receiveAndReply(quorvel::QVChatClient& sender, ChatPrinter& senderEvents, quorvel::QVChatClient& receiver,
                     ChatPrinter& receiverEvents) {
    auto* senderChat = dynamic_cast<quorvel::QVChatManager*>(sender.getChatManager());
    auto* chat = dynamic_cast<quorvel::QVChatManager*>(receiver.getChatManager());
    if (!chat || !senderChat) return false;
    const auto got = receiverEvents.waitForMessages(2);
    if (got.size() < 2) {
        say("the messages did not arrive in time");
        return false;
    }
    bool ok = true;
    for (const auto& m : got) {
        if (auto file = std::dynamic_pointer_cast<quorvel::QVFileMessageBody>(m->bodies().at(0))) {
            chat->downloadAttachments(m, false, false);
            const bool done = file->downloadStatus() == quorvel::QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED;
            std::error_code ec;
            const auto size = std::filesystem::file_size(file->localPath(), ec);
            say(got[0]->to() + ": file " + (done && !ec ? "downloaded to " + file->localPath() + " (" +
                                                                            std::to_string(size) + " bytes)"
                                                                      : "not downloaded"));
            ok = ok && done && !ec && static_cast<int64_t>(size) == file->fileLength();
        } else {
            chat->sendReadAckForMessage(m);
        }
    }
    ok = ok && senderEvents.waitForDelivered(2).size() >= 2;
    ok = ok && senderEvents.waitForRead(1).size() >= 1;

    quorvel::QVError error;
    auto history = chat->fetchHistoryMessages(got[0]->conversationId(), quorvel::QVConversation::CONVERSATION_TYPE_CHAT,
                                              error, 10, "");
    const size_t count = history ? history->mItems.size() : 0;
    say(got[0]->to() + ": history with " + got[0]->conversationId() + ": " + std::to_string(count) +
        " message(s)" + (error.mErrorCode == 0 ? "" : ", code " + std::to_string(error.mErrorCode)));
    if (history) {
        for (const auto& m : history->mItems) say("  " + m->msgId() + " " + ChatPrinter::describe(m));
    }
    return ok && error.mErrorCode == 0 && count == 2;
}

// --- step: send a text and a file from one user to the other ---

// The outcome of one send, as its completion reports it.
class SendOutcome {
public:
    std::shared_ptr<quorvel::QVCallback> callback() {
        return std::make_shared<quorvel::QVCallback>(
            mHandle,
            [this] {
                settle(0);
                return true;
            },
            [this](std::shared_ptr<quorvel::QVError> error) {
                settle(error ? error->mErrorCode : -1);
                return true;
            });
    }
    std::optional<int> wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        quorvel::platform::Clock::waitForMs(mChanged, lock, kSendWaitMs, [&] { return mCode.has_value(); });
        return mCode;
    }

private:
    void settle(int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCode = code;
        mChanged.notify_all();
    }
    quorvel::QVCallbackObserverHandle mHandle;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<int> mCode;
};

// Sends one message and prints its outcome; true on success.
bool sendAndReport(quorvel::QVChatManager& chat, const std::shared_ptr<quorvel::QVMessage>& message,
                   const std::string& what) {
    SendOutcome outcome;
    message->setCallback(outcome.callback());
    const std::string localId = message->msgId();
    chat.sendMessage(message);
    const auto code = outcome.wait();
    if (!code) {
        say(what + ": no outcome in time");
        return false;
    }
    say(what + ": " + (*code == 0 ? "sent" : "failed, code " + std::to_string(*code)) + " (local id " + localId +
        ", server id " + message->msgId() + ")");
    return *code == 0;
}

bool sendTextAndFile(quorvel::QVChatClient& client, const std::string& to, const std::string& folder) {
    auto* chat = dynamic_cast<quorvel::QVChatManager*>(client.getChatManager());
    if (!chat) {
        say("no chat manager");
        return false;
    }
    auto text = quorvel::QVMessage::createSendMessage(
        "", to, std::make_shared<quorvel::QVTextMessageBody>("Hello " + to + ", a file follows."),
        quorvel::QVMessage::CHAT_TYPE_CHAT);
    bool ok = sendAndReport(*chat, text, "text to " + to);

    const std::string path = folder + "/notes.txt";
    {
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 2000; ++i) file << "line " << i << " of the two_users example file\n";
    }
    auto body = std::make_shared<quorvel::QVFileMessageBody>(path, quorvel::QVMessageBody::FILE);
    body->setDisplayName("notes.txt");
    auto file = quorvel::QVMessage::createSendMessage("", to, body, quorvel::QVMessage::CHAT_TYPE_CHAT);
    const bool fileSent = sendAndReport(*chat, file, "file notes.txt (" + std::to_string(body->fileLength()) +
                                                         " bytes) to " + to);
    if (fileSent) say("  stored on the server as " + body->remotePath());
    return ok && fileSent;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: two_users [--host ADDRESS --http-port N --chat-port N] [--app ORG#APP]\n");
        return 2;
    }

    std::unique_ptr<quorvel::localserver::LocalServer> server;
    if (options.httpPort == 0) {
        quorvel::localserver::LocalServerOptions serverOptions;
        serverOptions.host = options.host;
        serverOptions.encryption = true;  // the logins negotiate the payload cipher
        server = std::make_unique<quorvel::localserver::LocalServer>(serverOptions);
        std::string error;
        if (!server->start(&error)) {
            say("the local server does not start: " + error);
            return 1;
        }
        options.httpPort = server->httpPort();
        options.chatPort = server->chatPort();
        say("local server started in this process");
    } else {
        say("using the local server at " + options.host + ":" + std::to_string(options.httpPort));
    }

    char pattern[] = "/tmp/two_users.XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) {
        say("no temporary folder");
        return 1;
    }
    // Names unique per run, so that a long-running server can be used again.
    const std::string suffix = std::to_string(::getpid());
    std::vector<User> users;
    users.push_back({"alice" + suffix, "alice-password", nullptr, nullptr, nullptr});
    users.push_back({"bob" + suffix, "bob-password", nullptr, nullptr, nullptr});

    bool ok = true;
    for (User& u : users) {
        u.events = std::make_unique<EventPrinter>(u.name);
        u.client = quorvel::createDefaultChatClient(configsFor(std::string(folder) + "/" + u.name, u.name, options));
        u.client->addConnectionListener(u.events.get());
        u.client->getChatConfigs()->enableDeliveryAck = true;
        u.chatEvents = std::make_unique<ChatPrinter>(u.name);
        if (auto* chat = dynamic_cast<quorvel::QVChatManager*>(u.client->getChatManager())) {
            chat->addListener(u.chatEvents.get());
        }
        auto error = u.client->createAccount(u.name, u.password);
        say(u.name + ": account " +
            (error->mErrorCode == 0 ? "created" : "not created, code " + std::to_string(error->mErrorCode)));
        ok = ok && error->mErrorCode == 0;
    }
    for (User& u : users) {
        if (!ok) break;
        const auto start = std::chrono::steady_clock::now();
        auto error = u.client->login(u.name, u.password);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say(u.name + ": login " +
            (error->mErrorCode == 0 ? "done" : "failed, code " + std::to_string(error->mErrorCode)) + " in " +
            std::to_string(ms.count()) + " ms");
        ok = error->mErrorCode == 0 && u.events->waitForConnect();
    }
    for (User& u : users) {
        if (!ok) break;
        quorvel::QVError error;
        const auto devices = u.client->getLoggedInDevicesFromServer(u.name, u.password, error);
        say(u.name + ": " + std::to_string(devices.size()) + " device(s) logged in" +
            (error.mErrorCode == 0 ? "" : ", code " + std::to_string(error.mErrorCode)));
        for (const auto& device : devices) {
            say("  resource " + device->resource + ", device \"" + device->deviceName + "\", uuid " +
                device->deviceUUID);
        }
        ok = error.mErrorCode == 0 && devices.size() == 1;
    }
    // The first user sends a text and a file to the second.
    if (ok) ok = sendTextAndFile(*users[0].client, users[1].name, folder);
    if (ok) ok = receiveAndReply(*users[0].client, *users[0].chatEvents, *users[1].client, *users[1].chatEvents);
    // The group step: the second user creates a group with the first.
    if (ok) ok = group_step::run(*users[1].client, users[1].name, *users[0].client, users[0].name);
    for (User& u : users) {
        if (auto* chat = dynamic_cast<quorvel::QVChatManager*>(u.client->getChatManager())) {
            chat->removeListener(u.chatEvents.get());
        }
        u.client->logout();
        say(u.name + ": logged out" + (u.client->isLoggedIn() ? " (still logged in!)" : ""));
        ok = ok && !u.client->isLoggedIn();
        u.client->removeConnectionListener(u.events.get());
    }
    users.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (server) server->stop();
    say(ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}
