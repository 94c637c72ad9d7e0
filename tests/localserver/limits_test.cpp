// What one client may cost the local server, and what a bound does when it is met: a full queue
// refuses the next item and keeps what it took; an item too large once inflated is refused; a
// connection that does not log in sends small frames and is closed at a deadline; one that does
// not read its answers is closed; a REST request sent half-way holds up nobody else. And a recall
// goes where its message went, whatever it names, and takes the message out of the history too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messagebody.pb.h"
#include "platform/clock.h"
#include "tests/localserver/raw_chat_client.h"
#include "tests/support/core_test_env.h"
#include "tests/support/thread_wakeups.h"
#include "tools/localserver/httpservice.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/mailboxes.h"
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
    std::vector<std::string> lines;
    std::unique_ptr<LocalServer> server;

    // `beforeStart` may add routes to the REST server.
    explicit Server(LocalServerOptions options = {}, const std::function<void(LocalServer&)>& beforeStart = {}) {
        options.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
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

    std::unique_ptr<RawChatClient> login(const std::string& user) {
        auto client = std::make_unique<RawChatClient>(server->chatPort());
        LoginRequest r;
        r.user = user;
        r.password = "pw";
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
