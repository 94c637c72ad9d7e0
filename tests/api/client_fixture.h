#pragma once
// A client object against the local server, in process, for the client tests of devices, logs,
// life cycle, statistics and the previous version's data. The user defaults and the credential
// store of the process live in one temporary folder whose keys every test clears first.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/userdefaults.h"
#include "tests/api/api_test_util.h"
#include "tests/support/test_env.h"
#include "tools/localserver/localserver.h"

namespace clienttest {

inline constexpr const char* kApp = "org#app";
inline constexpr const char* kPassword = "S3cret-Pass-91";
inline constexpr int64_t kWaitMs = 20000;

// The folder of the process's user defaults and credential store, shared by every client test
// of this binary (a child process is handed its parent's folder).
inline const std::string& stateFolder() {
    static const std::string folder = [] {
        if (const char* given = std::getenv("LUMATRINE_CLIENT_STATE_DIR")) return std::string(given);
        char pattern[] = "/tmp/lumatrine-client-state-XXXXXX";
        const std::string made = mkdtemp(pattern);
        // Removed when the process ends (a child given the folder leaves it to its parent).
        static struct Remover {
            std::string path;
            ~Remover() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{made};
        return made;
    }();
    static const bool set = quorvel::platform::UserDefaults::setStandardDirectory(folder);
    (void)set;
    return folder;
}

inline void clearStoredState() {
    stateFolder();
    auto& d = quorvel::platform::UserDefaults::standard();
    for (const char* key : {"qvUsername", "qvAutoLogin", "qvDeviceToken", "qvRegistedDeviceToken"}) d.remove(key);
    quorvel::platform::CredentialStore::standard().remove({"qvPassword", "qvToken"});
}

// Polls a condition that no event reports (real time, with a generous limit).
inline bool eventually(const std::function<bool()>& condition, int64_t timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The server's log lines, for counting requests.
class ServerLines {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(line);
    }
    int count(const std::string& part) {
        std::lock_guard<std::mutex> g(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clearStoredState();
        quorvel::localserver::LocalServerOptions options;
        auto lines = serverLines;
        options.logSink = [lines](const std::string& line) { lines->add(line); };
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        std::string error;
        ASSERT_NO_FATAL_FAILURE(prepareServer(*server));
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", kPassword));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
    }
    void TearDown() override {
        if (client && client->isLoggedIn()) client->logout(false);
        endClient();
        clearStoredState();
    }

    // Called before the server starts (a media side for the conference endpoint, say).
    virtual void prepareServer(quorvel::localserver::LocalServer& made) { (void)made; }

    std::shared_ptr<QVOptions> privateOptions() {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(work.path());
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        return options;
    }

    // Options that find the servers through the local server's server list.
    std::shared_ptr<QVOptions> serverListOptions() {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(work.path());
        options->setDnsURL(server->serverListUrl());
        options->setUsingHttps(false);
        return options;
    }

    std::shared_ptr<QVClient> makeClient() {
        auto made = qvsdk::QVClientSeam::makeClient();
        qvsdk::QVClientSeam::setReachability(*made, QVReachability::initWithReachabilityRef(flags));
        flags->set(static_cast<uint32_t>(quorvel::platform::kReachabilityReachable));
        return made;
    }

    std::shared_ptr<QVClient> startedClient(std::shared_ptr<QVOptions> options = nullptr) {
        client = makeClient();
        EXPECT_EQ(client->initializeSDKWithOptions(options ? options : privateOptions()), nullptr);
        return client;
    }

    void loggedInClient() {
        startedClient();
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    }

    // The client ends here, not later on a thread of an asynchronous form still holding it.
    void endClient() {
        if (client) {
            EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
        }
        client.reset();
    }

    quorvel::test::TempDir work;
    std::shared_ptr<ServerLines> serverLines = std::make_shared<ServerLines>();
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    std::shared_ptr<apitest::FakeFlagSource> flags = std::make_shared<apitest::FakeFlagSource>();
    std::shared_ptr<QVClient> client;
};

}  // namespace clienttest
