#pragma once
// Core clients of the library logged in to the in-process local server, with the chat manager
// they run, and a completion object that records the outcome of a send.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/core/qvsessionmanager.h"
#include "tests/database/db_test_util.h"
#include "tests/support/test_env.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::test {

inline constexpr const char* kChatApp = "org#app";

// `recallLimitMs` below -1 keeps the server's default.
inline std::unique_ptr<localserver::LocalServer> startChatServer(int64_t recallLimitMs = -2) {
    localserver::LocalServerOptions options;
    if (recallLimitMs >= -1) options.recallLimitMs = recallLimitMs;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<localserver::LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return server;
}

// One device: a core client over its own work folder, pointed at the local server.
struct ChatDevice {
    TempDir dir;
    std::shared_ptr<QVChatConfigs> configs;
    std::unique_ptr<QVChatClient> client;

    ChatDevice(const localserver::LocalServer& server, const std::string& uuid) {
        std::filesystem::create_directories(dir.path() + "/work");
        configs = std::make_shared<QVChatConfigs>(dir.path() + "/resource", dir.path() + "/work", kChatApp, 0);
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
    }
    ~ChatDevice() {
        client->logout();
        client.reset();
    }
    // The client goes as in a crash (no logout) and a new one starts over the same folder and
    // settings; the caller logs it in.
    void crashAndRestart() {
        client.reset();
        client = createDefaultChatClient(configs);
    }

    QVChatManager& chat() { return *dynamic_cast<QVChatManager*>(client->getChatManager()); }
    std::shared_ptr<QVSessionManager> session() { return client->impl()->sessionManager(); }
    // The per-user database file of `user` in this device's work folder.
    std::string databaseFile(const std::string& user) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (entry.path().filename() == user + ".db") return entry.path().string();
        }
        return std::string();
    }
    // Waits until every task posted to the callback thread so far has run.
    void drainCallbacks() {
        std::promise<void> done;
        session()->callbackThread()->executeTask([&done] { done.set_value(); });
        done.get_future().wait();
    }
};

// The outcome of one send as its completion object saw it.
class SendOutcome {
public:
    std::shared_ptr<QVCallback> callback() {
        return std::make_shared<QVCallback>(
            mHandle,
            [this] {
                settle(0);
                return true;
            },
            [this](std::shared_ptr<QVError> error) {
                settle(error ? error->mErrorCode : -1);
                return true;
            },
            [this](int progress) {
                std::lock_guard<std::mutex> g(mMutex);
                mProgress.push_back(progress);
            });
    }
    // The code (0 success), waiting up to `ms` nominal milliseconds; empty when none came.
    std::optional<int> wait(int64_t ms = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        platform::Clock::waitForMs(mChanged, lock, ms, [&] { return mCode.has_value(); });
        return mCode;
    }
    std::optional<int> code() {
        std::lock_guard<std::mutex> g(mMutex);
        return mCode;
    }
    int reports() {
        std::lock_guard<std::mutex> g(mMutex);
        return mReports;
    }
    std::string thread() {
        std::lock_guard<std::mutex> g(mMutex);
        return mThread;
    }
    std::vector<int> progress() {
        std::lock_guard<std::mutex> g(mMutex);
        return mProgress;
    }

private:
    void settle(int code) {
        std::lock_guard<std::mutex> g(mMutex);
        ++mReports;
        mCode = code;
        mThread = platform::currentThreadName();
        mChanged.notify_all();
    }

    QVCallbackObserverHandle mHandle;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<int> mCode;
    int mReports = 0;
    std::string mThread;
    std::vector<int> mProgress;
};

using localserver::ChatService;
namespace pb = quorvel::pb;

// The sqlite3 command line, waiting for the library's own writes to end instead of failing.
inline std::string sqliteWait(const std::string& file, const std::string& sql) {
    std::string output;
    const int rc = runCommand("sqlite3 -batch -cmd '.timeout 10000' " + shellQuote(file) + " " + shellQuote(sql) + " 2>&1",
                              &output);
    EXPECT_EQ(rc, 0) << sql << " -> " << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Two users logged in on their own devices, and the CHAT items the server received.
struct Pair {
    explicit Pair(int64_t recallLimitMs = -2) : server(startChatServer(recallLimitMs)), alice(*server, "uuid-a"), bob(*server, "uuid-b") {
        EXPECT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
        EXPECT_TRUE(server->createAccount(kChatApp, "bob", "b-pw"));
        EXPECT_EQ(alice.client->login("alice", "a-pw")->mErrorCode, 0);
        EXPECT_EQ(bob.client->login("bob", "b-pw")->mErrorCode, 0);
        ChatService& chat = server->chat();
        chat.setItemHandler(pb::Meta::CHAT, [this, &chat](const ChatService::Sender& sender, const pb::Meta& item,
                                                          uint64_t serverId) {
            {
                std::lock_guard<std::mutex> g(mutex);
                items.push_back(item);
                changed.notify_all();
            }
            return chat.deliverToUser(sender, item, serverId);
        });
    }
    ~Pair() { server->chat().setItemHandler(pb::Meta::CHAT, nullptr); }

    std::vector<pb::Meta> received() {
        std::lock_guard<std::mutex> g(mutex);
        return items;
    }
    // Waits (nominal ms) until the server routed `count` CHAT items.
    std::vector<pb::Meta> waitForItems(size_t count, int64_t ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        platform::Clock::waitForMs(changed, lock, ms, [&] { return items.size() >= count; });
        return items;
    }
    std::string aliceRow(const std::string& sql) { return sqliteWait(alice.databaseFile("alice"), sql); }

    std::unique_ptr<localserver::LocalServer> server;
    ChatDevice alice;
    ChatDevice bob;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<pb::Meta> items;
};

}  // namespace quorvel::test
