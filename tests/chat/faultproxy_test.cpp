// Two accounts exchange messages while a proxy between each client and the local server cuts the
// links at random, splits and coalesces what they carry, and a second device of the receiver
// crashes between receiving and storing: afterwards every message is stored once on each receiving
// device, none is lost, every send ended in success or failure, a failed one sent again arrives
// once, and the unread counts match the unread rows.
//
// LUMATRINE_FAULT_MESSAGES sets the number of texts each way (default kDefaultMessages);
// LUMATRINE_FAULT_SEED replays the proxy's choices; LUMATRINE_FAULT_LOG names a file that receives
// the local server's log when the test fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "src/core/qvchatconfigs.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/chat_recorder.h"
#include "tests/support/faultproxy.h"
#include "tools/localserver/mailboxes.h"

namespace quorvel::test {
namespace {

constexpr int kDefaultMessages = 2000;
// The short runs of the sanitizer builds: their seeds (the first lost a page under the thread
// sanitizer once) and texts each way.
constexpr uint64_t kSanitizerSeeds[] = {7996449468128512835ULL, 1ULL, 424242ULL};
constexpr int kSanitizerMessages = 200;
// The run with bob's second device crashing now and then: texts each way (a short run, so that no
// device uses up its reconnect attempts), the crashes, one every this many pages it stores.
constexpr int kCrashRunMessages = 300;
constexpr int kPhoneCrashes = 3;
constexpr int kPhoneCrashEveryPages = 9;
constexpr int kFilesEachWay = 3;
// Time runs this much faster for the library, so reconnect back-offs stay short.
constexpr double kTimeScale = 0.01;
// Failure guards, in real milliseconds.
constexpr int64_t kSettleGuardMs = 240000;
constexpr int64_t kArrivalGuardMs = 120000;

int64_t nominal(int64_t realMs) { return static_cast<int64_t>(static_cast<double>(realMs) / kTimeScale); }

// Cuts grow with the run: about one per 25 messages each way, at least 12.
int cutsFor(int count) { return std::max(12, count / 25); }

int messagesEachWay() {
    if (const char* n = std::getenv("LUMATRINE_FAULT_MESSAGES"); n != nullptr && std::atoi(n) > 0) return std::atoi(n);
    return kDefaultMessages;
}

// A device that reaches the chat server through the proxy, as a private deployment.
void throughProxy(ChatDevice& device, const localserver::LocalServer& server, const FaultProxy& proxy) {
    auto* p = device.client->getChatConfigs()->privateConfigs();
    p->enableDnsConfig = false;
    p->chatServer = "127.0.0.1";
    p->chatPort = proxy.port();
    p->restServer = server.restUrl();
}

struct Sent {
    std::shared_ptr<QVMessage> message;
    std::unique_ptr<SendOutcome> outcome;
    std::string text;
};

// Sends `count` texts and a few small files from `device` to `to`, without waiting between them.
std::vector<Sent> sendAll(ChatDevice& device, const std::string& from, const std::string& to, int count,
                          const std::string& fileFolder) {
    std::vector<Sent> sent;
    sent.reserve(static_cast<size_t>(count + kFilesEachWay));
    const int fileEvery = std::max(1, count / (kFilesEachWay + 1));
    int files = 0;
    for (int i = 0; i < count; ++i) {
        Sent s;
        s.text = from + " to " + to + " #" + std::to_string(i);
        s.outcome = std::make_unique<SendOutcome>();
        s.message = QVMessage::createSendMessage("", to, std::make_shared<QVTextMessageBody>(s.text),
                                                 QVMessage::CHAT_TYPE_CHAT);
        s.message->setCallback(s.outcome->callback());
        device.chat().sendMessage(s.message);
        sent.push_back(std::move(s));
        if ((i + 1) % fileEvery == 0 && files < kFilesEachWay) {
            Sent f;
            f.text = from + "-file-" + std::to_string(files++) + ".txt";
            const std::string path = fileFolder + "/" + f.text;
            std::ofstream(path, std::ios::binary) << "small file " << f.text << "\n";
            f.outcome = std::make_unique<SendOutcome>();
            f.message = QVMessage::createSendMessage(
                "", to, std::make_shared<QVFileMessageBody>(path, QVMessageBody::FILE), QVMessage::CHAT_TYPE_CHAT);
            f.message->setCallback(f.outcome->callback());
            device.chat().sendMessage(f.message);
            sent.push_back(std::move(f));
        }
    }
    return sent;
}

std::string joined(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// Waits for every send to end; resends the failed ones (faults must be off) and waits again.
// Returns the server ids of all messages, each of which should now be on the receiver. A send
// reported failed whose OK came late is completed as sent (`late` counts them), not sent again.
std::set<std::string> settle(ChatDevice& device, std::vector<Sent>& sent, int& failed, int& late) {
    failed = 0;
    late = 0;
    for (auto& s : sent) {
        const auto code = s.outcome->wait(nominal(kSettleGuardMs));
        EXPECT_TRUE(code.has_value()) << s.text << " never ended";
        const auto status = s.message->status();
        EXPECT_TRUE(status == QVMessage::MESSAGE_STATUS_SUCCEEDED || status == QVMessage::MESSAGE_STATUS_FAILED)
            << s.text << " ended as " << static_cast<int>(status);
        if (code.value_or(-1) == 0) {
            EXPECT_EQ(status, QVMessage::MESSAGE_STATUS_SUCCEEDED) << s.text;
        } else if (status == QVMessage::MESSAGE_STATUS_SUCCEEDED) {
            ++late;
        }
    }
    for (auto& s : sent) {
        if (s.message->status() != QVMessage::MESSAGE_STATUS_FAILED) continue;
        ++failed;
        s.outcome = std::make_unique<SendOutcome>();
        s.message->setCallback(s.outcome->callback());
        device.chat().resendMessage(s.message);
        EXPECT_EQ(s.outcome->wait(nominal(kSettleGuardMs)), 0) << s.text;
    }
    std::set<std::string> ids;
    for (auto& s : sent) {
        EXPECT_EQ(s.message->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED) << s.text;
        ids.insert(s.message->msgId());
    }
    EXPECT_EQ(ids.size(), sent.size()) << "two sends share a server id";
    return ids;
}

// Checks the receiver's store against what the peer sent.
void expectStoredOnce(ChatDevice& receiver, const std::string& user, const std::string& peer,
                      const std::set<std::string>& ids, const std::vector<Sent>& sent) {
    const std::string file = receiver.databaseFile(user);
    ASSERT_FALSE(file.empty());
    const std::string where = " FROM message WHERE conversation='" + peer + "' AND msgdirection=1";
    // Exactly the sent server ids, each once.
    const std::string stored = sqliteWait(file, "SELECT msgid" + where + " ORDER BY msgid;");
    std::set<std::string> storedIds;
    size_t rows = 0;
    for (size_t start = 0; start < stored.size();) {
        const size_t end = std::min(stored.find('\n', start), stored.size());
        storedIds.insert(stored.substr(start, end - start));
        ++rows;
        start = end + 1;
    }
    EXPECT_EQ(rows, sent.size()) << user;
    EXPECT_EQ(storedIds, ids) << user;
    // Each text once: a message sent twice under two server ids would show here.
    const std::string bodies = sqliteWait(file, "SELECT msgbody" + where + ";");
    std::map<std::string, int> copies;
    for (size_t start = 0; start < bodies.size();) {
        const size_t end = std::min(bodies.find('\n', start), bodies.size());
        const std::string body = bodies.substr(start, end - start);
        for (const auto& s : sent) {
            if (body.find(s.text + "\"") != std::string::npos) ++copies[s.text];
        }
        start = end + 1;
    }
    for (const auto& s : sent) {
        if (s.text.find("-file-") != std::string::npos) continue;
        EXPECT_EQ(copies[s.text], 1) << user << ": " << s.text;
    }
    // The unread count of the conversation is its unread rows.
    int unread = -1;
    for (const auto& c : receiver.chat().getConversations()) {
        if (c->conversationId() == peer) unread = c->unreadMessagesCount();
    }
    EXPECT_EQ(std::to_string(unread), sqliteWait(file, "SELECT count(*)" + where + " AND isread=0;")) << user;
}

// Bob's second device, which only receives: now and then it dies between receiving a page and
// storing it (the client goes without a logout) and starts again over the same folder.
class CrashingDevice {
public:
    CrashingDevice(const localserver::LocalServer& server, const FaultProxy& proxy, int crashes, int everyPages)
        : device(server, "uuid-b2"), mCrashesLeft(crashes), mEveryPages(everyPages) {
        throughProxy(device, server, proxy);
        device.chat().addListener(&arrivals);
        EXPECT_EQ(device.client->login("bob", "b-pw")->mErrorCode, 0);
        mChat.store(&device.chat());
        QVChatManager::setReceiveCrashForTesting([this](const QVChatManager& manager) { return crashNow(manager); });
        mRestarter = std::thread([this] { restartLoop(); });
    }
    ~CrashingDevice() {
        {
            std::lock_guard<std::mutex> g(mLock);
            mEnding = true;
            mChanged.notify_all();
        }
        mRestarter.join();
        QVChatManager::setReceiveCrashForTesting(nullptr);
        device.chat().removeListener(&arrivals);
    }
    // Waits until no restart is running or due.
    void settle() {
        std::unique_lock<std::mutex> g(mLock);
        mChanged.wait(g, [&] { return !mCrashed; });
    }
    int crashes() const { return mCrashes.load(); }

    ChatDevice device;
    ChatRecorder arrivals;

private:
    bool crashNow(const QVChatManager& manager) {
        if (&manager != mChat.load()) return false;
        std::lock_guard<std::mutex> g(mLock);
        if (mCrashed) return true;  // dying: nothing more is stored
        if (++mPages % mEveryPages != 0 || mCrashesLeft == 0) return false;
        --mCrashesLeft;
        mCrashed = true;
        mChanged.notify_all();
        return true;
    }
    void restartLoop() {
        for (;;) {
            {
                std::unique_lock<std::mutex> g(mLock);
                mChanged.wait(g, [&] { return mEnding || mCrashed; });
                if (!mCrashed) return;
            }
            mChat.store(nullptr);
            device.crashAndRestart();
            ++mCrashes;
            // The pages stored before the crash had their events still queued, perhaps, and
            // those died with the client: what the restarted device finds in its store counts
            // as received.
            arrivals.countAsReceived(storedIds());
            // Listening before the login: the page sent again right after it is reported at once,
            // possibly before the login call returns.
            device.chat().addListener(&arrivals);
            // The proxy may cut the login too: try again.
            int code = -1;
            for (int attempt = 0; attempt < 20 && code != 0; ++attempt) {
                code = device.client->login("bob", "b-pw")->mErrorCode;
            }
            EXPECT_EQ(code, 0) << "the device did not log in again after crash " << mCrashes.load();
            // The new manager and the end of the crash are published together: a page of the new
            // manager in between would be taken for one of the dying client and held unconfirmed
            // on a link that, with the faults over, is never cut again.
            std::lock_guard<std::mutex> g(mLock);
            mChat.store(&device.chat());
            mCrashed = false;
            mChanged.notify_all();
        }
    }

    // The ids of the received messages in the device's store.
    std::set<std::string> storedIds() {
        const std::string rows =
            sqliteWait(device.databaseFile("bob"), "SELECT msgid FROM message WHERE msgdirection=1;");
        std::set<std::string> ids;
        for (size_t start = 0; start < rows.size();) {
            const size_t end = std::min(rows.find('\n', start), rows.size());
            if (end > start) ids.insert(rows.substr(start, end - start));
            start = end + 1;
        }
        return ids;
    }

    std::atomic<const QVChatManager*> mChat{nullptr};
    std::mutex mLock;
    std::condition_variable mChanged;
    int mPages = 0;
    int mCrashesLeft;
    const int mEveryPages;
    bool mCrashed = false;
    bool mEnding = false;
    std::atomic<int> mCrashes{0};
    std::thread mRestarter;
};

// Texts and files both ways between alice and bob through the faulty proxy, with bob's second
// device crashing now and then when `crashingDevice`; `seed` 0 takes the environment's or a random
// one.
void runFaultyLink(int count, uint64_t seed, bool crashingDevice) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto linesLock = std::make_shared<std::mutex>();
    localserver::LocalServerOptions options;
    options.logSink = [lines, linesLock](const std::string& line) {
        std::lock_guard<std::mutex> g(*linesLock);
        lines->push_back(line);
    };
    auto server = std::make_unique<localserver::LocalServer>(options);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
    ASSERT_TRUE(server->createAccount(kChatApp, "bob", "b-pw"));
    FaultProxyLimits limits;
    limits.maxCuts = cutsFor(count);
    limits.seed = seed;
    FaultProxy proxy(limits);
    localserver::LocalServer* restarted = server.get();
    proxy.setServerRestart([restarted, &proxy] {
        restarted->suspendChat();
        std::string error;
        // Should another socket take the port while it is free (a loaded sanitizer run saw it),
        // the server comes back on a free one and the proxy follows: the devices know only the
        // proxy's port.
        EXPECT_TRUE(restarted->resumeChat(&error, true)) << error;
        proxy.setUpstreamPort(restarted->chatPort());
    });
    ASSERT_TRUE(proxy.start(server->chatPort()));
    proxy.setFaults(false);
    ChatDevice alice(*server, "uuid-a");
    ChatDevice bob(*server, "uuid-b");
    throughProxy(alice, *server, proxy);
    throughProxy(bob, *server, proxy);
    ASSERT_EQ(alice.client->login("alice", "a-pw")->mErrorCode, 0);
    ASSERT_EQ(bob.client->login("bob", "b-pw")->mErrorCode, 0);
    ChatRecorder atAlice, atBob;
    alice.chat().addListener(&atAlice);
    bob.chat().addListener(&atBob);
    auto phone = crashingDevice ? std::make_unique<CrashingDevice>(*server, proxy, kPhoneCrashes, kPhoneCrashEveryPages)
                                : nullptr;

    // The server start and the logins above ran in real time; from here on the clock runs fast,
    // so that the reconnect back-offs of the faulty run stay short.
    platform::ScopedTimeScale fast(kTimeScale);
    proxy.setFaults(true);
    std::vector<Sent> fromAlice, fromBob;
    std::thread bobSends([&] { fromBob = sendAll(bob, "bob", "alice", count, bob.dir.path()); });
    fromAlice = sendAll(alice, "alice", "bob", count, alice.dir.path());
    bobSends.join();

    // Every send ends before the faults stop; then the failed ones go again.
    for (auto* list : {&fromAlice, &fromBob}) {
        for (auto& s : *list) s.outcome->wait(nominal(kSettleGuardMs));
    }
    proxy.setFaults(false);
    if (phone) phone->settle();
    int failedAlice = 0, failedBob = 0, lateAlice = 0, lateBob = 0;
    const std::set<std::string> aliceIds = settle(alice, fromAlice, failedAlice, lateAlice);
    const std::set<std::string> bobIds = settle(bob, fromBob, failedBob, lateBob);
    std::printf("%d messages each way, %d cuts (%d of them server restarts) over %d connections, %d + %d sends "
                "failed and went again, %d + %d completed by a late answer, %d crashes of a receiving device\n",
                count + kFilesEachWay, proxy.cuts(), proxy.restarts(), proxy.connections(), failedAlice, failedBob,
                lateAlice, lateBob, phone ? phone->crashes() : 0);
    EXPECT_GT(proxy.cuts(), 0);

    EXPECT_EQ(joined(atBob.waitForIds(aliceIds, nominal(kArrivalGuardMs))), "");
    EXPECT_EQ(joined(atAlice.waitForIds(bobIds, nominal(kArrivalGuardMs))), "");
    if (phone) {
        EXPECT_EQ(joined(phone->arrivals.waitForIds(aliceIds, nominal(kArrivalGuardMs))), "");
    }
    // Nothing left to send to any device: no copy is still on its way.
    ASSERT_TRUE(server->mailboxes().waitNothingPending(kChatApp, "alice", kArrivalGuardMs));
    ASSERT_TRUE(server->mailboxes().waitNothingPending(kChatApp, "bob", kArrivalGuardMs));
    alice.drainCallbacks();
    bob.drainCallbacks();
    if (phone) phone->device.drainCallbacks();

    expectStoredOnce(bob, "bob", "alice", aliceIds, fromAlice);
    expectStoredOnce(alice, "alice", "bob", bobIds, fromBob);
    if (phone) expectStoredOnce(phone->device, "bob", "alice", aliceIds, fromAlice);
    // No sent message is left delivering in the senders' stores.
    EXPECT_EQ(sqliteWait(alice.databaseFile("alice"), "SELECT count(*) FROM message WHERE msgdirection=0 AND status<>2;"),
              "0");
    EXPECT_EQ(sqliteWait(bob.databaseFile("bob"), "SELECT count(*) FROM message WHERE msgdirection=0 AND status<>2;"),
              "0");
    phone.reset();
    alice.chat().removeListener(&atAlice);
    bob.chat().removeListener(&atBob);
    if (::testing::Test::HasFailure() && std::getenv("LUMATRINE_FAULT_LOG")) {
        std::lock_guard<std::mutex> g(*linesLock);
        std::ofstream out(std::getenv("LUMATRINE_FAULT_LOG"));
        for (const auto& l : *lines) out << l << "\n";
    }
}

TEST(FaultyLink, NothingLostNothingTwiceWhileTheProxyCutsTheLinks) { runFaultyLink(messagesEachWay(), 0, false); }

// A receiving device that dies between receiving a page and storing it gets the page again when it
// starts again: nothing of what it was sent is lost or stored twice.
TEST(FaultyLink, AReceivingDeviceThatCrashesBeforeItStoresAPageLosesNothing) {
    runFaultyLink(kCrashRunMessages, 0, true);
}

// Sanitizer builds run slower, with other timings: a few short runs with fixed seeds (one of them
// once lost a page there) keep those timings covered without a long run.
TEST(FaultyLink, ShortRunsWithFixedSeedsUnderASanitizer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
#else
    constexpr bool kSanitized = false;
#endif
    if (!kSanitized) GTEST_SKIP() << "runs in the sanitizer builds";
    for (uint64_t seed : kSanitizerSeeds) {
        SCOPED_TRACE(seed);
        runFaultyLink(kSanitizerMessages, seed, true);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace quorvel::test
