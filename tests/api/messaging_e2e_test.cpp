// The public chat manager against the local server with two users: the send road (staging into
// the conversation folder, completions and progress on the main queue, the outcome to the
// delegates without blocks), refusals, downloads, the receiving side, receipts and recall, the
// conversation operations, the lifetime of completion objects and hostile paths.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/ChatManager/QVMessageSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/ChatManager/QVChatManager.h"
#include "api/ChatManager/QVConversationSeam.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/dispatch.h"
#include "platform/userdefaults.h"
#include "messagebody.pb.h"
#include "redud.pb.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "tools/localserver/fileservice.h"
#include "tools/localserver/historyservice.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatclient.h"
#include "tests/api/api_test_util.h"
#include "tests/api/picture_files.h"
#include "tests/support/core_test_env.h"
#include "tests/support/test_env.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/pushservice.h"
#include "tools/localserver/rosterservice.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/GroupManager/QVGroupManager.h"

// The older names are exercised on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using quorvel::platform::DispatchQueue;
using quorvel::test::runCommand;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

constexpr const char* kApp = "e2e#chat";
constexpr auto kLimit = std::chrono::seconds(30);

// One completion's calls: how often, on which queue, with what.
class Outcome {
public:
    IQVChatManager::MessageCompletion completion() {
        return [this](std::shared_ptr<QVMessage> message, std::shared_ptr<QVError> error) {
            std::lock_guard<std::mutex> g(mutex_);
            ++calls_;
            if (!DispatchQueue::main()->isCurrent()) offMain_ = true;
            message_ = std::move(message);
            error_ = std::move(error);
            status_ = message_ ? message_->status() : -1;
            changed_.notify_all();
        };
    }
    IQVChatManager::Progress progress() {
        return [this](int) {
            std::lock_guard<std::mutex> g(mutex_);
            ++progress_;
            if (!DispatchQueue::main()->isCurrent()) offMain_ = true;
        };
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return calls_ > 0; });
    }
    int calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    int progressCalls() {
        std::lock_guard<std::mutex> g(mutex_);
        return progress_;
    }
    bool offMain() {
        std::lock_guard<std::mutex> g(mutex_);
        return offMain_;
    }
    std::shared_ptr<QVMessage> message() {
        std::lock_guard<std::mutex> g(mutex_);
        return message_;
    }
    std::shared_ptr<QVError> error() {
        std::lock_guard<std::mutex> g(mutex_);
        return error_;
    }
    int status() {
        std::lock_guard<std::mutex> g(mutex_);
        return status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int progress_ = 0;
    int status_ = -1;
    bool offMain_ = false;
    std::shared_ptr<QVMessage> message_;
    std::shared_ptr<QVError> error_;
};

// Every chat event of one user as "name id", in arrival order, with a queue check.
class Events : public QVChatManagerDelegate {
public:
    explicit Events(quorvel::platform::DispatchQueuePtr queue) : queue_(std::move(queue)) {}

    void messagesDidReceive(const MessageList& m) override { list("messagesDidReceive", m); }
    void didReceiveMessages(const MessageList& m) override { list("didReceiveMessages", m); }
    void messagesDidRead(const MessageList& m) override { list("messagesDidRead", m); }
    void didReceiveHasReadAcks(const MessageList& m) override { list("didReceiveHasReadAcks", m); }
    void messagesDidRecall(const MessageList& m) override { list("messagesDidRecall", m); }
    void messageStatusDidChange(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) override {
        note("messageStatusDidChange " + m->messageId() + (e ? " error" : ""));
    }
    void didMessageStatusChanged(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) override {
        note("didMessageStatusChanged " + m->messageId() + (e ? " error" : ""));
    }
    void messageAttachmentStatusDidChange(const std::shared_ptr<QVMessage>& m,
                                          const std::shared_ptr<QVError>&) override {
        note("messageAttachmentStatusDidChange " + m->messageId());
    }

    bool waitFor(const std::string& call) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }
    // Waits for "name id" of the message, its id read anew at each look (the server's id
    // replaces the local one once the send is answered).
    bool waitFor(const std::string& name, const std::shared_ptr<QVMessage>& message) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] {
            return std::find(calls_.begin(), calls_.end(), name + " " + message->messageId()) != calls_.end();
        });
    }
    // Waits until `count` messages were received.
    bool waitForReceived(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return received_.size() >= count; });
    }
    // Waits until the call was heard `count` times.
    bool waitForCount(const std::string& call, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return std::count(calls_.begin(), calls_.end(), call) >= count; });
    }
    // Waits for the first event whose text starts with `prefix`; its text, or empty.
    std::string waitForPrefix(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        changed_.wait_for(lock, kLimit, [&] {
            for (const auto& c : calls_) {
                if (c.rfind(prefix, 0) == 0) return found = c, true;
            }
            return false;
        });
        return found;
    }
    Names calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    bool wrongQueue() {
        std::lock_guard<std::mutex> g(mutex_);
        return wrongQueue_;
    }
    std::vector<std::shared_ptr<QVMessage>> received() {
        std::lock_guard<std::mutex> g(mutex_);
        return received_;
    }

private:
    void list(const std::string& name, const MessageList& messages) {
        std::lock_guard<std::mutex> g(mutex_);
        if (name == "messagesDidReceive") received_.insert(received_.end(), messages.begin(), messages.end());
        for (const auto& m : messages) push(name + " " + m->messageId());
    }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex_);
        push(call);
    }
    void push(const std::string& call) {
        if (!queue_->isCurrent()) wrongQueue_ = true;
        calls_.push_back(call);
        changed_.notify_all();
    }
    quorvel::platform::DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Names calls_;
    std::vector<std::shared_ptr<QVMessage>> received_;
    bool wrongQueue_ = false;
};

struct User {
    std::string work;
    std::shared_ptr<QVClient> client;
    std::shared_ptr<QVChatManager> chat;
    std::shared_ptr<Events> events;
};

std::string folderPart(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string slurp(const std::string& path) { return quorvel::test::readFile(path); }

bool isFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A PNG of the size with a colour gradient, written by an independent encoder (Python's zlib).
void writePng(const std::string& path, int width, int height) {
    const std::string script =
        "import zlib,struct,sys\n"
        "w,h=int(sys.argv[2]),int(sys.argv[3])\n"
        "raw=b''.join(b'\\x00'+bytes(v for x in range(w) for v in ((x*5)&255,(y*7)&255,((x+y)*3)&255)) "
        "for y in range(h))\n"
        "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
        "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
        "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n";
    ASSERT_TRUE(quorvel::test::writeFile(path + ".py", script));
    std::string out;
    ASSERT_EQ(runCommand("python3 '" + path + ".py' '" + path + "' " + std::to_string(width) + " " +
                             std::to_string(height) + " 2>&1",
                         &out),
              0)
        << out;
    ::unlink((path + ".py").c_str());
}

// The size djpeg reads from a JPEG file ("w x h"), or its complaint.
std::string jpegSize(const std::string& path) {
    std::string out;
    if (runCommand("djpeg -pnm '" + path + "' 2>&1 | head -c 32", &out) != 0) return "<djpeg failed>";
    // "P6\n<w> <h>\n255\n..."
    std::istringstream in(out);
    std::string magic;
    int w = 0, h = 0;
    in >> magic >> w >> h;
    return magic == "P6" ? std::to_string(w) + " x " + std::to_string(h) : "<not a JPEG: " + magic + ">";
}

std::string sizeText(QVSize size) {
    return std::to_string(static_cast<int>(size.width)) + " x " + std::to_string(static_cast<int>(size.height));
}

class ChatManagerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Takes effect only for the first test of the process that sets it (client_test's,
        // registered before this file's, relies on setting it itself).
        quorvel::platform::UserDefaults::setStandardDirectory(dir.path() + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", "alice-pw"));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
        // Every chat item the users send, as the server saw it; optional scripted answers.
        server->chat().setAnswerScript([this](const auto& sender, const quorvel::pb::Meta& item)
                                           -> std::optional<quorvel::localserver::ChatService::ScriptedAnswer> {
            std::lock_guard<std::mutex> g(itemsMutex);
            items.push_back({sender.user, item});
            if (script) return script(item);
            return std::nullopt;
        });
        bobQueue = DispatchQueue::createSerial("test.bob.delegates");
        // Alice types her name in capitals: her folders are still the lower-cased ones.
        start(alice, "Alice", "alice-pw", DispatchQueue::main(), true);
        start(bob, "bob", "bob-pw", bobQueue, true);
    }
    void TearDown() override {
        if (gate) gate->open();
        server->chat().setAnswerScript(nullptr);
        for (User* u : {&alice, &bob}) {
            if (u->client && u->client->isLoggedIn()) u->client->logout(false);
        }
    }
    void start(User& user, const std::string& name, const std::string& password,
               quorvel::platform::DispatchQueuePtr queue, bool login) {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        user.work = dir.path() + "/" + QVStringUtil::trimWhiteSpace(name) + "-work";
        options->setWorkPath(user.work);
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        options->setIsAutoLogin(false);
        user.client = qvsdk::QVClientSeam::makeClient();
        ASSERT_EQ(user.client->initializeSDKWithOptions(options), nullptr);
        if (login) {
            ASSERT_EQ(user.client->loginWithUsernamePassword(name, password), nullptr);
        }
        user.chat = std::dynamic_pointer_cast<QVChatManager>(user.client->chatManager());
        ASSERT_NE(user.chat, nullptr);
        user.events = std::make_shared<Events>(queue);
        user.chat->addDelegate(user.events, queue == DispatchQueue::main() ? nullptr : queue);
    }
    // The buffer folder of the process (the work folder of the last client started).
    static std::string buffer() { return QVStringUtil::dataBufferPath(); }
    std::string folderOf(const User& user, const std::string& conversation) {
        return user.work + "/appdata/" + (&user == &alice ? "alice" : "bob") + "/" + conversation;
    }
    std::shared_ptr<QVMessage> text(const std::string& to, const std::string& words,
                                    std::optional<QVDictionary> ext = std::nullopt) {
        return QVMessage::initWithConversationID(to, "alice", to, QVTextMessageBody::initWithText(words), ext);
    }
    std::shared_ptr<QVMessage> withBody(const std::string& to, std::shared_ptr<QVMessageBody> body) {
        return QVMessage::initWithConversationID(to, "alice", to, std::move(body), std::nullopt);
    }
    // Sends and waits for the completion.
    void sendAndWait(User& from, const std::shared_ptr<QVMessage>& message, Outcome& outcome) {
        from.chat->sendMessage(message, outcome.progress(), outcome.completion());
        ASSERT_TRUE(outcome.wait());
    }
    // The chat items of that kind the user sent, in order.
    std::vector<quorvel::pb::Meta> itemsOf(const std::string& user,
                                           quorvel::pb::MessageBody::Type type = quorvel::pb::MessageBody::CHAT) {
        std::lock_guard<std::mutex> g(itemsMutex);
        std::vector<quorvel::pb::Meta> out;
        for (const auto& [who, item] : items) {
            quorvel::pb::MessageBody body;
            if (who != user || item.ns() != quorvel::pb::Meta::CHAT || !body.ParseFromString(item.payload())) continue;
            if (body.type() == type) out.push_back(item);
        }
        return out;
    }
    void setScript(std::function<std::optional<quorvel::localserver::ChatService::ScriptedAnswer>(
                       const quorvel::pb::Meta&)> s) {
        std::lock_guard<std::mutex> g(itemsMutex);
        script = std::move(s);
    }

    quorvel::test::TempDir dir;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    std::mutex itemsMutex;
    std::vector<std::pair<std::string, quorvel::pb::Meta>> items;
    std::function<std::optional<quorvel::localserver::ChatService::ScriptedAnswer>(const quorvel::pb::Meta&)> script;
    // A gate the answer script may hold the server's answers at; opened at the end of every test.
    std::shared_ptr<apitest::Gate> gate;
    quorvel::platform::DispatchQueuePtr bobQueue;
    User alice, bob;
};

// --- the send road ---

TEST_F(ChatManagerE2E, TextAndLocationCompleteOnceOnTheMainQueueWithTheFinalStatus) {
    QVDictionary ext;
    ext["topic"] = QVValue(std::string("lunch"));
    auto message = text("bob", "hello bob", ext);
    Outcome outcome;
    // The server holds its answer until the status was read, so only the send road can have set it.
    gate = std::make_shared<apitest::Gate>();
    setScript([g = gate](const quorvel::pb::Meta&) {
        g->pass();
        return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
    });
    alice.chat->sendMessage(message, nullptr, outcome.completion());
    // Delivering at once, on the caller's thread.
    EXPECT_EQ(message->status(), MESSAGE_STATUS_DELIVERING);
    gate->open();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error(), nullptr);
    EXPECT_EQ(outcome.message(), message);
    EXPECT_EQ(outcome.status(), MESSAGE_STATUS_SUCCEEDED);
    EXPECT_FALSE(outcome.offMain());

    auto location = withBody("bob", QVLocationMessageBody::initWithLatitude(48.5, 2.25, "quay"));
    Outcome placed;
    sendAndWait(alice, location, placed);
    EXPECT_EQ(placed.error(), nullptr);
    EXPECT_EQ(placed.status(), MESSAGE_STATUS_SUCCEEDED);
    EXPECT_TRUE(location->isRead());
    EXPECT_EQ(location->direction(), DIRECTION_SEND);

    // Once each, even after the main queue drained.
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(placed.calls(), 1);

    // The item on the wire decodes, by an independent decoder, to the body and extension built.
    const auto sent = itemsOf("alice");
    ASSERT_EQ(sent.size(), 2u);
    const std::string decoded = quorvel::test::protocDecode("quorvel.pb.MessageBody", sent[0].payload());
    EXPECT_NE(decoded.find("hello bob"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("\"topic\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("\"lunch\""), std::string::npos) << decoded;
    const std::string where = quorvel::test::protocDecode("quorvel.pb.MessageBody", sent[1].payload());
    EXPECT_NE(where.find("48.5"), std::string::npos) << where;
    EXPECT_NE(where.find("quay"), std::string::npos) << where;
}

// A report queued for a delegate while its user was logged in is dropped when it runs after the
// application logged that user out and another one in.

// When sendMessage returns, the message is stored in its conversation (delivering): a read right
// after the call finds it, while the server still holds its answer. The send itself goes on.
TEST_F(ChatManagerE2E, AMessageIsInItsConversationWhenSendMessageReturns) {
    gate = std::make_shared<apitest::Gate>();
    setScript([g = gate](const quorvel::pb::Meta&) {
        g->pass();
        return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
    });
    struct OpenAtEnd {
        std::shared_ptr<apitest::Gate> gate;
        ~OpenAtEnd() { gate->open(); }
    } openAtEnd{gate};
    struct Case {
        const char* name;
        std::function<std::shared_ptr<QVMessage>()> make;
    } cases[] = {
        {"a text", [&] { return text("bob", "stored at once"); }},
        {"a file from data",
         [&] { return withBody("bob", QVFileMessageBody::initWithData({'a', 'b', 'c'}, "abc.txt")); }},
    };
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        outcomes.push_back(std::make_unique<Outcome>());
        alice.chat->sendMessage(message, nullptr, outcomes.back()->completion());
        auto conversation = alice.chat->getConversation("bob", 0, false);
        ASSERT_NE(conversation, nullptr) << "no conversation when the send returned";
        std::shared_ptr<QVError> error;
        auto stored = conversation->loadMessageWithId(message->messageId(), &error);
        ASSERT_NE(stored, nullptr) << "the message was not stored when the send returned";
        EXPECT_EQ(stored->status(), MESSAGE_STATUS_DELIVERING);
        EXPECT_EQ(stored->direction(), DIRECTION_SEND);
    }
    gate->open();
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->wait());
        EXPECT_EQ(outcome->error(), nullptr);
        EXPECT_EQ(outcome->status(), MESSAGE_STATUS_SUCCEEDED);
        EXPECT_EQ(outcome->calls(), 1);
    }
}
TEST_F(ChatManagerE2E, AReportQueuedBeforeALogoutNeverReachesTheNextUser) {
    ASSERT_TRUE(server->createAccount(kApp, "carol", "carol-pw"));
    // Bob's delegate queue is held; a second delegate on a free queue shows when the report was sent.
    gate = std::make_shared<apitest::Gate>();
    apitest::Counter holding;
    bobQueue->async([g = gate, &holding] {
        holding.add();
        g->pass();
    });
    ASSERT_TRUE(holding.waitFor(1));
    auto markQueue = DispatchQueue::createSerial("test.bob.mark");
    auto mark = std::make_shared<Events>(markQueue);
    bob.chat->addDelegate(mark, markQueue);
    Outcome outcome;
    sendAndWait(alice, text("bob", "for bob only"), outcome);
    ASSERT_EQ(outcome.error(), nullptr);
    ASSERT_FALSE(mark->waitForPrefix("messagesDidReceive").empty());

    ASSERT_EQ(bob.client->logout(false), nullptr);
    ASSERT_EQ(bob.client->loginWithUsernamePassword("carol", "carol-pw"), nullptr);
    gate->open();
    ASSERT_TRUE(apitest::drain(bobQueue));
    for (const auto& call : bob.events->calls()) {
        EXPECT_EQ(call.find("eceive"), std::string::npos) << call;
    }
}

// Sends from four threads, in bursts, while the application logs out and in twice with bursts
// under way: every completion comes exactly once, and a text the receiver got never reads failed
// unless its code says that its fate was open (301). Every failed one is then resent (same id):
// the receiver has each text exactly once.
TEST_F(ChatManagerE2E, SendsAcrossLogoutsCompleteOnceAndNoDeliveredTextReadsPlainlyFailed) {
    constexpr int kThreads = 4;
    constexpr int kBurst = 5;
    constexpr int kAll = kThreads * kBurst * 6;
    std::vector<std::shared_ptr<QVMessage>> messages;
    for (int i = 0; i < kAll; ++i) messages.push_back(text("bob", "across " + std::to_string(i)));
    std::vector<Outcome> outcomes(kAll);
    apitest::Counter completed;
    // A burst starts only while logged in, so that the logged-out moments do not use up the sends.
    std::mutex loginMutex;
    std::condition_variable loginChanged;
    bool loggedIn = true;
    {
        std::vector<std::thread> senders;
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& t : threads) t.join();
            }
        } joiner{senders};
        for (int t = 0; t < kThreads; ++t) {
            // Each thread sends a burst and waits for its completions (or their time limit).
            senders.emplace_back([&, t] {
                for (int first = t * kBurst; first < kAll; first += kThreads * kBurst) {
                    {
                        std::unique_lock<std::mutex> lock(loginMutex);
                        loginChanged.wait_for(lock, kLimit, [&] { return loggedIn; });
                    }
                    for (int i = first; i < first + kBurst; ++i) {
                        auto done = outcomes[i].completion();
                        alice.chat->sendMessage(messages[i], nullptr,
                                                [done, &completed](std::shared_ptr<QVMessage> m, std::shared_ptr<QVError> e) {
                                                    done(std::move(m), std::move(e));
                                                    completed.add();
                                                });
                    }
                    for (int i = first; i < first + kBurst; ++i) outcomes[i].wait();
                }
            });
        }
        for (int round = 1; round <= 2; ++round) {
            ASSERT_TRUE(completed.waitFor(round * kAll / 3));
            {
                std::lock_guard<std::mutex> g(loginMutex);
                loggedIn = false;
            }
            EXPECT_EQ(alice.client->logout(false), nullptr);
            EXPECT_EQ(alice.client->loginWithUsernamePassword("alice", "alice-pw"), nullptr);
            std::lock_guard<std::mutex> g(loginMutex);
            loggedIn = true;
            loginChanged.notify_all();
        }
    }
    std::map<std::string, int> codeOf;  // by text: 0 sent, else the error's code
    for (int i = 0; i < kAll; ++i) {
        ASSERT_TRUE(outcomes[i].wait()) << "no completion for send " << i;
    }
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    std::vector<int> failed;
    for (int i = 0; i < kAll; ++i) {
        const std::string words = "across " + std::to_string(i);
        EXPECT_EQ(outcomes[i].calls(), 1) << words;
        const auto error = outcomes[i].error();
        codeOf[words] = error ? error->code() : 0;
        EXPECT_EQ(outcomes[i].status(), error ? MESSAGE_STATUS_FAILED : MESSAGE_STATUS_SUCCEEDED) << words;
        if (error) failed.push_back(i);
    }
    // The receiver gets every text the server routed (one per item id).
    std::set<uint64_t> routed;
    for (const auto& item : itemsOf("alice")) routed.insert(item.id());
    ASSERT_TRUE(bob.events->waitForReceived(routed.size()));
    for (const auto& m : bob.events->received()) {
        auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
        ASSERT_NE(body, nullptr);
        const int code = codeOf.at(body->text());
        EXPECT_TRUE(code == 0 || code == quorvel::QVError::SERVER_TIMEOUT) << body->text() << " got " << code;
    }

    // A resend keeps the id: the server drops what it has taken already, so nothing comes twice.
    std::vector<Outcome> resent(failed.size());
    for (size_t k = 0; k < failed.size(); ++k) {
        alice.chat->resendMessage(messages[failed[k]], nullptr, resent[k].completion());
    }
    for (size_t k = 0; k < failed.size(); ++k) {
        ASSERT_TRUE(resent[k].wait());
        EXPECT_EQ(resent[k].error(), nullptr) << "across " << failed[k];
    }
    // The last text on the same road: anything sent twice reached the receiver before it.
    Outcome marker;
    sendAndWait(alice, text("bob", "marker"), marker);
    ASSERT_EQ(marker.error(), nullptr);
    ASSERT_TRUE(bob.events->waitForReceived(kAll + 1));
    std::map<std::string, int> times;
    for (const auto& m : bob.events->received()) {
        ++times[std::dynamic_pointer_cast<QVTextMessageBody>(m->body())->text()];
    }
    EXPECT_EQ(times.size(), static_cast<size_t>(kAll + 1));
    for (const auto& [words, count] : times) EXPECT_EQ(count, 1) << words;
}

// A message the server took carries the server's id from then on, which the server's repeat check
// does not know: a resend of it sends nothing and completes at once as sent, whether the
// application resends the object it sent or the message read back from its conversation. The
// receiver has it once.
TEST_F(ChatManagerE2E, AResendOfAMessageTheServerTookSendsNothingAndCompletesAsSent) {
    struct Case {
        const char* name;
        bool readBack;
    } cases[] = {{"the object it sent", false}, {"the message read back from its conversation", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sentBefore = itemsOf("alice").size();
        const size_t receivedBefore = bob.events->received().size();
        const std::string words = std::string("taken: ") + c.name;
        auto message = text("bob", words);
        Outcome first;
        sendAndWait(alice, message, first);
        ASSERT_EQ(first.error(), nullptr);
        auto resent = message;
        if (c.readBack) {
            auto conversation = alice.chat->getConversation("bob", 0, false);
            ASSERT_NE(conversation, nullptr);
            std::shared_ptr<QVError> error;
            resent = conversation->loadMessageWithId(message->messageId(), &error);
            ASSERT_NE(resent, nullptr);
            ASSERT_EQ(resent->status(), MESSAGE_STATUS_SUCCEEDED);
        }
        Outcome again;
        alice.chat->resendMessage(resent, nullptr, again.completion());
        ASSERT_TRUE(again.wait());
        EXPECT_EQ(again.error(), nullptr);
        EXPECT_EQ(resent->status(), MESSAGE_STATUS_SUCCEEDED);
        EXPECT_EQ(resent->messageId(), message->messageId());
        // A later text on the same road: a second copy would have reached the receiver before it.
        Outcome marker;
        sendAndWait(alice, text("bob", std::string("marker: ") + c.name), marker);
        ASSERT_EQ(marker.error(), nullptr);
        ASSERT_TRUE(bob.events->waitForReceived(receivedBefore + 2));
        int copies = 0;
        for (const auto& m : bob.events->received()) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            if (body && body->text() == words) ++copies;
        }
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(itemsOf("alice").size(), sentBefore + 2);
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        EXPECT_EQ(again.calls(), 1);
    }
}

// A message has one completion object: a second send or resend of it while the first is under way
// is refused at once, the first completes once, and the message goes on the wire once.
TEST_F(ChatManagerE2E, ASecondSendOfAMessageUnderWayIsRefusedAndEachCallCompletesOnce) {
    struct Case {
        const char* name;
        bool resend;
    } cases[] = {{"send twice", false}, {"send, then resend", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sentBefore = itemsOf("alice").size();
        auto held = std::make_shared<apitest::Gate>();
        gate = held;
        apitest::Counter arrived;
        setScript([held, &arrived](const quorvel::pb::Meta&) {
            arrived.add();
            held->pass();
            return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
        });
        auto message = text("bob", std::string("once: ") + c.name);
        Outcome first;
        Outcome second;
        alice.chat->sendMessage(message, nullptr, first.completion());
        ASSERT_TRUE(arrived.waitFor(1));  // the first send is at the server, its answer held
        if (c.resend) {
            alice.chat->resendMessage(message, nullptr, second.completion());
        } else {
            alice.chat->sendMessage(message, nullptr, second.completion());
        }
        ASSERT_TRUE(second.wait());
        ASSERT_NE(second.error(), nullptr);
        EXPECT_EQ(second.error()->code(), quorvel::QVError::MESSAGE_INVALID);
        held->open();
        ASSERT_TRUE(first.wait());
        EXPECT_EQ(first.error(), nullptr);
        EXPECT_EQ(first.status(), MESSAGE_STATUS_SUCCEEDED);
        setScript(nullptr);
        // A later message on the same road: anything sent twice went out before it.
        Outcome marker;
        sendAndWait(alice, text("bob", std::string("marker: ") + c.name), marker);
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        EXPECT_EQ(first.calls(), 1);
        EXPECT_EQ(second.calls(), 1);
        EXPECT_EQ(itemsOf("alice").size(), sentBefore + 2);
        // Once the first send is over, the message may be sent again.
        Outcome again;
        sendAndWait(alice, message, again);
        EXPECT_EQ(again.error(), nullptr);
    }
}

// A send whose conversation is deleted while the server holds its answer (the user deletes it, or
// its group is destroyed) completes once, with what became of it: the server took it, so it was
// sent, as the message's status says (an application told "error" would send it again). The
// answer makes neither the conversation nor the message again, and the message may be sent again.
TEST_F(ChatManagerE2E, ASendWhoseConversationIsDeletedMeanwhileCompletesOnceAsSent) {
    auto held = std::make_shared<apitest::Gate>();
    gate = held;
    apitest::Counter arrived;
    // Only this text is held (the clients' other items, receipts say, pass).
    setScript([held, &arrived](const quorvel::pb::Meta& item) {
        if (item.payload().find("cleared while it was sent") != std::string::npos) {
            arrived.add();
            held->pass();
        }
        return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
    });
    auto message = text("bob", "cleared while it was sent");
    Outcome outcome;
    alice.chat->sendMessage(message, nullptr, outcome.completion());
    ASSERT_TRUE(arrived.waitFor(1));  // at the server, its answer held
    Outcome cleared;
    alice.chat->deleteConversation("bob", true, [c = cleared.completion()](std::string, std::shared_ptr<QVError> e) {
        c(nullptr, e);
    });
    ASSERT_TRUE(cleared.wait());
    ASSERT_EQ(cleared.error(), nullptr);
    // Whatever the delete made the store report has reached the main queue by now.
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(outcome.calls(), 0) << "the send completed before the server answered: "
                                  << (outcome.error() ? outcome.error()->errorDescription() : "ok");
    held->open();
    ASSERT_TRUE(outcome.wait()) << "the send never completed";
    EXPECT_EQ(outcome.error(), nullptr) << outcome.error()->errorDescription();
    EXPECT_EQ(outcome.status(), MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(message->status(), MESSAGE_STATUS_SUCCEEDED);
    setScript(nullptr);
    // Nothing more is called. (The marker goes to another conversation on the same send queue,
    // so the held send has ended when it completes.)
    Outcome marker;
    sendAndWait(alice, text("carol", "marker"), marker);
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(outcome.calls(), 1);
    auto conversations = alice.chat->getAllConversations();
    ASSERT_TRUE(conversations);
    for (const auto& c : *conversations) EXPECT_NE(c->conversationId(), "bob") << "the deleted conversation came back";
    for (const auto& c : alice.chat->loadAllConversationsFromDB()) {
        EXPECT_NE(c->conversationId(), "bob") << "the deleted conversation was stored again";
    }
    Outcome again;
    sendAndWait(alice, message, again);
    EXPECT_EQ(again.error(), nullptr);
}

// A slow server in one area holds as many completion forms as the global queue runs at once: a
// text sent meanwhile still completes, and the held forms complete once the server answers.
TEST_F(ChatManagerE2E, ASlowServerInOneAreaStallsNoOtherCompletion) {
    const size_t held = quorvel::platform::globalQueueRunLimit();
    // The server's HTTP workers may be fewer than that on a large machine: only those are waited for.
    const size_t seen = std::min<size_t>(held, 8);
    struct Area {
        const char* name;
        std::function<void()> hold;
        std::function<void(std::shared_ptr<apitest::Counter>)> call;
        std::function<bool(size_t)> waitHeld;
        std::function<void()> release;
    };
    auto& push = server->push();
    auto& groups = server->groups();
    auto& rosters = server->rosters();
    const Area areas[] = {
        {"push options", [&] { push.queueHold(); },
         [&](std::shared_ptr<apitest::Counter> done) {
             alice.client->getPushNotificationOptionsFromServerWithCompletion(
                 [done](std::shared_ptr<QVPushOptions>, std::shared_ptr<QVError>) { done->add(); });
         },
         [&](size_t n) { return push.waitForHeld(n, 20000); }, [&] { push.releaseHeld(); }},
        {"groups", [&] { groups.queueFault(quorvel::localserver::GroupFault::hold()); },
         [&](std::shared_ptr<apitest::Counter> done) {
             alice.client->groupManager()->getJoinedGroupsFromServerWithPage(
                 1, 20, [done](IQVGroupManager::Groups, IQVGroupManager::Error) { done->add(); });
         },
         [&](size_t n) { return groups.waitForHeld(n, 20000); }, [&] { groups.releaseHeld(); }},
        {"contacts", [&] { rosters.queueFault(quorvel::localserver::RosterFault::hold()); },
         [&](std::shared_ptr<apitest::Counter> done) {
             alice.client->contactManager()->getContactsFromServerWithCompletion(
                 [done](std::optional<std::vector<std::string>>, std::shared_ptr<QVError>) { done->add(); });
         },
         [&](size_t n) { return rosters.waitForHeld(n, 20000); }, [&] { rosters.releaseHeld(); }},
    };
    for (const Area& area : areas) {
        SCOPED_TRACE(area.name);
        auto done = std::make_shared<apitest::Counter>();
        struct ReleaseAtEnd {
            const Area& area;
            ~ReleaseAtEnd() { area.release(); }
        } releaseAtEnd{area};
        for (size_t i = 0; i < held; ++i) area.hold();
        for (size_t i = 0; i < held; ++i) area.call(done);
        ASSERT_TRUE(area.waitHeld(seen));
        Outcome sent;
        sendAndWait(alice, text("bob", std::string("past a slow ") + area.name), sent);
        EXPECT_EQ(sent.error(), nullptr);
        EXPECT_EQ(done->count(), 0);  // the server still holds them
        // Requests that reach the server later are held in turn: each is let go as it comes.
        area.release();
        while (done->count() < static_cast<int>(held)) {
            if (area.waitHeld(1)) area.release();
            else ASSERT_TRUE(done->waitFor(static_cast<int>(held)));
        }
    }
}

TEST_F(ChatManagerE2E, AttachmentsAreStagedIntoTheConversationFolder) {
    const std::string folder = folderOf(alice, "bob");
    // The folder is the receive road's: lower-cased user, whatever case was typed at login.
    EXPECT_EQ(alice.chat->getMessageAttachmentPath("bob"), folder);
    EXPECT_TRUE(fs::is_directory(folder));

    // A picture in the buffer folder: re-encoded to JPEG beside the other files, the PNG gone.
    const std::string png = buffer() + "/photo.png";
    writePng(png, 320, 200);
    auto picture = QVImageMessageBody::initWithLocalPath(png, "photo.png");
    auto image = withBody("bob", picture);
    Outcome sent;
    sendAndWait(alice, image, sent);
    EXPECT_EQ(sent.error(), nullptr);
    EXPECT_EQ(sent.status(), MESSAGE_STATUS_SUCCEEDED);
    EXPECT_FALSE(sent.offMain());
    EXPECT_GE(sent.progressCalls(), 1);
    EXPECT_FALSE(fs::exists(png));
    EXPECT_EQ(picture->localPath(), folder + "/photo.jpg");
    EXPECT_EQ(jpegSize(folder + "/photo.jpg"), "192 x 120");  // the default ratio 0.6
    EXPECT_EQ(sizeText(picture->size()), "192 x 120");
    EXPECT_EQ(picture->fileLength(), static_cast<int64_t>(fs::file_size(folder + "/photo.jpg")));
    EXPECT_EQ(picture->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(picture->thumbnailDownloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);

    // Ratio 1 moves the file as it is, under its own name.
    const std::string original = buffer() + "/plain.png";
    writePng(original, 40, 30);
    const std::string bytes = slurp(original);
    auto unchanged = QVImageMessageBody::initWithLocalPath(original, "plain.png");
    unchanged->setCompressionRatio(1.0);
    Outcome kept;
    sendAndWait(alice, withBody("bob", unchanged), kept);
    EXPECT_EQ(kept.error(), nullptr);
    EXPECT_EQ(unchanged->localPath(), folder + "/plain.png");
    EXPECT_EQ(slurp(folder + "/plain.png"), bytes);
    EXPECT_FALSE(fs::exists(original));
    EXPECT_EQ(sizeText(unchanged->size()), "40 x 30");

    // A file made from data lives in the buffer folder and moves too.
    auto data = QVFileMessageBody::initWithData({'n', 'o', 't', 'e', 's'}, "notes.txt");
    const std::string buffered = data->localPath();
    ASSERT_EQ(folderPart(buffered), buffer());
    Outcome filed;
    sendAndWait(alice, withBody("bob", data), filed);
    EXPECT_EQ(filed.error(), nullptr);
    EXPECT_EQ(data->localPath(), folder + "/" + fs::path(buffered).filename().string());
    EXPECT_EQ(slurp(data->localPath()), "notes");

    // A file outside the buffer folder is sent from where it is.
    const std::string outside = dir.path() + "/outside.txt";
    ASSERT_TRUE(quorvel::test::writeFile(outside, "stay"));
    auto loose = QVFileMessageBody::initWithLocalPath(outside, "outside.txt");
    Outcome looseSent;
    sendAndWait(alice, withBody("bob", loose), looseSent);
    EXPECT_EQ(looseSent.error(), nullptr);
    EXPECT_EQ(loose->localPath(), outside);
    EXPECT_EQ(slurp(outside), "stay");
    EXPECT_FALSE(fs::exists(folder + "/outside.txt"));
    EXPECT_EQ(loose->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
}

// A picture sent as it is (ratio 1, or one whose decode fails) is never decoded: its size comes
// from its header alone. A picture whose pixel data is cut short, which no decode could read,
// still reports the size its header states; so does one larger than the send road would decode.
TEST_F(ChatManagerE2E, APictureSentAsItIsTakesItsSizeFromItsHeader) {
    const std::string folder = folderOf(alice, "bob");
    const std::string cutPng = picturefiles::png(320, 200).substr(0, picturefiles::kPngIhdrEnd + 8 + 16);
    const std::string jpeg = picturefiles::jpeg(64, 48);
    const std::string huge = picturefiles::jpegDeclaring(jpeg, 9000, 8000);
    const size_t scan = picturefiles::jpegAfterScanHeader(huge);
    ASSERT_NE(scan, std::string::npos);
    struct Row {
        const char* name;
        std::string bytes;
        double ratio;
        const char* size;
    };
    const Row rows[] = {
        {"PNG 40 x 30", picturefiles::png(40, 30), 1.0, "40 x 30"},
        {"JPEG 64 x 48", jpeg, 1.0, "64 x 48"},
        {"PNG 320 x 200 whose image data is cut short", cutPng, 1.0, "320 x 200"},
        {"the same PNG at ratio 0.6: its decode fails, it goes as it is", cutPng, 0.6, "320 x 200"},
        {"JPEG declaring 9000 x 8000, its scan cut off", huge.substr(0, scan + 16), 1.0, "9000 x 8000"},
        {"a JPEG start followed by noise", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF") + std::string(60, '\x5A'), 1.0,
         "0 x 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_GT(row.bytes.size(), 20u);
        auto picture = QVImageMessageBody::initWithData(std::vector<uint8_t>(row.bytes.begin(), row.bytes.end()));
        picture->setCompressionRatio(row.ratio);
        const std::string buffered = picture->localPath();
        ASSERT_EQ(folderPart(buffered), buffer());
        Outcome sent;
        sendAndWait(alice, withBody("bob", picture), sent);
        EXPECT_EQ(sent.error(), nullptr);
        // Moved as it is, under its own name.
        EXPECT_EQ(picture->localPath(), folder + "/" + fs::path(buffered).filename().string());
        EXPECT_EQ(slurp(picture->localPath()), row.bytes);
        EXPECT_EQ(sizeText(picture->size()), row.size);
    }
}

TEST_F(ChatManagerE2E, AStagedJpegOfAnotherMessageIsNeverOverwritten) {
    const std::string folder = alice.chat->getMessageAttachmentPath("bob");
    ASSERT_FALSE(folder.empty());
    // photo.jpg of an earlier message is already in the conversation folder.
    ASSERT_TRUE(quorvel::test::writeFile(folder + "/photo.jpg", "earlier message"));
    const std::string png = buffer() + "/photo.png";
    writePng(png, 64, 48);
    auto picture = QVImageMessageBody::initWithLocalPath(png, "photo.png");
    auto message = withBody("bob", picture);
    // Staged directly: the send road runs the same step before the core call.
    alice.chat->_checkMessageBeforeSend(message);
    EXPECT_EQ(slurp(folder + "/photo.jpg"), "earlier message");
    EXPECT_EQ(picture->localPath(), png);
    EXPECT_TRUE(isFile(png));
}

TEST_F(ChatManagerE2E, WithoutACompletionTheOutcomeGoesToTheDelegates) {
    auto message = text("bob", "no blocks");
    alice.chat->sendMessage(message, nullptr, nullptr);
    const std::string id = alice.events->waitForPrefix("didMessageStatusChanged ");
    ASSERT_FALSE(id.empty());
    const auto calls = alice.events->calls();
    const std::string current = "messageStatusDidChange " + id.substr(std::string("didMessageStatusChanged ").size());
    const auto a = std::find(calls.begin(), calls.end(), current);
    const auto b = std::find(calls.begin(), calls.end(), id);
    ASSERT_NE(a, calls.end());
    EXPECT_LT(a, b);
    EXPECT_EQ(message->status(), MESSAGE_STATUS_SUCCEEDED);

    // With only a progress block: progress on the main queue, the outcome to the delegates.
    const std::string png = buffer() + "/progress.png";
    writePng(png, 64, 64);
    auto image = withBody("bob", QVImageMessageBody::initWithLocalPath(png, "progress.png"));
    Outcome progressOnly;
    alice.chat->sendMessage(image, progressOnly.progress(), nullptr);
    ASSERT_TRUE(alice.events->waitFor("didMessageStatusChanged", image));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_GE(progressOnly.progressCalls(), 1);
    EXPECT_FALSE(progressOnly.offMain());
    EXPECT_FALSE(alice.events->wrongQueue());
}

TEST_F(ChatManagerE2E, RefusedSendsCompleteWithTheirErrors) {
    // Logged out: 201 and the message is failed, not delivering for ever.
    User carol;
    ASSERT_TRUE(server->createAccount(kApp, "carol", "carol-pw"));
    start(carol, "carol", "carol-pw", DispatchQueue::main(), false);
    auto message = QVMessage::initWithConversationID("bob", "carol", "bob", QVTextMessageBody::initWithText("hi"),
                                                     std::nullopt);
    Outcome loggedOut;
    carol.chat->sendMessage(message, nullptr, loggedOut.completion());
    ASSERT_TRUE(loggedOut.wait());
    ASSERT_NE(loggedOut.error(), nullptr);
    EXPECT_EQ(loggedOut.error()->code(), 201);
    EXPECT_EQ(loggedOut.error()->errorDescription(), "Not login");
    EXPECT_EQ(loggedOut.message(), message);
    EXPECT_EQ(message->status(), MESSAGE_STATUS_FAILED);
    EXPECT_EQ(loggedOut.status(), MESSAGE_STATUS_FAILED);
    Outcome resent;
    carol.chat->resendMessage(message, nullptr, resent.completion());
    ASSERT_TRUE(resent.wait());
    EXPECT_EQ(message->status(), MESSAGE_STATUS_FAILED);

    // No message at all.
    Outcome none;
    alice.chat->sendMessage(nullptr, nullptr, none.completion());
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.message(), nullptr);
    ASSERT_NE(none.error(), nullptr);
    EXPECT_EQ(none.error()->code(), 500);
    EXPECT_EQ(none.error()->errorDescription(), "Invalid message");

    // A message over no core message.
    auto empty = qvsdk::QVMessageSeam::initWithCoreMessage(nullptr);
    Outcome hollow;
    alice.chat->sendMessage(empty, nullptr, hollow.completion());
    ASSERT_TRUE(hollow.wait());
    EXPECT_EQ(hollow.message(), empty);
    ASSERT_NE(hollow.error(), nullptr);
    EXPECT_EQ(hollow.error()->code(), 500);
    EXPECT_EQ(hollow.error()->errorDescription(), "Message invalid");

    // A core code outside the public list becomes 1 and keeps the core's text.
    setScript([](const quorvel::pb::Meta&) {
        quorvel::localserver::ChatService::ScriptedAnswer answer;
        answer.code = quorvel::pb::Status::FAIL;
        answer.reason = "message recall disabled";
        return std::optional(answer);
    });
    Outcome refused;
    auto blocked = text("bob", "refused");
    sendAndWait(alice, blocked, refused);
    ASSERT_NE(refused.error(), nullptr);
    EXPECT_EQ(refused.error()->code(), 1);
    EXPECT_EQ(refused.error()->errorDescription(),
              quorvel::QVError(quorvel::QVError::SERVICE_NOT_ENABLED).mDescription);
    EXPECT_FALSE(refused.error()->errorDescription().empty());
    EXPECT_EQ(blocked->status(), MESSAGE_STATUS_FAILED);
}

TEST_F(ChatManagerE2E, SendsTheClientRefusesEndFailedAndNeverReachTheServer) {
    // Each is answered on the client: the completion's error, the message failed (never left
    // delivering), and no item on the wire.
    struct Case {
        const char* name;
        const char* conversation;
        const char* from;
        const char* to;
        const char* description;
    } cases[] = {{"another sender", "bob", "carol", "bob", "Message is invalid"},
                 {"no recipient", "", "alice", "", "The message has no recipient."},
                 {"a blank recipient", "bob", "alice", " \t", "The message has no recipient."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = itemsOf("alice").size();
        auto message = QVMessage::initWithConversationID(c.conversation, c.from, c.to,
                                                         QVTextMessageBody::initWithText("refused"), std::nullopt);
        Outcome refused;
        sendAndWait(alice, message, refused);
        ASSERT_NE(refused.error(), nullptr);
        EXPECT_EQ(refused.error()->code(), 500);
        EXPECT_EQ(refused.error()->errorDescription(), c.description);
        EXPECT_EQ(refused.status(), MESSAGE_STATUS_FAILED);
        EXPECT_EQ(message->status(), MESSAGE_STATUS_FAILED);
        EXPECT_EQ(itemsOf("alice").size(), before);
    }
}

// --- the log ---

// The text of every log file under `root` and in the log's folder (the live and rotated core
// logs, the media layer's logs), by path.
std::vector<std::pair<std::string, std::string>> logFileTexts(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> out;
    auto isLogName = [](const std::string& name) {
        return name.rfind(quorvel::LOG_FILE_BASE_NAME, 0) == 0 || name.rfind("QMediaLog", 0) == 0 ||
               (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0);
    };
    std::vector<std::string> folders{root, quorvel::QVLog::getInstance()->logPath()};
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec) || !isLogName(it->path().filename().string())) continue;
            out.emplace_back(it->path().string(), slurp(it->path().string()));
        }
    }
    return out;
}

TEST_F(ChatManagerE2E, NoMessageTextExtensionValueOrTokenReachesALogFile) {
    // At the default level (debug: the wire is dumped) and through both sides of the conversation.
    ASSERT_EQ(quorvel::QVLog::getInstance()->getLogLevel(), quorvel::QVLog::QVLogLevelDebug);
    const std::string words = "Hello bob, the word is amaranth-5521";
    const std::string extValue = "ext-value-fennel-8812";
    QVDictionary ext;
    ext["topic"] = QVValue(extValue);
    auto message = text("bob", words, ext);
    Outcome sent;
    sendAndWait(alice, message, sent);
    ASSERT_EQ(sent.error(), nullptr);
    ASSERT_FALSE(bob.events->waitForPrefix("messagesDidReceive ").empty());
    auto location = withBody("bob", QVLocationMessageBody::initWithLatitude(48.123456, 2.654321, "Quai Saint-Bernard"));
    Outcome placed;
    sendAndWait(alice, location, placed);
    ASSERT_EQ(placed.error(), nullptr);
    std::string token;
    auto* core = qvsdk::QVClientSeam::coreClient(*alice.client);
    ASSERT_NE(core, nullptr);
    core->getUserToken(token, false);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(quorvel::QVLog::getInstance()->flush());

    const auto files = logFileTexts(dir.path());
    ASSERT_FALSE(files.empty());
    bool anyDump = false;
    for (const auto& [path, text] : files) {
        SCOPED_TRACE(path);
        for (const std::string& secret : {words, std::string("amaranth"), extValue, std::string("Quai Saint"),
                                          std::string("48.123456"), token, std::string("alice-pw")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
        anyDump = anyDump || text.find("SEND:") != std::string::npos;
    }
    // The wire was dumped: its structure is what the log keeps.
    EXPECT_TRUE(anyDump);
}

// --- the other side ---

TEST_F(ChatManagerE2E, TheReceiverGetsDownloadsReceiptsAndRecalls) {
    // A picture made from data (its buffer file has no extension: the JPEG keeps the bare name).
    const std::string png = dir.path() + "/source.png";
    writePng(png, 120, 80);
    const std::string pngBytes = slurp(png);
    auto picture = QVImageMessageBody::initWithData(std::vector<uint8_t>(pngBytes.begin(), pngBytes.end()));
    auto image = withBody("bob", picture);
    Outcome sent;
    sendAndWait(alice, image, sent);
    ASSERT_EQ(sent.error(), nullptr);
    const std::string staged = picture->localPath();
    EXPECT_EQ(folderPart(staged), folderOf(alice, "bob"));
    EXPECT_EQ(staged.find('.', staged.rfind('/')), std::string::npos);
    EXPECT_EQ(jpegSize(staged), "72 x 48");

    // Bob hears it under both names, on his own queue, current name first.
    const std::string id = image->messageId();
    ASSERT_TRUE(bob.events->waitFor("didReceiveMessages " + id));
    auto calls = bob.events->calls();
    EXPECT_LT(std::find(calls.begin(), calls.end(), "messagesDidReceive " + id),
              std::find(calls.begin(), calls.end(), "didReceiveMessages " + id));
    EXPECT_FALSE(bob.events->wrongQueue());
    std::shared_ptr<QVMessage> received;
    for (const auto& m : bob.events->received()) {
        if (m->messageId() == id) received = m;
    }
    ASSERT_NE(received, nullptr);

    // Bob's own thumbnail download (automatic on receipt) ends first: the core leaves a second
    // request for a body being downloaded to the first one.
    ASSERT_TRUE(bob.events->waitForCount("messageAttachmentStatusDidChange " + id, 2));
    // Two changes need not be its end (a slow run saw the second request land while it ran).
    ASSERT_TRUE(quorvel::test::eventually([&] {
        auto body = std::dynamic_pointer_cast<QVImageMessageBody>(received->body());
        return body && body->thumbnailDownloadStatus() == DOWNLOAD_STATUS_SUCCEEDED;
    }, 30000));
    // Both downloads bring the sent bytes.
    Outcome thumbnail, attachment;
    bob.chat->downloadMessageThumbnail(received, thumbnail.progress(), thumbnail.completion());
    ASSERT_TRUE(thumbnail.wait());
    EXPECT_EQ(thumbnail.error(), nullptr);
    bob.chat->downloadMessageAttachment(received, attachment.progress(), attachment.completion());
    ASSERT_TRUE(attachment.wait());
    EXPECT_EQ(attachment.error(), nullptr);
    EXPECT_FALSE(thumbnail.offMain() || attachment.offMain());
    auto got = std::dynamic_pointer_cast<QVImageMessageBody>(attachment.message()->body());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(folderPart(got->localPath()), folderOf(bob, "alice"));
    // The receive road's folder is the one the send road stages into.
    EXPECT_EQ(bob.chat->getMessageAttachmentPath("alice"), folderOf(bob, "alice"));
    EXPECT_EQ(runCommand("cmp -s '" + staged + "' '" + got->localPath() + "'"), 0);
    EXPECT_EQ(runCommand("cmp -s '" + staged + "' '" + got->thumbnailLocalPath() + "'"), 0);
    // Downloads never touch the status.
    EXPECT_EQ(received->status(), attachment.message()->status());

    // Bob's read receipt reaches alice; a receipt for an outgoing message sends nothing.
    Outcome own;
    alice.chat->sendMessageReadAck(image, own.completion());
    ASSERT_TRUE(own.wait());
    EXPECT_EQ(own.error(), nullptr);
    Outcome ack;
    bob.chat->sendMessageReadAck(received, ack.completion());
    ASSERT_TRUE(ack.wait());
    EXPECT_EQ(ack.error(), nullptr);
    EXPECT_EQ(ack.message(), received);
    ASSERT_TRUE(alice.events->waitFor("messagesDidRead " + id));
    EXPECT_TRUE(itemsOf("alice", quorvel::pb::MessageBody::READ_ACK).empty());
    EXPECT_EQ(itemsOf("bob", quorvel::pb::MessageBody::READ_ACK).size(), 1u);

    // A recall reaches bob under its one name.
    auto note = text("bob", "take this back");
    Outcome noted;
    sendAndWait(alice, note, noted);
    ASSERT_TRUE(bob.events->waitFor("didReceiveMessages " + note->messageId()));
    Outcome recalled;
    alice.chat->recallMessage(note, recalled.completion());
    ASSERT_TRUE(recalled.wait());
    EXPECT_EQ(recalled.error(), nullptr);
    EXPECT_EQ(recalled.message(), note);
    ASSERT_TRUE(bob.events->waitFor("messagesDidRecall " + note->messageId()));
    ASSERT_TRUE(apitest::drain(bobQueue));
    Names aboutNote;
    for (const auto& call : bob.events->calls()) {
        if (call.size() > note->messageId().size() &&
            call.compare(call.size() - note->messageId().size(), std::string::npos, note->messageId()) == 0) {
            aboutNote.push_back(call);
        }
    }
    const std::string noteId = note->messageId();
    EXPECT_EQ(aboutNote, (Names{"messagesDidReceive " + noteId, "didReceiveMessages " + noteId,
                                "messagesDidRecall " + noteId}));
    EXPECT_FALSE(alice.events->wrongQueue());
    EXPECT_FALSE(bob.events->wrongQueue());
}

// A user store replaced by bytes that are no database: the login fails with the store's own
// words (a database error, not a login the application then sends into nowhere), the user is not
// logged in, and the file stays as it was.
TEST_F(ChatManagerE2E, ALoginOverAStoreThatIsNoDatabaseFailsWithTheStoresError) {
    User dora;
    ASSERT_TRUE(server->createAccount(kApp, "dora", "dora-pw"));
    dora.work = dir.path() + "/dora-work";
    const std::string file = dora.work + "/quorvelDB/dora.db";
    fs::create_directories(dora.work + "/quorvelDB");
    std::string noise(16384, '\0');
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    ASSERT_TRUE(quorvel::test::writeFile(file, noise));
    auto options = QVOptions::init();
    options->setupAppkey(kApp);
    options->setWorkPath(dora.work);
    options->setEnableDnsConfig(false);
    options->setChatServer(server->host());
    options->setChatPort(server->chatPort());
    options->setRestServer(server->restUrl());
    options->setUsingHttps(false);
    options->setIsAutoLogin(false);
    dora.client = qvsdk::QVClientSeam::makeClient();
    ASSERT_EQ(dora.client->initializeSDKWithOptions(options), nullptr);
    auto error = dora.client->loginWithUsernamePassword("dora", "dora-pw");
    ASSERT_NE(error, nullptr) << "the login over a damaged store was taken as fine";
    EXPECT_EQ(error->code(), quorvel::QVError::DATABASE_ERROR);
    EXPECT_NE(error->errorDescription().find("not a database"), std::string::npos) << error->errorDescription();
    EXPECT_FALSE(dora.client->isLoggedIn());
    EXPECT_TRUE(slurp(file) == noise);
}

TEST_F(ChatManagerE2E, WithAutomaticTransferOffADownloadCallsNothing) {
    User dora;
    ASSERT_TRUE(server->createAccount(kApp, "dora", "dora-pw"));
    // Started by hand: the option is read at start-up.
    auto options = QVOptions::init();
    options->setupAppkey(kApp);
    dora.work = dir.path() + "/dora-work";
    options->setWorkPath(dora.work);
    options->setEnableDnsConfig(false);
    options->setChatServer(server->host());
    options->setChatPort(server->chatPort());
    options->setRestServer(server->restUrl());
    options->setUsingHttps(false);
    options->setIsAutoLogin(false);
    options->setIsAutoTransferMessageAttachments(false);
    dora.client = qvsdk::QVClientSeam::makeClient();
    ASSERT_EQ(dora.client->initializeSDKWithOptions(options), nullptr);
    ASSERT_EQ(dora.client->loginWithUsernamePassword("dora", "dora-pw"), nullptr);
    dora.chat = std::dynamic_pointer_cast<QVChatManager>(dora.client->chatManager());
    ASSERT_NE(dora.chat, nullptr);

    auto body = QVFileMessageBody::initWithLocalPath(dir.path() + "/nothing.bin", "nothing.bin");
    auto message = QVMessage::initWithConversationID("alice", "alice", "dora", body, std::nullopt);
    message->setDirection(DIRECTION_RECEIVE);
    Outcome download;
    const auto before = message.use_count();
    dora.chat->downloadMessageAttachment(message, download.progress(), download.completion());
    // The task let go of the message once the core call returned; a completion the core would
    // have posted then comes before the marker's, which passes the same two queues after it.
    for (int i = 0; i < 2000 && message.use_count() != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(message.use_count(), before);
    Outcome marker;
    dora.chat->sendMessage(QVMessage::initWithConversationID("alice", "dora", "alice",
                                                             QVTextMessageBody::initWithText("marker"), std::nullopt),
                           nullptr, marker.completion());
    ASSERT_TRUE(marker.wait());
    EXPECT_EQ(download.calls(), 0);
    EXPECT_EQ(download.progressCalls(), 0);
    dora.client->logout(false);
}

// --- two downloads of one message ---

// What a download's completion saw when it ran: its error and the body as it stood then.
struct DownloadSeen {
    int calls = 0;
    std::shared_ptr<QVError> error;
    int status = -1;
    std::string localPath;
    std::string bytes;  // of the file at the local path ("<none>" when there is none)
};

std::string fileBytes(const std::string& path) { return isFile(path) ? slurp(path) : std::string("<none>"); }

// Bob's automatic thumbnail download of a received picture and his own download of the picture
// run on one message. The thumbnail task is held until his download has begun (its completion
// is made by then), and the server answers the picture's request only once the thumbnail's
// outcome was reported: to the delegates (which is where an automatic download reports) or, if
// it went astray, to his download's completion. That completion must report its own request:
// the file in place and the status succeeded, or the server's refusal.
TEST_F(ChatManagerE2E, AnAttachmentDownloadHearsItsOwnOutcomeNeverTheAutomaticThumbnails) {
    using Core = quorvel::QVChatManager;
    struct Row {
        const char* name;
        std::optional<int> fileAnswer;  // the server's answer to the picture's request (none: the file)
    };
    const Row rows[] = {{"the picture arrives", std::nullopt}, {"the server answers 404 for the picture", 404}};
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::string heldThumbnailOf;   // the message whose thumbnail task was held
        bool attachmentStarted = false;
        int endedDownloads = 0;        // download tasks (thumbnail and attachment) that ended
        bool thumbnailReported = false;  // the delegates heard the thumbnail's success
        bool timedOut = false;
        DownloadSeen seen;
        // Waits under `lock` for `ready`; notes a hang.
        void waitFor(std::unique_lock<std::mutex>& held, const std::function<bool()>& ready) {
            if (!changed.wait_for(held, kLimit, ready)) timedOut = true;
        }
    };
    // The delegate that notes when the thumbnail's success was reported to the delegates.
    class ThumbnailWatch : public QVChatManagerDelegate {
    public:
        explicit ThumbnailWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void messageAttachmentStatusDidChange(const std::shared_ptr<QVMessage>& m,
                                              const std::shared_ptr<QVError>&) override {
            auto body = std::dynamic_pointer_cast<QVImageMessageBody>(m->body());
            if (!body || body->thumbnailDownloadStatus() != DOWNLOAD_STATUS_SUCCEEDED) return;
            std::lock_guard<std::mutex> g(shared_->lock);
            shared_->thumbnailReported = true;
            shared_->changed.notify_all();
        }

    private:
        std::shared_ptr<Shared> shared_;
    };
    const std::string png = picturefiles::png(120, 80);
    ASSERT_FALSE(png.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto shared = std::make_shared<Shared>();
        Core::setDownloadHookForTesting([shared](const Core&, Core::DownloadStep step, const std::string& id,
                                                 bool thumbnail) {
            std::unique_lock<std::mutex> g(shared->lock);
            if (step == Core::DownloadStep::ENDED) {
                ++shared->endedDownloads;
            } else if (!thumbnail) {
                shared->attachmentStarted = true;
            } else {
                shared->heldThumbnailOf = id;
                shared->waitFor(g, [&] { return shared->attachmentStarted; });
            }
            shared->changed.notify_all();
        });
        server->files().setScript([shared, answer = row.fileAnswer](
                                      const quorvel::localserver::FileRequest& r) -> std::optional<int> {
            if (r.method != "GET" || !r.thumbnail.empty()) return std::nullopt;
            std::unique_lock<std::mutex> g(shared->lock);
            shared->waitFor(g, [&] { return shared->thumbnailReported || shared->seen.calls > 0; });
            return answer;
        });
        auto watch = std::make_shared<ThumbnailWatch>(shared);
        bob.chat->addDelegate(watch, bobQueue);
        struct Cleanup {
            quorvel::localserver::FileService& files;
            std::shared_ptr<QVChatManager> chat;
            std::shared_ptr<ThumbnailWatch> watch;
            ~Cleanup() {
                Core::setDownloadHookForTesting(nullptr);
                files.setScript(nullptr);
                chat->removeDelegate(watch);
            }
        } cleanup{server->files(), bob.chat, watch};

        auto picture = QVImageMessageBody::initWithData(std::vector<uint8_t>(png.begin(), png.end()));
        picture->setCompressionRatio(1.0);
        auto image = withBody("bob", picture);
        Outcome sent;
        sendAndWait(alice, image, sent);
        ASSERT_EQ(sent.error(), nullptr);
        const std::string id = image->messageId();
        ASSERT_TRUE(bob.events->waitFor("messagesDidReceive " + id));
        std::shared_ptr<QVMessage> received;
        for (const auto& m : bob.events->received()) {
            if (m->messageId() == id) received = m;
        }
        ASSERT_NE(received, nullptr);

        // Notes what the body reads when the completion runs.
        auto completion = [shared](std::shared_ptr<QVMessage> m, std::shared_ptr<QVError> error) {
            auto body = std::dynamic_pointer_cast<QVImageMessageBody>(m ? m->body() : nullptr);
            std::lock_guard<std::mutex> g(shared->lock);
            DownloadSeen& seen = shared->seen;
            if (++seen.calls == 1) {
                seen.error = std::move(error);
                seen.status = body ? body->downloadStatus() : -1;
                seen.localPath = body ? body->localPath() : std::string();
                seen.bytes = fileBytes(seen.localPath);
            }
            shared->changed.notify_all();
        };
        bob.chat->downloadMessageAttachment(received, nullptr, completion);
        std::unique_lock<std::mutex> g(shared->lock);
        // Both tasks end (their outcomes are posted by then), and the completion has run.
        shared->waitFor(g, [&] { return shared->endedDownloads >= 2 && shared->seen.calls > 0; });
        EXPECT_FALSE(shared->timedOut);
        EXPECT_EQ(shared->heldThumbnailOf, id);
        const DownloadSeen seen = shared->seen;
        g.unlock();
        ASSERT_EQ(seen.calls, 1);
        if (!row.fileAnswer) {
            EXPECT_EQ(seen.error, nullptr) << seen.error->errorDescription();
            EXPECT_EQ(seen.status, DOWNLOAD_STATUS_SUCCEEDED);
            EXPECT_EQ(folderPart(seen.localPath), folderOf(bob, "alice"));
            EXPECT_TRUE(seen.bytes == png) << (seen.bytes == "<none>" ? "no" : "another") << " file at "
                                           << seen.localPath << " when the completion said ok";
        } else {
            ASSERT_NE(seen.error, nullptr) << "the refused download was reported as done";
            EXPECT_EQ(seen.error->code(), quorvel::QVError::FILE_DOWNLOAD_FAILED);
            EXPECT_EQ(seen.status, DOWNLOAD_STATUS_FAILED);
            EXPECT_EQ(seen.bytes, "<none>");
        }
        // The thumbnail came all the same, and the delegates heard of it.
        auto body = std::dynamic_pointer_cast<QVImageMessageBody>(received->body());
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->thumbnailDownloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
        EXPECT_TRUE(fileBytes(body->thumbnailLocalPath()) == png) << body->thumbnailLocalPath();
        ASSERT_TRUE(apitest::drain(bobQueue));
        std::lock_guard<std::mutex> heard(shared->lock);
        EXPECT_TRUE(shared->thumbnailReported);
        EXPECT_EQ(shared->seen.calls, 1);
    }
}

// A receiver that downloads every picture from messagesDidReceive, with the default options
// (automatic thumbnail downloads on): each completion that says ok finds the picture's bytes at
// the body's local path and the body's status succeeded.
TEST_F(ChatManagerE2E, EveryOkOfADownloadFromTheReceiveEventFindsThePictureInPlace) {
    constexpr int kPictures = 60;
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, std::vector<DownloadSeen>> byId;  // every completion of every download
        int completions = 0;
    };
    class Downloader : public QVChatManagerDelegate {
    public:
        Downloader(std::weak_ptr<QVChatManager> chat, std::shared_ptr<Seen> seen)
            : chat_(std::move(chat)), seen_(std::move(seen)) {}
        void messagesDidReceive(const MessageList& messages) override {
            auto chat = chat_.lock();
            if (!chat) return;
            for (const auto& m : messages) {
                if (!std::dynamic_pointer_cast<QVImageMessageBody>(m->body())) continue;
                auto completion = [seen = seen_, id = m->messageId()](std::shared_ptr<QVMessage> message,
                                                                      std::shared_ptr<QVError> error) {
                    auto body = std::dynamic_pointer_cast<QVImageMessageBody>(message ? message->body() : nullptr);
                    DownloadSeen one;
                    one.calls = 1;
                    one.error = std::move(error);
                    one.status = body ? body->downloadStatus() : -1;
                    one.localPath = body ? body->localPath() : std::string();
                    one.bytes = fileBytes(one.localPath);
                    std::lock_guard<std::mutex> g(seen->lock);
                    seen->byId[id].push_back(std::move(one));
                    ++seen->completions;
                    seen->changed.notify_all();
                };
                chat->downloadMessageAttachment(m, nullptr, completion);
            }
        }

    private:
        std::weak_ptr<QVChatManager> chat_;
        std::shared_ptr<Seen> seen_;
    };
    auto seen = std::make_shared<Seen>();
    auto downloader = std::make_shared<Downloader>(bob.chat, seen);
    bob.chat->addDelegate(downloader, bobQueue);

    const std::string png = picturefiles::png(64, 48);
    ASSERT_FALSE(png.empty());
    std::vector<std::shared_ptr<Outcome>> sends;
    std::vector<std::shared_ptr<QVMessage>> images;
    for (int i = 0; i < kPictures; ++i) {
        auto picture = QVImageMessageBody::initWithData(std::vector<uint8_t>(png.begin(), png.end()));
        picture->setCompressionRatio(1.0);  // sent as it is
        images.push_back(withBody("bob", picture));
        sends.push_back(std::make_shared<Outcome>());
        alice.chat->sendMessage(images.back(), nullptr, sends.back()->completion());
    }
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_TRUE(sends[i]->wait()) << i;
        ASSERT_EQ(sends[i]->error(), nullptr) << i;
    }
    {
        std::unique_lock<std::mutex> g(seen->lock);
        ASSERT_TRUE(seen->changed.wait_for(g, kLimit * 2, [&] { return seen->completions >= kPictures; }))
            << seen->completions << " of " << kPictures << " downloads completed";
    }
    ASSERT_TRUE(apitest::drain(bobQueue));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    bob.chat->removeDelegate(downloader);
    std::lock_guard<std::mutex> g(seen->lock);
    EXPECT_EQ(seen->completions, kPictures);
    int misreported = 0;
    for (const auto& image : images) {
        SCOPED_TRACE(image->messageId());
        const auto it = seen->byId.find(image->messageId());
        ASSERT_NE(it, seen->byId.end());
        ASSERT_EQ(it->second.size(), 1u);
        const DownloadSeen& one = it->second.front();
        EXPECT_EQ(one.error, nullptr);
        if (one.error) continue;
        const bool inPlace = one.status == DOWNLOAD_STATUS_SUCCEEDED && one.bytes == png;
        if (!inPlace) ++misreported;
        EXPECT_TRUE(inPlace) << "ok with status " << one.status << " and " << (one.bytes == "<none>" ? "no" : "another")
                             << " file at " << one.localPath;
    }
    EXPECT_EQ(misreported, 0);
}

// --- conversations, import, update, history ---

// Waits for one completion of the operation and describes its error ("ok" or "code text").
std::string errorText(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : std::string("ok");
}
std::string waitError(const std::function<void(IQVChatManager::ErrorCompletion)>& operation) {
    Outcome outcome;
    auto completion = outcome.completion();
    operation([completion](std::shared_ptr<QVError> error) { completion(nullptr, std::move(error)); });
    if (!outcome.wait()) return "<no completion>";
    return (outcome.offMain() ? "<off main> " : "") + errorText(outcome.error());
}

TEST_F(ChatManagerE2E, ConversationOperationsTable) {
    // Two messages to bob make the conversation; carol is started but never logged in.
    for (const char* words : {"first", "second"}) {
        Outcome o;
        sendAndWait(alice, text("bob", words), o);
        ASSERT_EQ(o.error(), nullptr);
    }
    User carol;
    ASSERT_TRUE(server->createAccount(kApp, "carol", "carol-pw"));
    start(carol, "carol", "carol-pw", DispatchQueue::main(), false);
    auto& chat = *alice.chat;
    const std::string db = alice.work + "/quorvelDB/alice.db";
    auto sql = [&](const std::string& query) {
        std::string out;
        runCommand("sqlite3 -batch -cmd '.timeout 10000' '" + db + "' \"" + query + "\" 2>&1", &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    auto ids = [](const std::optional<IQVChatManager::ConversationList>& list) {
        if (!list) return std::string("none");
        Names names;
        for (const auto& c : *list) names.push_back(c->conversationId() + ":" + std::to_string(c->type()));
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
        return out.empty() ? std::string("empty") : out;
    };
    auto coreMessage = [](const std::string& id, const std::string& words) {
        auto m = std::make_shared<quorvel::QVMessage>(id, quorvel::QVMessage::CHAT_TYPE_CHAT);
        m->setFrom("erin");
        m->setTo("alice");
        m->setConversationId("erin");
        m->setMsgDirection(quorvel::QVMessage::DIRECTION_RECEIVE);
        m->addBody(std::shared_ptr<quorvel::QVMessageBody>(std::make_shared<quorvel::QVTextMessageBody>(words)));
        return qvsdk::QVMessageSeam::initWithCoreMessage(m);
    };
    auto hollow = qvsdk::QVMessageSeam::initWithCoreMessage(nullptr);
    auto history = [&](const std::string& peer, const std::string& start, int size) {
        std::shared_ptr<QVError> error;
        auto page = bob.chat->fetchHistoryMessagesFromServer(peer, 0, start, size, &error);
        if (!page) return "none, " + errorText(error);
        std::string out;
        for (const auto& m : page->list) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            out += (body ? body->text() : std::string("?")) + " ";
        }
        return out + (page->cursor.empty() ? "end" : "more") + ", " + errorText(error);
    };
    std::string cursor;

    struct Check {
        std::string name;
        std::function<std::string()> run;
        std::string expected;
    };
    const std::vector<Check> checks = {
        {"conversations while logged in", [&] { return ids(chat.getAllConversations()); }, "bob:0"},
        {"conversations logged out", [&] { return ids(carol.chat->getAllConversations()); }, "none"},
        {"stored conversations logged out", [&] { return ids(carol.chat->loadAllConversationsFromDB()); }, "empty"},
        {"stored conversations", [&] { return ids(chat.loadAllConversationsFromDB()); }, "bob:0"},
        {"type 7 is one-to-one", [&] { return std::to_string(chat.getConversation("zed", 7, true)->type()); }, "0"},
        {"type 1 is a group", [&] { return std::to_string(chat.getConversation("g1", 1, true)->type()); }, "1"},
        {"empty id", [&] { return std::string(chat.getConversation("", 0, true) ? "made" : "null"); }, "null"},
        {"missing, not made", [&] { return std::string(chat.getConversation("nobody", 0, false) ? "made" : "null"); },
         "null"},
        {"delete with an empty id",
         [&] {
             Outcome o;
             std::string id = "<none>";
             chat.deleteConversation("", true, [&, c = o.completion()](std::string conversationId,
                                                                        std::shared_ptr<QVError> e) {
                 id = conversationId;
                 c(nullptr, e);
             });
             o.wait();
             return "'" + id + "' " + errorText(o.error()) + " " + sql("SELECT COUNT(*) FROM conversation WHERE id='bob'");
         },
         "'' ok 1"},
        {"delete a list without conversations",
         [&] {
             const std::string e = waitError([&](auto c) { chat.deleteConversations({nullptr}, true, c); });
             return e + " " + sql("SELECT COUNT(*) FROM conversation WHERE id='bob'");
         },
         "ok 1"},
        {"delete logged out", [&] { return waitError([&](auto c) { carol.chat->deleteConversations({}, true, c); }); },
         "201 Not login"},
        {"older delete-list logged out", [&] { return std::to_string(carol.chat->deleteConversations({}, true)); },
         "0"},
        {"import a list without messages",
         [&] {
             const std::string e = waitError([&](auto c) { chat.importMessages({nullptr, hollow}, c); });
             return e + " " + sql("SELECT COUNT(*) FROM message WHERE conversation='erin'");
         },
         "ok 0"},
        {"import messages",
         [&] {
             const std::string e = waitError([&](auto c) {
                 chat.importMessages({coreMessage("900001", "imported one"), coreMessage("900002", "two")}, c);
             });
             return e + " " + sql("SELECT msgid FROM message WHERE conversation='erin' ORDER BY msgid");
         },
         "ok 900001\n900002"},
        {"older import", [&] { return std::to_string(chat.importMessages({coreMessage("900003", "three")})); }, "1"},
        {"import conversations",
         [&] {
             auto conversation = qvsdk::QVConversationSeam::make(std::make_shared<quorvel::QVConversation>(
                 "imported", quorvel::QVConversation::CONVERSATION_TYPE_GROUP_CHAT, ""));
             const std::string e = waitError(
                 [&](auto c) { chat.importConversations(IQVChatManager::ConversationList{conversation, nullptr}, c); });
             return e + " " + sql("SELECT type FROM conversation WHERE id='imported'");
         },
         "ok 1"},
        {"update a message",
         [&] {
             auto m = coreMessage("900001", "imported one");
             m->setIsRead(true);
             Outcome o;
             chat.updateMessage(m, o.completion());
             o.wait();
             return errorText(o.error()) + " " + sql("SELECT isread FROM message WHERE msgid='900001'");
         },
         "ok 1"},
        {"update no message",
         [&] {
             Outcome o;
             chat.updateMessage(nullptr, o.completion());
             o.wait();
             return errorText(o.error());
         },
         "500 Invalid message"},
        {"older update of nothing",
         [&] { return std::to_string(chat.updateMessage(nullptr)) + std::to_string(chat.updateMessage(hollow)); },
         "00"},
        {"the database refuses",
         [&] {
             sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON message BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                 "CREATE TRIGGER refuse_insert BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'refused'); END;");
             auto m = coreMessage("900002", "two");
             Outcome o;
             chat.updateMessage(m, o.completion());
             o.wait();
             const std::string imported =
                 waitError([&](auto c) { chat.importMessages({coreMessage("900009", "refused")}, c); });
             sql("DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;");
             return errorText(o.error()) + ", " + imported;
         },
         "3 Database operation failed, 3 Database operation failed"},
        {"history, first page", [&] { return history("alice", "", 1); }, "second more, ok"},
        {"history logged out",
         [&] {
             std::shared_ptr<QVError> error;
             auto page = carol.chat->fetchHistoryMessagesFromServer("bob", 0, "", 5, &error);
             return std::string(page ? "page" : "none") + ", " + errorText(error);
         },
         "none, 201 User not login"},
        {"recall logged out: the core decides",
         [&] {
             auto sent = QVMessage::initWithConversationID("bob", "carol", "bob",
                                                           QVTextMessageBody::initWithText("gone"), std::nullopt);
             sent->setStatus(MESSAGE_STATUS_SUCCEEDED);
             Outcome o;
             carol.chat->recallMessage(sent, o.completion());
             o.wait();
             return errorText(o.error());
         },
         "201 " + quorvel::QVError(quorvel::QVError::USER_NOT_LOGIN).mDescription},
        {"recall of no message",
         [&] {
             Outcome o;
             chat.recallMessage(hollow, o.completion());
             o.wait();
             return errorText(o.error());
         },
         "500 Message invalid"},
        {"delete a conversation",
         [&] {
             Outcome o;
             chat.deleteConversation("bob", true, [c = o.completion()](std::string, std::shared_ptr<QVError> e) {
                 c(nullptr, e);
             });
             o.wait();
             return errorText(o.error()) + " " + sql("SELECT COUNT(*) FROM conversation WHERE id='bob'") + " " +
                    sql("SELECT COUNT(*) FROM message WHERE conversation='bob'");
         },
         "ok 0 0"},
    };
    for (const auto& check : checks) EXPECT_EQ(check.run(), check.expected) << check.name;
}

// A backlog of unread texts waits at each login: once the first sync is through, the
// conversation's unread count is the number of its unread rows, at every login of the process
// (the login's first load of the conversations runs while the sync stores its pages).
TEST_F(ChatManagerE2E, AfterABacklogTheUnreadCountIsTheUnreadRowsAtEveryLogin) {
    const std::string db = bob.work + "/quorvelDB/bob.db";
    auto unreadRows = [&] {
        std::string out;
        runCommand("sqlite3 -batch -cmd '.timeout 10000' '" + db +
                       "' \"SELECT count(*) FROM message WHERE conversation='alice' AND isread=0;\" 2>&1",
                   &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    size_t received = 0;
    for (int login = 1; login <= 4; ++login) {
        SCOPED_TRACE("login " + std::to_string(login));
        ASSERT_EQ(bob.client->logout(false), nullptr);
        for (int i = 0; i < 100; ++i) {
            Outcome o;
            sendAndWait(alice, text("bob", "waiting " + std::to_string(login) + "." + std::to_string(i)), o);
            ASSERT_EQ(o.error(), nullptr);
        }
        ASSERT_EQ(bob.client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
        received += 100;
        ASSERT_TRUE(bob.events->waitForReceived(received));
        const auto all = bob.chat->getAllConversations();
        ASSERT_TRUE(all.has_value());
        int unread = -1;
        for (const auto& c : *all) {
            if (c->conversationId() == "alice") unread = c->unreadMessagesCount();
        }
        EXPECT_EQ(unread, 100 * login);
        EXPECT_EQ(std::to_string(unread), unreadRows());
    }
}

TEST_F(ChatManagerE2E, HistoryPagesFollowTheServersBatches) {
    server->history().setBatchSize(2);
    for (const char* words : {"h1", "h2", "h3", "h4", "h5"}) {
        Outcome o;
        sendAndWait(alice, text("bob", words), o);
        ASSERT_EQ(o.error(), nullptr);
    }
    // Pages of two from the newest back, each oldest first, through the completion form.
    std::string cursor;
    Names walked;
    for (int page = 0; page < 5; ++page) {
        Outcome o;
        std::shared_ptr<IQVChatManager::HistoryResult> result;
        auto c = o.completion();
        bob.chat->asyncFetchHistoryMessagesFromServer(
            "alice", 0, cursor, 2, [&result, c](std::shared_ptr<IQVChatManager::HistoryResult> r, std::shared_ptr<QVError> e) {
                result = std::move(r);
                c(nullptr, std::move(e));
            });
        ASSERT_TRUE(o.wait());
        ASSERT_EQ(o.error(), nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(o.offMain());
        Names texts;
        for (const auto& m : result->list) texts.push_back(std::dynamic_pointer_cast<QVTextMessageBody>(m->body())->text());
        walked.insert(walked.begin(), texts.begin(), texts.end());
        EXPECT_LE(texts.size(), 2u);
        cursor = result->cursor;
        if (cursor.empty()) break;
    }
    EXPECT_EQ(walked, (Names{"h1", "h2", "h3", "h4", "h5"}));
    EXPECT_TRUE(cursor.empty());

    // A query the core fails: no page, only the error.
    server->history().holdReads(true);
    Outcome failed;
    std::shared_ptr<IQVChatManager::HistoryResult> none = std::make_shared<IQVChatManager::HistoryResult>();
    auto c = failed.completion();
    bob.chat->asyncFetchHistoryMessagesFromServer("alice", 0, "", 2,
                                                  [&none, c](std::shared_ptr<IQVChatManager::HistoryResult> r,
                                                             std::shared_ptr<QVError> e) {
                                                      none = std::move(r);
                                                      c(nullptr, std::move(e));
                                                  });
    ASSERT_TRUE(server->history().waitForHeldRead(20000));
    bob.client->logout(false);
    server->history().holdReads(false);
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(none, nullptr);
    ASSERT_NE(failed.error(), nullptr);
    EXPECT_NE(failed.error()->code(), 0);
}

// --- completion objects ---

static_assert(!std::is_copy_constructible_v<quorvel::QVCallbackObserverHandle>,
              "an observer handle has one owner; completion objects share its flag");

TEST_F(ChatManagerE2E, CompletionObjectsDoNotKeepMessagesAlive) {
    // Sent with a completion and let go by the application: nothing holds the message any more.
    std::weak_ptr<QVMessage> gone;
    std::weak_ptr<quorvel::QVCallback> callback;
    {
        auto message = text("bob", "let go");
        Outcome o;
        sendAndWait(alice, message, o);
        ASSERT_EQ(o.error(), nullptr);
        gone = message;
        callback = qvsdk::QVMessageSeam::getCoreMessage(*message)->callback();
        ASSERT_FALSE(callback.expired());
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        // The core keeps its message (the conversation's latest) and with it the completion
        // object, but not the application's message.
    }
    EXPECT_TRUE(gone.expired());

    // One application object gone before the answer: its completion gets the core message
    // wrapped anew, while the other completion gets its own object.
    gate = std::make_shared<apitest::Gate>();
    setScript([g = gate](const quorvel::pb::Meta&) {
        g->pass();
        return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
    });
    Outcome first, second;
    std::string firstId;
    auto kept = text("bob", "kept");
    {
        auto dropped = text("bob", "dropped");
        firstId = dropped->messageId();
        alice.chat->sendMessage(dropped, nullptr, first.completion());
    }
    alice.chat->sendMessage(kept, nullptr, second.completion());
    gate->open();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    ASSERT_NE(first.message(), nullptr);
    EXPECT_NE(first.message()->messageId(), "");
    EXPECT_EQ(first.status(), MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(second.message(), kept);
    EXPECT_EQ(first.error(), nullptr);
    EXPECT_EQ(second.error(), nullptr);
}

TEST_F(ChatManagerE2E, AfterItsManagerIsGoneACompletionIsSilentAndTheDelegatesHear) {
    // A second manager over alice's core client makes the completion and goes before the answer.
    auto core = qvsdk::QVClientSeam::coreClient(*alice.client);
    // Made by hand with a deleter that tells when the manager is gone (a send task holds it too).
    auto gone = std::make_shared<apitest::Counter>();
    std::shared_ptr<QVChatManager> other(qvsdk::QVManagerSeam::newManager<QVChatManager>(core, nullptr), [gone](QVChatManager* manager) {
        delete manager;
        gone->add();
    });
    EXPECT_EQ(other->delegates(), nullptr);
    auto silent = std::make_shared<Events>(DispatchQueue::main());
    other->addDelegate(silent);
    EXPECT_NE(other->delegates(), nullptr);

    auto seen = std::make_shared<apitest::Counter>();
    gate = std::make_shared<apitest::Gate>();
    setScript([g = gate, seen](const quorvel::pb::Meta&) {
        seen->add();
        g->pass();
        return std::optional<quorvel::localserver::ChatService::ScriptedAnswer>();
    });
    auto message = text("bob", "orphan");
    Outcome outcome;
    other->sendMessage(message, outcome.progress(), outcome.completion());
    // The item is at the server, so the send task has handed the message to the core.
    ASSERT_TRUE(seen->waitFor(1));
    other.reset();
    ASSERT_TRUE(gone->waitFor(1));
    gate->open();
    // The client's own manager's delegates hear the outcome; the completion would have been on
    // the main queue before it.
    ASSERT_TRUE(alice.events->waitFor("didMessageStatusChanged", message));
    EXPECT_EQ(outcome.calls(), 0);
    EXPECT_EQ(message->status(), MESSAGE_STATUS_SUCCEEDED);
    // The manager that went took its bridge along: its delegate heard nothing.
    EXPECT_TRUE(silent->calls().empty());
}

// --- hostile input ---

TEST_F(ChatManagerE2E, HostilePathsMoveNothingOutsideTheFolders) {
    const std::string appdata = alice.work + "/appdata";
    auto stage = [&](const std::string& conversation, const std::string& localPath) {
        auto body = QVFileMessageBody::initWithLocalPath(localPath, "x");
        auto message = QVMessage::initWithConversationID(conversation, "alice", conversation, body, std::nullopt);
        alice.chat->_checkMessageBeforeSend(message);
        return body->localPath();
    };

    // A conversation id that climbs: one escaped folder inside alice's folder.
    const std::string a = buffer() + "/climb.txt";
    ASSERT_TRUE(quorvel::test::writeFile(a, "a"));
    const std::string moved = stage("../x", a);
    EXPECT_EQ(folderPart(folderPart(moved)), appdata + "/alice");
    EXPECT_FALSE(fs::exists(appdata + "/x"));
    EXPECT_FALSE(fs::exists(alice.work + "/x"));
    EXPECT_EQ(alice.chat->getMessageAttachmentPath(".."), appdata + "/alice/%2E%2E");

    // A buffer path with "..": the file is not the buffer's and stays.
    const std::string secret = alice.work + "/secret.txt";
    ASSERT_TRUE(quorvel::test::writeFile(secret, "secret"));
    EXPECT_EQ(stage("bob", buffer() + "/../secret.txt"), buffer() + "/../secret.txt");
    EXPECT_EQ(slurp(secret), "secret");
    // Outside the real buffer folder a copy of its path names another folder.
    const std::string lookalike = dir.path() + "/x" + buffer();
    fs::create_directories(lookalike);
    ASSERT_TRUE(quorvel::test::writeFile(lookalike + "/y.txt", "y"));
    EXPECT_EQ(stage("bob", lookalike + "/y.txt"), lookalike + "/y.txt");
    EXPECT_TRUE(isFile(lookalike + "/y.txt"));

    // A symbolic link in the buffer folder is not followed nor moved.
    const std::string target = dir.path() + "/target.txt";
    ASSERT_TRUE(quorvel::test::writeFile(target, "target"));
    const std::string link = buffer() + "/link.txt";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(stage("bob", link), link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "target");
    EXPECT_FALSE(fs::exists(folderOf(alice, "bob") + "/link.txt"));
    EXPECT_FALSE(fs::exists(folderOf(alice, "bob") + "/secret.txt"));
}

}  // namespace
