// The local server's chat link, driven by a client that frames by hand (raw_chat_client.h).

#include <gtest/gtest.h>

#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "platform/clock.h"
#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/localserver/raw_chat_client.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/mailboxes.h"
#include "tools/localserver/rosterservice.h"

namespace quorvel {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;
using test::LoginRequest;
using test::RawChatClient;
using test::RawFrame;

constexpr const char* kApp = "org#app";

struct Chat {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<LocalServer> server;

    explicit Chat(LocalServerOptions options = {}) {
        options.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        server = std::make_unique<LocalServer>(options);
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        for (const char* user : {"alice", "bob"}) EXPECT_TRUE(server->createAccount(kApp, user, "pw"));
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    int port() const { return server->chatPort(); }

    // A logged-in client (by password), or one that failed the test.
    std::unique_ptr<RawChatClient> login(const std::string& user, const std::string& uuid = "") {
        auto client = std::make_unique<RawChatClient>(port());
        LoginRequest r;
        r.user = user;
        r.password = "pw";
        r.deviceUuid = uuid;
        const pb::Provision answer = client->login(r);
        EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user;
        return client;
    }
};

int statusOf(const pb::Provision& answer) { return answer.has_status() ? answer.status().error_code() : -1; }

pb::Meta chatItem(uint64_t id, const std::string& to, const std::string& text,
                  pb::Meta::RouteType route = pb::Meta::ROUTE_ALL) {
    pb::Meta meta = test::textItem(kApp, id, to, pb::MessageBody::CHAT, text);
    if (route != pb::Meta::ROUTE_ALL) meta.set_routetype(route);
    return meta;
}

std::string textOf(const pb::Meta& meta) {
    pb::MessageBody body;
    body.ParseFromString(meta.payload());
    return body.contents_size() > 0 ? body.contents(0).text() : "";
}

// Sends an item and returns the server's answer to it.
pb::CommSyncDL send(RawChatClient& client, const pb::Meta& meta) {
    pb::CommSyncUL upload;
    *upload.mutable_meta() = meta;
    EXPECT_TRUE(client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
    std::optional<RawFrame> frame = client.readCommand(pb::REdud::SYNC);
    EXPECT_TRUE(frame);
    return frame ? frame->as<pb::CommSyncDL>() : pb::CommSyncDL();
}

pb::CommUnreadDL unread(RawChatClient& client) {
    EXPECT_TRUE(client.sendCommand(pb::REdud::UNREAD, ""));
    std::optional<RawFrame> frame = client.readCommand(pb::REdud::UNREAD);
    EXPECT_TRUE(frame);
    return frame ? frame->as<pb::CommUnreadDL>() : pb::CommUnreadDL();
}

pb::CommSyncDL readQueue(RawChatClient& client, const std::string& user, uint64_t key = 0) {
    pb::CommSyncUL upload;
    *upload.mutable_queue() = test::jid(kApp, user, "lumatrine.example");
    if (key != 0) upload.set_key(key);
    EXPECT_TRUE(client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
    std::optional<RawFrame> frame = client.readCommand(pb::REdud::SYNC);
    EXPECT_TRUE(frame);
    return frame ? frame->as<pb::CommSyncDL>() : pb::CommSyncDL();
}

TEST(LocalServerChat, LoginByPasswordOrTokenAndRefusals) {
    Chat chat;
    ASSERT_TRUE(chat.server->createAccount("org#other", "carol", "pw"));
    struct Case {
        const char* name;
        LoginRequest request;
        int status;
    };
    LoginRequest password;
    password.user = "alice";
    password.password = "pw";
    LoginRequest upper = password;
    upper.user = "Alice";
    LoginRequest wrong = password;
    wrong.password = "nope";
    LoginRequest nobody = password;
    nobody.user = "nobody";
    LoginRequest otherApp = password;
    otherApp.app = "org#other";  // carol's application, where alice does not exist
    LoginRequest noApp = password;
    noApp.app = "";
    Case cases[] = {
        {"password", password, pb::Status::OK},
        {"user name in capitals", upper, pb::Status::OK},
        {"wrong password", wrong, pb::Status::UNAUTHORIZED},
        {"unknown user", nobody, pb::Status::UNAUTHORIZED},
        {"user of another application", otherApp, pb::Status::UNAUTHORIZED},
        {"no application", noApp, pb::Status::MISSING_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawChatClient client(chat.port());
        ASSERT_TRUE(client.connected());
        const pb::Provision answer = client.login(c.request);
        EXPECT_EQ(statusOf(answer), c.status);
        EXPECT_EQ(answer.resource().empty(), c.status != pb::Status::OK);
    }

    // A token of the user logs in wherever it stands, bare or with the "$t$" mark; someone else's
    // does not, and a marked token is never taken as a password.
    const std::string aliceToken = chat.server->accounts().issueToken(kApp, "alice");
    // Bob's password is the marked text of a token that the password change revoked.
    const std::string revoked = chat.server->accounts().issueToken(kApp, "bob");
    ASSERT_TRUE(chat.server->changePassword(kApp, "bob", "$t$" + revoked));
    const std::string bobToken = chat.server->accounts().issueToken(kApp, "bob");
    struct TokenCase {
        const char* where;
        std::string user;
        std::string token;
        int status;
    } tokenCases[] = {
        {"provision", "alice", aliceToken, pb::Status::OK},
        {"provision", "alice", "$t$" + aliceToken, pb::Status::OK},
        {"envelope", "alice", aliceToken, pb::Status::OK},
        {"envelope", "alice", "$t$" + aliceToken, pb::Status::OK},
        {"password", "alice", "$t$" + aliceToken, pb::Status::OK},
        {"provision", "alice", bobToken, pb::Status::UNAUTHORIZED},
        {"password", "alice", "$t$" + bobToken, pb::Status::UNAUTHORIZED},
        {"provision", "bob", bobToken, pb::Status::OK},
        {"password", "bob", "$t$" + revoked, pb::Status::UNAUTHORIZED},
    };
    for (const TokenCase& c : tokenCases) {
        SCOPED_TRACE(std::string(c.where) + " " + c.user + " " + c.token.substr(0, 5));
        RawChatClient client(chat.port());
        LoginRequest r;
        r.user = c.user;
        const std::string where = c.where;
        (where == "provision" ? r.token : where == "envelope" ? r.envelopeToken : r.password) = c.token;
        EXPECT_EQ(statusOf(client.login(r)), c.status);
    }
    // A name that tries to forge a log line is written escaped, on its own line.
    RawChatClient forger(chat.port());
    LoginRequest forged = password;
    forged.user = "x\r\n[localserver] forged";
    EXPECT_EQ(statusOf(forger.login(forged)), pb::Status::UNAUTHORIZED);

    bool escaped = false;
    for (const std::string& line : chat.log()) {
        EXPECT_EQ(line.find(aliceToken), std::string::npos) << line;
        EXPECT_EQ(line.find("nope"), std::string::npos) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        escaped = escaped || line.find("x\\r\\n[localserver] forged") != std::string::npos;
    }
    EXPECT_TRUE(escaped);
}

TEST(LocalServerChat, AcceptedLoginNamesResourceAndCompressionAndListsTheDevice) {
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression);
        LocalServerOptions options;
        options.compression = compression;
        Chat chat(options);
        RawChatClient client(chat.port());
        LoginRequest r;
        r.user = "alice";
        r.password = "pw";
        r.deviceUuid = "uuid-a";
        r.deviceName = "laptop";
        const pb::Provision answer = client.login(r);
        ASSERT_EQ(statusOf(answer), pb::Status::OK);
        ASSERT_EQ(answer.compress_type_size(), 1);
        EXPECT_EQ(answer.compress_type(0), compression ? pb::Provision::COMPRESS_ZLIB : pb::Provision::COMPRESS_NONE);
        EXPECT_EQ(answer.resource().rfind("linux_", 0), 0u) << answer.resource();

        const auto devices = chat.server->devices(kApp, "alice");
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].resource, answer.resource());
        EXPECT_EQ(devices[0].deviceUuid, "uuid-a");
        EXPECT_EQ(devices[0].deviceName, "laptop");

        // A long queue download is compressed exactly when zlib was offered.
        std::unique_ptr<RawChatClient> bob = chat.login("bob");
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(send(*bob, chatItem(100 + i, "alice", std::string(200, 'x'))).status().error_code(), 0);
        }
        ASSERT_TRUE(client.sendCommand(pb::REdud::SYNC, [] {
            pb::CommSyncUL up;
            *up.mutable_queue() = test::jid(kApp, "alice");
            return up.SerializeAsString();
        }()));
        std::optional<RawFrame> download = client.readCommand(pb::REdud::SYNC);
        ASSERT_TRUE(download);
        EXPECT_TRUE(download->error.empty()) << download->error;
        EXPECT_EQ(download->compressed, compression);
        EXPECT_EQ(download->as<pb::CommSyncDL>().metas_size(), 5);
    }
}

TEST(LocalServerChat, CipherNegotiation) {
    LocalServerOptions required;
    required.encryption = true;
    Chat chat(required);

    // Without the cipher the server asks for it and names its key.
    RawChatClient plain(chat.port());
    LoginRequest r;
    r.user = "alice";
    r.password = "pw";
    pb::Provision answer = plain.login(r);
    EXPECT_EQ(statusOf(answer), pb::Status::ENCRYPT_ENABLE);
    EXPECT_EQ(answer.encrypt_key(), chat.server->publicKey());

    // A key the server cannot unwrap is a decryption failure, with the key again.
    RawChatClient garbled(chat.port());
    r.encryptType = 1;
    r.publicKey = chat.server->publicKey();
    r.wrongWrappedKey = true;
    answer = garbled.login(r);
    EXPECT_EQ(statusOf(answer), pb::Status::DECRYPT_FAILURE);
    EXPECT_EQ(answer.encrypt_key(), chat.server->publicKey());

    // AES-128 and AES-256 logins work, and everything after them is enciphered with the session key.
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        RawChatClient client(chat.port());
        r.encryptType = type;
        r.wrongWrappedKey = false;
        ASSERT_EQ(statusOf(client.login(r)), pb::Status::OK);
        std::optional<RawFrame> reply;
        ASSERT_TRUE(client.sendCommand(pb::REdud::UNREAD, ""));
        reply = client.readCommand(pb::REdud::UNREAD);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->error.empty()) << reply->error;
        EXPECT_EQ(reply->encryptType, type);
        EXPECT_EQ(reply->as<pb::CommUnreadDL>().status().error_code(), pb::Status::OK);
    }

    // A server without the cipher refuses it.
    Chat off;
    RawChatClient client(off.port());
    r.encryptType = 1;
    r.publicKey = off.server->publicKey();
    EXPECT_EQ(statusOf(client.login(r)), pb::Status::ENCRYPT_DISABLE);
    r.encryptType = 0;
    EXPECT_EQ(statusOf(client.login(r)), pb::Status::OK);
}

TEST(LocalServerChat, ItemsAreAnsweredRoutedAndReadOnce) {
    Chat chat;
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    std::unique_ptr<RawChatClient> bob = chat.login("bob");
    const std::string bobResource = chat.server->devices(kApp, "bob").at(0).resource;
    const std::string aliceResource = chat.server->devices(kApp, "alice").at(0).resource;

    const pb::CommSyncDL answer = send(*alice, chatItem(0x153, "bob", "hello"));
    EXPECT_EQ(answer.meta_id(), 0x153u);
    EXPECT_EQ(answer.status().error_code(), pb::Status::OK);
    EXPECT_NE(answer.server_id(), 0u);

    std::optional<RawFrame> notice = bob->readCommand(pb::REdud::NOTICE);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->as<pb::CommNotice>().queue().name(), "bob");
    const pb::CommUnreadDL counts = unread(*bob);
    ASSERT_EQ(counts.unread_size(), 1);
    EXPECT_EQ(counts.unread(0).queue().name(), "bob");
    EXPECT_EQ(counts.unread(0).n(), 1u);

    const pb::CommSyncDL download = readQueue(*bob, "bob");
    ASSERT_EQ(download.metas_size(), 1);
    const pb::Meta& got = download.metas(0);
    EXPECT_EQ(got.id(), answer.server_id());
    EXPECT_EQ(got.from().name(), "alice");
    EXPECT_EQ(got.from().client_resource(), aliceResource);
    EXPECT_EQ(got.to().name(), "bob");
    EXPECT_NE(got.timestamp(), 0u);
    EXPECT_EQ(textOf(got), "hello");
    EXPECT_TRUE(download.is_last());
    EXPECT_EQ(download.queue().name(), "bob");

    // Read once: the queue is empty afterwards, and the unread count says so.
    EXPECT_EQ(readQueue(*bob, "bob").metas_size(), 0);
    EXPECT_EQ(unread(*bob).unread_size(), 0);
    EXPECT_EQ(chat.server->queuedItems(kApp, "bob"), 0u);
    EXPECT_FALSE(bobResource.empty());

    // An unknown receiver, or one of another application, has no route and no server id.
    ASSERT_TRUE(chat.server->createAccount("org#other", "carol", "pw"));
    pb::Meta elsewhere = chatItem(0x353, "carol", "hello?");
    elsewhere.mutable_to()->set_app_key("org#other");
    for (const pb::Meta& item : {chatItem(0x253, "nobody", "hello?"), elsewhere}) {
        const pb::CommSyncDL lost = send(*alice, item);
        EXPECT_EQ(lost.meta_id(), item.id());
        EXPECT_EQ(lost.status().error_code(), pb::Status::NO_ROUTE);
        EXPECT_FALSE(lost.has_server_id());
    }
    EXPECT_EQ(chat.server->queuedItems("org#other", "carol"), 0u);

    // A report to the service is accepted and kept nowhere.
    pb::Meta report;
    report.set_id(0x453);
    report.set_ns(pb::Meta::STATISTIC);
    const pb::CommSyncDL reported = send(*alice, report);
    EXPECT_EQ(reported.status().error_code(), pb::Status::OK);
    EXPECT_EQ(chat.server->queuedItems(kApp, "alice") + chat.server->queuedItems(kApp, "bob"), 0u);
}

// An item of `type` to `to` that answers (a receipt) or recalls the message of server id `acked`.
pb::Meta ackItem(uint64_t id, const std::string& to, pb::MessageBody::Type type, uint64_t acked) {
    pb::MessageBody body;
    body.set_type(type);
    body.set_ack_message_id(acked);
    pb::Meta meta;
    meta.set_id(id);
    *meta.mutable_to() = test::jid(kApp, to, "lumatrine.example");
    meta.set_ns(pb::Meta::CHAT);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

pb::Meta rosterItem(uint64_t id, pb::RosterBody::Operation operation, const std::string& to) {
    pb::RosterBody body;
    body.set_operation(operation);
    *body.add_to() = test::jid(kApp, to, "lumatrine.example");
    pb::Meta meta;
    meta.set_id(id);
    meta.set_ns(pb::Meta::ROSTER);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

// A user addressed in any letter case is the user whose login that name is: a text, a receipt, a
// recall and a contact request to "Bob" reach bob, and a block of "BOB" refuses bob's texts.
TEST(LocalServerChat, AnAddressInAnyLetterCaseMeansItsUser) {
    struct Case {
        const char* name;
        // Alice's items to `to`, each answered OK; then what bob reads is checked.
        std::function<void(Chat&, RawChatClient& alice, RawChatClient& bob, const std::string& to)> run;
    };
    // The body types of the CHAT items and the operations of the ROSTER items bob reads.
    auto readByBob = [](RawChatClient& bob) {
        std::vector<int> seen;
        const pb::CommSyncDL download = readQueue(bob, "bob");
        for (const pb::Meta& meta : download.metas()) {
            pb::MessageBody chat;
            pb::RosterBody roster;
            if (meta.ns() == pb::Meta::CHAT && chat.ParseFromString(meta.payload())) seen.push_back(chat.type());
            if (meta.ns() == pb::Meta::ROSTER && roster.ParseFromString(meta.payload())) {
                seen.push_back(100 + roster.operation());
            }
        }
        return seen;
    };
    auto ok = [](const pb::CommSyncDL& answer) { return answer.status().error_code() == pb::Status::OK; };
    const std::vector<Case> cases = {
        {"a text", [&](Chat&, RawChatClient& alice, RawChatClient& bob, const std::string& to) {
             ASSERT_TRUE(ok(send(alice, chatItem(0x601, to, "hello"))));
             EXPECT_EQ(readByBob(bob), std::vector<int>{pb::MessageBody::CHAT});
         }},
        {"a receipt", [&](Chat&, RawChatClient& alice, RawChatClient& bob, const std::string& to) {
             ASSERT_TRUE(ok(send(alice, ackItem(0x602, to, pb::MessageBody::READ_ACK, 77))));
             EXPECT_EQ(readByBob(bob), std::vector<int>{pb::MessageBody::READ_ACK});
         }},
        {"a recall", [&](Chat&, RawChatClient& alice, RawChatClient& bob, const std::string& to) {
             const pb::CommSyncDL sent = send(alice, chatItem(0x603, "bob", "oops"));
             ASSERT_TRUE(ok(sent));
             ASSERT_TRUE(ok(send(alice, ackItem(0x604, to, pb::MessageBody::RECALL, sent.server_id()))));
             EXPECT_EQ(readByBob(bob), (std::vector<int>{pb::MessageBody::CHAT, pb::MessageBody::RECALL}));
         }},
        {"a contact request", [&](Chat&, RawChatClient& alice, RawChatClient& bob, const std::string& to) {
             ASSERT_TRUE(ok(send(alice, rosterItem(0x605, pb::RosterBody::ADD, to))));
             EXPECT_EQ(readByBob(bob), std::vector<int>{100 + pb::RosterBody::ADD});
         }},
        {"a block", [&](Chat& chat, RawChatClient& alice, RawChatClient& bob, const std::string& to) {
             ASSERT_TRUE(ok(send(alice, rosterItem(0x606, pb::RosterBody::BAN, to))));
             EXPECT_EQ(chat.server->rosters().blacklist(kApp, "alice"), std::vector<std::string>{"bob"});
             const size_t queued = chat.server->queuedItems(kApp, "alice");  // her block's own notice
             const pb::CommSyncDL refused = send(bob, chatItem(0x607, "alice", "hi"));
             EXPECT_EQ(refused.status().error_code(), pb::Status::FAIL);
             EXPECT_EQ(refused.status().reason(), "blocked");
             EXPECT_EQ(chat.server->queuedItems(kApp, "alice"), queued);
         }},
    };
    for (const Case& c : cases) {
        for (const std::string to : {"bob", "Bob", "BOB"}) {
            SCOPED_TRACE(std::string(c.name) + " to " + to);
            Chat chat;
            std::unique_ptr<RawChatClient> alice = chat.login("alice");
            std::unique_ptr<RawChatClient> bob = chat.login("bob");
            c.run(chat, *alice, *bob, to);
        }
    }
}

TEST(LocalServerChat, OfflineItemsWaitAndComeInPages) {
    LocalServerOptions options;
    options.pageSize = 2;
    Chat chat(options);
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(*alice, chatItem(1000 + i, "bob", "m" + std::to_string(i))).status().error_code(), 0);
    }
    // Online only: dropped while bob is away.
    ASSERT_EQ(send(*alice, chatItem(2000, "bob", "typing", pb::Meta::ROUTE_ONLINE)).status().error_code(), 0);
    EXPECT_EQ(chat.server->queuedItems(kApp, "bob"), 3u);

    std::unique_ptr<RawChatClient> bob = chat.login("bob");
    const pb::CommUnreadDL counts = unread(*bob);
    ASSERT_EQ(counts.unread_size(), 1);
    EXPECT_EQ(counts.unread(0).n(), 3u);

    const pb::CommSyncDL first = readQueue(*bob, "bob");
    ASSERT_EQ(first.metas_size(), 2);
    EXPECT_FALSE(first.is_last());
    ASSERT_NE(first.next_key(), 0u);
    const pb::CommSyncDL second = readQueue(*bob, "bob", first.next_key());
    ASSERT_EQ(second.metas_size(), 1);
    EXPECT_TRUE(second.is_last());
    EXPECT_EQ(second.next_key(), 0u);
    EXPECT_EQ(textOf(first.metas(0)) + textOf(first.metas(1)) + textOf(second.metas(0)), "m0m1m2");
    EXPECT_LT(first.metas(1).id(), second.metas(0).id());
}

TEST(LocalServerChat, EveryDeviceOfAUserGetsEveryItem) {
    Chat chat;
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    std::unique_ptr<RawChatClient> phone = chat.login("bob", "uuid-phone");
    std::unique_ptr<RawChatClient> laptop = chat.login("bob", "uuid-laptop");
    ASSERT_EQ(chat.server->devices(kApp, "bob").size(), 2u);

    ASSERT_EQ(send(*alice, chatItem(7, "bob", "to both")).status().error_code(), 0);
    // Online only: both devices are there, so both get it.
    ASSERT_EQ(send(*alice, chatItem(8, "bob", "online", pb::Meta::ROUTE_ONLINE)).status().error_code(), 0);
    for (RawChatClient* device : {phone.get(), laptop.get()}) {
        ASSERT_TRUE(device->readCommand(pb::REdud::NOTICE));
        const pb::CommSyncDL download = readQueue(*device, "bob");
        ASSERT_EQ(download.metas_size(), 2);
        EXPECT_EQ(textOf(download.metas(0)), "to both");
        EXPECT_EQ(textOf(download.metas(1)), "online");
    }
    // Kept until each device confirms them by reading on.
    EXPECT_EQ(chat.server->queuedItems(kApp, "bob"), 2u);
    for (RawChatClient* device : {phone.get(), laptop.get()}) EXPECT_EQ(readQueue(*device, "bob").metas_size(), 0);
    EXPECT_EQ(chat.server->queuedItems(kApp, "bob"), 0u);
}

// An item to the sender's own user goes to the user's other devices, online or known from an
// earlier connection, and never back to the device that sent it (its answer is its only word on
// it); an online-only one to the other devices online now. Nothing stays waiting for the
// sending device.
TEST(LocalServerChat, AnItemToTheSendersOwnUserReachesItsOtherDevicesOnly) {
    Chat chat;
    std::unique_ptr<RawChatClient> phone = chat.login("alice", "uuid-phone");
    phone.reset();  // known to alice's queue, away now
    ASSERT_TRUE(chat.server->waitForDevices(kApp, "alice", 0, 5000));
    std::unique_ptr<RawChatClient> tablet = chat.login("alice", "uuid-tablet");
    std::unique_ptr<RawChatClient> desk = chat.login("alice", "uuid-desk");
    std::string tabletResource;
    for (const auto& device : chat.server->devices(kApp, "alice")) {
        if (device.deviceUuid == "uuid-tablet") tabletResource = device.resource;
    }
    ASSERT_FALSE(tabletResource.empty());

    const pb::CommSyncDL answer = send(*tablet, chatItem(7, "alice", "note to self"));
    ASSERT_EQ(answer.status().error_code(), pb::Status::OK);
    ASSERT_EQ(send(*tablet, chatItem(8, "alice", "typing", pb::Meta::ROUTE_ONLINE)).status().error_code(),
              pb::Status::OK);

    ASSERT_TRUE(desk->readCommand(pb::REdud::NOTICE));
    const pb::CommSyncDL atDesk = readQueue(*desk, "alice");
    ASSERT_EQ(atDesk.metas_size(), 2);
    EXPECT_EQ(atDesk.metas(0).id(), answer.server_id());
    EXPECT_EQ(atDesk.metas(0).from().name(), "alice");
    EXPECT_EQ(atDesk.metas(0).from().client_resource(), tabletResource);
    EXPECT_EQ(textOf(atDesk.metas(0)), "note to self");
    EXPECT_EQ(textOf(atDesk.metas(1)), "typing");
    EXPECT_EQ(readQueue(*tablet, "alice").metas_size(), 0);

    // The phone finds the text, not the online-only item, when it comes back.
    phone = chat.login("alice", "uuid-phone");
    const pb::CommSyncDL atPhone = readQueue(*phone, "alice");
    ASSERT_EQ(atPhone.metas_size(), 1);
    EXPECT_EQ(textOf(atPhone.metas(0)), "note to self");
    EXPECT_EQ(readQueue(*desk, "alice").metas_size(), 0);
    EXPECT_EQ(readQueue(*phone, "alice").metas_size(), 0);
    EXPECT_EQ(chat.server->queuedItems(kApp, "alice"), 0u);
}

TEST(LocalServerChat, AnItemSentAgainKeepsItsServerIdAndIsRoutedOnce) {
    Chat chat;
    std::unique_ptr<RawChatClient> alice = chat.login("alice", "uuid-tablet");
    std::unique_ptr<RawChatClient> bob = chat.login("bob", "uuid-phone");
    const pb::CommSyncDL first = send(*alice, chatItem(7, "bob", "once"));
    ASSERT_EQ(first.status().error_code(), 0);
    // Sent again by the same device (the answer was lost), also from a new connection.
    alice.reset();
    alice = chat.login("alice", "uuid-tablet");
    const pb::CommSyncDL again = send(*alice, chatItem(7, "bob", "once"));
    ASSERT_EQ(again.status().error_code(), 0);
    EXPECT_EQ(again.server_id(), first.server_id());
    const pb::CommSyncDL other = send(*alice, chatItem(8, "bob", "other"));
    EXPECT_NE(other.server_id(), first.server_id());
    const pb::CommSyncDL download = readQueue(*bob, "bob");
    ASSERT_EQ(download.metas_size(), 2);
    EXPECT_EQ(textOf(download.metas(0)), "once");
    EXPECT_EQ(textOf(download.metas(1)), "other");
}

// The re-send memory belongs to the sending device: the same id from another device of the user
// (or from a relaunched process whose ids happen to meet an earlier one's) is a new item and is
// routed, with a server id of its own.
TEST(LocalServerChat, AnItemIdOfAnotherDeviceIsANewItem) {
    Chat chat;
    std::unique_ptr<RawChatClient> bob = chat.login("bob", "uuid-phone");
    std::unique_ptr<RawChatClient> tablet = chat.login("alice", "uuid-tablet");
    std::unique_ptr<RawChatClient> desk = chat.login("alice", "uuid-desk");
    const pb::CommSyncDL first = send(*tablet, chatItem(7, "bob", "from the tablet"));
    ASSERT_EQ(first.status().error_code(), 0);
    const pb::CommSyncDL second = send(*desk, chatItem(7, "bob", "from the desk"));
    ASSERT_EQ(second.status().error_code(), 0);
    EXPECT_NE(second.server_id(), first.server_id());
    const pb::CommSyncDL download = readQueue(*bob, "bob");
    ASSERT_EQ(download.metas_size(), 2);
    EXPECT_EQ(textOf(download.metas(0)), "from the tablet");
    EXPECT_EQ(textOf(download.metas(1)), "from the desk");
}

TEST(LocalServerChat, ItemsSentButNotConfirmedComeAgainOnTheNextConnection) {
    Chat chat;
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    std::unique_ptr<RawChatClient> bob = chat.login("bob", "uuid-phone");
    ASSERT_EQ(send(*alice, chatItem(7, "bob", "first")).status().error_code(), 0);
    ASSERT_TRUE(bob->readCommand(pb::REdud::NOTICE));
    ASSERT_EQ(readQueue(*bob, "bob").metas_size(), 1);
    // The link goes before bob reads on: the same device, logged in again, gets it again.
    bob.reset();
    bob = chat.login("bob", "uuid-phone");
    const pb::CommSyncDL again = readQueue(*bob, "bob");
    ASSERT_EQ(again.metas_size(), 1);
    EXPECT_EQ(textOf(again.metas(0)), "first");
    // Confirmed by reading on: not again.
    EXPECT_EQ(readQueue(*bob, "bob").metas_size(), 0);
    bob.reset();
    bob = chat.login("bob", "uuid-phone");
    EXPECT_EQ(readQueue(*bob, "bob").metas_size(), 0);
}

// A connection replaced by a newer one of the same device may still be answering a queue read it
// took before: that read must take nothing, or the new connection confirms items it never got.
TEST(LocalServerMailboxes, AReadOfAReplacedAttachmentTakesNothing) {
    localserver::Mailboxes boxes;
    pb::Meta meta;
    const uint64_t old = boxes.attach(kApp, "bob", "phone");
    for (uint64_t key : {1, 2}) boxes.store(kApp, "bob", key, meta);
    const uint64_t current = boxes.attach(kApp, "bob", "phone");
    ASSERT_NE(old, current);

    const localserver::Mailboxes::Page stale = boxes.read(kApp, "bob", "phone", old, 0, 20);
    EXPECT_TRUE(stale.metas.empty());
    EXPECT_EQ(stale.nextKey, 0u);
    EXPECT_EQ(boxes.pending(kApp, "bob", "phone"), 2u);
    EXPECT_EQ(boxes.read(kApp, "bob", "phone", current, 0, 20).metas.size(), 2u);
    // A stale read after the new connection's read confirms nothing either.
    EXPECT_TRUE(boxes.read(kApp, "bob", "phone", old, 0, 20).metas.empty());
    EXPECT_EQ(boxes.stored(kApp, "bob"), 2u);
    // The new connection reading on confirms what it got.
    EXPECT_TRUE(boxes.read(kApp, "bob", "phone", current, 0, 20).metas.empty());
    EXPECT_EQ(boxes.stored(kApp, "bob"), 0u);
    // Nobody attached: nothing to read, nothing created.
    EXPECT_TRUE(boxes.read(kApp, "carol", "phone", current, 0, 20).metas.empty());
    EXPECT_TRUE(boxes.devices(kApp, "carol").empty());
}

// Server threads store in whatever order they run: a queue keeps its items in key order, so every
// device reads each item once and in key order, whichever page size it reads with.
TEST(LocalServerMailboxes, ItemsStoredOutOfKeyOrderAreReadOnceInKeyOrder) {
    for (const int pageSize : {1, 2, 20}) {
        SCOPED_TRACE("page size " + std::to_string(pageSize));
        localserver::Mailboxes boxes;
        std::map<std::string, uint64_t> attachments;
        for (const char* device : {"phone", "tablet"}) attachments[device] = boxes.attach(kApp, "alice", device);
        for (const uint64_t key : {69, 72, 71, 73}) {
            pb::Meta meta;
            meta.set_id(key);
            boxes.store(kApp, "alice", key, meta);
        }
        EXPECT_EQ(boxes.pending(kApp, "alice", "phone"), 4u);
        for (const auto& [device, attachment] : attachments) {
            SCOPED_TRACE(device);
            std::vector<uint64_t> got;
            uint64_t from = 0;
            for (int page = 0; page < 8; ++page) {
                const localserver::Mailboxes::Page read = boxes.read(kApp, "alice", device, attachment, from, pageSize);
                for (const pb::Meta& meta : read.metas) got.push_back(meta.id());
                if (read.nextKey == 0) break;
                from = read.nextKey;
            }
            EXPECT_EQ(got, (std::vector<uint64_t>{69, 71, 72, 73}));
            EXPECT_TRUE(boxes.read(kApp, "alice", device, attachment, 0, pageSize).metas.empty());
        }
        EXPECT_EQ(boxes.stored(kApp, "alice"), 0u);
    }
}

// A read stops below the lowest key drawn and not yet released, whether or not that key was stored
// already (a key may still be on its way to another user's queue); the release that lifts the stop
// names each device that waited, once; a key released without a store holds nothing back.
TEST(LocalServerMailboxes, ReadsStopBelowAnOpenKeyAndItsReleaseNamesTheDevicesThatWaited) {
    localserver::Mailboxes boxes;
    const uint64_t phone = boxes.attach(kApp, "alice", "phone");
    const uint64_t tablet = boxes.attach(kApp, "alice", "tablet");
    auto store = [&](uint64_t key) {
        pb::Meta meta;
        meta.set_id(key);
        boxes.store(kApp, "alice", key, meta);
    };
    auto ids = [](const localserver::Mailboxes::Page& page) {
        std::vector<uint64_t> out;
        for (const pb::Meta& meta : page.metas) out.push_back(meta.id());
        return out;
    };
    auto named = [](const std::vector<localserver::Mailboxes::Held>& held) {
        std::vector<std::string> out;
        for (const auto& h : held) {
            for (const auto& resource : h.resources) out.push_back(h.app + "/" + h.user + "/" + resource);
        }
        return out;
    };
    using Keys = std::vector<uint64_t>;
    using Names = std::vector<std::string>;
    const std::string phoneName = std::string(kApp) + "/alice/phone";

    const uint64_t answerOnly = boxes.draw();
    const uint64_t k1 = boxes.draw();
    const uint64_t k2 = boxes.draw();
    const uint64_t k3 = boxes.draw();
    ASSERT_TRUE(answerOnly < k1 && k1 < k2 && k2 < k3);
    store(k2);
    store(k3);
    EXPECT_EQ(boxes.pending(kApp, "alice", "phone"), 2u);
    const localserver::Mailboxes::Page first = boxes.read(kApp, "alice", "phone", phone, 0, 20);
    EXPECT_EQ(ids(first), Keys{});
    EXPECT_EQ(first.nextKey, 0u);
    // The lowest open key, never stored: the stop moves on to k1, below everything stored.
    EXPECT_EQ(named(boxes.release(answerOnly)), Names{});
    EXPECT_EQ(named(boxes.release(k3)), Names{}) << "k1 still holds the reads back";
    store(k1);
    EXPECT_EQ(named(boxes.release(k1)), Names{phoneName}) << "the tablet did not read: nothing to tell it";
    EXPECT_EQ(named(boxes.release(k1)), Names{}) << "a key ends once";
    // k2 is stored here but still open (another queue may be waiting for it).
    const localserver::Mailboxes::Page second = boxes.read(kApp, "alice", "phone", phone, 0, 20);
    EXPECT_EQ(ids(second), Keys{k1});
    EXPECT_EQ(second.nextKey, 0u);
    EXPECT_EQ(ids(boxes.read(kApp, "alice", "tablet", tablet, 0, 20)), Keys{k1});
    EXPECT_EQ(named(boxes.release(k2)), (Names{phoneName, std::string(kApp) + "/alice/tablet"}));
    EXPECT_EQ(named(boxes.release(k2)), Names{});
    for (const auto& [device, attachment] : {std::pair{"phone", phone}, std::pair{"tablet", tablet}}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(ids(boxes.read(kApp, "alice", device, attachment, 0, 20)), (Keys{k2, k3}));
        EXPECT_EQ(ids(boxes.read(kApp, "alice", device, attachment, 0, 20)), Keys{});
    }
    EXPECT_EQ(boxes.stored(kApp, "alice"), 0u);

    // Paging: a full page names the next key only below the stop; reading on from it never passes
    // an open key.
    const uint64_t k4 = boxes.draw();
    const uint64_t k5 = boxes.draw();
    const uint64_t k6 = boxes.draw();
    const uint64_t k7 = boxes.draw();
    for (const uint64_t key : {k4, k5, k7}) store(key);
    boxes.release(k4);
    boxes.release(k5);
    boxes.release(k7);
    const localserver::Mailboxes::Page p1 = boxes.read(kApp, "alice", "phone", phone, 0, 1);
    EXPECT_EQ(ids(p1), Keys{k4});
    EXPECT_EQ(p1.nextKey, k5);
    const localserver::Mailboxes::Page p2 = boxes.read(kApp, "alice", "phone", phone, p1.nextKey, 1);
    EXPECT_EQ(ids(p2), Keys{k5});
    EXPECT_EQ(p2.nextKey, 0u) << "k7 waits behind the open k6";
    store(k6);
    EXPECT_EQ(named(boxes.release(k6)), Names{phoneName});
    const localserver::Mailboxes::Page p3 = boxes.read(kApp, "alice", "phone", phone, 0, 1);
    EXPECT_EQ(ids(p3), Keys{k6});
    EXPECT_EQ(ids(boxes.read(kApp, "alice", "phone", phone, p3.nextKey, 1)), Keys{k7});
}

// Two server threads draw keys one after the other; the later one stores first, and alice's
// device reads in between. The device still gets both items once, in key order, with no further
// item coming; a key that is never stored (an answer's id, a refused route) holds nothing back.
TEST(LocalServerChat, AnItemStoredBehindAHigherKeyStillReachesADeviceThatReadInBetween) {
    for (const bool lowerStored : {true, false}) {
        SCOPED_TRACE(lowerStored ? "the lower key is stored" : "the lower key is never stored");
        Chat chat;
        localserver::ChatService& service = chat.server->chat();
        std::unique_ptr<RawChatClient> alice = chat.login("alice");
        localserver::ChatService::Sender bob;
        bob.app = kApp;
        bob.user = "bob";
        std::vector<std::string> got;
        auto take = [&](const pb::CommSyncDL& page) {
            for (const pb::Meta& meta : page.metas()) got.push_back(textOf(meta));
        };
        {
            const auto low = service.nextServerId();
            {
                const auto high = service.nextServerId();
                ASSERT_EQ(service.deliverItemTo(bob, chatItem(2, "alice", "high"), high, "alice"), 0);
            }
            ASSERT_TRUE(alice->readCommand(pb::REdud::NOTICE));
            take(readQueue(*alice, "alice"));
            if (lowerStored) {
                ASSERT_EQ(service.deliverItemTo(bob, chatItem(1, "alice", "low"), low, "alice"), 0);
            }
        }
        const std::vector<std::string> expected =
            lowerStored ? std::vector<std::string>{"low", "high"} : std::vector<std::string>{"high"};
        // Read at every notice, as a client does, until both came (or no notice comes).
        while (got.size() < expected.size() && alice->readCommand(pb::REdud::NOTICE)) take(readQueue(*alice, "alice"));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(readQueue(*alice, "alice").metas_size(), 0);
        EXPECT_EQ(chat.server->queuedItems(kApp, "alice"), 0u);
    }
}

TEST(LocalServerChat, DeviceLimitAndTheSameDeviceLoggingInAgain) {
    LocalServerOptions options;
    options.maxDevicesPerUser = 1;
    Chat chat(options);
    std::unique_ptr<RawChatClient> first = chat.login("alice", "uuid-1");
    const std::string resource = chat.server->devices(kApp, "alice").at(0).resource;

    RawChatClient second(chat.port());
    LoginRequest r;
    r.user = "alice";
    r.password = "pw";
    r.deviceUuid = "uuid-2";
    EXPECT_EQ(statusOf(second.login(r)), pb::Status::TOO_MANY_DEVICES);

    // The same device again (a reconnect) takes over its resource; the old link is closed.
    RawChatClient again(chat.port());
    r.deviceUuid = "uuid-1";
    const pb::Provision answer = again.login(r);
    EXPECT_EQ(statusOf(answer), pb::Status::OK);
    EXPECT_EQ(answer.resource(), resource);
    EXPECT_TRUE(first->waitForEnd());
    ASSERT_TRUE(chat.server->waitForDevices(kApp, "alice", 1, 5000));
    EXPECT_EQ(chat.server->devices(kApp, "alice").at(0).resource, resource);
}

TEST(LocalServerChat, VerdictsEndTheSession) {
    struct Case {
        const char* name;
        int operation;
        std::function<void(LocalServer&, const std::string& resource)> act;
    } cases[] = {
        {"kick", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE,
         [](LocalServer& s, const std::string& resource) {
             EXPECT_EQ(s.endSessions(kApp, "alice", resource, pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
         }},
        {"password change", pb::StatisticsBody::USER_KICKED_BY_CHANGE_PASSWORD,
         [](LocalServer& s, const std::string&) { EXPECT_TRUE(s.changePassword(kApp, "alice", "new")); }},
        {"removal", pb::StatisticsBody::USER_REMOVED,
         [](LocalServer& s, const std::string&) { EXPECT_TRUE(s.removeUser(kApp, "alice")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chat chat;
        std::unique_ptr<RawChatClient> alice = chat.login("alice");
        std::unique_ptr<RawChatClient> bob = chat.login("bob");
        c.act(*chat.server, chat.server->devices(kApp, "alice").at(0).resource);

        std::optional<RawFrame> frame = alice->readCommand(pb::REdud::SYNC);
        ASSERT_TRUE(frame);
        const pb::CommSyncDL download = frame->as<pb::CommSyncDL>();
        EXPECT_EQ(download.meta_id(), 0u);
        EXPECT_TRUE(download.is_last());
        ASSERT_EQ(download.metas_size(), 1);
        EXPECT_EQ(download.metas(0).ns(), pb::Meta::STATISTIC);
        pb::StatisticsBody body;
        ASSERT_TRUE(body.ParseFromString(download.metas(0).payload()));
        EXPECT_EQ(body.operation(), c.operation);
        EXPECT_TRUE(alice->waitForEnd());
        EXPECT_TRUE(chat.server->devices(kApp, "alice").empty());
        // Nobody else is touched.
        EXPECT_EQ(chat.server->devices(kApp, "bob").size(), 1u);
        EXPECT_EQ(unread(*bob).status().error_code(), pb::Status::OK);
    }
}

TEST(LocalServerChat, BrokenFramesEndTheConnection) {
    Chat chat;
    struct Case {
        const char* name;
        std::string bytes;
        bool login;
    } cases[] = {
        {"length beyond the cap", std::string("\x7f\xff\xff\xff", 4), false},
        {"no envelope", test::wire::frame("\xff\xff\xff"), false},
        {"command before login",
         [] {
             pb::REdud e;
             e.set_command(pb::REdud::UNREAD);
             e.set_payload("");
             return test::wire::frame(e.SerializeAsString());
         }(),
         false},
        {"payload that does not inflate",
         [] {
             pb::REdud e;
             e.set_command(pb::REdud::UNREAD);
             e.set_compress_algorimth(1);
             e.set_payload("not zlib");
             return test::wire::frame(e.SerializeAsString());
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RawChatClient> client =
            c.login ? chat.login("alice") : std::make_unique<RawChatClient>(chat.port());
        ASSERT_TRUE(client->sendRaw(c.bytes));
        EXPECT_TRUE(client->waitForEnd());
    }
    // The server goes on serving.
    std::unique_ptr<RawChatClient> fine = chat.login("bob");
    EXPECT_EQ(unread(*fine).status().error_code(), pb::Status::OK);
}

// While the chat is suspended its port stays taken, so that no other socket (a server asking for
// any free port, an outgoing connection's local port) is given it meanwhile; with no connection
// ever accepted nothing else holds it.
TEST(LocalServerChat, ASuspendedChatKeepsItsPort) {
    Chat chat;
    const int port = chat.port();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        chat.server->suspendChat();
        EXPECT_FALSE(RawChatClient(port).connected());
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const int rc = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int err = errno;
        ::close(other);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(err, EADDRINUSE);
        std::string error;
        ASSERT_TRUE(chat.server->resumeChat(&error)) << error;
        EXPECT_EQ(chat.port(), port);
        std::unique_ptr<RawChatClient> alice = chat.login("alice");
        EXPECT_EQ(unread(*alice).status().error_code(), pb::Status::OK);
    }
}

// The kept socket only holds the port while it is bound: another socket with address reuse can
// still bind it and listen first. A plain resume then fails; one that may move takes a free port.
TEST(LocalServerChat, ASuspendedChatWhosePortWasTakenComesBackOnAnother) {
    Chat chat;
    const int port = chat.port();
    chat.server->suspendChat();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(other, 4) == 0;
    if (!taken) {
        ::close(other);
        GTEST_SKIP() << "this system keeps the port from a second socket: " << std::strerror(errno);
    }
    std::string error;
    EXPECT_FALSE(chat.server->resumeChat(&error));
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
    ASSERT_TRUE(chat.server->resumeChat(&error, true)) << error;
    ::close(other);
    EXPECT_NE(chat.port(), port);
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    EXPECT_EQ(unread(*alice).status().error_code(), pb::Status::OK);
}

TEST(LocalServerChat, ChatGoesAwayAndComesBackOnTheSamePort) {
    Chat chat;
    const int port = chat.port();
    std::unique_ptr<RawChatClient> alice = chat.login("alice");
    chat.server->suspendChat();
    EXPECT_TRUE(alice->waitForEnd());
    EXPECT_FALSE(RawChatClient(port).connected());
    ASSERT_TRUE(chat.server->resumeChat());
    EXPECT_EQ(chat.port(), port);
    std::unique_ptr<RawChatClient> again = chat.login("alice");
    EXPECT_EQ(unread(*again).status().error_code(), pb::Status::OK);

    // Dropping connections keeps the listener.
    chat.server->dropConnections();
    EXPECT_TRUE(again->waitForEnd());
    EXPECT_TRUE(chat.server->waitForDevices(kApp, "alice", 0, 5000));
    std::unique_ptr<RawChatClient> third = chat.login("alice");
    EXPECT_EQ(chat.server->devices(kApp, "alice").size(), 1u);
}

}  // namespace
}  // namespace quorvel
