// An away user's backlog filled by several server threads at once: texts arrive over two chat
// links of the sender, group notices and chat-room notices come from REST requests on the HTTP
// threads, friend requests over further chat links. The user's device that stayed online reads
// along and gets every item once, in key order; the device that was away gets every text, group
// notice and friend request once at its next login, through the client objects.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/ChatManager/QVChatManager.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/userdefaults.h"
#include "rosterbody.pb.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/api/api_test_util.h"
#include "tests/localserver/raw_chat_client.h"
#include "tests/support/test_env.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/mailboxes.h"

namespace backlogtest {

namespace pb = quorvel::pb;
using quorvel::platform::DispatchQueue;
using quorvel::test::LoginRequest;
using quorvel::test::RawChatClient;
using quorvel::test::RawFrame;

constexpr const char* kApp = "e2e#backlog";
constexpr const char* kRest = "/e2e/backlog";
constexpr const char* kDomain = "lumatrine.example";
// Upper bound for each single wait in this test; a run where everything arrives does not come near
// to using it up.
constexpr int64_t kLimitMs = 20000;

// What each thread stores for alice. Small enough to run in seconds, large enough that the
// threads' stores cross many times.
constexpr int kTextsPerLink = 120;  // two links
// Each group is created with alice as a member, so one creation stands for one group notice in her
// queue.
constexpr int kGroupsPerThread = 15;  // two threads
constexpr int kRoomVisits = 15;       // a join and a leave each
constexpr int kFriendRequests = 6;    // one requester each

// Everything alice's client objects report, counted by what identifies the item.
class Heard : public QVChatManagerDelegate, public QVGroupManagerDelegate, public QVContactManagerDelegate {
public:
    // Counts each message of a batch on its own. A message without a text body is filed under a
    // placeholder name, which notOnce later reports as "not sent" instead of losing it.
    void messagesDidReceive(const std::vector<std::shared_ptr<QVMessage>>& messages) override {
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            add(texts_, body ? body->text() : "<not a text>");
        }
    }
    void didJoinGroup(Group group, const std::string&, const std::string&) override {
        // A missing group or a missing id still leaves an entry, so a faulty notice shows up in
        // the final comparison.
        add(groups_, group ? group->groupId().value_or("") : "<no group>");
    }
    void friendRequestDidReceiveFromUser(const std::string& user, const std::string&) override { add(requests_, user); }

    // Waits until every name was heard at least once; false when the time ran out.
    bool waitForAll(const std::set<std::string>& texts, const std::set<std::string>& groups,
                    const std::set<std::string>& requests) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs with mutex_ held, before the first wait and after each notify, so
        // items that came before the call count too. It asks for presence only; duplicates are
        // found afterwards by notOnce.
        return changed_.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] {
            return covers(texts_, texts) && covers(groups_, groups) && covers(requests_, requests);
        });
    }
    std::map<std::string, int> texts() { return copy(texts_); }
    std::map<std::string, int> groups() { return copy(groups_); }
    std::map<std::string, int> requests() { return copy(requests_); }

private:
    // The maps are passed by reference and touched only once the lock is taken. A name heard for
    // the first time starts from 0, so the count after it is 1.
    void add(std::map<std::string, int>& to, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++to[name];
        changed_.notify_all();
    }
    // Takes no lock of its own: it is called from the wait predicate, where mutex_ is already held
    // and a second lock would deadlock.
    static bool covers(const std::map<std::string, int>& heard, const std::set<std::string>& names) {
        return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return heard.count(n) > 0; });
    }
    // The returned map is built before the lock is released, so a caller gets one consistent state
    // even while delegate calls go on.
    std::map<std::string, int> copy(const std::map<std::string, int>& from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return from;
    }
    // Guards the three maps together, which lets waitForAll judge them as one state.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> texts_, groups_, requests_;
};

// The names of `wanted` heard other than exactly once ("name x0", "name x2").
std::vector<std::string> notOnce(const std::map<std::string, int>& heard, const std::set<std::string>& wanted) {
    // For heard {a: 1, b: 2, z: 1} and wanted {a, b, c} the result is "b x2", "c x0", "z (not
    // sent) x1". An empty result therefore means that exactly the wanted names were heard, once
    // each.
    std::vector<std::string> out;
    for (const auto& name : wanted) {
        const auto it = heard.find(name);
        const int times = it == heard.end() ? 0 : it->second;
        if (times != 1) out.push_back(name + " x" + std::to_string(times));
    }
    // The first loop looks only at wanted names; this one catches items that nobody was expected
    // to get.
    for (const auto& [name, times] : heard) {
        if (!wanted.count(name)) out.push_back(name + " (not sent) x" + std::to_string(times));
    }
    return out;
}

// Logs a bare protocol client in as one device of the user. A refused login is recorded as a test
// failure, yet the client is still returned, because ASSERT_ cannot be used in a function that
// returns a value.
std::unique_ptr<RawChatClient> rawLogin(int port, const std::string& user, const std::string& password,
                                        const std::string& uuid) {
    auto client = std::make_unique<RawChatClient>(port);
    LoginRequest r;
    r.app = kApp;
    r.user = user;
    r.password = password;
    r.deviceUuid = uuid;
    const pb::Provision answer = client->login(r);
    EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user;
    return client;
}

// Sends one item and waits for its answer (notices of the sender's own queue are skipped);
// the answer's status, or -1 when none came.
int sendItem(RawChatClient& client, const pb::Meta& item) {
    // The upload carries one item, and the server's answer is recognised by the item's id, so ids
    // must differ among the items sent over one link.
    pb::CommSyncUL upload;
    *upload.mutable_meta() = item;
    if (!client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString())) return -1;
    for (;;) {
        // The limit applies to each frame, not to the whole exchange: every skipped frame starts a
        // new wait.
        std::optional<RawFrame> frame = client.read(kLimitMs);
        if (!frame) return -1;
        if (frame->command != pb::REdud::SYNC) continue;
        const auto answer = frame->as<pb::CommSyncDL>();
        // A SYNC frame that answers something else is passed over as well, and the loop reads on.
        if (answer.meta_id() == item.id()) return answer.status().error_code();
    }
}

// Wraps a text in two layers: a serialised MessageBody as the payload, and around it the Meta
// whose namespace tells the reader which body type to parse, as describe does.
pb::Meta textTo(uint64_t id, const std::string& to, const std::string& text) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    pb::MessageBody::Content* content = body.add_contents();
    content->set_type(pb::MessageBody::Content::TEXT);
    content->set_text(text);
    pb::Meta meta;
    meta.set_id(id);
    meta.set_ns(pb::Meta::CHAT);
    *meta.mutable_to() = quorvel::test::jid(kApp, to, kDomain);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

// The addressee is named twice, in the roster body as the one to add and in the Meta as the one to
// deliver to.
pb::Meta friendRequestTo(uint64_t id, const std::string& to) {
    pb::RosterBody body;
    body.set_operation(pb::RosterBody::ADD);
    *body.add_to() = quorvel::test::jid(kApp, to, kDomain);
    body.set_reason("let us be friends");
    pb::Meta meta;
    meta.set_id(id);
    meta.set_ns(pb::Meta::ROSTER);
    *meta.mutable_to() = quorvel::test::jid(kApp, to, kDomain);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

// A device that reads its queue as the client does: at a notice, page by page, never two reads
// at once (a notice during a read reads again once it ended). Keeps every item in arrival order.
class ReadingDevice {
public:
    explicit ReadingDevice(std::unique_ptr<RawChatClient> link) : link_(std::move(link)) {}

    // Reads until `count` items came or the time ran out; the items in arrival order.
    std::vector<pb::Meta> readUntil(size_t count) {
        // One deadline covers the whole call; each read below gets only the time that is left.
        const auto deadline = quorvel::platform::Clock::deadlineAfterMs(kLimitMs);
        // The first read does not wait for a notice, since items may already lie in the queue.
        ask(0);
        // Reaching `count` is not enough while a read is still open: its remaining pages are
        // fetched first, so that readOnceMore does not find them and take them for duplicates.
        while (got_.size() < count || reading_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - quorvel::platform::Clock::now());
            if (left.count() <= 0) break;
            std::optional<RawFrame> frame = link_->read(left.count());
            if (!frame) break;
            if (frame->command == pb::REdud::NOTICE) {
                if (reading_) {
                    // Only remembers the notice. Starting a second read here would mix the pages
                    // of two reads and could bring the same items twice.
                    again_ = true;
                } else {
                    ask(0);
                }
            } else if (frame->command == pb::REdud::SYNC) {
                const auto page = frame->as<pb::CommSyncDL>();
                for (const auto& meta : page.metas()) got_.push_back(meta);
                // A non-zero next_key means that more pages follow: a page with next_key 40 leads
                // to ask(40), and the page with next_key 0 ends the read.
                if (page.next_key() != 0) {
                    ask(page.next_key());
                } else {
                    reading_ = false;
                    // Picks up items that were announced while the last page was under way;
                    // without it they would wait for a later notice that may not come.
                    if (again_) ask(0);
                }
            }
        }
        // After a timeout or a closed link this is a shorter list, which the caller notices by its
        // size.
        return got_;
    }
    // One more read of the queue, after everything came: what it brings (nothing, when every
    // item came once).
    std::vector<pb::Meta> readOnceMore() {
        // Collects into a list of its own, so the items kept by readUntil stay as they were. It
        // expects the earlier read to have ended, since pages are matched to a read only by their
        // order.
        ask(0);
        std::vector<pb::Meta> more;
        while (reading_) {
            std::optional<RawFrame> frame = link_->readCommand(pb::REdud::SYNC, kLimitMs);
            if (!frame) break;
            const auto page = frame->as<pb::CommSyncDL>();
            for (const auto& meta : page.metas()) more.push_back(meta);
            if (page.next_key() != 0) {
                ask(page.next_key());
            } else {
                reading_ = false;
            }
        }
        return more;
    }

private:
    // Starts a read with key 0, which is left out of the upload, or continues one with the
    // next_key of the page before.
    void ask(uint64_t key) {
        pb::CommSyncUL upload;
        *upload.mutable_queue() = quorvel::test::jid(kApp, "alice", kDomain);
        if (key != 0) upload.set_key(key);
        // When the send fails no answer can come, so no read is counted as open.
        reading_ = link_->sendCommand(pb::REdud::SYNC, upload.SerializeAsString());
        // Notices seen up to now are covered by the request just sent; only later ones call for
        // another read.
        again_ = false;
    }
    std::unique_ptr<RawChatClient> link_;
    std::vector<pb::Meta> got_;
    // True from a request until the page with next_key 0 has arrived.
    bool reading_ = false;
    bool again_ = false;
};

// The test sorts items by the start of these strings ("text ", "room ", "group ", "friend request
// "), so a changed prefix also has to be changed in its counting loop.
std::string describe(const pb::Meta& meta) {
    switch (meta.ns()) {
        case pb::Meta::CHAT: {
            pb::MessageBody body;
            body.ParseFromString(meta.payload());
            return "text " + (body.contents_size() > 0 ? body.contents(0).text() : std::string());
        }
        case pb::Meta::MUC: {
            pb::MUCBody body;
            body.ParseFromString(meta.payload());
            // Rooms and groups share one namespace and one body type; only the is_chatroom flag
            // tells them apart.
            return (body.is_chatroom() ? "room " : "group ") + body.muc_id().name() + " operation " +
                   std::to_string(body.operation());
        }
        case pb::Meta::ROSTER: {
            pb::RosterBody body;
            body.ParseFromString(meta.payload());
            return "friend request from " + body.from().name();
        }
        default:
            return "item of namespace " + std::to_string(meta.ns());
    }
}

class BacklogEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any client exists, so that stored defaults go into this test's own directory
        // and not into those of the user running it.
        quorvel::platform::UserDefaults::setStandardDirectory(dir.path() + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", "alice-pw"));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
        for (int i = 0; i < kFriendRequests; ++i) {
            ASSERT_TRUE(server->createAccount(kApp, "fan" + std::to_string(i), "fan-pw"));
        }
    }
    void TearDown() override {
        // alice is null when SetUp failed before startAlice ran. The logout happens here because
        // the server is still up; the members are destroyed only later.
        if (alice && alice->isLoggedIn()) alice->logout(false);
    }
    // Builds the phone's client against the local server's addresses. The delegates are added
    // before the first login, so nothing a login brings can arrive unheard.
    void startAlice() {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(dir.path() + "/alice");
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        // Without automatic login the phone is online only between the explicit calls in the test,
        // which keeps its "away" period under control.
        options->setIsAutoLogin(false);
        options->setIsAutoAcceptGroupInvitation(false);
        alice = qvsdk::QVClientSeam::makeClient();
        ASSERT_EQ(alice->initializeSDKWithOptions(options), nullptr);
        auto chat = std::dynamic_pointer_cast<QVChatManager>(alice->chatManager());
        auto groups = std::dynamic_pointer_cast<QVGroupManager>(alice->groupManager());
        auto contacts = std::dynamic_pointer_cast<QVContactManager>(alice->contactManager());
        ASSERT_TRUE(chat && groups && contacts);
        // The same object listens to all three managers, so one lock and one wait cover the whole
        // backlog. No queue is named; the test drains the main queue before it counts.
        chat->addDelegate(heard, nullptr);
        groups->addDelegate(heard, nullptr);
        contacts->addDelegate(heard, nullptr);
    }

    // Members are destroyed in reverse order, so the directory outlasts the server and the client
    // that work in it.
    quorvel::test::TempDir dir;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    std::shared_ptr<QVClient> alice;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

TEST_F(BacklogEndToEnd, ItemsStoredByManyServerThreadsReachEachDeviceOnceInKeyOrder) {
    // Alice's phone is known to the server, then away.
    startAlice();
    ASSERT_EQ(alice->loginWithUsernamePassword("alice", "alice-pw"), nullptr);
    ASSERT_EQ(alice->logout(false), nullptr);
    // Her tablet stays online in a chat room, where room notices reach online devices only.
    ReadingDevice tablet(rawLogin(server->chatPort(), "alice", "alice-pw", "uuid-tablet"));
    const std::string room = server->groups().createGroup(kApp, true, "alice", {}, "lobby");
    const std::string bobToken = server->accounts().issueToken(kApp, "bob");
    const httplib::Headers asBob{{"Authorization", "Bearer " + bobToken}};

    std::vector<std::unique_ptr<RawChatClient>> links;
    for (int i = 0; i < 2; ++i) {
        // Each link has its own device id, so that both of bob's logins stand side by side.
        links.push_back(rawLogin(server->chatPort(), "bob", "bob-pw", "uuid-bob-" + std::to_string(i)));
    }
    std::vector<std::unique_ptr<RawChatClient>> fans;
    for (int i = 0; i < kFriendRequests; ++i) {
        fans.push_back(rawLogin(server->chatPort(), "fan" + std::to_string(i), "fan-pw", ""));
    }

    std::set<std::string> texts;
    std::set<std::string> requests;
    // Guards both `groups` and `failures`, which the worker threads write to.
    std::mutex groupsMutex;
    std::set<std::string> groups;
    std::vector<std::string> failures;
    // Workers report through this list because an ASSERT_ inside a thread would leave only its
    // lambda; the main thread checks the list after joining them.
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(groupsMutex);
        failures.push_back(what);
    };
    // Holds the workers until all of them exist, so that their stores overlap instead of running
    // one thread after another.
    apitest::Gate go;
    std::vector<std::thread> threads;
    for (int link = 0; link < 2; ++link) {
        // The expected names are filled in by the main thread alone; the worker rebuilds the same
        // strings and does not touch the set.
        for (int n = 0; n < kTextsPerLink; ++n) texts.insert("b" + std::to_string(link) + "-" + std::to_string(n));
        // `link` is captured by value because the loop variable changes and ends before the thread
        // is done with it.
        threads.emplace_back([&, link] {
            go.pass();
            for (int n = 0; n < kTextsPerLink; ++n) {
                const std::string text = "b" + std::to_string(link) + "-" + std::to_string(n);
                // Both links use the ids 1000 to 1119. That is no clash, because each link reads
                // only its own answers.
                if (sendItem(*links[link], textTo(1000 + n, "alice", text)) != 0) fail("text " + text);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // One HTTP client per thread, built before the gate so that no set-up time falls
            // between the opening and the first request.
            httplib::Client http(server->host(), server->httpPort());
            go.pass();
            for (int n = 0; n < kGroupsPerThread; ++n) {
                // For t = 0 and n = 3 the body is
                // {"name":"g0-3","owner":"bob","members":["alice"]}.
                const auto res = http.Post(std::string(kRest) + "/chatgroups?version=v3", asBob,
                                           R"({"name":"g)" + std::to_string(t) + "-" + std::to_string(n) +
                                               R"(","owner":"bob","members":["alice"]})",
                                           "application/json");
                // A failed request, another status and a reply without an id all end as npos and
                // are handled by the one branch below.
                const size_t at = res && res->status == 200 ? res->body.find("\"id\":\"") : std::string::npos;
                if (at == std::string::npos) {
                    fail("group creation " + std::to_string(t) + "-" + std::to_string(n));
                    continue;
                }
                // The searched key is 6 characters long. In {"id":"77"} it is found at 1, the
                // value starts at 7 and the closing quote is at 9, which leaves "77".
                const size_t from = at + 6;
                // Taken only after the failure branch: fail() locks the same non-recursive mutex.
                std::lock_guard<std::mutex> lock(groupsMutex);
                groups.insert(res->body.substr(from, res->body.find('"', from) - from));
            }
        });
    }
    threads.emplace_back([&] {
        httplib::Client http(server->host(), server->httpPort());
        const std::string path = std::string(kRest) + "/chatrooms/" + room;
        go.pass();
        for (int n = 0; n < kRoomVisits; ++n) {
            const auto in = http.Post(path + "/apply", asBob, "{}", "application/json");
            const auto out = http.Delete(path + "/quit", asBob);
            if (!in || in->status != 200 || !out || out->status != 200) fail("room visit " + std::to_string(n));
        }
    });
    for (int i = 0; i < kFriendRequests; ++i) requests.insert("fan" + std::to_string(i));
    threads.emplace_back([&] {
        go.pass();
        for (int i = 0; i < kFriendRequests; ++i) {
            if (sendItem(*fans[i], friendRequestTo(1, "alice")) != 0) fail("friend request " + std::to_string(i));
        }
    });

    // The tablet reads along while the threads store.
    const size_t tabletWants = texts.size() + 2 * kGroupsPerThread + 2 * kRoomVisits + requests.size();
    std::vector<pb::Meta> onTablet;
    // The target is 240 texts + 30 group notices + 30 room notices + 6 friend requests = 306.
    // onTablet belongs to this thread until it is joined.
    std::thread reader([&] { onTablet = tablet.readUntil(tabletWants); });
    go.open();
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(tablet.readOnceMore().size(), 0u) << "the tablet's queue after it got everything";
    // Checked before the counts, since an item that could not be stored would make each later
    // mismatch misleading.
    ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // The set drops equal ids, so 30 entries also prove that no two creations were given the same
    // id.
    ASSERT_EQ(groups.size(), 2u * kGroupsPerThread);

    // The tablet: every item once, in rising keys.
    std::vector<std::string> outOfOrder;
    for (size_t i = 1; i < onTablet.size(); ++i) {
        // The comparison is strict, so an item delivered twice in a row is reported as well as one
        // out of order.
        if (onTablet[i].id() <= onTablet[i - 1].id()) {
            outOfOrder.push_back(describe(onTablet[i]) + " after " + describe(onTablet[i - 1]));
        }
    }
    EXPECT_TRUE(outOfOrder.empty()) << ::testing::PrintToString(outOfOrder);
    std::map<std::string, int> tabletTexts;
    size_t roomNotices = 0, groupNotices = 0, friendRequests = 0;
    for (const auto& meta : onTablet) {
        const std::string what = describe(meta);
        // rfind with position 0 is a "starts with" test. Cutting the 5 characters of "text " turns
        // "text b0-7" back into the sent name "b0-7".
        if (what.rfind("text ", 0) == 0) ++tabletTexts[what.substr(5)];
        if (what.rfind("room ", 0) == 0) ++roomNotices;
        if (what.rfind("group ", 0) == 0) ++groupNotices;
        if (what.rfind("friend request ", 0) == 0) ++friendRequests;
    }
    EXPECT_EQ(notOnce(tabletTexts, texts), std::vector<std::string>()) << "texts on the tablet";
    EXPECT_EQ(roomNotices, 2u * kRoomVisits);
    EXPECT_EQ(groupNotices, 2u * kGroupsPerThread);
    EXPECT_EQ(friendRequests, requests.size());
    // The kinds are counted separately above; the total also catches an item that belongs to none
    // of them.
    EXPECT_EQ(onTablet.size(), tabletWants);

    // The phone logs in again: everything but the room notices, each once.
    ASSERT_EQ(alice->loginWithUsernamePassword("alice", "alice-pw"), nullptr);
    // The result is checked only further down, so that the two waits below still run and the lists
    // then show what is missing.
    const bool all = heard->waitForAll(texts, groups, requests);
    // Heard items alone do not end the test: first the server must have nothing pending, then the
    // main queue is emptied, so that a late duplicate is counted before the comparison.
    EXPECT_TRUE(server->mailboxes().waitNothingPending(kApp, "alice", kLimitMs));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_TRUE(all) << "the phone's login did not bring every item";
    EXPECT_EQ(notOnce(heard->texts(), texts), std::vector<std::string>()) << "texts on the phone";
    EXPECT_EQ(notOnce(heard->groups(), groups), std::vector<std::string>()) << "groups on the phone";
    EXPECT_EQ(notOnce(heard->requests(), requests), std::vector<std::string>()) << "friend requests on the phone";
}

}  // namespace backlogtest
