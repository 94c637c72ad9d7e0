// The protocol session against the scripted fake chat server over a loopback socket: logins with
// their verdicts, payload cipher negotiation, compression, queue reads, dispatch of received items,
// answers to sent items, and server-side ends of the session. The session runs its connect and
// receive slices on one worker thread, as its owner does; items are sent from the test thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "protocol/conferencebody.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"
#include "src/core/qvcryptoadapter.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_chat_wire.h"
#include "tests/support/session_recorder.h"

namespace quorvel {
namespace {

using namespace quorvel::protocol;
using quorvel::test::FakeChatServer;
using quorvel::test::FakeLoginReply;
using quorvel::test::FakeReceivedFrame;
using quorvel::test::FakeUnreadReply;
using quorvel::test::Recorder;
namespace pb = quorvel::pb;

// Nominal; the fixture runs at a time scale of 0.1, so this is 5 s of real time at most.
constexpr int64_t kWaitMs = 50000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The session's receive worker: runs posted tasks, and receive slices in between.
class LinkWorker {
public:
    explicit LinkWorker(ChatClient& client) : client_(client), thread_([this] { loop(); }) {}
    ~LinkWorker() { stop(); }

    // loop() tests stop_ before it takes a task, so tasks still queued are dropped. Nothing
    // completes a task posted after this, so run() would then block for good. The joinable() check
    // lets the destructor call stop() again after TearDown has done so.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Runs `task` on the worker and returns its result.
    template <class F>
    auto run(F task) -> decltype(task()) {
        // std::function needs a copyable callable and a packaged_task can only be moved, hence the
        // shared pointer. The caller blocks on the future, so calling run() from the worker itself
        // would deadlock.
        auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
        auto result = job->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace_back([job] { (*job)(); });
        }
        changed_.notify_all();
        return result.get();
    }

private:
    // Posted tasks go before the next receive slice. The mutex is released while a task or recv()
    // runs, so other threads can post meanwhile; such a task starts only when the current slice
    // has returned, because the notification wakes just the idle wait below.
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
            }
            if (task) {
                task();
                continue;
            }
            if (client_.recv(20000) == ConnNoConnection) {
                // With no link there is nothing to receive, and without this pause the loop would
                // spin. The 5 ms are real time, not scaled, and a new task or stop() ends them
                // early.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_ || !tasks_.empty(); });
            }
        }
    }

    ChatClient& client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    // Declared last because members are initialised in this order: the thread enters loop() at
    // once and uses the mutex, the queue and stop_, which must exist by then.
    std::thread thread_;
};

// A text from bob to me. The id is what the recorder shows for a received message, so chatMeta(11)
// is expected as "messages:11".
pb::Meta chatMeta(unsigned long long id, const std::string& text = "hello") {
    auto* content = new MessageBodyContent(MessageBodyContent::TEXT);
    content->setText(text);
    Message message(JID("me"), new MessageBody(MessageBody::CHAT, JID("bob"), JID("me"), content), id);
    return message.pb();
}

pb::Meta conferenceMeta(const std::string& session) {
    auto* body = new ConferenceBody(ConferenceBody::INITIATE);
    body->setSessionId(session);
    return Conference(JID("me"), body).pb();
}

pb::Meta mucMeta(const JID& from) {
    // The body gets the address of this local list, so the item is turned into its protobuf form
    // within the return statement, while the list still exists.
    std::vector<JID> targets = {JID("carol")};
    return MUCMeta(JID("g1"), new MUCBody(JID("g1", "k", "conference.d", ""), MUCBody::JOIN, from, &targets, "", nullptr))
        .pb();
}

// The sender is bob in each item and the target varies. The dispatch test queues one aimed at bob
// and one aimed at another device of the user, and expects a roster event and a device event from
// them.
pb::Meta rosterMeta(const JID& target) {
    auto* body = new RosterBody();
    body->setOperation(RosterBody::ACCEPT);
    body->setFrom(JID("bob"));
    body->setRosterVersion("v1");
    return RosterMeta({target}, body, "d").pb();
}

pb::Meta statisticMeta(StatisticsBody::Operation op) {
    auto* body = new StatisticsBody();
    body->setOperation(op);
    return Statistics(body).pb();
}

// One recorder takes the callbacks of every handler as well as the log, so events of different
// kinds stand in a single order that tests can compare. Connecting, receiving and disconnecting go
// through the worker; the test thread sets up the client and sends.
class ChatClientLinkTest : public ::testing::Test {
protected:
    // The handlers are in place before the first connect, so no early event is lost. The token
    // identity set here is the default; tests of password logins replace it with setPassword().
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        client.logSink().registerLogHandler(LogLevelDebug, 0xffffff, &recorder);
        client.registerConnectionListener(&recorder);
        client.registerChatHandler(&recorder);
        client.registerRosterHandler(&recorder);
        client.registerMucHandler(&recorder);
        client.registerMultiDevicesHandler(&recorder);
        client.registerCallHandler(&recorder);
        client.setServer(server.host(), server.port());
        client.setJid(JID("me", "k", "d", "phone"), "TOKEN-ME");
    }
    void TearDown() override {
        // The disconnect runs on the worker so that it cannot overlap a receive slice, and it has
        // to come before stop(), after which run() would never return. The log handler goes last,
        // once the worker can no longer write to it.
        worker.run([this] {
            client.disconnect(ConnClosedByClient);
            return 0;
        });
        worker.stop();
        client.logSink().removeLogHandler(&recorder);
    }

    // The connect has 100 s nominal: 10 s of real time under the fixture's scale.
    bool connect() {
        // True means that the link is up and the login was written, not that it was accepted: a
        // refused login also returns true here, and its verdict arrives later through the receive
        // loop.
        return worker.run([this] { return client.connect(false, 100); });
    }
    // Connects and waits until the server has accepted the login and answered the first query.
    void loggedIn() {
        // The recorder counts events since its last clear(), so a second login in the same test
        // needs a clear() first or a higher count; otherwise the old events satisfy these waits. A
        // failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(connect());
        ASSERT_TRUE(recorder.waitFor("connect", 1, kWaitMs));
        ASSERT_TRUE(recorder.waitFor("pong", 1, kWaitMs));
    }
    // The server keeps its frames over all connections of a test and recorder.clear() does not
    // touch them, so after a reconnect the new login is found at index 1, not 0.
    std::vector<FakeReceivedFrame> framesOf(int command) const {
        std::vector<FakeReceivedFrame> out;
        for (const FakeReceivedFrame& frame : server.frames()) {
            if (frame.command == command) out.push_back(frame);
        }
        return out;
    }
    // The payload cipher with the fake server's key.
    void useCipher() {
        // With key and type both set, the very first login is already enciphered. With the handler
        // alone it goes out plain, and the cipher starts only when the server asks for it.
        client.setCryptoHandler(&crypto);
        client.setEncryptPublicKey(server.publicKey());
        client.setEncryptType(ENCRYPT_AES_128_CBC);
    }
    // A missing event yields the size of the list. A "less than" check against it would then pass,
    // so wait for the event or check the index against the size before comparing positions.
    size_t indexOf(const std::string& event) const {
        const auto events = recorder.events();
        return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
    }

    // The order of these members matters. The scale comes first so that it covers the life of all
    // the others. The worker comes last, so it is destroyed first and its thread is joined before
    // the client and the recorder it uses go away.
    platform::ScopedTimeScale scale{0.1};
    FakeChatServer server;
    QVCryptoAdapter crypto;
    Recorder recorder;
    ChatClient client;
    LinkWorker worker{client};
};

// --- login ---

TEST_F(ChatClientLinkTest, PasswordLoginIsAcceptedAndItsPasswordNeverLogged) {
    useCipher();
    client.setPassword(JID("alice", "k", "d", "phone"), "PW-SECRET-1");
    client.provision().setDeviceUuid("device-1");
    loggedIn();

    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 1u);
    const FakeReceivedFrame& login = logins[0];
    EXPECT_TRUE(login.error.empty()) << login.error;
    EXPECT_EQ(login.encryptType, ENCRYPT_AES_128_CBC) << "a password goes only under the payload cipher";
    EXPECT_FALSE(login.compressed) << "the login is never compressed";
    EXPECT_EQ(login.envelope.guid().name(), "alice");
    EXPECT_FALSE(login.envelope.has_auth());
    EXPECT_EQ(login.provision().password(), "PW-SECRET-1");
    EXPECT_FALSE(login.provision().has_auth());
    EXPECT_EQ(login.provision().device_uuid(), "device-1");
    EXPECT_EQ(client.provision().resource(), "fake-resource");

    // That the password is absent from the log would also hold if nothing were logged. The two
    // flags therefore demand that the masked login and its answer were really seen; rfind(..., 0)
    // == 0 tests for a prefix.
    bool sawMaskedLogin = false;
    bool sawAnswer = false;
    for (const std::string& line : recorder.logLines()) {
        EXPECT_FALSE(contains(line, "PW-SECRET-1")) << line;
        sawMaskedLogin |= line.rfind("SEND:\n", 0) == 0 && contains(line, "command : PROVISION") &&
                          contains(line, "password : ***");
        sawAnswer |= line.rfind("RECV:\n", 0) == 0 && contains(line, "command : PROVISION");
    }
    EXPECT_TRUE(sawMaskedLogin);
    EXPECT_TRUE(sawAnswer);
}

// The same client object logs in twice. The cipher setup outlives the disconnect and the logout,
// so the second login is enciphered too, and only clearCredentials() stands between alice's
// password and bob's login.
TEST_F(ChatClientLinkTest, TokenLoginAfterAPasswordLoginAndLogoutCarriesOnlyTheToken) {
    useCipher();
    client.setPassword(JID("alice", "k", "d", "phone"), "PW-ALICE");
    loggedIn();
    worker.run([this] {
        client.disconnect(ConnClosedByClient);
        return 0;
    });
    client.clearCredentials();  // logout

    client.setJid(JID("bob", "k", "d", "phone"), "TOKEN-BOB");
    ASSERT_TRUE(connect());
    // The recorder was not cleared, so alice's login still counts as the first "connect" and bob's
    // has to be the second.
    ASSERT_TRUE(recorder.waitFor("connect", 2, kWaitMs));

    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].connection, 2);
    EXPECT_EQ(logins[1].envelope.guid().name(), "bob");
    EXPECT_FALSE(logins[1].provision().has_password()) << "alice's password went out with bob's login";
    EXPECT_EQ(logins[1].provision().auth(), "TOKEN-BOB");
    EXPECT_FALSE(logins[1].envelope.has_auth()) << "under the cipher the token travels only inside the payload";
}

// The link can end in two ways: the login answer itself carries the refusal, or the login is
// accepted and a pushed statistic ends the session afterwards. Each case reuses the client, so an
// earlier refusal must not keep it from connecting again.
TEST_F(ChatClientLinkTest, LoginVerdictsAndStatisticVerdictsEndTheLinkWithTheirReason) {
    struct Case {
        const char* name;
        int loginCode;      // -1: the login is accepted
        int statistic;      // pushed after an accepted login; -1: none
        ConnectionError reason;
    };
    const Case cases[] = {
        {"unauthorized", pb::Status::UNAUTHORIZED, -1, ConnAuthenticationFailed},
        {"bound to another device", pb::Status::BIND_ANOTHER_DEVICE, -1, ConnUserBindAnotherDevice},
        {"forbidden", pb::Status::IM_FORBIDDEN, -1, ConnUserForbidden},
        {"too many devices", pb::Status::TOO_MANY_DEVICES, -1, ConnUserLoginTooManyDevices},
        {"user removed", -1, StatisticsBody::USER_REMOVED, ConnUserRemoved},
        {"login on another device", -1, StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, ConnUserLoginAnotherDevice},
        {"password changed", -1, StatisticsBody::USER_KICKED_BY_CHANGE_PASSWORD, ConnUserPasswordChanged},
        {"kicked by other device", -1, StatisticsBody::USER_KICKED_BY_OTHER_DEVICE, ConnUserKickedByOtherDevice},
    };
    size_t disconnects = 0;
    for (const Case& c : cases) {
        // A queued reply serves one login only. Cases with -1 queue nothing and get the server's
        // default reply, which accepts; their statistic is pushed only after "connect" has been
        // seen.
        if (c.loginCode >= 0) {
            FakeLoginReply reply;
            reply.statusCode = c.loginCode;
            server.queueLoginReply(reply);
        }
        ASSERT_TRUE(connect()) << c.name;
        if (c.statistic >= 0) {
            ASSERT_TRUE(recorder.waitFor("connect", 1, kWaitMs)) << c.name;
            server.pushStatistic(c.statistic);
        }
        ASSERT_TRUE(recorder.waitFor("disconnect", ++disconnects, kWaitMs)) << c.name;
        EXPECT_EQ(recorder.eventsStartingWith("disconnect").back(), "disconnect:" + std::to_string(c.reason)) << c.name;
        EXPECT_EQ(client.connectionState(), StateClosed) << c.name;
        // Clearing the events and resetting the counter belong together: ++disconnects then asks
        // for 1 in every case. Without the reset, the second case would wait for two disconnects
        // after a clear and time out.
        recorder.clear();
        disconnects = 0;
    }
}

TEST_F(ChatClientLinkTest, UnknownLoginVerdictLeavesTheLoginUnanswered) {
    FakeLoginReply reply;
    reply.statusCode = pb::Status::PERMISSION_DENIED;
    server.queueLoginReply(reply);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(recorder.waitFor("send:", 1, kWaitMs));
    // The answer arrives and is read; nothing follows from it.
    ASSERT_TRUE(server.waitForFrames(1, pb::REdud::PROVISION, kWaitMs));
    // Proving that nothing happens takes time: 3000 nominal ms are 0.3 s at the fixture's scale.
    // The link must stay open but not logged in, as this status is neither an acceptance nor a
    // reason to disconnect.
    EXPECT_FALSE(recorder.waitFor("connect", 1, 3000));
    EXPECT_TRUE(recorder.eventsStartingWith("disconnect").empty());
    EXPECT_EQ(client.connectionState(), StateOpen);
    EXPECT_FALSE(client.isLoggedIn());
}

TEST_F(ChatClientLinkTest, RedirectsReachTheListenerAndStopTheReceiveLoop) {
    FakeLoginReply reply;
    reply.statusCode = pb::Status::REDIRECT;
    reply.redirects = {{"im2.example", 7001}};
    server.queueLoginReply(reply);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(recorder.waitFor("redirect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("redirect"), std::vector<std::string>{"redirect:im2.example:7001"});
    EXPECT_TRUE(recorder.eventsStartingWith("connect").empty());
    // The receive runs on the worker, so two threads never read the session at once. After a
    // redirect recv() reports no connection, which also sends the worker's own loop into its short
    // idle wait.
    EXPECT_EQ(worker.run([this] { return client.recv(1000); }), ConnNoConnection);

    // An unread answer may redirect too: a pong first (logged in), then the redirect.
    worker.run([this] {
        client.disconnect(ConnClosedByClient);
        return 0;
    });
    recorder.clear();
    FakeUnreadReply unread;
    unread.statusCode = pb::Status::REDIRECT;
    // The port is passed on as it came: -1 shows up unchanged in "redirect:im3.example:-1", so the
    // listener has to deal with it.
    unread.redirects = {{"im3.example", -1}};
    server.queueUnreadReply(unread);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(recorder.waitFor("redirect", 1, kWaitMs));
    const auto events = recorder.events();
    const size_t pong = indexOf("pong");
    ASSERT_LT(pong, events.size());
    EXPECT_LT(pong, indexOf("redirect:im3.example:-1"));
}

// --- payload cipher ---

TEST_F(ChatClientLinkTest, EncryptionRenegotiationSendsAnEncipheredLoginTheServerReads) {
    // Only the crypto handler is set, no key and no type, so the first login goes out plain. The
    // demand in the answer supplies the server's public key, and the client logs in again over it;
    // the login helper returns once that second attempt is accepted.
    client.setCryptoHandler(&crypto);
    FakeLoginReply enable;
    enable.statusCode = pb::Status::ENCRYPT_ENABLE;
    server.queueLoginReply(enable);
    loggedIn();

    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].encryptType, 0);
    EXPECT_EQ(logins[0].provision().auth(), "TOKEN-ME");
    // The second login is enciphered with a fresh session key that the server unwraps.
    const FakeReceivedFrame& second = logins[1];
    EXPECT_TRUE(second.error.empty()) << second.error;
    EXPECT_EQ(second.encryptType, ENCRYPT_AES_128_CBC);
    EXPECT_EQ(second.sessionKey.size(), 16u);
    EXPECT_EQ(second.provision().auth(), "TOKEN-ME");
    EXPECT_FALSE(second.envelope.has_auth()) << "the token travels only inside the enciphered payload";
    EXPECT_EQ(client.getEncryptType(), ENCRYPT_AES_128_CBC);
    EXPECT_EQ(client.getEncryptPublicKey(), server.publicKey());
    // The key exchange is never logged: neither the server's key nor the wrapped session key.
    const std::string keyText = server.publicKey().substr(server.publicKey().find('\n') + 1, 40);
    for (const std::string& line : recorder.logLines()) {
        EXPECT_FALSE(contains(line, keyText)) << line;
        EXPECT_FALSE(contains(line, second.envelope.encrypt_key().substr(0, 40))) << line;
        EXPECT_FALSE(contains(line, "TOKEN-ME")) << line;
    }

    // Both directions are enciphered from now on: the query and a queue read go up, items come down.
    const auto queries = framesOf(pb::REdud::UNREAD);
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0].encryptType, ENCRYPT_AES_128_CBC);
    EXPECT_TRUE(queries[0].error.empty()) << queries[0].error;
    // The item is put into the queue before the notice, because the notice carries no item: it
    // only makes the client read the queue, and that read has to find something.
    server.addQueueItems("me", {chatMeta(11)});
    server.pushNotice("me");
    ASSERT_TRUE(recorder.waitFor("messages", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("messages"), std::vector<std::string>{"messages:11"});
    const auto reads = framesOf(pb::REdud::SYNC);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].encryptType, ENCRYPT_AES_128_CBC);
    EXPECT_TRUE(reads[0].error.empty()) << reads[0].error;
    EXPECT_EQ(reads[0].syncUpload().queue().name(), "me");
}

// The key is known beforehand, so no demand from the server is needed and a single login is
// enough. The session key must match the chosen type: 256 bits are 32 bytes, against 16 bytes for
// AES-128.
TEST_F(ChatClientLinkTest, KnownServerKeyEnciphersTheFirstLoginWithAes256) {
    client.setCryptoHandler(&crypto);
    client.setEncryptPublicKey(server.publicKey());
    client.setEncryptType(ENCRYPT_AES_256_CBC);
    loggedIn();
    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].error.empty()) << logins[0].error;
    EXPECT_EQ(logins[0].encryptType, ENCRYPT_AES_256_CBC);
    EXPECT_EQ(logins[0].sessionKey.size(), 32u);
    EXPECT_EQ(logins[0].provision().auth(), "TOKEN-ME");
}

// Login 1 fails and is repeated, login 2 fails and is repeated, login 3 fails and the link ends.
// So exactly three logins reach the server, and a server that keeps refusing cannot hold the
// client in an endless loop.
TEST_F(ChatClientLinkTest, EncryptionDemandedThreeTimesInARowEndsTheLink) {
    client.setCryptoHandler(&crypto);
    FakeLoginReply failure;
    failure.statusCode = pb::Status::DECRYPT_FAILURE;
    for (int i = 0; i < 3; ++i) server.queueLoginReply(failure);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(recorder.waitFor("disconnect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    EXPECT_EQ(framesOf(pb::REdud::PROVISION).size(), 3u);
    EXPECT_TRUE(recorder.eventsStartingWith("connect").empty());
}

// The session key cannot be wrapped with this text, so connect() itself fails. Waiting for the
// connection first shows that the link did open, which makes the absence of a login frame mean
// that it was held back rather than never reachable.
TEST_F(ChatClientLinkTest, UnusableServerKeyFailsTheLoginWithoutSendingIt) {
    client.setCryptoHandler(&crypto);
    client.setEncryptPublicKey("this is no public key");
    client.setEncryptType(ENCRYPT_AES_128_CBC);
    EXPECT_FALSE(connect());
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    ASSERT_TRUE(server.waitForConnections(1, kWaitMs));
    EXPECT_FALSE(server.waitForFrames(1, pb::REdud::PROVISION, 3000)) << "a login went out without its session key";
    EXPECT_EQ(client.connectionState(), StateClosed);
}

// Three stages on one client, which keeps the password throughout: no cipher at all, a cipher that
// the server switches off, and plain passwords allowed by the application. Only the last may put
// the password on the wire unenciphered.
TEST_F(ChatClientLinkTest, PasswordNeverCrossesTheLinkWithoutThePayloadCipher) {
    // No cipher: the login with the password is not written, the link ends with the cipher's
    // reason (306 at the session).
    client.setPassword(JID("alice", "k", "d", "phone"), "PW-PLAIN");
    EXPECT_FALSE(connect());
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    ASSERT_TRUE(server.waitForConnections(1, kWaitMs));
    EXPECT_FALSE(server.waitForFrames(1, pb::REdud::PROVISION, 2000)) << "a password login went out in the clear";

    // A server that turns the cipher off after an enciphered password login gets no plain
    // login in return.
    recorder.clear();
    useCipher();
    FakeLoginReply disable;
    disable.statusCode = pb::Status::ENCRYPT_DISABLE;
    server.queueLoginReply(disable);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(recorder.waitFor("disconnect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].encryptType, ENCRYPT_AES_128_CBC);

    // Allowed explicitly by the application: the plain password login goes out.
    recorder.clear();
    // Key and type are still set from the stage before and would encipher this login as well, so
    // both are reset; permission alone would not show a plain login.
    client.setEncryptPublicKey("");
    client.setEncryptType(ENCRYPT_NONE);
    client.setPlainPasswordAllowed(true);
    loggedIn();
    const auto allowed = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_EQ(allowed[1].encryptType, 0);
    EXPECT_EQ(allowed[1].provision().password(), "PW-PLAIN");
}

TEST_F(ChatClientLinkTest, EncryptionDemandWithoutAKeyFailsTheLoginAtOnce) {
    client.setCryptoHandler(&crypto);
    FakeLoginReply silent;
    // The server takes the login but does not answer, which leaves room for the demand built
    // below. Its own reply would bring the public key along, and this test needs a demand without
    // one.
    silent.silent = true;
    server.queueLoginReply(silent);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(server.waitForFrames(1, pb::REdud::PROVISION, kWaitMs));
    pb::Provision demand;
    demand.mutable_status()->set_error_code(pb::Status::ENCRYPT_ENABLE);
    pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_command(pb::REdud::PROVISION);
    envelope.set_payload(demand.SerializeAsString());
    server.pushEnvelope(envelope);
    ASSERT_TRUE(recorder.waitFor("disconnect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    // No retry under a session key the server never received.
    EXPECT_EQ(framesOf(pb::REdud::PROVISION).size(), 1u);
    // A demand that cannot be met must not leave the cipher type switched on, or the next login
    // would be prepared for a cipher that has no key.
    EXPECT_EQ(client.getEncryptType(), ENCRYPT_NONE);
}

TEST_F(ChatClientLinkTest, UnusableFramesFromTheServerEndTheLink) {
    // An envelope that does not parse.
    loggedIn();
    // Just one frame is damaged, and only of the NOTICE kind, so the login before it is not
    // affected. An unreadable envelope and an undecipherable payload end the link with different
    // reasons, 1 and 21.
    server.corruptNext(quorvel::test::FakeCorruption::Envelope, 1, pb::REdud::NOTICE);
    server.pushNotice("me");
    ASSERT_TRUE(recorder.waitFor("disconnect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:1"});

    // On an enciphered link, a payload that does not decipher.
    recorder.clear();
    client.setCryptoHandler(&crypto);
    client.setEncryptPublicKey(server.publicKey());
    client.setEncryptType(ENCRYPT_AES_128_CBC);
    loggedIn();
    pb::REdud notice;
    notice.set_version(pb::REdud::REDUD_V1);
    notice.set_command(pb::REdud::NOTICE);
    notice.set_payload("not a cipher text!");
    notice.add_encrypt_type(pb::ENCRYPT_AES_128_CBC);
    // The frame is built by hand and pushed raw so that the payload arrives as it stands. It is
    // marked as enciphered, yet its 18 bytes are no multiple of the 16-byte AES block, so
    // deciphering has to fail.
    server.pushRaw(quorvel::test::fakewire::frame(notice.SerializeAsString()));
    ASSERT_TRUE(recorder.waitFor("disconnect", 1, kWaitMs));
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
}

// --- compression ---

TEST_F(ChatClientLinkTest, CompressionOfferedByTheLoginAnswerIsUsedBothWays) {
    FakeLoginReply zlib;
    zlib.compressType = Provision::COMPRESS_ZLIB;
    // The default reply holds for every login that has no queued one. The offer comes with the
    // answer, so the login itself cannot be compressed yet; what follows it can.
    server.setDefaultLoginReply(zlib);
    loggedIn();
    EXPECT_EQ(client.provision().compressType(), Provision::COMPRESS_ZLIB);

    Recorder sender;
    Message message(JID("bob"), nullptr, 0);
    auto* content = new MessageBodyContent(MessageBodyContent::TEXT);
    // 2000 equal characters shrink a great deal, so a payload below 2000 bytes proves that
    // compression took place: the plain text alone would already reach that size.
    content->setText(std::string(2000, 'z'));
    message.setMessageBody(new MessageBody(MessageBody::CHAT, JID("me"), JID("bob"), content));
    EXPECT_TRUE(client.send(message, &sender, -1, true));
    ASSERT_TRUE(sender.waitFor("answer", 1, kWaitMs));  // the answer comes compressed
    EXPECT_EQ(sender.events(), std::vector<std::string>{"answer:" + std::to_string(message.metaId())});

    const auto logins = framesOf(pb::REdud::PROVISION);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].compressed);
    const auto sends = framesOf(pb::REdud::SYNC);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].compressed);
    EXPECT_EQ(sends[0].envelope.compress_algorimth(), 1);
    EXPECT_LT(sends[0].envelope.payload().size(), 2000u);
    EXPECT_EQ(sends[0].syncUpload().meta().id(), message.metaId());
}

// --- queue reads and dispatch ---

TEST_F(ChatClientLinkTest, NoticeReadsTheQueueAndAsksForTheContinuationOnlyAfterThePageIsStored) {
    // With pages of two, items 1, 2 and 3 arrive as {1, 2} and {3}. The first read has no key, the
    // second carries key 2, and no third read follows the last page.
    server.setPageSize(2);
    server.addQueueItems("me", {chatMeta(1), chatMeta(2), chatMeta(3)});
    loggedIn();
    server.pushNotice("me");
    ASSERT_TRUE(recorder.waitFor("messages", 2, kWaitMs));

    EXPECT_EQ(recorder.eventsStartingWith("messages"), (std::vector<std::string>{"messages:1:2", "messages:3"}));
    // The read for key 2 confirms the first page to the server: it goes after the page was
    // handed out and stored.
    const auto events = recorder.events();
    size_t continuation = events.size();
    // Sent frames are recorded as events too, so the position of the second read can be compared
    // with that of the first page. If it is not found, the index stays at the list's size and the
    // assertion below stops the test.
    for (size_t i = 0; i < events.size(); ++i) {
        if (contains(events[i], "command : SYNC") && contains(events[i], "key : 2")) {
            continuation = i;
            break;
        }
    }
    ASSERT_LT(continuation, events.size());
    EXPECT_GT(continuation, indexOf("messages:1:2"));

    const auto reads = framesOf(pb::REdud::SYNC);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_FALSE(reads[0].syncUpload().has_key());
    EXPECT_EQ(reads[1].syncUpload().key(), 2u);
}

// No notice is pushed here: the answer to the query after the login names the queues with unread
// items, and the client reads each of them, in the order in which they were listed.
TEST_F(ChatClientLinkTest, UnreadQueuesAreReadAfterLogin) {
    FakeUnreadReply unread;
    unread.queues = {{"me", 1}, {"g1", 1}};
    server.queueUnreadReply(unread);
    server.addQueueItems("me", {chatMeta(5)});
    server.addQueueItems("g1", {mucMeta(JID("bob"))});
    loggedIn();
    ASSERT_TRUE(recorder.waitFor("messages", 1, kWaitMs));
    ASSERT_TRUE(recorder.waitFor("muc", 1, kWaitMs));
    const auto reads = framesOf(pb::REdud::SYNC);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].syncUpload().queue().name(), "me");
    EXPECT_EQ(reads[1].syncUpload().queue().name(), "g1");
}

TEST_F(ChatClientLinkTest, ItemsOfEveryNamespaceReachTheirHandlersInOrder) {
    auto* image = new MessageBodyContent(MessageBodyContent::IMAGE);
    image->setRemotePath("https://files.example/1");
    image->setSecretKey("IMAGE-SECRET");
    const pb::Meta picture =
        Message(JID("me"), new MessageBody(MessageBody::CHAT, JID("bob"), JID("me"), image), 22).pb();
    server.addQueueItems("me", {conferenceMeta("s1"), mucMeta(JID("bob")), chatMeta(21),
                                rosterMeta(JID("bob")), statisticMeta(StatisticsBody::INFORMATION),
                                rosterMeta(JID("me", "k", "d", "tablet")), picture, conferenceMeta("s2")});
    loggedIn();
    server.pushNotice("me");
    ASSERT_TRUE(recorder.waitFor("messages", 1, kWaitMs));

    std::vector<std::string> items;
    for (const std::string& event : recorder.events()) {
        if (event.rfind("send:", 0) != 0 && event != "connect" && event != "pong") items.push_back(event);
    }
    // Chat messages of a page are collected and handed over together at the end, the other items
    // at once. So 21, third in the queue, comes after "conference:s2" and in one event with 22.
    // The INFORMATION statistic causes no event.
    EXPECT_EQ(items, (std::vector<std::string>{"conference:s1", "muc:2:g1", "roster:4:bob::v1", "md-contact:4:bob:v1",
                                               "conference:s2", "messages:21:22"}));

    // The received frame is logged by its structure: the attachment's path shows as its size,
    // and neither the path nor the secret appears.
    const std::string path = "https://files.example/1";
    bool sawDownload = false;
    for (const std::string& line : recorder.logLines()) {
        EXPECT_FALSE(contains(line, "IMAGE-SECRET")) << line;
        EXPECT_FALSE(contains(line, path)) << line;
        // The path has 23 characters, so the log must show "(23 bytes)". Requiring this line
        // proves that the frame was logged at all, as the two checks above would also pass on an
        // empty log.
        sawDownload |= line.rfind("RECV:\n", 0) == 0 && contains(line, "(" + std::to_string(path.size()) + " bytes)");
    }
    EXPECT_TRUE(sawDownload);
}

// --- answers to sent items ---

TEST_F(ChatClientLinkTest, TrackedSendAnswersAreRoutedByItemIdWithTheirTag) {
    loggedIn();
    Recorder messages;
    Recorder contacts;
    Meta chat(chatMeta(0));
    chat.setMetaId(Meta::generateId());
    EXPECT_TRUE(client.send(chat, &messages, -1, true));
    // ADD is passed twice, once as the operation and once as the tag that comes back with the
    // answer. The sends with -1 have no tag, so their answer shows only the id.
    EXPECT_TRUE(client.rosterOp({JID("bob", "k", "d", "")}, ADD, "hi", &contacts, ADD, false, true));
    Meta untracked(Meta::CONFERENCE);
    EXPECT_TRUE(client.send(untracked, nullptr, -1, true));

    ASSERT_TRUE(server.waitForFrames(3, pb::REdud::SYNC, kWaitMs));
    ASSERT_TRUE(messages.waitFor("answer", 1, kWaitMs));
    ASSERT_TRUE(contacts.waitFor("answer", 1, kWaitMs));
    const auto sends = framesOf(pb::REdud::SYNC);
    unsigned long long rosterId = 0;
    // rosterOp() creates the item's id itself and does not return it, so the test takes it from
    // the frame the server received.
    for (const FakeReceivedFrame& frame : sends) {
        if (frame.syncUpload().meta().ns() == pb::Meta::ROSTER) rosterId = frame.syncUpload().meta().id();
    }
    ASSERT_NE(rosterId, 0u);
    EXPECT_EQ(messages.eventsStartingWith("answer"), std::vector<std::string>{"answer:" + std::to_string(chat.metaId())});
    EXPECT_EQ(contacts.eventsStartingWith("answer"),
              std::vector<std::string>{"answer:" + std::to_string(rosterId) + ":tag" + std::to_string(ADD)});
    // Answered entries are removed, and the item sent without a listener must not leave one behind
    // either.
    EXPECT_EQ(client.pendingAnswerCount(), 0u);
}

TEST_F(ChatClientLinkTest, UnansweredSendLeavesNoEntryOnceItsSenderStopsWaiting) {
    loggedIn();
    // Switched off only after the login, and only for sent items, so the session itself is up and
    // working.
    server.answerSends(false);
    Recorder sender;
    Meta item(Meta::CHAT);
    EXPECT_TRUE(client.send(item, &sender, -1, true));
    ASSERT_TRUE(server.waitForFrames(1, pb::REdud::SYNC, kWaitMs));
    // The sender's own wait for the answer runs out ...
    EXPECT_FALSE(sender.waitFor("answer", 1, 3000));
    // The session does not expire the entry by itself: after 0.3 s of real time it is still there,
    // and it is up to the sender to remove it.
    EXPECT_EQ(client.pendingAnswerCount(), 1u);
    // ... and it drops its entry.
    EXPECT_TRUE(client.removePendingAnswer(item.metaId(), &sender));
    EXPECT_EQ(client.pendingAnswerCount(), 0u);
}

}  // namespace
}  // namespace quorvel
