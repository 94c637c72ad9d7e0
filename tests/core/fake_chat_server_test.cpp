// The scripted fake chat server, driven over loopback by the client's own frame writer, parser,
// compression and cipher adapter.
#include "tests/support/fake_chat_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "protocol/compression.h"
#include "protocol/frameparser.h"
#include "protocol/redud.h"
#include "src/core/qvcryptoadapter.h"
#include "statisticsbody.pb.h"
#include "tests/support/loopback_socket.h"

namespace quorvel {
namespace {

namespace pb = quorvel::pb;
using namespace quorvel::protocol;
using quorvel::test::FakeChatServer;
using quorvel::test::FakeCorruption;
using quorvel::test::FakeLoginReply;
using quorvel::test::FakeReceivedFrame;
using quorvel::test::FakeUnreadReply;

// Nominal times shrink with the platform time scale: at 0.01, 5000 becomes 50 ms. The limit for
// client reads is kept apart, so that it is not shortened along with them.
constexpr int kWaitMs = 5000;       // nominal, for the fake's waits
constexpr int kRealWaitMs = 5000;   // real, for the client's reads

// What the client's parser delivered, in order.
class Received : public CommandHandler {
public:
    // Keeps a copy of the message for checks on its fields and adds exactly one entry to events.
    // LinkClient::pump counts those entries, so a handler that added none or two would upset the
    // totals the tests wait for.
    void handleSync(const SyncDL& sync) override {
        syncs.push_back(sync.pb());
        events.push_back("sync");
    }
    void handleUnread(const UnreadDL& unread) override {
        unreads.push_back(unread.pb());
        events.push_back("unread");
    }
    void handleNotice(const Notice& notice) override { events.push_back("notice " + notice.queue().userName()); }
    void handleProvision(const Provision& provision) override {
        provisions.push_back(provision.pb());
        events.push_back("provision");
    }
    // The error is stored as its number, which the corruption test compares as text such as
    // "failure 21".
    void handleParseFailure(ConnectionError error) override {
        events.push_back("failure " + std::to_string(static_cast<int>(error)));
    }
    // Adds no event, so dumps do not count towards pump. Tests pick a dump by its position,
    // dumps[2] for the third frame, and so rely on one dump for each frame.
    void handleDebugString(const std::string& text) override { dumps.push_back(text); }

    std::vector<std::string> events;
    std::vector<std::string> dumps;
    std::vector<pb::CommSyncDL> syncs;
    std::vector<pb::CommUnreadDL> unreads;
    std::vector<pb::Provision> provisions;
};

// The client side of one link: plain socket, the client's frame classes and cipher adapter.
class LinkClient {
public:
    // A failed connect leaves a negative descriptor, which connected() reports.
    explicit LinkClient(const FakeChatServer& server) : fd_(quorvel::test::connectLoopback(server.port())) {}
    // The link owns the socket, so leaving the scope is also how a test hangs up.
    ~LinkClient() { quorvel::test::closeSocket(fd_); }

    bool connected() const { return fd_ >= 0; }

    // A login; with `encryptType` >= 1 a fresh session key wrapped with `publicKey`.
    bool login(int encryptType = 0, const std::string& publicKey = {}) {
        Provision provision;
        provision.setPassword("secret-password");
        provision.setDeviceUuid("device-42");
        REdud envelope(provision, JID("alice", "app", "fake.example", "phone"), "", 0, Provision::COMPRESS_NONE);
        // Has to come before the wrapping below, because the session key made here is the one that
        // gets wrapped. Type 0 puts the adapter into plain mode, so later frames go out
        // unenciphered.
        if (!adapter.initSymmetricEncrypt(encryptType)) return false;
        if (encryptType >= 1) {
            const std::string wrapped = adapter.encryptByRSAPublicKey(publicKey);
            // An empty result means that the key could not be wrapped. Nothing is sent then, and
            // the caller sees false.
            if (wrapped.empty()) return false;
            envelope.setEncryptKey(wrapped);
        }
        envelope.setEncryptType(static_cast<EncryptType>(encryptType));
        return write(envelope);
    }

    bool sendItem(unsigned long long id, const std::string& payload,
                  Provision::CompressType compress = Provision::COMPRESS_NONE) {
        // The id is what the fake repeats as meta_id in its answer, so a test can match an answer
        // to its item.
        Meta meta(Meta::CHAT);
        meta.setMetaId(id);
        meta.setPayload(payload);
        SyncUL upload(meta);
        REdud envelope(upload, 0, compress);
        // The type is read from the adapter, so the envelope announces the cipher that was set by
        // the last login or initSymmetricEncrypt.
        envelope.setEncryptType(static_cast<EncryptType>(adapter.encryptType()));
        return write(envelope);
    }

    bool readQueue(const std::string& queue, unsigned long long key) {
        // Key 0 asks for the first page; for later pages the caller passes the next_key of the
        // answer before.
        SyncUL upload(JID(queue), key);
        REdud envelope(upload, 0, Provision::COMPRESS_NONE);
        envelope.setEncryptType(static_cast<EncryptType>(adapter.encryptType()));
        return write(envelope);
    }

    bool sendUnread() {
        UnreadUL query;
        REdud envelope(query, 0, Provision::COMPRESS_NONE);
        envelope.setEncryptType(static_cast<EncryptType>(adapter.encryptType()));
        return write(envelope);
    }

    // Goes round the frame writer, for frames that the client classes would not produce
    // themselves.
    bool writeRaw(const std::string& bytes) { return quorvel::test::writeAll(fd_, bytes); }

    bool write(REdud& envelope) {
        std::string frame;
        // The && keeps anything from being written when serializing fails.
        return envelope.serialize(&zlib, &adapter, frame) && quorvel::test::writeAll(fd_, frame);
    }

    // Reads and parses until the handler holds `count` events, the link closes or `realMs` real
    // milliseconds have passed (whatever the time scale: the fake's pauses are what is scaled).
    bool pump(size_t count, int realMs = kRealWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        // count is the total since the link was made, not the number of new events. To wait for
        // one more, a caller passes events.size() + 1. One read can bring several frames, so the
        // total may also go past count.
        while (received.events.size() < count && std::chrono::steady_clock::now() < deadline) {
            bool closed = false;
            // Waits in slices of 50 ms, so the deadline is looked at again even when nothing
            // arrives.
            const std::string bytes = quorvel::test::readSome(fd_, 50, closed);
            if (closed) {
                peerClosed = true;
                break;
            }
            if (!bytes.empty()) {
                // Counts only reads that brought bytes, which lets the split test tell how many
                // pieces a frame came in.
                ++reads;
                parser.feed(bytes, &zlib, &adapter);
            }
        }
        // Judged by the events alone: frames that arrived before the link closed still count as
        // success.
        return received.events.size() >= count;
    }

    QVCryptoAdapter adapter;
    CompressionZlib zlib;
    LogSink log;
    Received received;
    // received and log stand above the parser because members are built in the order of their
    // declaration, and the parser is given both when it is built.
    Parser parser{&received, log};
    bool peerClosed = false;
    int reads = 0;

private:
    int fd_;
};

class FakeChatServerTest : public ::testing::Test {
protected:
    // The n-th frame of `command` the fake has read (waits for it).
    FakeReceivedFrame frameOf(int command, int n = 0) {
        // n counts from 0, so the wait is for n + 1 frames. A fatal ASSERT cannot be used in a
        // function that returns a value, so a failed wait is only recorded here.
        EXPECT_TRUE(server.waitForFrames(n + 1, command, kWaitMs));
        int seen = 0;
        for (const FakeReceivedFrame& frame : server.frames()) {
            // seen grows only for frames of the right command, because && stops before it for the
            // others. With n = 1 the first match is passed over and the second returned.
            if (frame.command == command && seen++ == n) return frame;
        }
        // Reached when the wait ran out. The caller's checks then run on an empty frame.
        return {};
    }

    // Logs in plainly and waits for the answer.
    void loginPlain(LinkClient& client) {
        ASSERT_TRUE(client.login());
        // Asks for one event beyond those already there, so the helper also works on a link that
        // has received something before.
        ASSERT_TRUE(client.pump(client.received.events.size() + 1));
    }

    // gtest builds a new fixture for each test, so frames, connections and scripted replies start
    // from nothing.
    FakeChatServer server;
};

// Walks through the three kinds of traffic on one link: an answer to a login, an answer to a
// query, and a notice that the fake sends unasked.
TEST_F(FakeChatServerTest, PlainLoginUnreadAndNotice) {
    ASSERT_TRUE(server.ok());
    LinkClient client(server);
    ASSERT_TRUE(client.connected());
    loginPlain(client);
    ASSERT_EQ(client.received.provisions.size(), 1u);
    EXPECT_EQ(client.received.provisions[0].status().error_code(), pb::Status::OK);
    EXPECT_EQ(client.received.provisions[0].resource(), "fake-resource");

    const FakeReceivedFrame login = frameOf(pb::REdud::PROVISION);
    EXPECT_EQ(login.error, "");
    EXPECT_EQ(login.envelope.guid().name(), "alice");
    EXPECT_EQ(login.provision().password(), "secret-password");
    EXPECT_EQ(login.provision().device_uuid(), "device-42");

    // Scripted before the query goes out, so the reply is in place when the fake reads it.
    server.queueUnreadReply(FakeUnreadReply{-1, {}, {{"alice", 3}, {"group-1", 1}}, false});
    ASSERT_TRUE(client.sendUnread());
    ASSERT_TRUE(client.pump(2));
    server.pushNotice("room-7");
    ASSERT_TRUE(client.pump(3));
    // The three entries also fix the order of delivery. Had the link been renewed on the way, the
    // connection count below would be 2.
    EXPECT_EQ(client.received.events, (std::vector<std::string>{"provision", "unread", "notice room-7"}));
    ASSERT_EQ(client.received.unreads[0].unread_size(), 2);
    EXPECT_EQ(client.received.unreads[0].unread(0).queue().name(), "alice");
    EXPECT_EQ(client.received.unreads[0].unread(0).n(), 3u);
    EXPECT_EQ(server.connectionCount(), 1);
}

// The replies are queued in advance and used up one for each login, in the same order. All logins
// run over one link, so a refusal must not close it.
TEST_F(FakeChatServerTest, LoginAnswersWithEachStatus) {
    struct Case {
        int code;
        std::vector<std::pair<std::string, int>> redirects;
    };
    // A code of -1 stands for an answer without any status, and a redirect port of -1 for a
    // redirect that names only the host.
    const Case cases[] = {
        {-1, {}}, {pb::Status::UNAUTHORIZED, {}},
        {pb::Status::REDIRECT, {{"host-a", 5222}, {"host-b", -1}}},
        {pb::Status::BIND_ANOTHER_DEVICE, {}}, {pb::Status::IM_FORBIDDEN, {}},
        {pb::Status::TOO_MANY_DEVICES, {}}, {pb::Status::ENCRYPT_DISABLE, {}},
        {pb::Status::ENCRYPT_ENABLE, {}}, {pb::Status::DECRYPT_FAILURE, {}},
        {pb::Status::PERMISSION_DENIED, {}},
    };
    for (const Case& c : cases) {
        FakeLoginReply reply;
        reply.statusCode = c.code;
        reply.redirects = c.redirects;
        server.queueLoginReply(reply);
    }
    LinkClient client(server);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(client.login());
        ASSERT_TRUE(client.pump(i + 1)) << i;
        const pb::Provision& answer = client.received.provisions.at(i);
        const int code = cases[i].code;
        // has_status is asked first, because protobuf returns a default value for a field that is
        // not set, which would look like a real code.
        EXPECT_EQ(answer.has_status() ? static_cast<int>(answer.status().error_code()) : -1, code);
        ASSERT_EQ(answer.status().redirect_info_size(), static_cast<int>(cases[i].redirects.size())) << code;
        for (size_t r = 0; r < cases[i].redirects.size(); ++r) {
            EXPECT_EQ(answer.status().redirect_info(static_cast<int>(r)).host(), cases[i].redirects[r].first);
            EXPECT_EQ(answer.status().redirect_info(static_cast<int>(r)).has_port(), cases[i].redirects[r].second >= 0);
        }
        // The public key comes with just these two statuses, the ones after which the client needs
        // it to log in enciphered. For the others the field must be empty.
        const bool offersKey = code == pb::Status::ENCRYPT_ENABLE || code == pb::Status::DECRYPT_FAILURE;
        EXPECT_EQ(answer.encrypt_key(), offersKey ? server.publicKey() : "") << code;
    }
}

TEST_F(FakeChatServerTest, SilentLoginIsNeverAnswered) {
    FakeLoginReply silent;
    silent.silent = true;
    server.queueLoginReply(silent);
    LinkClient client(server);
    ASSERT_TRUE(client.login());
    // Waits until the fake has read the login. Without it, the silence checked next could merely
    // mean that the frame had not arrived yet.
    frameOf(pb::REdud::PROVISION);
    EXPECT_FALSE(client.pump(1, 200));
    EXPECT_TRUE(client.received.events.empty());
    // The next login is answered again.
    ASSERT_TRUE(client.login());
    // The total to wait for is still 1, since the first login produced no event.
    EXPECT_TRUE(client.pump(1));
}

// Goes through the whole change from plain to enciphered on one link: the fake demands encryption
// and sends its key, the client logs in again with a wrapped session key, and from then on both
// directions are enciphered.
TEST_F(FakeChatServerTest, EncryptionRenegotiationBothWays) {
    for (int type : {1, 2}) {
        // A separate fake for each type, so the frame positions used below start at 0 in both
        // rounds.
        FakeChatServer fake;
        FakeLoginReply enable;
        enable.statusCode = pb::Status::ENCRYPT_ENABLE;
        fake.queueLoginReply(enable);
        LinkClient client(fake);
        ASSERT_TRUE(client.login());
        ASSERT_TRUE(client.pump(1));
        const std::string serverKey = client.received.provisions[0].encrypt_key();
        ASSERT_NE(serverKey.find("BEGIN PUBLIC KEY"), std::string::npos);

        // The renewed login is enciphered with a fresh key that the fake unwraps with its RSA key.
        ASSERT_TRUE(client.login(type, serverKey));
        ASSERT_TRUE(client.pump(2));
        // Only one reply was scripted, so the second login gets the default answer, which is OK.
        EXPECT_EQ(client.received.provisions[1].status().error_code(), pb::Status::OK);
        ASSERT_TRUE(fake.waitForFrames(2, pb::REdud::PROVISION, kWaitMs));
        const FakeReceivedFrame relogin = fake.frames().at(1);
        EXPECT_EQ(relogin.error, "");
        EXPECT_EQ(relogin.encryptType, type);
        // Type 1 uses a 16-byte session key and type 2 a 32-byte one.
        EXPECT_EQ(relogin.sessionKey.size(), type == 1 ? 16u : 32u);
        EXPECT_EQ(relogin.provision().device_uuid(), "device-42");
        // The payload as it came over the wire must not contain the password. Without this check,
        // a login sent in plain text would pass the checks above as well.
        EXPECT_EQ(relogin.envelope.payload().find("secret-password"), std::string::npos);

        // Client → fake: an item enciphered by the adapter, deciphered by the fake's own code.
        const std::string payload = "item payload for type " + std::to_string(type);
        ASSERT_TRUE(client.sendItem(4242, payload));
        // -1 waits for frames of any command. The item is the third frame after the two logins,
        // hence at(2).
        ASSERT_TRUE(fake.waitForFrames(3, -1, kWaitMs));
        const FakeReceivedFrame item = fake.frames().at(2);
        EXPECT_EQ(item.error, "");
        EXPECT_EQ(item.encryptType, type);
        EXPECT_EQ(item.syncUpload().meta().payload(), payload);
        EXPECT_EQ(item.envelope.payload().find(payload), std::string::npos);

        // Fake → client: its answer and a verdict, enciphered by the fake, deciphered by the adapter.
        ASSERT_TRUE(client.pump(3));
        fake.pushStatistic(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
        ASSERT_TRUE(client.pump(4));
        EXPECT_EQ(client.received.events, (std::vector<std::string>{"provision", "provision", "sync", "sync"}));
        // The first sync is the answer to the item and repeats its id; the second is the pushed
        // verdict, which travels as a meta of its own.
        EXPECT_EQ(client.received.syncs[0].meta_id(), 4242u);
        const pb::Meta& verdict = client.received.syncs[1].metas(0);
        EXPECT_EQ(verdict.ns(), pb::Meta::STATISTIC);
        pb::StatisticsBody body;
        ASSERT_TRUE(body.ParseFromString(verdict.payload()));
        EXPECT_EQ(body.operation(), pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
        // dumps[2] belongs to the first sync, behind the dumps of the two login answers. It shows
        // that the fake's frame itself announced the cipher type.
        EXPECT_NE(client.received.dumps[2].find("encrypt_type : [ " + std::to_string(type) + " ]"), std::string::npos);
    }
}

// Puts a four-byte length, highest byte first, before the envelope. Only the two low bytes are
// filled, so the envelope must stay below 65536 bytes. A length of 300 gives 0, 0, 1, 44.
std::string framed(const pb::REdud& envelope) {
    const std::string bytes = envelope.SerializeAsString();
    std::string out(4, '\0');
    out[2] = static_cast<char>(bytes.size() >> 8);
    out[3] = static_cast<char>(bytes.size());
    return out + bytes;
}

TEST_F(FakeChatServerTest, UnreadableFramesAreRecordedNotAnswered) {
    LinkClient client(server);
    loginPlain(client);
    // A session key the fake never received: the item does not decipher on its side.
    ASSERT_TRUE(client.adapter.initSymmetricEncrypt(1));
    ASSERT_TRUE(client.sendItem(1, "lost"));
    // frameOf waits for the frame, so the error is read only after the fake has dealt with the
    // item.
    EXPECT_EQ(frameOf(pb::REdud::SYNC).error, "payload does not decipher");
    // A login whose session key does not unwrap is answered with DECRYPT_FAILURE and the key.
    pb::REdud badLogin;
    badLogin.set_command(pb::REdud::PROVISION);
    badLogin.add_encrypt_type(pb::ENCRYPT_AES_128_CBC);
    badLogin.set_encrypt_key("bm90IGEga2V5");
    // Sent raw, because LinkClient::login would wrap a proper session key and never send a bad
    // one.
    ASSERT_TRUE(client.writeRaw(framed(badLogin)));
    ASSERT_TRUE(client.pump(2));
    // Index 1, since the plain login at the start was the first PROVISION frame.
    EXPECT_EQ(frameOf(pb::REdud::PROVISION, 1).error, "session key does not unwrap");
    EXPECT_EQ(client.received.provisions[1].status().error_code(), pb::Status::DECRYPT_FAILURE);
    EXPECT_EQ(client.received.provisions[1].encrypt_key(), server.publicKey());
    // Nothing else was answered.
    EXPECT_EQ(client.received.events.size(), 2u);
}

TEST_F(FakeChatServerTest, CompressionOfferedByTheLoginAnswer) {
    FakeLoginReply zlibOn;
    zlibOn.compressType = 1;
    server.queueLoginReply(zlibOn);
    LinkClient client(server);
    loginPlain(client);
    ASSERT_EQ(client.received.provisions[0].compress_type_size(), 1);
    // 5000 equal characters compress very well, so the limit of 1000 bytes below clearly tells
    // compressed from plain.
    const std::string payload(5000, 'c');
    ASSERT_TRUE(client.sendItem(77, payload, Provision::COMPRESS_ZLIB));
    const FakeReceivedFrame item = frameOf(pb::REdud::SYNC);
    EXPECT_TRUE(item.compressed);
    EXPECT_LT(item.envelope.payload().size(), 1000u);
    EXPECT_EQ(item.syncUpload().meta().payload(), payload);
    // The answer comes back compressed and is inflated by the client.
    ASSERT_TRUE(client.pump(2));
    EXPECT_EQ(client.received.syncs[0].meta_id(), 77u);
    // dumps[1] is the dump of the item's answer, behind that of the login.
    EXPECT_NE(client.received.dumps[1].find("compress_algorimth : 1"), std::string::npos) << client.received.dumps[1];
}

// A page holds the items whose ids come after the key, at most two of them here. The same link is
// then used for item sends, so the event totals carry on from the page reads.
TEST_F(FakeChatServerTest, QueueReadsInPagesAndItemAnswers) {
    std::vector<pb::Meta> items(5);
    for (int i = 0; i < 5; ++i) {
        items[i].set_id(static_cast<uint64_t>(i + 1));
        items[i].set_ns(pb::Meta::CHAT);
    }
    server.addQueueItems("alice", items);
    server.setPageSize(2);
    LinkClient client(server);
    loginPlain(client);
    struct Page {
        unsigned long long key;
        std::vector<uint64_t> ids;
        unsigned long long nextKey;
        bool last;
    };
    // With ids 1 to 5 and two to a page, key 0 gives 1 and 2 with next key 2, key 2 gives 3 and 4,
    // and key 4 gives 5 as the last page with next key 0. Key 9 lies past the end and gives an
    // empty last page.
    const Page pages[] = {{0, {1, 2}, 2, false}, {2, {3, 4}, 4, false}, {4, {5}, 0, true}, {9, {}, 0, true}};
    for (const Page& page : pages) {
        ASSERT_TRUE(client.readQueue("alice", page.key));
        ASSERT_TRUE(client.pump(client.received.events.size() + 1));
        const pb::CommSyncDL& download = client.received.syncs.back();
        std::vector<uint64_t> ids;
        for (const pb::Meta& meta : download.metas()) ids.push_back(meta.id());
        EXPECT_EQ(ids, page.ids) << page.key;
        EXPECT_EQ(download.next_key(), page.nextKey) << page.key;
        EXPECT_EQ(download.is_last(), page.last) << page.key;
        EXPECT_EQ(download.queue().name(), "alice");
        // A page answers no item, so its meta_id stays 0. That sets it apart from the answers to
        // sends below.
        EXPECT_EQ(download.meta_id(), 0u);
    }

    // Item sends: answered by meta id with the scripted status, or not at all.
    server.answerSends(true, pb::Status::USER_MUTED);
    ASSERT_TRUE(client.sendItem(901, "x"));
    // One login answer and four pages make 5 events, so the answer to this item is the sixth.
    ASSERT_TRUE(client.pump(6));
    EXPECT_EQ(client.received.syncs.back().meta_id(), 901u);
    EXPECT_EQ(client.received.syncs.back().status().error_code(), pb::Status::USER_MUTED);
    EXPECT_NE(client.received.syncs.back().server_id(), 0u);

    server.answerSends(false);
    ASSERT_TRUE(client.sendItem(902, "y"));
    // The total stays at 6, and the wait for a seventh has to run out its 300 ms.
    EXPECT_FALSE(client.pump(7, 300));
    // Page reads are SYNC frames too. They take the positions 0 to 3 and item 901 takes 4, so item
    // 902 is at 5. It was read by the fake and merely left unanswered.
    EXPECT_EQ(frameOf(pb::REdud::SYNC, 5).syncUpload().meta().id(), 902u);

    server.answerSends(true, -1);
    ASSERT_TRUE(client.sendItem(903, "z"));
    ASSERT_TRUE(client.pump(7));
    EXPECT_EQ(client.received.syncs.back().meta_id(), 903u);
    // Status -1 sends an answer without a status, which is different from sending no answer.
    EXPECT_FALSE(client.received.syncs.back().has_status());
}

TEST_F(FakeChatServerTest, FramesSplitCoalescedDelayedAndDropped) {
    // Shortens the fake's pauses to a hundredth: the split pause of 5000 becomes 50 ms and the
    // delay of 1000 becomes 10 ms. The time limits of pump are real and do not shrink.
    platform::ScopedTimeScale fast(0.01);
    LinkClient client(server);
    loginPlain(client);

    // Split into three writes with pauses (50 ms real): the notice arrives whole, over several reads.
    const int readsBefore = client.reads;
    server.setSplit(3, 5000);
    server.pushNotice("split");
    ASSERT_TRUE(client.pump(2));
    // At least 2 and not exactly 3, because two of the writes may reach the client in a single
    // read.
    EXPECT_GE(client.reads - readsBefore, 2);
    // Back to one write without a pause, so the steps below are not split as well.
    server.setSplit(1, 0);

    // Held back, then written together: all three in order.
    server.holdFrames();
    for (const char* queue : {"c1", "c2", "c3"}) server.pushNotice(queue);
    // Two events are there already, so even one notice slipping out would bring the total to 3.
    EXPECT_FALSE(client.pump(3, 100));
    server.releaseFrames();
    ASSERT_TRUE(client.pump(5));

    // Delayed, and the first of two dropped.
    server.setDelay(1000);
    // Limited to one frame of the NOTICE command, so the second notice goes through.
    server.dropNext(1, pb::REdud::NOTICE);
    server.pushNotice("dropped");
    server.pushNotice("kept");
    ASSERT_TRUE(client.pump(6));
    // Shows that the first notice is really gone and not just late.
    EXPECT_FALSE(client.pump(7, 100));
    EXPECT_EQ(client.received.events,
              (std::vector<std::string>{"provision", "notice split", "notice c1", "notice c2", "notice c3",
                                        "notice kept"}));
}

// Each case damages one notice behind a good login and expects the parser to report a failure once
// and then stay closed.
TEST_F(FakeChatServerTest, CorruptedFramesFailTheClientLink) {
    struct Case {
        const char* name;
        FakeCorruption kind;
        int encryptType;
        int compress;
        std::string failure;
    };
    // Damage to the envelope, the length or the compressed data is reported as 1, while a payload
    // that cannot be deciphered gives 21. The last two rows switch on encryption or compression at
    // login, so that the damaged payload goes through that step.
    const Case cases[] = {
        {"envelope", FakeCorruption::Envelope, 0, -1, "failure 1"},
        {"empty frame", FakeCorruption::EmptyFrame, 0, -1, "failure 1"},
        {"huge length", FakeCorruption::HugeLength, 0, -1, "failure 1"},
        {"enciphered payload", FakeCorruption::Payload, 1, -1, "failure 21"},
        {"compressed payload", FakeCorruption::Payload, 0, 1, "failure 1"},
    };
    for (const Case& c : cases) {
        FakeChatServer fake;
        FakeLoginReply reply;
        reply.compressType = c.compress;
        fake.queueLoginReply(reply);
        LinkClient client(fake);
        // The key is used only when the type is 1 or more; the plain cases pass it without effect.
        ASSERT_TRUE(client.login(c.encryptType, fake.publicKey())) << c.name;
        ASSERT_TRUE(client.pump(1)) << c.name;
        // Set before the pushes and limited to one NOTICE, so it hits "broken" and leaves "after"
        // intact.
        fake.corruptNext(c.kind, 1, pb::REdud::NOTICE);
        fake.pushNotice("broken");
        fake.pushNotice("after");
        ASSERT_TRUE(client.pump(2)) << c.name;
        // The intact second notice must not show up: after a failure the parser can no longer tell
        // where the next frame starts.
        EXPECT_EQ(client.received.events, (std::vector<std::string>{"provision", c.failure})) << c.name;
        EXPECT_TRUE(client.parser.isClosed()) << c.name;
    }
}

TEST_F(FakeChatServerTest, ServerClosesAndAcceptsAgain) {
    {
        LinkClient first(server);
        loginPlain(first);
        server.closeConnection();
        // The result is ignored on purpose, as no second event is due. pump returns as soon as it
        // sees the close, and the 2000 ms are only an upper limit.
        first.pump(2, 2000);
        EXPECT_TRUE(first.peerClosed);
    }
    LinkClient second(server);
    // The fake counts connections over its whole life, so the second client brings the count to 2
    // although the first link is gone.
    ASSERT_TRUE(server.waitForConnections(2, kWaitMs));
    loginPlain(second);
    // Frames of earlier links are kept as well, so index 1 is the second client's login.
    // Connections are numbered from 1.
    EXPECT_EQ(frameOf(pb::REdud::PROVISION, 1).connection, 2);
}

}  // namespace
}  // namespace quorvel
