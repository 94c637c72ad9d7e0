/*
 * Starts a local server, creates an account for each of two users and logs both in from the
 * constructor, so a benchmark only has to check ok before it sends. Each user's client gets
 * endpoints that name that server and a work folder under one temporary folder. A send's
 * completion settles an Outcome, possibly on another thread, while the benchmark blocks in its
 * wait. The destructor takes the clients down before the server.
 */
#pragma once
// Two users of the core logged in to an in-process local server, for the chat benchmarks.

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "tools/localserver/localserver.h"

namespace quorvel::bench {

inline constexpr const char* kBenchApp = "bench#chat";

// The outcome of one send or download, as its completion reports it.
class Outcome {
public:
    std::shared_ptr<QVCallback> callback() {
        return std::make_shared<QVCallback>(
            mHandle,
            [this] {
                settle(0);
                return true;
            },
            [this](std::shared_ptr<QVError> error) {
                // A failure reported without an error object becomes -1, so it can't be taken for
                // success, which is 0.
                settle(error ? error->mErrorCode : -1);
                return true;
            });
    }
    // Empty when no report came within ms. The code is never cleared, so use a fresh Outcome for
    // each operation.
    std::optional<int> wait(int64_t ms = 600000) {
        std::unique_lock<std::mutex> lock(mMutex);
        platform::Clock::waitForMs(mChanged, lock, ms, [&] { return mCode.has_value(); });
        return mCode;
    }

private:
    // Notifies with the lock held: a waiter can't return and destroy this Outcome before
    // notify_all is done with mChanged.
    void settle(int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCode = code;
        mChanged.notify_all();
    }
    QVCallbackObserverHandle mHandle;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<int> mCode;
};

struct BenchUser {
    std::string name;
    std::unique_ptr<QVChatClient> client;
    std::shared_ptr<QVChatConfigs> configs;
    QVChatManager& chat() { return *dynamic_cast<QVChatManager*>(client->getChatManager()); }
};

// The server and two logged-in users ("alice", "bob"), each over its own work folder.
struct TwoUsers {
    TwoUsers() {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        ok = server->start();
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/lumatrine-chat-bench-XXXXXX";
        if (::mkdtemp(pattern)) folder = pattern;
        for (const char* name : {"alice", "bob"}) {
            // Once ok is false, later accounts and logins are skipped, but both users are still
            // added, so alice() and bob() have their elements even after a failed start.
            ok = ok && server->createAccount(kBenchApp, name, std::string(name) + "-pw");
            BenchUser user{name, nullptr, nullptr};
            const std::string base = folder + "/" + name;
            std::filesystem::create_directories(base + "/work");
            auto configs = std::make_shared<QVChatConfigs>(base + "/resource", base + "/work", kBenchApp, 0);
            configs->deviceUUID = std::string("bench-") + name;
            configs->usingHttps = false;
            QVServiceEndpoints endpoints;
            endpoints.serverListHost = server->hostPort();
            endpoints.serverListFallbackAddress = server->hostPort();
            endpoints.tcpResolverAddress = server->host();
            endpoints.tcpResolverFixedAddress1 = server->host();
            endpoints.tcpResolverFixedAddress2 = server->host();
            configs->privateConfigs()->serviceEndpoints = endpoints;
            user.configs = configs;
            user.client = createDefaultChatClient(configs);
            ok = ok && user.client->login(name, std::string(name) + "-pw")->mErrorCode == 0;
            users.push_back(std::move(user));
        }
    }
    // Clients log out and are destroyed while the server still runs, and the folder goes last,
    // when neither uses it any more.
    ~TwoUsers() {
        for (auto& u : users) {
            u.client->logout();
            u.client.reset();
        }
        server->stop();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    BenchUser& alice() { return users[0]; }
    BenchUser& bob() { return users[1]; }

    bool ok = false;
    std::string folder;
    std::unique_ptr<localserver::LocalServer> server;
    std::vector<BenchUser> users;
};

}  // namespace quorvel::bench
