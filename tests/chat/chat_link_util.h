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
#include "src/core/qvsessionmanager.h"
#include "tests/support/test_env.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::test {

inline constexpr const char* kChatApp = "org#app";

inline std::unique_ptr<localserver::LocalServer> startChatServer() {
    localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<localserver::LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return server;
}

// One device: a core client over its own work folder, pointed at the local server.
struct ChatDevice {
    TempDir dir;
    std::unique_ptr<QVChatClient> client;

    ChatDevice(const localserver::LocalServer& server, const std::string& uuid) {
        std::filesystem::create_directories(dir.path() + "/work");
        auto configs = std::make_shared<QVChatConfigs>(dir.path() + "/resource", dir.path() + "/work", kChatApp, 0);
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
        client = QVChatClient::create(configs);
    }
    ~ChatDevice() {
        client->logout();
        client.reset();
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

}  // namespace quorvel::test
