// The protocol session's own logic, driven through its parser callbacks without a server: login
// answers, credentials, routing of queue downloads and answers, queue-read throttle, registries and
// the interaction clock. Frames written while no link is open are refused by the connection, but
// the session still logs each as "SEND:", which is what these tests read.

#include "protocol/chatclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "protocol/conferencebody.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/protocolconstants.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"
#include "protocol/syncitems.h"
#include "tests/support/session_recorder.h"

namespace quorvel::protocol {
namespace {

namespace pb = quorvel::pb;
using quorvel::test::Recorder;

// A plain substring test: "key : 5" is also found in "key : 50" or "next_key : 5", so a part must
// be chosen long enough to be unambiguous.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A cipher that records what the session asks of it; its RSA wrap result is set by the test.
class FakeCrypto : public CryptoHandler {
public:
    // Success is reported for each type; the list lets a test check both how often the cipher was
    // set up and with which type.
    bool initSymmetricEncrypt(int type) override {
        initTypes.push_back(type);
        return true;
    }
    bool unInitSymmetricEncrypt() override {
        ++uninits;
        return true;
    }
    // The text passes through unchanged in both directions, so a payload stays readable whatever
    // cipher type the session has chosen.
    bool symmetricEncrypt(const std::string& plain, std::string& wire) override {
        wire = plain;
        return true;
    }
    bool symmetricDecrypt(const std::string& wire, std::string& plain) override {
        plain = wire;
        return true;
    }
    // The returned text is what the session sends as its wrapped key. An empty result stands for a
    // wrap that failed.
    std::string encryptByRSAPublicKey(const std::string& publicKey) override {
        keysAsked.push_back(publicKey);
        return wrapped;
    }

    // Not empty by default, so a login goes ahead unless a test clears it.
    std::string wrapped = "d3JhcHBlZC1rZXk=";
    std::vector<int> initTypes;
    std::vector<std::string> keysAsked;
    int uninits = 0;
};

class ChatClientTest : public ::testing::Test {
protected:
    // One recorder sits in each registry and in the log sink, so events of different kinds land in
    // a single list and their relative order can be compared. The log handler is what yields the
    // "send:" events. Setting an identity last gives the session a user with a token, without
    // which a login answer would open nothing.
    void SetUp() override {
        client.logSink().registerLogHandler(LogLevelDebug, 0xffffff, &recorder);
        client.registerConnectionListener(&recorder);
        client.registerChatHandler(&recorder);
        client.registerRosterHandler(&recorder);
        client.registerMucHandler(&recorder);
        client.registerMultiDevicesHandler(&recorder);
        client.registerCallHandler(&recorder);
        client.setJid(JID("me", "k", "d", "phone"), "tok");
    }
    // Ends logging into the recorder before the fixture's members are destroyed.
    void TearDown() override { client.logSink().removeLogHandler(&recorder); }

    // A negative code leaves the status out of the message and an empty resource leaves the
    // resource out. Going through the serialized bytes makes the session read the answer as it
    // would read one from the wire.
    static Provision answer(int code, const std::string& resource = "phone") {
        pb::Provision wire;
        if (code >= 0) wire.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(code));
        if (!resource.empty()) wire.set_resource(resource);
        return Provision(wire.SerializeAsString());
    }
    void acceptLogin(const std::string& resource = "phone") { client.handleProvision(answer(pb::Status::OK, resource)); }

    // The id becomes the item's meta id, which the recorder shows in its "messages:" events.
    // Without a content the item is a short text message; with one, the caller decides what kind
    // of message it is.
    static pb::Meta chatMeta(unsigned long long id, MessageBodyContent* content = nullptr) {
        if (!content) {
            content = new MessageBodyContent(MessageBodyContent::TEXT);
            content->setText("hello");
        }
        Message message(JID("me"), new MessageBody(MessageBody::CHAT, JID("bob"), JID("me"), content), id);
        return message.pb();
    }
    // The sender "bob", the reason "hi" and the version "v7" come back in the recorded event, for
    // example "roster:2:bob:hi:v7" for ADD. The target list is the part that decides between the
    // contact and the multi-device handlers.
    static pb::Meta rosterMeta(const std::vector<JID>& targets, RosterBody::Operation op = RosterBody::ADD) {
        auto* body = new RosterBody();
        body->setOperation(op);
        body->setFrom(JID("bob", "k", "d", "pad"));
        body->setReasone("hi");
        body->setRosterVersion("v7");
        return RosterMeta(targets, body, "d").pb();
    }
    // "from" is the user who did the operation, and the routing tests vary it. The targets are
    // passed by pointer, so the local vector has to live until pb() has produced the result, which
    // it does here.
    static pb::Meta mucMeta(const JID& from, MUCBody::Operation op = MUCBody::JOIN, bool chatroom = false) {
        std::vector<JID> targets = {JID("carol"), JID("dave")};
        auto* body = new MUCBody(JID("g1", "k", "conference.d", ""), op, from, &targets, "", nullptr);
        if (chatroom) body->setIsChatroom();
        return MUCMeta(JID("g1"), body).pb();
    }
    // The session id is what tells the items apart in the "conference:" events.
    static pb::Meta conferenceMeta(const std::string& session) {
        auto* body = new ConferenceBody(ConferenceBody::INITIATE);
        body->setSessionId(session);
        return Conference(JID("bob"), body).pb();
    }
    static pb::Meta statisticMeta(StatisticsBody::Operation op) {
        auto* body = new StatisticsBody();
        body->setOperation(op);
        return Statistics(body).pb();
    }
    // Builds one page of a queue. A nextKey of 0 is left out, which means that there is no further
    // page to ask for, and is_last is written only when true. The tests use (5, false) for a page
    // with more behind it and (0, true) for the final one.
    static std::string download(const std::vector<pb::Meta>& metas, unsigned long long nextKey, bool isLast,
                                const std::string& queue = "me") {
        pb::CommSyncDL wire;
        for (const pb::Meta& meta : metas) *wire.add_metas() = meta;
        if (nextKey) wire.set_next_key(nextKey);
        *wire.mutable_queue() = JID(queue, "k", "d", "").pb();
        if (isLast) wire.set_is_last(true);
        return wire.SerializeAsString();
    }
    // Carries a meta id and no items, which makes it the answer to one sent item instead of a page
    // of a queue. The server id is set 1000 higher so that the two ids cannot be mistaken for each
    // other.
    static std::string answerFor(unsigned long long metaId) {
        pb::CommSyncDL wire;
        wire.set_meta_id(metaId);
        wire.set_server_id(metaId + 1000);
        return wire.SerializeAsString();
    }
    // Picks the login frames out of the log, so that tests can count login attempts without being
    // disturbed by pings, queue reads or messages.
    std::vector<std::string> provisionSends() const {
        std::vector<std::string> out;
        for (const std::string& event : recorder.eventsStartingWith("send:")) {
            if (contains(event, "command : PROVISION")) out.push_back(event);
        }
        return out;
    }

    // Declared before the client and therefore destroyed after it: the session keeps plain
    // pointers to the recorder in its registries.
    Recorder recorder;
    ChatClient client;
};

// --- login answers ---

TEST_F(ChatClientTest, AcceptedLoginConnectsOnceAndAsksForUnreadQueues) {
    pb::Provision wire;
    // No status is set in this answer, and the session takes that as an acceptance, just as it
    // does an explicit OK in the second one.
    wire.set_resource("tablet");
    wire.add_compress_type(pb::Provision::COMPRESS_ZLIB);
    client.handleProvision(Provision(wire.SerializeAsString()));
    client.handleProvision(answer(pb::Status::OK, "tablet2"));

    const auto events = recorder.events();
    ASSERT_EQ(std::count(events.begin(), events.end(), "connect"), 1);
    const auto sends = recorder.eventsStartingWith("send:");
    ASSERT_EQ(sends.size(), 1u);  // the one unread query; the second acceptance sends nothing
    EXPECT_TRUE(contains(sends[0], "command : UNREAD")) << sends[0];
    EXPECT_TRUE(contains(sends[0], "compress_algorimth : 1")) << sends[0];
    EXPECT_TRUE(client.isLoggedIn());
    // The second acceptance still updates the provision. It names a new resource, which replaces
    // the old one, but lists no compression, so the type agreed in the first answer stays.
    EXPECT_EQ(client.provision().resource(), "tablet2");
    EXPECT_EQ(client.provision().compressType(), Provision::COMPRESS_ZLIB);

    // Later pings and queue reads offer compression too.
    client.sendPing();
    client.syncQueue(JID("me", "k", "d", ""), 0);
    const auto later = recorder.eventsStartingWith("send:");
    // Entry 0 is still the unread query of the login; entry 1 is the ping and entry 2 the queue
    // read.
    ASSERT_EQ(later.size(), 3u);
    EXPECT_TRUE(contains(later[1], "compress_algorimth : 1")) << later[1];
    EXPECT_TRUE(contains(later[2], "compress_algorimth : 1") && contains(later[2], "command : SYNC")) << later[2];
}

TEST_F(ChatClientTest, LoginVerdictsEndTheLinkWithTheirReason) {
    struct Case {
        int code;
        const char* event;  // nullptr: no disconnect
    };
    // Four codes are final and are reported to the listener. The last two leave the session logged
    // out without any event, so a caller cannot count on a disconnect after each refused login.
    const Case cases[] = {
        {pb::Status::UNAUTHORIZED, "disconnect:11"},
        {pb::Status::BIND_ANOTHER_DEVICE, "disconnect:16"},
        {pb::Status::IM_FORBIDDEN, "disconnect:17"},
        {pb::Status::TOO_MANY_DEVICES, "disconnect:18"},
        {pb::Status::PERMISSION_DENIED, nullptr},
        {pb::Status::FAIL, nullptr},
    };
    for (const Case& c : cases) {
        recorder.clear();
        client.handleProvision(answer(c.code));
        const auto events = recorder.events();
        if (c.event) {
            // The whole event list is compared, so a login that was repeated after the refusal
            // would fail the test as well.
            EXPECT_EQ(events, std::vector<std::string>{c.event}) << "code " << c.code;
        } else {
            EXPECT_TRUE(events.empty()) << "code " << c.code;
        }
        EXPECT_FALSE(client.isLoggedIn());
    }
}

// Each ENCRYPT_ENABLE answer makes the session take the server's key and log in again, but only
// twice in a row. Here answers one and two produce one login frame each, and answer three produces
// disconnect:21. Without such a limit, a server that keeps giving this answer would hold the
// client in an endless loop.
TEST_F(ChatClientTest, ThirdEncryptionAnswerInARowEndsTheLink) {
    FakeCrypto crypto;
    client.setCryptoHandler(&crypto);
    pb::Provision wire;
    wire.mutable_status()->set_error_code(pb::Status::ENCRYPT_ENABLE);
    wire.set_encrypt_key("SERVER-PUBLIC-KEY");
    const Provision enable(wire.SerializeAsString());

    client.handleProvision(enable);
    client.handleProvision(enable);
    EXPECT_TRUE(recorder.eventsStartingWith("disconnect").empty());
    client.handleProvision(enable);

    EXPECT_EQ(provisionSends().size(), 2u);
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    EXPECT_EQ(client.getEncryptPublicKey(), "SERVER-PUBLIC-KEY");
    // Two wraps for three answers: the limit is checked before another session key is wrapped.
    EXPECT_EQ(crypto.keysAsked, (std::vector<std::string>{"SERVER-PUBLIC-KEY", "SERVER-PUBLIC-KEY"}));
    // The dump masks the value but still names the field, so the presence of "encrypt_key" and the
    // absence of "auth" can both be read from the log.
    for (const std::string& send : provisionSends()) {
        EXPECT_TRUE(contains(send, "encrypt_key : ***")) << send;
        EXPECT_TRUE(contains(send, "encrypt_type : [ 1 ]")) << send;
        EXPECT_FALSE(contains(send, "auth : ***")) << "an enciphered login carries no token in the envelope";
    }
}

// DECRYPT_FAILURE draws on the same kind of retry limit. Two failures, an acceptance and two more
// failures give four login frames and no disconnect; if the acceptance did not reset the count,
// the third failure would end the link.
TEST_F(ChatClientTest, AcceptedLoginResetsTheEncryptionBudget) {
    FakeCrypto crypto;
    client.setCryptoHandler(&crypto);
    pb::Provision wire;
    wire.mutable_status()->set_error_code(pb::Status::DECRYPT_FAILURE);
    wire.set_encrypt_key("K");
    const Provision failure(wire.SerializeAsString());
    client.handleProvision(failure);
    client.handleProvision(failure);
    acceptLogin();
    client.handleProvision(failure);
    client.handleProvision(failure);
    EXPECT_TRUE(recorder.eventsStartingWith("disconnect").empty());
    EXPECT_EQ(provisionSends().size(), 4u);
}

TEST_F(ChatClientTest, EncryptDisableSendsTheLoginPlainWithTheToken) {
    FakeCrypto crypto;
    client.setCryptoHandler(&crypto);
    // Starts from a session set to encrypt, so the test shows that the answer clears the key and
    // the type and does not merely find them unset.
    client.setEncryptPublicKey("K");
    client.setEncryptType(ENCRYPT_AES_128_CBC);
    client.handleProvision(answer(pb::Status::ENCRYPT_DISABLE));

    ASSERT_EQ(provisionSends().size(), 1u);
    const std::string send = provisionSends()[0];
    EXPECT_TRUE(contains(send, "encrypt_type : [ 0 ]")) << send;
    EXPECT_TRUE(contains(send, "auth : ***")) << send;
    EXPECT_FALSE(contains(send, "encrypt_key")) << send;
    EXPECT_EQ(client.getEncryptType(), ENCRYPT_NONE);
    EXPECT_TRUE(client.getEncryptPublicKey().empty());
    // The handler is set up again with type 0, so that it follows the session's change to no
    // encryption.
    EXPECT_EQ(crypto.initTypes, std::vector<int>{0});
}

TEST_F(ChatClientTest, FailedKeyWrapFailsTheLoginInsteadOfDowngrading) {
    FakeCrypto crypto;
    // An empty wrap result means that the session has no key the server could unwrap.
    crypto.wrapped.clear();
    client.setCryptoHandler(&crypto);
    client.setEncryptPublicKey("K");
    client.setEncryptType(ENCRYPT_AES_128_CBC);

    EXPECT_FALSE(client.send(client.provision(), true));

    EXPECT_TRUE(provisionSends().empty()) << "no login frame may leave without its session key";
    EXPECT_EQ(recorder.eventsStartingWith("disconnect"), std::vector<std::string>{"disconnect:21"});
    // The cipher is shut down once, so no half-made session key stays active after the failed
    // login.
    EXPECT_EQ(crypto.uninits, 1);
    EXPECT_EQ(client.getEncryptType(), ENCRYPT_AES_128_CBC) << "the cipher setting is not silently dropped";
}

// --- credentials ---

TEST_F(ChatClientTest, CredentialsOfAnEarlierLoginNeverTravelWithTheNext) {
    // A password login ...
    client.setPassword(JID("alice", "k", "d", "phone"), "alice-password");
    // handleConnect() is the step that copies the current credentials into the provision, so the
    // checks after it see what a login would carry. The null connection is enough because only the
    // provision is examined.
    client.handleConnect(nullptr);
    EXPECT_TRUE(client.provision().pb().has_password());
    EXPECT_FALSE(client.provision().pb().has_auth());
    EXPECT_FALSE(client.hasToken());

    // ... a logout ...
    client.clearCredentials();
    // Both places have to be empty: the credentials held by the client and the copy that
    // handleConnect() already put into the provision. Clearing only the first would leave the old
    // password in the next login.
    EXPECT_FALSE(client.hasPassword());
    EXPECT_FALSE(client.provision().pb().has_password());
    EXPECT_FALSE(client.provision().pb().has_auth());

    // ... and the next user's token login carries only the token.
    client.setJid(JID("bob", "k", "d", "phone"), "bob-token");
    client.handleConnect(nullptr);
    EXPECT_FALSE(client.provision().pb().has_password());
    EXPECT_EQ(client.provision().auth(), "bob-token");

    // Without a logout in between, a new identity still drops the other credential.
    client.setPassword(JID("carol", "k", "d", "phone"), "carol-password");
    // The token is gone as soon as the password is set, before any handleConnect(). A session
    // holds one kind of credential at a time.
    EXPECT_FALSE(client.hasToken());
    client.handleConnect(nullptr);
    EXPECT_FALSE(client.provision().pb().has_auth());
    client.setJid(JID("dave", "k", "d", "phone"), "dave-token");
    EXPECT_FALSE(client.hasPassword());
    client.handleConnect(nullptr);
    EXPECT_FALSE(client.provision().pb().has_password());

    // Other fields of the provision survive the clearing.
    client.provision().setDeviceUuid("uuid-1");
    // Only the password and the token are removed; the device's own data describes the
    // installation and not the user.
    client.clearCredentials();
    EXPECT_EQ(client.provision().deviceUuid(), "uuid-1");
}

TEST_F(ChatClientTest, ALoginAnswerOfASessionThatEndedOpensNothing) {
    client.setJid(JID("me", "k", "d", "phone"), "tok");
    // Logout, in both forms: at once, and in two steps (the credentials cleared later on the
    // connection queue).
    for (bool twoSteps : {false, true}) {
        SCOPED_TRACE(twoSteps);
        recorder.clear();
        // Names the session that was ended. The later clear uses it to tell whether the
        // credentials it finds still belong to that session.
        uint64_t number = 0;
        if (twoSteps) {
            number = client.endSession();
        } else {
            client.clearCredentials();
        }
        // Plays an acceptance that was already on its way when the user logged out. It must
        // neither report a connect nor start reading queues.
        acceptLogin();
        EXPECT_FALSE(client.isLoggedIn());
        EXPECT_TRUE(recorder.eventsStartingWith("connect").empty());
        EXPECT_TRUE(recorder.eventsStartingWith("send:").empty()) << "no unread query of an ended session";
        if (twoSteps) {
            // The next login set its identity before the queued clear ran: it keeps it.
            client.setJid(JID("next", "k", "d", "phone"), "tok2");
            // The number belongs to the session of "me", while "next" has since set its own
            // identity. The late clear therefore finds that its session is over and leaves the new
            // token in place.
            client.clearCredentialsOf(number);
            EXPECT_TRUE(client.hasToken());
        } else {
            client.setJid(JID("me", "k", "d", "phone"), "tok");
        }
        // A new identity opens a session again.
        acceptLogin();
        EXPECT_TRUE(client.isLoggedIn());
        EXPECT_EQ(recorder.eventsStartingWith("connect").size(), 1u);
        // Leaves the session logged out, so that the second round again starts from a link that is
        // not logged in.
        client.disconnect(ConnClosedByClient);
    }
}

TEST_F(ChatClientTest, LogLinesNeverShowSecrets) {
    // The plain password login is allowed here so that its frame, and its log line, exist.
    client.setPlainPasswordAllowed(true);
    // Each secret is a distinctive text of its own, so a plain search through the log is enough to
    // find a leak and to tell which field it came from.
    client.setPassword(JID("alice", "k", "d", "phone"), "PASSWORD-123");
    client.handleConnect(nullptr);
    client.setJid(JID("alice", "k", "d", "phone"), "TOKEN-456");
    client.handleConnect(nullptr);

    auto* content = new MessageBodyContent(MessageBodyContent::IMAGE);
    content->setRemotePath("https://files/1");
    // The attachment keys travel inside the message body, so this covers the dump of a sent
    // message as well as that of a login.
    content->setSecretKey("ATTACHMENT-SECRET");
    content->setThumbnailSecretKey("THUMB-SECRET");
    Message message(JID("bob"), new MessageBody(MessageBody::CHAT, JID("alice"), JID("bob"), content), 0);
    client.send(message, nullptr, -1, true);

    FakeCrypto crypto;
    crypto.wrapped = "WRAPPED-SESSION-KEY";
    client.setCryptoHandler(&crypto);
    client.setEncryptPublicKey("SERVER-KEY");
    client.setEncryptType(ENCRYPT_AES_128_CBC);
    // The third login of the test, now encrypted, brings the server's key and the wrapped session
    // key into a logged frame.
    client.handleConnect(nullptr);

    const auto lines = recorder.logLines();
    // The password, token and encrypted logins must each have been logged. Without this check the
    // loop could pass simply because there was nothing to search.
    ASSERT_GE(provisionSends().size(), 3u);
    for (const std::string& line : lines) {
        for (const char* secret : {"PASSWORD-123", "TOKEN-456", "ATTACHMENT-SECRET", "THUMB-SECRET",
                                   "WRAPPED-SESSION-KEY", "SERVER-KEY"}) {
            EXPECT_FALSE(contains(line, secret)) << secret << " in: " << line;
        }
    }
}

// --- queue downloads ---

TEST_F(ChatClientTest, DownloadConfirmsAPageOnlyAfterItsChatItemsAreStored) {
    acceptLogin();
    recorder.clear();
    const std::string bytes =
        download({chatMeta(101), rosterMeta({JID("me")}), chatMeta(102)}, /*nextKey=*/5, /*isLast=*/false);
    client.handleSync(SyncDL(bytes));

    // The request for the rest confirms the page to the server: it goes out after the items are
    // handed over and stored.
    const auto events = recorder.events();
    // The count also rules out a second request or a "messages:" event for each chat item.
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    // Chat items are collected while the page is walked and handed over together at its end; other
    // items go to their handlers as they are met. The roster event therefore comes first, although
    // message 101 stands before it on the page.
    EXPECT_EQ(events[0], "roster:2:bob:hi:v7");
    EXPECT_EQ(events[1], "messages:101:102");
    EXPECT_TRUE(contains(events[2], "command : SYNC") && contains(events[2], "key : 5") &&
                contains(events[2], "queue : k_me@d"))
        << events[2];
}

// A CONFERENCE item of a queue page carries the server's time of that read beside its own server
// stamp: how long it waited at the server is told by the server's clock alone.
TEST_F(ChatClientTest, ConferenceItemsCarryTheServerTimeOfTheirQueueRead) {
    struct Times : CallEventHandler {
        bool handleConference(const Conference& conference) override {
            seen.emplace_back(conference.timestamp(), conference.queueReadTime());
            return true;
        }
        std::vector<std::pair<unsigned long long, unsigned long long>> seen;
    } times;
    // Registered beside the fixture's recorder, since a registry may hold several handlers.
    client.registerCallHandler(&times);
    acceptLogin();
    pb::Meta old = conferenceMeta("old");
    old.set_timestamp(1000);
    pb::Meta unstamped = conferenceMeta("unstamped");
    // download() sets no server time, so the page is parsed back to add one.
    pb::CommSyncDL page;
    page.ParseFromString(download({old, unstamped}, 0, true));
    page.set_timestamp(91000);
    client.handleSync(SyncDL(page.SerializeAsString()));
    pb::CommSyncDL noTime;
    noTime.ParseFromString(download({old}, 0, true));
    client.handleSync(SyncDL(noTime.SerializeAsString()));
    // The handler is a local object and would be gone before the client, so it has to leave the
    // registry here.
    client.removeCallHandler(&times);
    // The first item waited 91000 - 1000 = 90000 by the server's clock. The other two show that a
    // missing stamp, of the item or of the page, arrives as 0, so a handler must check for 0
    // before it subtracts.
    const std::vector<std::pair<unsigned long long, unsigned long long>> expected = {
        {1000, 91000}, {0, 91000}, {1000, 0}};
    EXPECT_EQ(times.seen, expected);
}

TEST_F(ChatClientTest, APageWithAnItemThatCouldNotBeStoredIsNeverConfirmedOnThatLink) {
    const auto notice = [](const std::string& queue) {
        pb::CommNotice wire;
        *wire.mutable_queue() = JID(queue, "k", "d", "").pb();
        return Notice(wire.SerializeAsString());
    };
    // Counts every sent frame, not just queue reads, so the login's own unread query has to be
    // cleared from the recorder first.
    auto reads = [this] { return recorder.eventsStartingWith("send:").size(); };
    struct Case {
        unsigned long long nextKey;
        bool isLast;
    };
    // The two ways a page can end: with a key that would ask for the rest, and as the last page,
    // where the next full read would do the confirming.
    for (const Case& c : {Case{5, false}, Case{0, true}}) {
        SCOPED_TRACE(c.nextKey);
        acceptLogin();
        recorder.clear();
        // Makes the recorder report that the chat items could not be stored; the batch is still
        // offered to it once.
        recorder.refuseStore = true;
        client.handleSync(SyncDL(download({chatMeta(101), chatMeta(102)}, c.nextKey, c.isLast)));
        EXPECT_EQ(recorder.eventsStartingWith("messages").size(), 1u);
        EXPECT_EQ(reads(), 0u) << "no continuation: it would confirm the item that is not stored";
        // Neither does a full read of the queue, which confirms everything sent on this link.
        client.handleNotice(notice("me"));
        EXPECT_EQ(reads(), 0u);
        // The next link reads the queue again (the server sends the page again).
        recorder.refuseStore = false;
        client.disconnect(ConnClosedByClient);
        client.handleNotice(notice("me"));
        EXPECT_EQ(reads(), 1u);
        // An empty last page finishes the read that the notice started, so it does not carry over
        // into the next case.
        client.handleSync(SyncDL(download({}, 0, true)));
        client.disconnect(ConnClosedByClient);
    }
}

TEST_F(ChatClientTest, ItemsOfEveryNamespaceReachTheirHandlersInOrder) {
    acceptLogin();
    recorder.clear();
    pb::Meta noNamespace = chatMeta(300);
    // Without a namespace there is no handler to choose. The item is skipped and the walk goes on,
    // which is why 300 appears nowhere in the expected events.
    noNamespace.clear_ns();
    const std::string bytes = download({conferenceMeta("s1"), mucMeta(JID("bob")), noNamespace, chatMeta(301),
                                        rosterMeta({JID("bob")}, RosterBody::REMOVE), statisticMeta(StatisticsBody::INFORMATION),
                                        conferenceMeta("s2")},
                                       0, true);
    client.handleSync(SyncDL(bytes));
    // Everything but chat keeps the order of the page, and the message comes last because chat
    // items are handed over at the end. The INFORMATION statistic leaves no event of its own.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"conference:s1", "muc:2:g1", "roster:3:bob:hi:v7",
                                                           "conference:s2", "messages:301"}));
}

TEST_F(ChatClientTest, ChatItemWhoseBodyDoesNotParseIsNeverHandedOn) {
    acceptLogin();
    recorder.clear();
    pb::Meta broken = chatMeta(401);
    // A content whose length runs past the end of the body.
    broken.set_payload(std::string("\x08\x01\x22\x09\x08\x00", 6));
    // The broken item sits between two good ones, so the test also shows that it neither stops the
    // page nor splits the batch.
    client.handleSync(SyncDL(download({chatMeta(400), broken, chatMeta(402)}, 0, true)));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"messages:400:402"}));
}

TEST_F(ChatClientTest, StatisticVerdictsEndTheSessionWithTheirReason) {
    struct Case {
        StatisticsBody::Operation op;
        const char* event;
    };
    const Case cases[] = {
        {StatisticsBody::USER_REMOVED, "disconnect:12"},
        {StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, "disconnect:13"},
        {StatisticsBody::USER_KICKED_BY_CHANGE_PASSWORD, "disconnect:19"},
        {StatisticsBody::USER_KICKED_BY_OTHER_DEVICE, "disconnect:20"},
    };
    for (const Case& c : cases) {
        // Each verdict ends the login, so every case has to log in again; the clear then removes
        // the events of that login.
        acceptLogin();
        recorder.clear();
        client.handleSync(SyncDL(download({statisticMeta(c.op), conferenceMeta("after")}, 0, true)));
        // The rest of the download is still handed out.
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{c.event, "conference:after"})) << c.op;
        EXPECT_FALSE(client.isLoggedIn());
    }
    recorder.clear();
    // An INFORMATION statistic carries no verdict and must not be reported as a disconnect.
    client.handleSync(SyncDL(download({statisticMeta(StatisticsBody::INFORMATION)}, 0, true)));
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ChatClientTest, OperationsOfTheOwnUserOnAnotherDeviceGoToTheMultiDeviceHandlers) {
    // The resource accepted here, "phone", is what the session compares with to tell this device
    // from the user's other ones.
    acceptLogin("phone");
    recorder.clear();
    struct Case {
        const char* name;
        pb::Meta meta;
        const char* event;
    };
    // A contact item goes to the multi-device handlers only if it has exactly one target, that
    // target is the own user, and its resource is neither empty nor "phone". Group items apply the
    // same user and resource check to the sender of the operation, and their target list plays no
    // part. All other items take the ordinary route.
    const Case cases[] = {
        {"contact, own user on another device", rosterMeta({JID("me", "k", "d", "pad")}), "md-contact:2:bob:v7"},
        {"contact, own device", rosterMeta({JID("me", "k", "d", "phone")}), "roster:2:bob:hi:v7"},
        {"contact, two targets", rosterMeta({JID("me", "k", "d", "pad"), JID("x")}), "roster:2:bob:hi:v7"},
        {"contact, no resource", rosterMeta({JID("me", "k", "d", "")}), "roster:2:bob:hi:v7"},
        {"contact, other user", rosterMeta({JID("bob", "k", "d", "pad")}), "roster:2:bob:hi:v7"},
        {"group, own user on another device", mucMeta(JID("me", "k", "d", "pad"), MUCBody::KICK), "md-group:10:g1:2"},
        {"chat room, own user on another device", mucMeta(JID("me", "k", "d", "pad"), MUCBody::KICK, true),
         "md-group:10:g1:2:room"},
        {"group, own device", mucMeta(JID("me", "k", "d", "phone"), MUCBody::KICK), "muc:10:g1"},
        {"group, other user", mucMeta(JID("bob", "k", "d", "pad"), MUCBody::KICK), "muc:10:g1"},
        {"group, own user without resource", mucMeta(JID("me", "k", "d", ""), MUCBody::KICK), "muc:10:g1"},
    };
    for (const Case& c : cases) {
        // Also removes what the previous case recorded, so each case is compared with exactly one
        // event.
        recorder.clear();
        client.handleSync(SyncDL(download({c.meta}, 0, true)));
        EXPECT_EQ(recorder.events(), std::vector<std::string>{c.event}) << c.name;
    }
}

TEST_F(ChatClientTest, ItemsWithoutUsableBodyAreDropped) {
    pb::Meta brokenMuc = mucMeta(JID("bob"));
    brokenMuc.set_payload("\xff\xff\xff");
    pb::Meta brokenRoster = rosterMeta({JID("bob")});
    brokenRoster.set_payload("\xff\xff\xff");
    pb::Meta brokenConference = conferenceMeta("x");
    brokenConference.set_payload("\xff\xff\xff");
    // No login comes first: items of a download are examined whether or not the session is logged
    // in, so the empty event list is due to the broken bodies.
    client.handleSync(SyncDL(download({brokenMuc, brokenRoster, brokenConference}, 0, true)));
    EXPECT_TRUE(recorder.events().empty()) << ::testing::PrintToString(recorder.events());
    const auto lines = recorder.logLines();
    // The log line proves that the group item reached its handler step and was refused there,
    // instead of never having been looked at.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ChatClient::notifyMucEvent complete: invalid body"), lines.end());
}

// --- queue reads ---

TEST_F(ChatClientTest, FullReadsOfAQueueAreThrottledWhileItIsBeingRead) {
    platform::ScopedTimeScale scale(0.01);  // 20 s nominal = 200 ms
    // A session of its own, created under the shortened time scale. Its recorder is attached to
    // the log only, so that nothing but frames is counted.
    ChatClient session;
    Recorder log;
    session.logSink().registerLogHandler(LogLevelDebug, 0xffffff, &log);
    auto reads = [&log] { return log.eventsStartingWith("send:").size(); };
    const auto notice = [](const std::string& queue) {
        pb::CommNotice wire;
        *wire.mutable_queue() = JID(queue, "k", "d", "").pb();
        return Notice(wire.SerializeAsString());
    };

    session.handleNotice(notice("g1"));
    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 1u) << "two notices in a row: one full read";
    session.handleNotice(notice("g2"));
    EXPECT_EQ(reads(), 2u) << "another queue is read at once";

    // A continuation always goes out and restarts the interval.
    session.handleSync(SyncDL(download({}, 7, false, "g1")));
    // The page named key 7 and was not the last, so the session asked for the rest although the
    // queue had been read a moment ago.
    EXPECT_EQ(reads(), 3u);
    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 3u);

    // The end of the queue ends the read. A notice came during it: the server may have stored
    // that item after it read the queue for this answer, so the queue is read again at once.
    session.handleSync(SyncDL(download({}, 0, true, "g1")));
    EXPECT_EQ(reads(), 4u) << "a notice during the read reads the queue again at its end";
    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 4u) << "that read is in flight";
    // Without a notice during it, the end of the read sends nothing and the next notice reads at once.
    session.handleSync(SyncDL(download({}, 0, true, "g1")));
    EXPECT_EQ(reads(), 5u) << "the notice just above came during the second read";
    session.handleSync(SyncDL(download({}, 0, true, "g1")));
    // No notice came between the last two page ends, so nothing is owed and the queue now counts
    // as idle.
    EXPECT_EQ(reads(), 5u);
    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 6u);
    session.handleSync(SyncDL(download({}, 0, true, "g1")));

    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 7u) << "the queue is not being read: a notice reads it at once";
    // However long a read takes, no full read joins it: the server would take it as confirming
    // the page still on its way. The end of the read reads again.
    platform::Clock::sleepMs(60000);
    // 60000 ms is three times the 20 s interval, so the expiry of the interval is not what holds
    // this notice back; the read still open for g1 is.
    session.handleNotice(notice("g1"));
    EXPECT_EQ(reads(), 7u) << "a full read beside a read in flight";
    session.handleSync(SyncDL(download({}, 0, true, "g1")));
    EXPECT_EQ(reads(), 8u);
    // Both queues are brought to rest here: g1 after the read just counted, and g2 after the one
    // its first notice started. Neither has a notice waiting, so the count stays at 8.
    session.handleSync(SyncDL(download({}, 0, true, "g1")));
    session.handleSync(SyncDL(download({}, 0, true, "g2")));

    // A disconnect forgets every read.
    session.handleNotice(notice("g2"));
    EXPECT_EQ(reads(), 9u);
    session.handleNotice(notice("g2"));
    EXPECT_EQ(reads(), 9u);
    session.disconnect(ConnClosedByClient);
    // The second notice for g2 was still waiting for the end of its read. After the disconnect the
    // read and the waiting notice are both forgotten, so this one is served at once.
    session.handleNotice(notice("g2"));
    EXPECT_EQ(reads(), 10u);
    session.logSink().removeLogHandler(&log);
}

TEST_F(ChatClientTest, UnreadAnswers) {
    // A negative code leaves the status out, which is how a plain answer without an error looks.
    // The redirects are added to the status, so they need it to exist, and mutable_status()
    // creates it on demand.
    const auto unread = [](int code, const std::vector<std::pair<std::string, int>>& redirects,
                           const std::vector<std::string>& queues) {
        pb::CommUnreadDL wire;
        if (code >= 0) wire.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(code));
        for (const auto& [host, port] : redirects) {
            pb::RedirectInfo* info = wire.mutable_status()->add_redirect_info();
            info->set_host(host);
            info->set_port(port);
        }
        for (const std::string& queue : queues) *wire.add_unread()->mutable_queue() = JID(queue).pb();
        return UnreadDL(wire.SerializeAsString());
    };

    // Not logged in: no pong.
    client.handleUnread(unread(-1, {}, {}));
    EXPECT_TRUE(recorder.events().empty());

    acceptLogin();
    recorder.clear();
    // The same empty answer as above now counts as a pong, because the session is logged in.
    client.handleUnread(unread(-1, {}, {}));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"pong"});

    // Queues listed while the link is not open: nothing requested, no pong.
    recorder.clear();
    client.handleUnread(unread(pb::Status::OK, {}, {"me", "g1"}));
    EXPECT_TRUE(recorder.events().empty());

    // A redirect: one pong, then one redirect to one of the entries.
    recorder.clear();
    client.handleUnread(unread(pb::Status::REDIRECT, {{"a.example", 5001}, {"b.example", 5002}}, {}));
    const auto events = recorder.events();
    // The pong comes first because even a redirect shows that the server is answering. Which of
    // the hosts is picked is left open, so either is accepted.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "pong");
    EXPECT_TRUE(events[1] == "redirect:a.example:5001" || events[1] == "redirect:b.example:5002") << events[1];

    // A redirect without entries, or another error, does nothing.
    recorder.clear();
    client.handleUnread(unread(pb::Status::FAIL, {}, {}));
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ChatClientTest, LoginRedirectReachesTheListenerWithoutPortWhenNoneIsGiven) {
    pb::Provision wire;
    wire.mutable_status()->set_error_code(pb::Status::REDIRECT);
    // Only the host is given. The missing port reaches the listener as -1, which cannot be
    // confused with a real port.
    wire.mutable_status()->add_redirect_info()->set_host("c.example");
    client.handleProvision(Provision(wire.SerializeAsString()));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"redirect:c.example:-1"});

    recorder.clear();
    // With no entry in the list there is no host to go to, so the listener is not called.
    client.handleProvision(answer(pb::Status::REDIRECT));
    EXPECT_TRUE(recorder.events().empty());
}

// --- answers to sent items ---

TEST_F(ChatClientTest, AnswersAreRoutedByMetaIdWithTheirTag) {
    Recorder tagged;
    Meta first(Meta::CHAT);
    Meta second(Meta::ROSTER);
    Meta kept(Meta::CHAT);
    // The arguments after the item are the handler to answer, its tag, with -1 for none, and
    // whether the entry is erased once it has been answered.
    client.send(first, &recorder, -1, true);
    client.send(second, &tagged, 3, true);
    client.send(kept, &recorder, -1, false);
    Meta untracked(Meta::CONFERENCE);
    client.send(untracked, nullptr, -1, true);
    // Three entries for four sends: an item sent without a handler has nobody to answer and is not
    // tracked.
    EXPECT_EQ(client.pendingAnswerCount(), 3u);
    // Drops the "send:" events of the four items, so that the list below holds answers only.
    recorder.clear();

    // The second item is answered before the first, which shows that answers are matched by meta
    // id and not by the order of sending.
    client.handleSync(SyncDL(answerFor(second.metaId())));
    client.handleSync(SyncDL(answerFor(first.metaId())));
    client.handleSync(SyncDL(answerFor(first.metaId())));  // erased by the first answer
    client.handleSync(SyncDL(answerFor(kept.metaId())));
    client.handleSync(SyncDL(answerFor(kept.metaId())));  // not erased
    client.handleSync(SyncDL(answerFor(untracked.metaId())));

    const std::string firstId = std::to_string(first.metaId());
    const std::string keptId = std::to_string(kept.metaId());
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"answer:" + firstId, "answer:" + keptId, "answer:" + keptId}));
    EXPECT_EQ(tagged.events(), std::vector<std::string>{"answer:" + std::to_string(second.metaId()) + ":tag3"});
    // Only the entry sent with the erase flag off is left.
    EXPECT_EQ(client.pendingAnswerCount(), 1u);
}

TEST_F(ChatClientTest, SendersDropTheirPendingAnswers) {
    Recorder other;
    Meta mine(Meta::CHAT);
    Meta theirs(Meta::CHAT);
    client.send(mine, &recorder, -1, true);
    client.send(theirs, &other, -1, true);
    // The handler must match as well as the id, so one sender cannot cancel what another is
    // waiting for.
    EXPECT_FALSE(client.removePendingAnswer(mine.metaId(), &other)) << "only the sender's own entry";
    EXPECT_TRUE(client.removePendingAnswer(mine.metaId(), &recorder));
    EXPECT_FALSE(client.removePendingAnswer(mine.metaId(), &recorder));
    EXPECT_EQ(client.pendingAnswerCount(), 1u);

    // Adds five entries for the same handler. With the one of "other" there are six, and a single
    // removeSyncHandler() has to drop all five.
    for (int i = 0; i < 5; ++i) {
        Meta meta(Meta::CHAT);
        client.send(meta, &recorder, -1, true);
    }
    client.removeSyncHandler(&recorder);
    EXPECT_EQ(client.pendingAnswerCount(), 1u);
    client.removeSyncHandler(&other);
    EXPECT_EQ(client.pendingAnswerCount(), 0u);
}

TEST_F(ChatClientTest, PendingAnswersNobodyCollectsExpire) {
    platform::ScopedTimeScale scale(0.001);  // 5 min nominal = 300 ms
    ChatClient session;
    Recorder sender;
    for (int i = 0; i < 100; ++i) {
        // Each Meta gets an id of its own, so a hundred sends make a hundred entries.
        Meta meta(Meta::CHAT);
        session.send(meta, &sender, -1, true);
    }
    EXPECT_EQ(session.pendingAnswerCount(), 100u);
    // Created before the wait but sent after it: an entry's age counts from the send, so this one
    // must survive.
    Meta young(Meta::CHAT);
    // Waits for the maximum age and one more sweep interval, so that the old entries have expired
    // and the next send is also due to sweep them.
    platform::Clock::sleepMs(kPendingAnswerMaxAgeMs + kPendingAnswerSweepIntervalMs);
    session.send(young, &sender, -1, true);
    EXPECT_EQ(session.pendingAnswerCount(), 1u) << "only the entry just made is left";
    // The sweep must not have damaged the fresh entry; its answer still finds the sender.
    session.handleSync(SyncDL(answerFor(young.metaId())));
    EXPECT_EQ(sender.events(), std::vector<std::string>{"answer:" + std::to_string(young.metaId())});
}

// A handler that acts on the session from inside its answer.
class ReentrantSender : public SyncTrackHandler {
public:
    explicit ReentrantSender(ChatClient& client) : client_(client) {}
    bool handleSync(const SyncDL& answer) override {
        ++calls;
        // Sending again under the id that is being answered puts a new entry where the session is
        // still working on the old one. The erase that follows the call must not hit the new
        // entry.
        if (resend) {
            Meta again(Meta::CHAT);
            again.setMetaId(answer.metaId());
            client_.send(again, this, -1, true);
        }
        // Removes the entries of this handler while the session is in the middle of calling it.
        if (removeSelf) client_.removeSyncHandler(this);
        return true;
    }
    int calls = 0;
    bool resend = false;
    bool removeSelf = false;

private:
    ChatClient& client_;
};

TEST_F(ChatClientTest, AnswerHandlersMayResendOrRemoveThemselves) {
    ReentrantSender sender(client);
    Meta item(Meta::CHAT);

    sender.resend = true;
    client.send(item, &sender, -1, true);
    client.handleSync(SyncDL(answerFor(item.metaId())));
    EXPECT_EQ(client.pendingAnswerCount(), 1u) << "the entry of the resent item survives the erase of the answered one";

    sender.resend = false;
    sender.removeSelf = true;
    // Answers the item that was sent again, and this time the handler withdraws during the call.
    client.handleSync(SyncDL(answerFor(item.metaId())));
    EXPECT_EQ(sender.calls, 2);
    EXPECT_EQ(client.pendingAnswerCount(), 0u);
}

TEST_F(ChatClientTest, RosterOperationsCarryTheirBodyAndTag) {
    recorder.clear();
    // The own domain differs from the contact's "d", so the checks can tell the address of the
    // service from that of the contact, which keeps its own domain.
    client.setJid(JID("me", "k", "chat.deployment.example", "phone"), "tok");
    client.rosterOp({JID("bob", "k", "d", "")}, ADD, "please", &recorder, ADD, true, true);
    const auto sends = recorder.eventsStartingWith("send:");
    ASSERT_EQ(sends.size(), 1u);
    // Addressed to the service of the user's own deployment.
    EXPECT_TRUE(contains(sends[0], "@chat.deployment.example")) << sends[0];
    EXPECT_TRUE(contains(sends[0], "ns : ROSTER")) << sends[0];
    // The request's words are the user's: the dump keeps their size only.
    EXPECT_FALSE(contains(sends[0], "please")) << sends[0];
    EXPECT_TRUE(contains(sends[0], "reason : (6 bytes)")) << sends[0];
    EXPECT_TRUE(contains(sends[0], "k_bob@d")) << sends[0];
    // The operation was sent with a handler, so it waits for its answer like any other tracked
    // item.
    EXPECT_EQ(client.pendingAnswerCount(), 1u);
}

// --- listeners and registries ---

TEST_F(ChatClientTest, DisconnectReportsEveryReasonButTheClientsOwn) {
    // The application asked for this one itself, so there is nothing to tell it.
    client.disconnect(ConnClosedByClient);
    EXPECT_TRUE(recorder.events().empty());
    client.disconnect(ConnNetworkIssue);
    // A failure in the parser ends the link by the same route, with its own reason, here 21.
    client.handleParseFailure(ConnTransferEncryptionFailure);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"disconnect:1", "disconnect:21"}));
}

// A listener that removes another one, or itself, while being called.
class Remover : public ConnectionListener {
public:
    void onPong() override {
        ++calls;
        // Removal drops every entry of the victim. The registry is being walked at this moment, so
        // the session must not go on to call an entry removed here.
        if (victim) client->removeConnectionListener(victim);
        if (self) client->removeConnectionListener(this);
    }
    // Plain pointers without ownership; the test keeps the session and both listeners alive for as
    // long as they are used.
    ChatClient* client = nullptr;
    ConnectionListener* victim = nullptr;
    bool self = false;
    int calls = 0;
};

TEST_F(ChatClientTest, RegistriesCallEachEntryAndTolerateChangesFromInside) {
    ChatClient session;
    Remover first;
    Remover second;
    first.client = second.client = &session;
    // A null listener is ignored. If it were stored, the first pong would call through it.
    session.registerConnectionListener(nullptr);
    session.registerConnectionListener(&first);
    session.registerConnectionListener(&second);
    session.registerConnectionListener(&second);  // twice: called twice
    // Needed because an unread answer is passed on as a pong only after a login.
    session.handleProvision(answer(pb::Status::OK));
    session.handleUnread(UnreadDL(std::string()));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 2);

    // The first removes the second (both of its entries) before they are reached.
    first.victim = &second;
    session.handleUnread(UnreadDL(std::string()));
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 2);

    first.victim = nullptr;
    first.self = true;
    session.handleUnread(UnreadDL(std::string()));
    // The listener removed itself during the round before, so this one no longer reaches it and
    // its count goes from 2 to 3 only once.
    session.handleUnread(UnreadDL(std::string()));
    EXPECT_EQ(first.calls, 3);
    session.removeConnectionListener(nullptr);
}

// --- interaction clock ---

TEST_F(ChatClientTest, OnlyALoneInternalCommandLeavesTheInteractionClockAlone) {
    // The messages are made with new and belong to the test, which deletes them after each case.
    const auto command = [](const std::string& action) {
        auto* content = new MessageBodyContent(MessageBodyContent::COMMAND);
        content->setAction(action);
        return new Message(JID("me"), new MessageBody(MessageBody::CHAT, JID("bob"), JID("me"), content), 0);
    };
    const auto text = [] {
        auto* content = new MessageBodyContent(MessageBodyContent::TEXT);
        return new Message(JID("me"), new MessageBody(MessageBody::CHAT, JID("bob"), JID("me"), content), 0);
    };
    const auto ack = [] { return new Message(JID("me"), new MessageBody(MessageBody::READ_ACK, JID("b"), JID("m"), 5ULL), 0); };
    struct Case {
        const char* name;
        std::vector<Message*> batch;
        bool updates;
    };
    // An action is internal only if something follows the prefix: "qv_x" is, "qv_" alone is not.
    // Even then the clock is left alone only when the batch holds that single message; two
    // internal commands, or none, update it.
    std::vector<Case> cases = {
        {"action exactly qv_", {command("qv_")}, true},
        {"action starting with qv_", {command("qv_x")}, false},
        {"action exactly quorvel::", {command("quorvel::")}, true},
        {"action starting with quorvel::", {command("quorvel::upload_log")}, false},
        {"application command", {command("refresh")}, true},
        {"text", {text()}, true},
        {"receipt", {ack()}, true},
        {"two internal commands", {command("qv_a"), command("qv_b")}, true},
        {"empty batch", {}, true},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ChatClient::shouldUpdateInteractTime(c.batch), c.updates) << c.name;
        for (Message* message : c.batch) delete message;
    }
}

TEST_F(ChatClientTest, InteractionClockCountsSendsAndReceivedItemsButNotPingsOrQueueReads) {
    platform::ScopedTimeScale scale(0.01);  // 20 s nominal = 200 ms
    ChatClient session;
    const auto idleAfterWait = [&session] {
        // 25000 ms at this scale is about 250 ms, which is past the 200 ms that stand for the 20 s
        // asked about below.
        platform::Clock::sleepMs(25000);
        return session.hasFreeForSeconds(20);
    };
    EXPECT_FALSE(session.hasFreeForSeconds(20)) << "counts from construction";
    EXPECT_TRUE(idleAfterWait());

    session.sendPing();
    session.syncQueue(JID("me"), 0);
    session.handleUnread(UnreadDL(std::string()));
    EXPECT_TRUE(session.hasFreeForSeconds(20)) << "pings, reads and unread answers are no interaction";

    Meta item(Meta::CHAT);
    // Counts as interaction although no link is open and nobody waits for an answer.
    session.send(item, nullptr, -1, true);
    EXPECT_FALSE(session.hasFreeForSeconds(20));
    EXPECT_TRUE(idleAfterWait());

    // A received call item restarts the clock as well; chat items are judged by their content, as
    // the next step shows.
    session.handleSync(SyncDL(download({conferenceMeta("s")}, 0, true)));
    EXPECT_FALSE(session.hasFreeForSeconds(20));
    EXPECT_TRUE(idleAfterWait());

    auto* content = new MessageBodyContent(MessageBodyContent::COMMAND);
    // The action has text after its prefix and is alone in its page, so it meets both conditions
    // for leaving the clock as it is.
    content->setAction("qv_ping");
    session.handleSync(SyncDL(download({chatMeta(9, content)}, 0, true)));
    EXPECT_TRUE(session.hasFreeForSeconds(20)) << "a lone internal command";

    session.handleProvision(answer(pb::Status::OK));
    EXPECT_FALSE(session.hasFreeForSeconds(20)) << "an accepted login";
}

// --- connect ---

TEST_F(ChatClientTest, ConnectNeedsAHost) {
    // No host has been set, so the attempt fails through its return value alone: no login frame is
    // written, and the listener hears of no disconnect because no link was ever open.
    EXPECT_FALSE(client.connect(false, 1));
    EXPECT_TRUE(recorder.eventsStartingWith("send:").empty());
    EXPECT_TRUE(recorder.eventsStartingWith("disconnect").empty());
}

}  // namespace
}  // namespace quorvel::protocol
