// What one client may cost the local server, and what a bound does when it is met: a full queue
// refuses the next item and keeps what it took; an item too large once inflated is refused; a
// connection that does not log in sends small frames and is closed at a deadline; one that does
// not read its answers is closed; a REST request sent half-way holds up nobody else; a device whose
// login ended holds nothing back from those still reading; queue pages and history batches fit the
// frame a client reads. And a recall goes where its message went, whatever it names, and takes the
// message out of the history too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messagebody.pb.h"
#include "statisticsbody.pb.h"
#include "platform/clock.h"
#include "tests/localserver/raw_chat_client.h"
#include "tests/support/core_test_env.h"
#include "tests/support/thread_wakeups.h"
#include "tools/localserver/httpservice.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/mailboxes.h"
#include "protocol/frameconstants.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::test::limits {
namespace {

using localserver::kHttpKeptIdleThreads;
using localserver::kHttpListenBacklog;
using localserver::kMaxItemBytes;
using localserver::kMaxLoginFrame;
using localserver::kMaxMailboxItems;
using localserver::LocalServer;
using localserver::LocalServerOptions;
using localserver::Mailboxes;

constexpr const char* kApp = "org#app";

// A started local server with the users alice, bob, carol and mallory; its log is kept.
struct Server {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::unique_ptr<LocalServer> server;

    // `beforeStart` may add routes to the REST server.
    explicit Server(LocalServerOptions options = {}, const std::function<void(LocalServer&)>& beforeStart = {}) {
        options.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
            changed.notify_all();
        };
        server = std::make_unique<LocalServer>(options);
        if (beforeStart) beforeStart(*server);
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        for (const char* user : {"alice", "bob", "carol", "mallory"}) EXPECT_TRUE(server->createAccount(kApp, user, "pw"));
    }
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Chat connections whose end the server has finished (their queue attachments ended too).
    size_t closedLinks() {
        std::lock_guard<std::mutex> lock(mutex);
        return closedLinksLocked();
    }
    bool waitClosedLinks(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return closedLinksLocked() >= count; });
    }
    size_t closedLinksLocked() const {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("] chat #") != std::string::npos && l.size() > 7 && l.compare(l.size() - 7, 7, " closed") == 0;
        }));
    }

    // With `encryptType` 1 or 2 the login sets the payload cipher up.
    std::unique_ptr<RawChatClient> login(const std::string& user, int encryptType = 0) {
        auto client = std::make_unique<RawChatClient>(server->chatPort());
        LoginRequest r;
        r.user = user;
        r.password = "pw";
        r.encryptType = encryptType;
        if (encryptType > 0) r.publicKey = server->publicKey();
        const pb::Provision answer = client->login(r);
        EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user;
        return client;
    }
};

pb::Meta text(uint64_t id, const std::string& to, const std::string& words) {
    return textItem(kApp, id, to, pb::MessageBody::CHAT, words);
}

// The recall of the message `serverId`, addressed (item and body) to `to`.
pb::Meta recall(uint64_t id, const std::string& to, uint64_t serverId) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::RECALL);
    body.mutable_to()->set_name(to);
    body.set_ack_message_id(serverId);
    pb::Meta meta;
    meta.set_id(id);
    *meta.mutable_to() = jid(kApp, to, "lumatrine.example");
    meta.set_ns(pb::Meta::CHAT);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

bool sendItem(RawChatClient& client, const pb::Meta& meta, bool compress = false) {
    pb::CommSyncUL upload;
    *upload.mutable_meta() = meta;
    return client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString(), compress);
}

pb::CommSyncDL nextAnswer(RawChatClient& client) {
    const std::optional<RawFrame> frame = client.readCommand(pb::REdud::SYNC);
    EXPECT_TRUE(frame);
    return frame ? frame->as<pb::CommSyncDL>() : pb::CommSyncDL();
}

pb::CommSyncDL send(RawChatClient& client, const pb::Meta& meta, bool compress = false) {
    EXPECT_TRUE(sendItem(client, meta, compress));
    return nextAnswer(client);
}

pb::CommSyncDL readQueue(RawChatClient& client, const std::string& user, uint64_t key = 0) {
    pb::CommSyncUL upload;
    *upload.mutable_queue() = jid(kApp, user, "lumatrine.example");
    if (key != 0) upload.set_key(key);
    EXPECT_TRUE(client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
    return nextAnswer(client);
}

bool askHistory(RawChatClient& client, const std::string& peer, uint64_t id) {
    pb::CommSyncUL upload;
    upload.set_is_roam(true);
    *upload.mutable_queue() = jid(kApp, peer, "lumatrine.example");
    upload.mutable_meta()->set_id(id);
    *upload.mutable_meta()->mutable_to() = jid(kApp, peer, "lumatrine.example");
    return client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString());
}

// The server ids of the conversation with `peer` that a history read returns (one batch).
std::vector<uint64_t> historyIds(RawChatClient& client, const std::string& peer) {
    EXPECT_TRUE(askHistory(client, peer, 0x7000));
    std::vector<uint64_t> ids;
    const pb::CommSyncDL answer = nextAnswer(client);
    for (const pb::Meta& meta : answer.metas()) ids.push_back(meta.id());
    return ids;
}

pb::MessageBody bodyOf(const pb::Meta& meta) {
    pb::MessageBody body;
    body.ParseFromString(meta.payload());
    return body;
}

// Sends `count` texts to `to` without waiting for each answer, then reads the answers: the number
// of them that were OK; the others are expected as a full queue's refusal.
size_t flood(RawChatClient& client, const std::string& to, size_t count, uint64_t firstId) {
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(sendItem(client, text(firstId + i, to, "spam")));
    size_t ok = 0;
    for (size_t i = 0; i < count; ++i) {
        const pb::CommSyncDL answer = nextAnswer(client);
        if (answer.status().error_code() == pb::Status::OK) {
            ++ok;
            continue;
        }
        EXPECT_EQ(answer.status().error_code(), pb::Status::PLATFORM_LIMIT) << "answer " << i;
        EXPECT_EQ(answer.status().reason(), "queue full");
        EXPECT_FALSE(answer.has_server_id());
    }
    return ok;
}

// Reads the user's queue to its end (from the cursor, then on from each page's next key): the
// items in order. The last page stays unconfirmed until the next read.
std::vector<pb::Meta> readAll(RawChatClient& client, const std::string& user) {
    std::vector<pb::Meta> items;
    uint64_t key = 0;
    for (;;) {
        const pb::CommSyncDL page = readQueue(client, user, key);
        items.insert(items.end(), page.metas().begin(), page.metas().end());
        if (page.is_last() || page.next_key() == 0) return items;
        key = page.next_key();
    }
}

// --- queues ---

TEST(LocalServerMailboxes, AQueueAtItsBoundOfItemsOrBytesRefusesAStoreUntilItsItemsAreRead) {
    pb::Meta small;
    small.set_payload(std::string(100, 's'));
    pb::Meta large;
    large.set_payload(std::string(400, 'l'));

    Mailboxes byCount(3, 100000);
    const uint64_t attachment = byCount.attach(kApp, "bob", "phone");
    for (uint64_t key = 1; key <= 3; ++key) EXPECT_TRUE(byCount.store(kApp, "bob", key, small));
    EXPECT_FALSE(byCount.store(kApp, "bob", 4, small));
    EXPECT_EQ(byCount.stored(kApp, "bob"), 3u);
    // What the device was sent stays until it reads on; then the queue has room again.
    const Mailboxes::Page page = byCount.read(kApp, "bob", "phone", attachment, 0, 10);
    ASSERT_EQ(page.metas.size(), 3u);
    EXPECT_FALSE(byCount.store(kApp, "bob", 5, small));
    EXPECT_TRUE(byCount.read(kApp, "bob", "phone", attachment, 0, 10).metas.empty());
    EXPECT_TRUE(byCount.store(kApp, "bob", 6, small));
    // Another user's queue has a bound of its own.
    EXPECT_TRUE(byCount.store(kApp, "carol", 7, small));

    Mailboxes byBytes(100, 1000);
    EXPECT_TRUE(byBytes.store(kApp, "bob", 1, large));
    EXPECT_TRUE(byBytes.store(kApp, "bob", 2, large));
    EXPECT_FALSE(byBytes.store(kApp, "bob", 3, large));  // 1,200 bytes
    EXPECT_TRUE(byBytes.store(kApp, "bob", 4, small));   // fits beside them
    EXPECT_EQ(byBytes.stored(kApp, "bob"), 3u);
}

// A user away while more items come than the queue holds: the item answered first is still there
// when he comes back; the one that did not fit was refused to its sender.
TEST(LocalServerQueue, AFullQueueRefusesTheNextItemAndKeepsEveryItemItTook) {
    Server s;
    auto alice = s.login("alice");
    auto mallory = s.login("mallory");
    const pb::CommSyncDL first = send(*alice, text(1, "bob", "from alice"));
    ASSERT_EQ(first.status().error_code(), pb::Status::OK);

    EXPECT_EQ(flood(*mallory, "bob", kMaxMailboxItems + 1, 100), kMaxMailboxItems - 1);
    EXPECT_EQ(s.server->queuedItems(kApp, "bob"), kMaxMailboxItems);
    // Alice hears of the full queue too.
    const pb::CommSyncDL refused = send(*alice, text(2, "bob", "again"));
    EXPECT_EQ(refused.status().error_code(), pb::Status::PLATFORM_LIMIT);
    EXPECT_FALSE(refused.has_server_id());

    auto bob = s.login("bob");
    const pb::CommSyncDL page = readQueue(*bob, "bob");
    ASSERT_GT(page.metas_size(), 0);
    EXPECT_EQ(page.metas(0).id(), first.server_id());
    EXPECT_EQ(bodyOf(page.metas(0)).contents(0).text(), "from alice");
    // Reading on confirms the page: the queue takes items again.
    ASSERT_NE(page.next_key(), 0u);
    EXPECT_GT(readQueue(*bob, "bob", page.next_key()).metas_size(), 0);
    EXPECT_EQ(send(*alice, text(3, "bob", "once more")).status().error_code(), pb::Status::OK);
}

// A group text reaches every member whose queue takes it; a member whose queue is full misses it,
// and neither the group nor its sender is held up by him.
TEST(LocalServerQueue, AGroupTextReachesTheMembersWhoseQueuesTakeIt) {
    Server s;
    const std::string group = s.server->groups().createGroup(kApp, false, "alice", {"bob", "carol"});
    ASSERT_FALSE(group.empty());
    auto mallory = s.login("mallory");
    const size_t before = s.server->queuedItems(kApp, "carol");
    EXPECT_EQ(flood(*mallory, "carol", kMaxMailboxItems - before + 1, 100), kMaxMailboxItems - before);
    ASSERT_EQ(s.server->queuedItems(kApp, "carol"), kMaxMailboxItems);

    auto alice = s.login("alice");
    const pb::CommSyncDL answer = send(*alice, textItem(kApp, 1, group, pb::MessageBody::GROUPCHAT, "to the club"));
    ASSERT_EQ(answer.status().error_code(), pb::Status::OK);
    EXPECT_EQ(s.server->queuedItems(kApp, "carol"), kMaxMailboxItems);

    auto bob = s.login("bob");
    bool found = false;
    const pb::CommSyncDL page = readQueue(*bob, "bob");
    for (const pb::Meta& meta : page.metas()) found = found || meta.id() == answer.server_id();
    EXPECT_TRUE(found);
}

// Bob's tablet logged in once and never came back; his phone reads everything. Texts beyond the
// queue's bound, a group text at the bound and more texts still reach the phone, and every sender
// is told OK: the tablet holds nothing back from the phone.
TEST(LocalServerQueue, ADeviceThatLoggedInOnceHoldsNoItemBackFromTheDeviceStillReading) {
    Server s;
    const std::string group = s.server->groups().createGroup(kApp, false, "carol", {"bob"});
    ASSERT_FALSE(group.empty());
    s.login("bob");  // the tablet: logged in once, gone at once
    ASSERT_TRUE(s.server->waitForDevices(kApp, "bob", 0, 5000));
    auto phone = s.login("bob");
    auto alice = s.login("alice");
    auto carol = s.login("carol");

    // Sends `count` texts from alice in small batches, the phone reading after each (the raw client
    // skips a bounded number of notices): the texts from alice the phone got.
    constexpr size_t kBatch = 50;
    uint64_t nextId = 1;
    auto textsToPhone = [&](size_t count) {
        size_t got = 0;
        for (size_t done = 0; done < count; done += kBatch) {
            const size_t batch = std::min(kBatch, count - done);
            EXPECT_EQ(flood(*alice, "bob", batch, nextId), batch);
            nextId += batch;
            for (const pb::Meta& meta : readAll(*phone, "bob")) got += meta.from().name() == "alice" ? 1 : 0;
        }
        return got;
    };
    // To the bound: the phone has read all, the tablet holds every item.
    const size_t toBound = kMaxMailboxItems - s.server->queuedItems(kApp, "bob");
    EXPECT_EQ(textsToPhone(toBound), toBound);
    ASSERT_EQ(s.server->queuedItems(kApp, "bob"), kMaxMailboxItems);

    const pb::CommSyncDL answer = send(*carol, textItem(kApp, 1, group, pb::MessageBody::GROUPCHAT, "to the club"));
    ASSERT_EQ(answer.status().error_code(), pb::Status::OK);
    bool found = false;
    for (const pb::Meta& meta : readAll(*phone, "bob")) found = found || meta.id() == answer.server_id();
    EXPECT_TRUE(found);

    EXPECT_EQ(textsToPhone(kMaxMailboxItems + 100), kMaxMailboxItems + 100);
    EXPECT_TRUE(s.logged("retired"));
}

// A group text that no member's queue took (bob's only device away while the queue filled) is
// refused to its sender as a full queue, and nothing of it is kept: alice's other device gets no
// copy of a text nobody else has.
TEST(LocalServerQueue, AGroupTextThatNoMembersQueueTookIsRefusedToItsSender) {
    Server s;
    const std::string group = s.server->groups().createGroup(kApp, false, "alice", {"bob"});
    ASSERT_FALSE(group.empty());
    s.login("bob");
    ASSERT_TRUE(s.server->waitForDevices(kApp, "bob", 0, 5000));
    auto mallory = s.login("mallory");
    const size_t before = s.server->queuedItems(kApp, "bob");
    ASSERT_EQ(flood(*mallory, "bob", kMaxMailboxItems - before, 100), kMaxMailboxItems - before);

    auto alice = s.login("alice");
    auto laptop = s.login("alice");
    const pb::CommSyncDL answer = send(*alice, textItem(kApp, 1, group, pb::MessageBody::GROUPCHAT, "to the club"));
    EXPECT_EQ(answer.status().error_code(), pb::Status::PLATFORM_LIMIT);
    EXPECT_EQ(answer.status().reason(), "queue full");
    EXPECT_FALSE(answer.has_server_id());
    for (const pb::Meta& meta : readAll(*laptop, "alice")) {
        EXPECT_NE(bodyOf(meta).type(), pb::MessageBody::GROUPCHAT) << "a copy of the refused text";
    }
    EXPECT_EQ(s.server->queuedItems(kApp, "bob"), kMaxMailboxItems);
}

// A text of random letters just under the item bound (so that no compression shrinks it).
std::string nearlyAnItemOfLetters() {
    std::mt19937 random(7);
    std::string text(kMaxItemBytes - 1024, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
}

// Twenty texts of nearly the largest item size and one behind them: every page of the queue read
// fits in a frame the library reads (its announced length, and its payload once inflated), with
// and without the payload cipher, and the reader gets all 21 in order.
TEST(LocalServerQueue, APageFitsTheFrameAClientReadsWhateverTheSizeOfItsItems) {
    struct Case {
        const char* name;
        bool encryption;
        bool compression;
    };
    // With the cipher a page goes as base64 (a third larger); zlib, when offered, only shrinks it.
    const Case cases[] = {{"plain", false, false}, {"cipher", true, false}};
    const std::string large = nearlyAnItemOfLetters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options;
        options.encryption = c.encryption;
        options.compression = c.compression;
        Server s(options);
        const int cipher = c.encryption ? 2 : 0;
        auto alice = s.login("alice", cipher);
        std::vector<uint64_t> sent;
        for (uint64_t id = 1; id <= 21; ++id) {
            const pb::CommSyncDL answer = send(*alice, text(id, "bob", id < 21 ? large : std::string("behind them")));
            ASSERT_EQ(answer.status().error_code(), pb::Status::OK) << id;
            sent.push_back(answer.server_id());
        }

        auto bob = s.login("bob", cipher);
        std::vector<uint64_t> got;
        uint64_t key = 0;
        for (int pages = 0; pages < 21; ++pages) {
            pb::CommSyncUL upload;
            *upload.mutable_queue() = jid(kApp, "bob", "lumatrine.example");
            if (key != 0) upload.set_key(key);
            ASSERT_TRUE(bob->sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
            const std::optional<RawFrame> frame = bob->readCommand(pb::REdud::SYNC);
            ASSERT_TRUE(frame);
            ASSERT_TRUE(frame->error.empty()) << frame->error;
            EXPECT_LE(frame->length, protocol::kMaxFrameLength);
            EXPECT_LE(frame->payloadLength, protocol::kMaxInflatedPayload);
            const pb::CommSyncDL page = frame->as<pb::CommSyncDL>();
            for (const pb::Meta& meta : page.metas()) got.push_back(meta.id());
            if (page.is_last()) break;
            key = page.next_key();
        }
        EXPECT_EQ(got, sent);
    }
}

// At its bound a queue makes room by retiring the devices that are away and hold items back, the
// one furthest behind first; a device attached now, the user's last device and a device away that
// holds nothing back keep their positions, and then the store is refused. Each row: the phone and
// the tablet (each attached now or away, each having read all or nothing), the queue filled to
// its bound of three, and one more item.
TEST(LocalServerMailboxes, AtItsBoundAQueueRetiresOnlyADeviceAwayThatHoldsItemsBack) {
    // ReattachedBehind: behind, attached on a second link after the first, whose end comes after.
    enum Device { None, AttachedRead, AttachedBehind, ReattachedBehind, AwayRead, AwayBehind };
    struct Case {
        const char* name;
        Device phone;
        Device tablet;
        bool stored;
        std::vector<std::string> devicesAfter;
    };
    const Case cases[] = {
        {"tablet that logged in once, phone reading", AttachedRead, AwayBehind, true, {"phone"}},
        {"both away, tablet further behind", AwayRead, AwayBehind, true, {"phone"}},
        {"tablet attached and behind", AttachedRead, AttachedBehind, false, {"phone", "tablet"}},
        {"tablet behind, its older link ended", AttachedRead, ReattachedBehind, false, {"phone", "tablet"}},
        {"phone attached and behind, tablet away", AttachedBehind, AwayRead, false, {"phone", "tablet"}},
        {"both behind, tablet away", AttachedBehind, AwayBehind, false, {"phone", "tablet"}},
        {"the only device away and behind", AwayBehind, None, false, {"phone"}},
    };
    pb::Meta item;
    item.set_payload("text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mailboxes boxes(3, 100000);
        std::map<std::string, uint64_t> attachments;
        for (const auto& [resource, device] : {std::pair{"phone", c.phone}, std::pair{"tablet", c.tablet}}) {
            if (device != None) attachments[resource] = boxes.attach(kApp, "bob", resource);
            if (device == ReattachedBehind) {
                const uint64_t older = attachments[resource];
                attachments[resource] = boxes.attach(kApp, "bob", resource);
                boxes.detach(kApp, "bob", resource, older);
            }
        }
        for (uint64_t key = 1; key <= 3; ++key) ASSERT_TRUE(boxes.store(kApp, "bob", key, item));
        for (const auto& [resource, device] : {std::pair{"phone", c.phone}, std::pair{"tablet", c.tablet}}) {
            if (device == AttachedRead || device == AwayRead) {
                ASSERT_EQ(boxes.read(kApp, "bob", resource, attachments[resource], 0, 10).metas.size(), 3u);
                ASSERT_TRUE(boxes.read(kApp, "bob", resource, attachments[resource], 0, 10).metas.empty());
            }
            if (device == AwayRead || device == AwayBehind) boxes.detach(kApp, "bob", resource, attachments[resource]);
        }
        std::vector<std::string> retired;
        EXPECT_EQ(boxes.store(kApp, "bob", 4, item, {}, &retired), c.stored);
        EXPECT_EQ(boxes.devices(kApp, "bob"), c.devicesAfter);
        EXPECT_EQ(retired.size(), 2 - c.devicesAfter.size() - (c.tablet == None ? 1 : 0));
        // Nothing that a device kept has not confirmed was dropped to make room.
        for (const std::string& resource : c.devicesAfter) {
            const Device device = resource == "phone" ? c.phone : c.tablet;
            const bool behind = device == AttachedBehind || device == ReattachedBehind || device == AwayBehind;
            const size_t unread = (behind ? 3 : 0) + (c.stored ? 1 : 0);
            EXPECT_EQ(boxes.pending(kApp, "bob", resource), unread) << resource;
        }
    }
}

// A device away keeps its position while the queue has room; at the bound the tablet's own items
// go with it, an item for it and the laptop stays for the laptop until the laptop confirms it, and
// a retired tablet that comes back starts as a new device at the oldest item still kept.
TEST(LocalServerMailboxes, ARetiredDeviceTakesOnlyItsOwnItemsAndComesBackAsANewOne) {
    auto item = [](uint64_t key) {
        pb::Meta meta;
        meta.set_id(key);
        meta.set_payload("text");
        return meta;
    };
    Mailboxes boxes(4, 100000);
    const uint64_t phone = boxes.attach(kApp, "bob", "phone");
    const uint64_t laptop = boxes.attach(kApp, "bob", "laptop");
    boxes.detach(kApp, "bob", "tablet", boxes.attach(kApp, "bob", "tablet"));
    ASSERT_TRUE(boxes.store(kApp, "bob", 1, item(1)));
    ASSERT_TRUE(boxes.store(kApp, "bob", 2, item(2), {"tablet"}));
    ASSERT_TRUE(boxes.store(kApp, "bob", 3, item(3), {"tablet", "laptop"}));
    // The phone and the laptop read all; the tablet, away, holds every item: a store has room yet.
    for (const auto& [resource, attachment] : {std::pair{"phone", phone}, std::pair{"laptop", laptop}}) {
        boxes.read(kApp, "bob", resource, attachment, 0, 10);
        boxes.read(kApp, "bob", resource, attachment, 0, 10);
    }
    EXPECT_EQ(boxes.pending(kApp, "bob", "laptop"), 0u);
    ASSERT_TRUE(boxes.store(kApp, "bob", 4, item(4), {"laptop", "tablet"}));
    EXPECT_EQ(boxes.pending(kApp, "bob", "tablet"), 4u);
    EXPECT_EQ(boxes.stored(kApp, "bob"), 4u);
    // At the bound: the tablet is retired, and everything read by the others goes.
    std::vector<std::string> retired;
    ASSERT_TRUE(boxes.store(kApp, "bob", 5, item(5), {}, &retired));
    EXPECT_EQ(retired, std::vector<std::string>{"tablet"});
    EXPECT_EQ(boxes.devices(kApp, "bob"), (std::vector<std::string>{"laptop", "phone"}));
    EXPECT_EQ(boxes.pending(kApp, "bob", "laptop"), 2u);  // key 4, its own, and key 5
    EXPECT_EQ(boxes.pending(kApp, "bob", "phone"), 1u);
    EXPECT_EQ(boxes.stored(kApp, "bob"), 2u);
    // The tablet back: key 4 is now the laptop's alone.
    const uint64_t back = boxes.attach(kApp, "bob", "tablet");
    const Mailboxes::Page page = boxes.read(kApp, "bob", "tablet", back, 0, 10);
    ASSERT_EQ(page.metas.size(), 1u);
    EXPECT_EQ(page.metas[0].id(), 5u);
}

// A logged-in link of bob's device `uuid`, which keeps its resource across logins.
std::unique_ptr<RawChatClient> bobDevice(Server& s, const std::string& uuid, std::string* resource = nullptr) {
    bool accepted = false;
    auto client = loggedInDevice(s.server->chatPort(), "bob", uuid, resource, &accepted);
    EXPECT_TRUE(accepted) << uuid;
    return client;
}

// The device's word that its login ends, as the library sends it before it closes the link.
void sendLogout(RawChatClient& link) {
    pb::StatisticsBody body;
    body.set_operation(pb::StatisticsBody::USER_LOGOUT);
    pb::Meta item;
    item.set_id(77);
    item.set_ns(pb::Meta::STATISTIC);
    item.set_payload(body.SerializeAsString());
    const pb::CommSyncDL answer = send(link, item);
    EXPECT_EQ(answer.meta_id(), 77u);
    EXPECT_EQ(answer.status().error_code(), pb::Status::OK);
}

// The ways bob's phone's login ends in the tests below.
enum class PhoneEnd { LogoutLinkOpen, LogoutLinkClosed, KickLinkOpen, KickLinkClosed, LinkDropped };

// Ends the phone's login as `how` says; `phone` is reset when its link closes.
void endPhone(Server& s, std::unique_ptr<RawChatClient>& phone, const std::string& resource, PhoneEnd how) {
    if (how == PhoneEnd::LogoutLinkOpen || how == PhoneEnd::LogoutLinkClosed) sendLogout(*phone);
    if (how == PhoneEnd::KickLinkOpen || how == PhoneEnd::KickLinkClosed) {
        ASSERT_EQ(s.server->endSessions(kApp, "bob", resource, pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
        // The verdict, before the server's end of the stream.
        const std::optional<RawFrame> verdict = phone->readCommand(pb::REdud::SYNC);
        ASSERT_TRUE(verdict);
        const pb::CommSyncDL download = verdict->as<pb::CommSyncDL>();
        ASSERT_EQ(download.metas_size(), 1);
        EXPECT_EQ(download.metas(0).ns(), pb::Meta::STATISTIC);
    }
    if (how == PhoneEnd::LogoutLinkClosed || how == PhoneEnd::KickLinkClosed || how == PhoneEnd::LinkDropped) {
        const size_t closed = s.closedLinks();
        phone.reset();
        ASSERT_TRUE(s.waitClosedLinks(closed + 1));
    }
}

// Bob's phone's login ends (he logs out, or the server kicks it) while his tablet reads on; the
// phone had read nothing. Texts to bob beyond his queue's bound still reach the tablet and every
// sender is told OK, whether or not the phone's ended link is still open: a device whose login
// ended holds nothing back from the device still reading. Back with a new login, the phone is a
// device like any other: the next text reaches it.
TEST(LocalServerQueue, ADeviceWhoseLoginEndedHoldsNoItemBackFromTheDeviceStillReading) {
    struct Case {
        const char* name;
        PhoneEnd how;
    };
    const Case cases[] = {
        {"logout, the link left open", PhoneEnd::LogoutLinkOpen},
        {"logout, the link closed", PhoneEnd::LogoutLinkClosed},
        {"kicked, the link left open", PhoneEnd::KickLinkOpen},
        {"kicked, the link closed", PhoneEnd::KickLinkClosed},
    };
    constexpr size_t kBound = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options;
        options.maxQueueItems = kBound;
        Server s(options);
        std::string resource;
        auto phone = bobDevice(s, "bob-phone", &resource);
        auto tablet = bobDevice(s, "bob-tablet");
        auto alice = s.login("alice");
        ASSERT_EQ(send(*alice, text(1, "bob", "before the end")).status().error_code(), pb::Status::OK);
        endPhone(s, phone, resource, c.how);
        EXPECT_EQ(s.server->chat().devices(kApp, "bob").size(), 1u);

        // Twice the bound, in batches the tablet reads after each: every text is taken.
        uint64_t nextId = 2;
        size_t got = 0;
        for (size_t done = 0; done < 2 * kBound; done += 5) {
            EXPECT_EQ(flood(*alice, "bob", 5, nextId), 5u) << "batch from " << nextId;
            nextId += 5;
            for (const pb::Meta& meta : readAll(*tablet, "bob")) got += meta.from().name() == "alice" ? 1 : 0;
        }
        EXPECT_EQ(got, 2 * kBound + 1);
        EXPECT_TRUE(s.logged("retired"));

        const size_t closed = s.closedLinks();
        const bool open = phone != nullptr;
        phone.reset();
        if (open) {
            ASSERT_TRUE(s.waitClosedLinks(closed + 1));
        }
        std::string again;
        phone = bobDevice(s, "bob-phone", &again);
        EXPECT_EQ(again, resource);
        const pb::CommSyncDL next = send(*alice, text(1000, "bob", "after the return"));
        EXPECT_EQ(next.status().error_code(), pb::Status::OK);
        bool found = false;
        for (const pb::Meta& meta : readAll(*phone, "bob")) found = found || meta.id() == next.server_id();
        EXPECT_TRUE(found);
    }
}

// Bob's phone reads three texts and logs out; three more come while it is logged out, whatever his
// tablet does meanwhile (none, logged out as well, its link dropped, reading along). While his
// queue has room the phone, back with the same device, gets exactly the three it has not read:
// none of the texts sent to it while logged out is lost, none it read before comes twice.
TEST(LocalServerQueue, ADeviceBackFromALogoutGetsWhatCameMeanwhileOnce) {
    enum class Tablet { None, LoggedOut, LinkDropped, Reading };
    struct Case {
        const char* name;
        Tablet tablet;
    };
    const Case cases[] = {
        {"the only device", Tablet::None},
        {"the tablet logged out too", Tablet::LoggedOut},
        {"the tablet's link dropped", Tablet::LinkDropped},
        {"the tablet reading along", Tablet::Reading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        std::string resource;
        auto phone = bobDevice(s, "bob-phone", &resource);
        std::unique_ptr<RawChatClient> tablet;
        if (c.tablet != Tablet::None) tablet = bobDevice(s, "bob-tablet");
        auto alice = s.login("alice");
        std::vector<uint64_t> before;
        for (uint64_t id = 1; id <= 3; ++id) {
            const pb::CommSyncDL answer = send(*alice, text(id, "bob", "before"));
            ASSERT_EQ(answer.status().error_code(), pb::Status::OK);
            before.push_back(answer.server_id());
        }
        std::vector<uint64_t> read;
        for (const pb::Meta& meta : readAll(*phone, "bob")) read.push_back(meta.id());
        ASSERT_EQ(read, before);
        EXPECT_TRUE(readQueue(*phone, "bob").metas().empty());  // confirms them
        endPhone(s, phone, resource, PhoneEnd::LogoutLinkClosed);
        if (c.tablet == Tablet::LoggedOut) sendLogout(*tablet);
        if (c.tablet == Tablet::LoggedOut || c.tablet == Tablet::LinkDropped) {
            const size_t closed = s.closedLinks();
            tablet.reset();
            ASSERT_TRUE(s.waitClosedLinks(closed + 1));
        }

        std::vector<uint64_t> meanwhile;
        for (uint64_t id = 4; id <= 6; ++id) {
            const pb::CommSyncDL answer = send(*alice, text(id, "bob", "meanwhile"));
            ASSERT_EQ(answer.status().error_code(), pb::Status::OK);
            meanwhile.push_back(answer.server_id());
        }
        if (c.tablet == Tablet::Reading) {
            EXPECT_EQ(readAll(*tablet, "bob").size(), 6u);
            EXPECT_TRUE(readQueue(*tablet, "bob").metas().empty());
        }

        std::string again;
        phone = bobDevice(s, "bob-phone", &again);
        EXPECT_EQ(again, resource);
        std::vector<uint64_t> back;
        for (const pb::Meta& meta : readAll(*phone, "bob")) back.push_back(meta.id());
        EXPECT_EQ(back, meanwhile);
    }
}

// Twenty texts of nearly the largest item size and one more in a conversation: every batch of a
// history read fits in a frame the library reads (its announced length, and its payload once
// inflated), with and without the payload cipher, and reading on from each batch's next key
// brings all 21, newest first, the last batch marked so.
TEST(LocalServerQueue, AHistoryBatchFitsTheFrameAClientReadsWhateverTheSizeOfItsItems) {
    struct Case {
        const char* name;
        bool encryption;
    };
    const Case cases[] = {{"plain", false}, {"cipher", true}};
    const std::string large = nearlyAnItemOfLetters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options;
        options.encryption = c.encryption;
        Server s(options);
        const int cipher = c.encryption ? 2 : 0;
        auto alice = s.login("alice", cipher);
        std::vector<uint64_t> sent;
        for (uint64_t id = 1; id <= 21; ++id) {
            const pb::CommSyncDL answer = send(*alice, text(id, "bob", id == 1 ? std::string("the first") : large));
            ASSERT_EQ(answer.status().error_code(), pb::Status::OK) << id;
            sent.insert(sent.begin(), answer.server_id());
        }

        auto bob = s.login("bob", cipher);
        std::vector<uint64_t> got;
        uint64_t key = 0;
        bool last = false;
        for (int batches = 0; batches < 21 && !last; ++batches) {
            pb::CommSyncUL upload;
            upload.set_is_roam(true);
            *upload.mutable_queue() = jid(kApp, "alice", "lumatrine.example");
            upload.mutable_meta()->set_id(0x7000 + batches);
            *upload.mutable_meta()->mutable_to() = jid(kApp, "alice", "lumatrine.example");
            if (key != 0) upload.set_key(key);
            ASSERT_TRUE(bob->sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
            const std::optional<RawFrame> frame = bob->readCommand(pb::REdud::SYNC);
            ASSERT_TRUE(frame);
            ASSERT_TRUE(frame->error.empty()) << frame->error;
            EXPECT_LE(frame->length, protocol::kMaxFrameLength);
            EXPECT_LE(frame->payloadLength, protocol::kMaxInflatedPayload);
            const pb::CommSyncDL batch = frame->as<pb::CommSyncDL>();
            EXPECT_TRUE(batch.is_roam());
            EXPECT_GT(batch.metas_size(), 0);
            for (const pb::Meta& meta : batch.metas()) got.push_back(meta.id());
            last = batch.is_last();
            if (!last) {
                ASSERT_NE(batch.next_key(), 0u);
                key = batch.next_key();
            }
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(got, sent);
    }
}

// At the bound a device whose login ended is retired before one whose link only dropped, even
// when the ended one is further ahead or its link is still open. Each row ends the phone's login
// one way; the ipad's link dropped; the laptop, attached, has read everything; the phone and the
// ipad each hold items back that retiring either would let go. An end given under an attachment
// that a newer one replaced, or with no attachment while the device is attached, ends nothing.
TEST(LocalServerMailboxes, AtItsBoundAQueueRetiresADeviceWhoseLoginEndedFirst) {
    enum class End { WithItsAttachment, LinkOpen, WithNoAttachmentOnceAway, WithAReplacedAttachment, WithNoAttachmentWhileAttached };
    struct Case {
        const char* name;
        End end;
        std::vector<std::string> retired;
    };
    const Case cases[] = {
        {"ended, then its link closed", End::WithItsAttachment, {"phone"}},
        {"ended, its link still open", End::LinkOpen, {"phone"}},
        {"ended while its link was down", End::WithNoAttachmentOnceAway, {"phone"}},
        {"an end from a link a newer one replaced", End::WithAReplacedAttachment, {"ipad"}},
        {"an end with no attachment while attached", End::WithNoAttachmentWhileAttached, {"ipad"}},
    };
    pb::Meta item;
    item.set_payload("text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mailboxes boxes(3, 100000);
        const uint64_t laptop = boxes.attach(kApp, "bob", "laptop");
        boxes.detach(kApp, "bob", "ipad", boxes.attach(kApp, "bob", "ipad"));
        uint64_t phone = boxes.attach(kApp, "bob", "phone");
        ASSERT_TRUE(boxes.store(kApp, "bob", 1, item, {"phone", "laptop"}));
        ASSERT_TRUE(boxes.store(kApp, "bob", 2, item, {"ipad", "laptop"}));
        ASSERT_TRUE(boxes.store(kApp, "bob", 3, item, {"ipad", "laptop"}));
        ASSERT_EQ(boxes.read(kApp, "bob", "laptop", laptop, 0, 10).metas.size(), 3u);
        ASSERT_TRUE(boxes.read(kApp, "bob", "laptop", laptop, 0, 10).metas.empty());
        switch (c.end) {
            case End::WithItsAttachment:
                boxes.endLogin(kApp, "bob", "phone", phone);
                boxes.detach(kApp, "bob", "phone", phone);
                break;
            case End::LinkOpen:
                boxes.endLogin(kApp, "bob", "phone", phone);
                break;
            case End::WithNoAttachmentOnceAway:
                boxes.detach(kApp, "bob", "phone", phone);
                boxes.endLogin(kApp, "bob", "phone", 0);
                break;
            case End::WithAReplacedAttachment: {
                const uint64_t older = phone;
                phone = boxes.attach(kApp, "bob", "phone");
                boxes.endLogin(kApp, "bob", "phone", older);
                break;
            }
            case End::WithNoAttachmentWhileAttached:
                boxes.endLogin(kApp, "bob", "phone", 0);
                break;
        }
        std::vector<std::string> retired;
        EXPECT_TRUE(boxes.store(kApp, "bob", 4, item, {}, &retired));
        EXPECT_EQ(retired, c.retired);
        EXPECT_EQ(boxes.pending(kApp, "bob", "laptop"), 1u);
    }
}

// --- recalls ---

// Alice's recall of her text to bob reaches bob, and takes it out of their history, whether it
// names bob or another user; a group text's recall reaches the group whatever it names.
TEST(LocalServerRecall, ARecallReachesTheMessagesReceiversWhateverItNamesAndLeavesTheHistory) {
    Server s;
    const std::string group = s.server->groups().createGroup(kApp, false, "alice", {"bob"});
    auto alice = s.login("alice");
    auto bob = s.login("bob");
    auto carol = s.login("carol");
    readQueue(*bob, "bob");  // what the set-up left
    readQueue(*carol, "carol");
    struct Case {
        const char* name;
        std::string to;  // where the text goes
        bool toGroup;
        std::string recallTo;  // what the recall names
    } cases[] = {
        {"one-to-one, recall to its receiver", "bob", false, "bob"},
        {"one-to-one, recall to another user", "bob", false, "carol"},
        {"group, recall to a user", group, true, "carol"},
    };
    uint64_t id = 10;
    // One case per call: a fatal failure ends its case only.
    auto check = [&](const Case& c) {
        const pb::CommSyncDL sent = send(
            *alice, textItem(kApp, ++id, c.to, c.toGroup ? pb::MessageBody::GROUPCHAT : pb::MessageBody::CHAT, "oops"));
        ASSERT_EQ(sent.status().error_code(), pb::Status::OK);
        const uint64_t serverId = sent.server_id();
        std::vector<uint64_t> history = historyIds(*bob, "alice");
        EXPECT_EQ(std::count(history.begin(), history.end(), serverId), c.toGroup ? 0 : 1);

        const pb::CommSyncDL recalled = send(*alice, recall(++id, c.recallTo, serverId));
        EXPECT_EQ(recalled.status().error_code(), pb::Status::OK) << recalled.status().reason();

        // Bob reads the text and its recall, addressed to where the text went.
        const pb::CommSyncDL page = readQueue(*bob, "bob");
        ASSERT_EQ(page.metas_size(), 2);
        EXPECT_EQ(page.metas(0).id(), serverId);
        const pb::MessageBody body = bodyOf(page.metas(1));
        EXPECT_EQ(body.type(), pb::MessageBody::RECALL);
        EXPECT_EQ(body.ack_message_id(), serverId);
        EXPECT_EQ(body.to().name(), c.to);
        EXPECT_EQ(page.metas(1).to().name(), c.to);
        // Carol got nothing.
        EXPECT_EQ(readQueue(*carol, "carol").metas_size(), 0);
        history = historyIds(*bob, "alice");
        EXPECT_EQ(std::count(history.begin(), history.end(), serverId), 0);
        // Recalled once: a second recall finds nothing.
        const pb::CommSyncDL again = send(*alice, recall(++id, c.to, serverId));
        EXPECT_EQ(again.status().error_code(), pb::Status::FAIL);
        EXPECT_EQ(again.status().reason(), "message not found");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        // What a failed case left unread does not reach the next one.
        readQueue(*bob, "bob");
        readQueue(*carol, "carol");
    }
}

// --- what one client may cost ---

// Compressed to a few kilobytes on the wire, an item counts by what it is once inflated.
TEST(LocalServerLimits, AnItemLargerThanTheBoundOnceInflatedIsRefused) {
    Server s;
    auto alice = s.login("alice");
    const pb::CommSyncDL tooLarge = send(*alice, text(1, "bob", std::string(kMaxItemBytes, 'x')), true);
    EXPECT_EQ(tooLarge.status().error_code(), pb::Status::PLATFORM_LIMIT);
    EXPECT_EQ(tooLarge.status().reason(), "item too large");
    EXPECT_FALSE(tooLarge.has_server_id());
    EXPECT_EQ(s.server->queuedItems(kApp, "bob"), 0u);
    auto bob = s.login("bob");
    EXPECT_TRUE(historyIds(*bob, "alice").empty());

    const pb::CommSyncDL fits = send(*alice, text(2, "bob", std::string(kMaxItemBytes - 4096, 'x')), true);
    EXPECT_EQ(fits.status().error_code(), pb::Status::OK);
    EXPECT_EQ(s.server->queuedItems(kApp, "bob"), 1u);
}

// Before its login a connection's frames are small: a larger one, announced or once inflated, ends
// it. After the login larger frames are fine.
TEST(LocalServerLimits, AConnectionThatHasNotLoggedInSendsSmallFramesOnly) {
    Server s;
    pb::REdud inflating;
    inflating.set_command(pb::REdud::PROVISION);
    inflating.set_compress_algorimth(1);
    inflating.set_payload(wire::deflate(std::string(2 * kMaxLoginFrame, 'a')));
    const uint32_t announced = kMaxLoginFrame + 1;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"announced beyond the bound",
         std::string{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                     static_cast<char>(announced >> 8), static_cast<char>(announced)} +
             "begun"},
        {"inflating beyond the bound", wire::frame(inflating.SerializeAsString())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawChatClient client(s.server->chatPort());
        ASSERT_TRUE(client.sendRaw(c.bytes));
        EXPECT_TRUE(client.waitForEnd(10000));
    }
    auto alice = s.login("alice");
    EXPECT_EQ(send(*alice, text(1, "bob", std::string(4 * kMaxLoginFrame, 'x'))).status().error_code(),
              pb::Status::OK);
}

TEST(LocalServerLimits, AConnectionThatDoesNotLogInByTheDeadlineIsClosed) {
    LocalServerOptions options;
    options.loginDeadlineMs = 300;
    Server s(options);
    auto alice = s.login("alice");
    RawChatClient silent(s.server->chatPort());
    RawChatClient refused(s.server->chatPort());
    LoginRequest wrong;
    wrong.user = "bob";
    wrong.password = "not his";
    EXPECT_EQ(refused.login(wrong).status().error_code(), pb::Status::UNAUTHORIZED);
    EXPECT_TRUE(silent.waitForEnd(10000));
    EXPECT_TRUE(refused.waitForEnd(10000));
    EXPECT_TRUE(s.logged("did not log in within 300 ms"));
    // Alice connected before them and logged in: she stays.
    EXPECT_TRUE(alice->sendCommand(pb::REdud::UNREAD, ""));
    EXPECT_TRUE(alice->readCommand(pb::REdud::UNREAD));
    EXPECT_EQ(s.server->devices(kApp, "alice").size(), 1u);
}

// History reads are small requests with large answers: a client that asks and never reads is
// closed once its unsent answers pass the bound; one that reads its answers is not, though each
// answer alone is larger than the bound.
TEST(LocalServerLimits, AConnectionThatDoesNotReadItsAnswersIsClosed) {
    LocalServerOptions options;
    options.maxUnsentBytes = 128u << 10;
    Server s(options);
    auto alice = s.login("alice");
    ASSERT_EQ(send(*alice, text(1, "bob", std::string(200 << 10, 'h'))).status().error_code(), pb::Status::OK);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(historyIds(*alice, "bob").size(), 1u);
    EXPECT_EQ(s.server->devices(kApp, "alice").size(), 1u);

    auto bob = s.login("bob");
    for (uint64_t i = 0; i < 200; ++i) {
        if (!askHistory(*bob, "alice", 0x100 + i)) break;  // the server may close it on the way
    }
    EXPECT_TRUE(s.server->waitForDevices(kApp, "bob", 0, 10000));
    EXPECT_TRUE(s.logged("bytes unread: closing"));
    EXPECT_EQ(s.server->devices(kApp, "alice").size(), 1u);
}

// --- REST ---

// Sockets that sent part of a request, and then nothing, declared after the server so that they
// close before it stops.
struct HalfSent {
    std::vector<int> fds;
    ~HalfSent() {
        for (int fd : fds) ::close(fd);
    }
    bool open(int port, const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
};

TEST(LocalServerHttp, RequestsSentHalfWayHoldUpNoOtherRequest) {
    LocalServerOptions options;
    options.httpReadTimeoutSec = 120;  // the half-sent requests wait out the test
    Server s(options);
    HalfSent stalled;
    // More than a pool of threads would have (one per core, eight at least).
    const unsigned count = std::max(16u, std::thread::hardware_concurrency() + 8);
    for (unsigned i = 0; i < count; ++i) {
        ASSERT_TRUE(stalled.open(s.server->httpPort(),
                                 i % 2 ? "GET /quorvel/serv" : "POST /org/app/token HTTP/1.1\r\nHost: x\r\n"
                                                                "Content-Length: 100\r\n\r\n{\"grant"));
    }
    httplib::Client client("127.0.0.1", s.server->httpPort());
    client.set_read_timeout(30, 0);
    // A few in a row, each on a new connection (the server serves one request per connection).
    for (int i = 0; i < 20; ++i) {
        const httplib::Result res = client.Get("/quorvel/server.json");
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->status, 200);
    }
}


// The listening socket bound to `port` in this process, or -1.
int listeningSocket(int port) {
    int found = -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening) {
            found = fd;
        }
    }
    closedir(dir);
    return found;
}

// Threads of this process serving REST connections or waiting for one.
size_t restThreads() {
    size_t count = 0;
    for (const auto& [tid, thread] : threadwakeups::sampleThreads()) count += thread.name == "lsrv-http-c";
    return count;
}

// A burst of clients connecting at once waits in the listen backlog, however quickly the server
// accepts: none loses its handshake to a full queue (and retries it a second later). The backlog
// the system holds for the socket is read back; the system caps it at its own maximum.
TEST(LocalServerHttp, TheListenerQueuesABurstOfConnections) {
    Server s;
    const int fd = listeningSocket(s.server->httpPort());
    ASSERT_GE(fd, 0);
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    int systemMaximum = kHttpListenBacklog;
    std::ifstream("/proc/sys/net/core/somaxconn") >> systemMaximum;
    // For a listening socket the system reports its backlog where a connection's SACKs would be.
    EXPECT_GE(info.tcpi_sacked, static_cast<uint32_t>(std::min(kHttpListenBacklog, systemMaximum)));
}

// Connections one after another are served by the threads the server keeps, not by a new thread
// each: starting a thread per connection, on the thread that accepts, cost honest bursts their
// handshakes.
TEST(LocalServerHttp, ConnectionsOneAfterAnotherReuseTheServingThreads) {
    std::mutex mutex;
    std::set<pid_t> servers;
    Server s({}, [&](LocalServer& server) {
        server.http().server().Get("/serving-thread", [&](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            servers.insert(::gettid());
            res.set_content("ok", "text/plain");
        });
    });
    httplib::Client client("127.0.0.1", s.server->httpPort());
    const int requests = 40;
    for (int i = 0; i < requests; ++i) {
        const httplib::Result res = client.Get("/serving-thread");
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->status, 200);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(servers.size(), kHttpKeptIdleThreads);
}

// Many honest clients at once each hold a thread while their requests come in, and all are
// answered; afterwards the threads beyond the kept ones end, and the server still answers.
TEST(LocalServerHttp, ClientsAtOnceAreAllServedAndTheThreadsBeyondTheKeptOnesEnd) {
    const platform::ScopedTimeScale fast(0.01);  // idle threads end after a few milliseconds
    LocalServerOptions options;
    options.httpReadTimeoutSec = 120;  // the requests' last bytes come when every client is in
    Server s(options);
    HalfSent clients;
    const size_t count = 3 * kHttpKeptIdleThreads;
    for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(clients.open(s.server->httpPort(), "GET /quorvel/server.json HTTP/1.1\r\nHost: x\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return restThreads() >= count; }, 60000)) << restThreads();
    for (int fd : clients.fds) ASSERT_EQ(::send(fd, "\r\n", 2, MSG_NOSIGNAL), 2);
    for (size_t i = 0; i < count; ++i) {
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(clients.fds[i], buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "client " << i << ": " << answer.substr(0, 40);
    }
    EXPECT_TRUE(eventually([&] { return restThreads() <= kHttpKeptIdleThreads; }, 60000)) << restThreads();
    httplib::Client client("127.0.0.1", s.server->httpPort());
    const httplib::Result res = client.Get("/quorvel/server.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace quorvel::test::limits
