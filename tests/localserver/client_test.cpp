// End to end: the library's core client against the in-process local server.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "tests/support/test_env.h"
#include "tools/localserver/localserver.h"

namespace quorvel {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;

constexpr const char* kApp = "org#app";

// Connection events as "connect@<thread>", "disconnect:<code>@<thread>"; pongs are left out.
class Events : public QVConnectionListener {
public:
    void onConnect() override { add("connect@" + platform::currentThreadName()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        add("disconnect:" + std::to_string(error ? error->mErrorCode : -1) + "@" + platform::currentThreadName());
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // Waits (nominal ms) until an event starting with `prefix` has come `count` times.
    bool waitFor(const std::string& prefix, size_t count, int64_t timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return platform::Clock::waitForMs(mChanged, lock, timeoutMs, [&] {
            size_t n = 0;
            for (const auto& e : mEvents) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
            return n >= count;
        });
    }

private:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
        mChanged.notify_all();
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// One core client of one device, configured for the local server through its server list.
struct Device {
    test::TempDir dir;
    Events events;
    std::unique_ptr<QVChatClient> client;

    Device(const LocalServer& server, const std::string& uuid) {
        std::filesystem::create_directories(dir.path() + "/work");
        auto configs = std::make_shared<QVChatConfigs>(dir.path() + "/resource", dir.path() + "/work", kApp, 0);
        configs->deviceUUID = uuid;
        configs->deviceName = "device " + uuid;
        configs->usingHttps = false;
        QVServiceEndpoints endpoints;
        endpoints.serverListHost = server.hostPort();
        endpoints.serverListFallbackAddress = server.hostPort();
        endpoints.tcpResolverAddress = server.host();
        endpoints.tcpResolverFixedAddress1 = server.host();
        endpoints.tcpResolverFixedAddress2 = server.host();
        configs->privateConfigs()->serviceEndpoints = endpoints;
        client = createDefaultChatClient(configs);
        client->addConnectionListener(&events);
    }
    ~Device() {
        client->logout();
        client->removeConnectionListener(&events);
        client.reset();
    }
};

// Polls `condition` until it holds or the nominal time has passed.
bool eventually(const std::function<bool()>& condition, int64_t timeoutMs = 5000) {
    const auto deadline = platform::Clock::deadlineAfterMs(timeoutMs);
    while (!condition()) {
        if (platform::Clock::now() >= deadline) return false;
        platform::Clock::sleepMs(10);
    }
    return true;
}

std::unique_ptr<LocalServer> startServer(bool encryption) {
    LocalServerOptions options;
    options.encryption = encryption;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return server;
}

TEST(LocalServerWithClient, TwoUsersCreateAccountsLogInListDevicesAndLogOut) {
    for (bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "payload cipher" : "plain");
        auto server = startServer(encryption);
        Device alice(*server, "uuid-alice");
        Device bob(*server, "uuid-bob");

        EXPECT_EQ(alice.client->createAccount("Alice ", "a-pw")->mErrorCode, 0);
        EXPECT_EQ(bob.client->createAccount("bob", "b-pw")->mErrorCode, 0);
        EXPECT_EQ(bob.client->createAccount("alice", "again")->mErrorCode, QVError::USER_ALREADY_EXIST);
        // A password the server will not take.
        EXPECT_EQ(bob.client->createAccount("carol", std::string(300, 'p'))->mErrorCode,
                  QVError::USER_ILLEGAL_ARGUMENT);

        EXPECT_EQ(alice.client->login("alice", "wrong")->mErrorCode, QVError::USER_AUTHENTICATION_FAILED);
        EXPECT_FALSE(alice.client->isLoggedIn());
        ASSERT_EQ(alice.client->login("alice", "a-pw")->mErrorCode, 0);
        ASSERT_EQ(bob.client->login("bob", "b-pw")->mErrorCode, 0);
        EXPECT_TRUE(alice.client->isConnected());
        EXPECT_TRUE(bob.client->isConnected());
        for (Device* d : {&alice, &bob}) {
            ASSERT_TRUE(d->events.waitFor("connect", 1));
            EXPECT_EQ(d->events.all().front(), "connect@CallbackTaskQue");
        }

        // The server and the client's own device call see the same device.
        const auto onServer = server->devices(kApp, "alice");
        ASSERT_EQ(onServer.size(), 1u);
        EXPECT_EQ(onServer[0].deviceUuid, "uuid-alice");
        QVError error;
        const auto listed = bob.client->getLoggedInDevicesFromServer("alice", "a-pw", error);
        EXPECT_EQ(error.mErrorCode, 0);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->resource, onServer[0].resource);
        EXPECT_EQ(listed[0]->deviceName, "device uuid-alice");

        alice.client->logout();
        bob.client->logout();
        EXPECT_FALSE(alice.client->isLoggedIn());
        EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, 5000));
        EXPECT_TRUE(server->waitForDevices(kApp, "bob", 0, 5000));
        // A logout is not a disconnect event.
        EXPECT_EQ(alice.events.all().size(), 1u);
    }
}

TEST(LocalServerWithClient, ServerGoesAwayAndComesBackAndTheClientReconnectsByItself) {
    auto server = startServer(true);
    ASSERT_TRUE(server->createAccount(kApp, "alice", "pw"));
    Device alice(*server, "uuid-alice");
    ASSERT_EQ(alice.client->login("alice", "pw")->mErrorCode, 0);
    ASSERT_TRUE(alice.events.waitFor("connect", 1));
    const std::string resource = server->devices(kApp, "alice").at(0).resource;
    // The server start and the login above ran in real time; the clock runs fast for the
    // reconnect's back-offs.
    platform::ScopedTimeScale fast(0.05);

    server->suspendChat();
    ASSERT_TRUE(alice.events.waitFor("disconnect", 1));
    platform::Clock::sleepMs(2000);  // a reconnect or two finds nobody
    ASSERT_TRUE(server->resumeChat());
    ASSERT_TRUE(alice.events.waitFor("connect", 2, 60000));
    EXPECT_TRUE(alice.client->isLoggedIn());

    // Connect, then the losses, then connect again; no state reported twice in a row, all on the
    // callback thread.
    const std::vector<std::string> events = alice.events.all();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "connect@CallbackTaskQue");
    EXPECT_EQ(events.back(), "connect@CallbackTaskQue");
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].rfind("disconnect:", 0), 0u) << events[i];
        EXPECT_NE(events[i], events[i - 1]);
    }
    // The same device is back, with the same resource.
    ASSERT_TRUE(server->waitForDevices(kApp, "alice", 1, 5000));
    EXPECT_EQ(server->devices(kApp, "alice").at(0).resource, resource);
}

TEST(LocalServerWithClient, ServerVerdictsLogTheClientOut) {
    struct Case {
        const char* name;
        int code;
        std::function<void(LocalServer&, Device& other)> act;
    } cases[] = {
        {"kicked from another device", QVError::USER_KICKED_BY_OTHER_DEVICE,
         [](LocalServer&, Device& other) {
             QVError error;
             other.client->kickAllDevices("alice", "pw", error);
             EXPECT_EQ(error.mErrorCode, 0);
         }},
        {"password changed", QVError::USER_CHANGE_PASSWORD,
         [](LocalServer& s, Device&) { EXPECT_TRUE(s.changePassword(kApp, "alice", "new")); }},
        {"user removed", QVError::USER_REMOVED,
         [](LocalServer& s, Device&) { EXPECT_TRUE(s.removeUser(kApp, "alice")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(false);
        ASSERT_TRUE(server->createAccount(kApp, "alice", "pw"));
        Device alice(*server, "uuid-alice");
        Device other(*server, "uuid-other");
        ASSERT_EQ(alice.client->login("alice", "pw")->mErrorCode, 0);
        ASSERT_TRUE(alice.events.waitFor("connect", 1));

        c.act(*server, other);
        ASSERT_TRUE(alice.events.waitFor("disconnect", 1));
        EXPECT_EQ(alice.events.all().back(), "disconnect:" + std::to_string(c.code) + "@CallbackTaskQue");
        EXPECT_TRUE(eventually([&] { return !alice.client->isLoggedIn(); }));
        EXPECT_TRUE(server->devices(kApp, "alice").empty());
    }
}

// The server ends the session (the account is removed and made again) and the application logs in
// again before the session's queued logout has run: the login is a login of its own, and the
// logout of the ended session, when it comes, leaves it alone. Before, the login answered "same
// user has already logged in" with ok, and the queued logout then logged the user out.
TEST(LocalServerWithClient, ALoginMadeBeforeTheEndedSessionsLogoutRanIsKept) {
    auto server = startServer(false);
    ASSERT_TRUE(server->createAccount(kApp, "alice", "pw"));
    Device alice(*server, "uuid-alice");
    ASSERT_EQ(alice.client->login("alice", "pw")->mErrorCode, 0);
    ASSERT_TRUE(alice.events.waitFor("connect", 1));
    QVSessionManager* session = alice.client->impl()->session();
    ASSERT_NE(session, nullptr);

    // The queued logout is held at its start until the test lets it go on.
    std::promise<void> held;
    std::promise<void> ended;
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::once_flag heldOnce, endedOnce;
    session->setForcedLogoutHookForTesting([&](bool end) {
        if (!end) {
            std::call_once(heldOnce, [&] { held.set_value(); });
            gateOpen.wait();
        } else {
            std::call_once(endedOnce, [&] { ended.set_value(); });
        }
    });

    ASSERT_TRUE(server->removeUser(kApp, "alice"));
    ASSERT_TRUE(server->createAccount(kApp, "alice", "pw"));
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(alice.events.waitFor("disconnect:" + std::to_string(QVError::USER_REMOVED), 1));

    auto login = std::async(std::launch::async, [&] { return alice.client->login("alice", "pw")->mErrorCode; });
    // The login has either answered or begun a login of its own (which waits for the connection
    // queue, where the held logout stands first).
    EXPECT_TRUE(eventually([&] {
        return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready || session->loginState() == 1;
    }, 20000));
    gate.set_value();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(login.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(login.get(), 0);
    session->setForcedLogoutHookForTesting(nullptr);

    // The ended session's logout has run: the new login stands, on the server too.
    EXPECT_TRUE(alice.client->isLoggedIn());
    EXPECT_EQ(session->loginState(), 2);
    EXPECT_TRUE(server->waitForDevices(kApp, "alice", 1, 20000));
    EXPECT_TRUE(alice.events.waitFor("connect", 2));
}

}  // namespace
}  // namespace quorvel
