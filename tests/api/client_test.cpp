// The client object against the local server, in process: start-up, login, automatic login,
// logout, account events, ping, device token and push display options. Each test builds its own
// client object through the internal seam; the user defaults and the credential store of the
// process live in one temporary folder whose keys every test clears first.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include "api/QVPushOptionsSeam.h"
#include "api/QVClient.h"
#include "media/rtc/QVRtcConnection.h"
#include "api/QVClientSeam.h"
#include "api/QVOptionsSeam.h"
#include "engine/base/rtclog.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/deviceinfo.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/database/qvdatabase.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/push/qvpushconfigs.h"
#include "tests/api/api_test_util.h"
#include "tests/api/client_fixture.h"
#include "tests/api/forwarding_database.h"
#include "tests/database/db_test_util.h"
#include "tests/database/held_lock.h"
#include "tests/database/sqlite_file_probe.h"
#include "tests/database/wait_gate.h"
#include "tests/support/core_test_env.h"
#include "tests/support/test_env.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/callservice.h"
#include "tools/localserver/confrestservice.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/pushservice.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using quorvel::platform::Clock;
using quorvel::platform::CredentialStore;
using quorvel::platform::DispatchQueue;
using quorvel::platform::UserDefaults;
using quorvel::localserver::LocalServer;
using quorvel::localserver::LocalServerOptions;
using qvsdk::QVClientSeam;

constexpr const char* kApp = "org#app";
constexpr const char* kPassword = "S3cret-Pass-91";
constexpr int64_t kWaitMs = 20000;

using clienttest::stateFolder;

void clearStoredState() {
    stateFolder();
    UserDefaults& d = UserDefaults::standard();
    for (const char* key : {"qvUsername", "qvAutoLogin", "qvDeviceToken", "qvRegistedDeviceToken",
                            "alice_IgnoredGroupIds"}) {
        d.remove(key);
    }
    CredentialStore::standard().remove({"qvPassword", "qvToken"});
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& condition, int64_t timeoutMs = kWaitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs every task queued on the main queue so far.
bool drainMain() { return apitest::drain(DispatchQueue::main()); }

// Records the client delegate's calls (with codes) in order.
class Delegate : public QVClientDelegate {
public:
    void connectionStateDidChange(QVConnectionState state) override { note("state:" + std::to_string(state)); }
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> e) override { note("autoLogin:" + code(e)); }
    void didAutoLoginWithError(std::shared_ptr<QVError> e) override { note("didAutoLogin:" + code(e)); }
    void userAccountDidLoginFromOtherDevice() override { note("otherDevice"); }
    void userAccountDidRemoveFromServer() override { note("removed"); }
    void userDidForbidByServer() override { note("forbidden"); }
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> e) override { note("forced:" + code(e)); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    bool waitFor(const std::string& prefix, int count = 1) {
        return eventually([&] {
            int n = 0;
            for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
            return n >= count;
        });
    }

private:
    static std::string code(const std::shared_ptr<QVError>& e) { return e ? std::to_string(e->code()) : "0"; }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

std::unique_ptr<LocalServer> startServer() {
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return server;
}

// Writes `conversations` conversations ("peer0", "peer1", ...) and `messages` received texts into
// alice's database under `work` (text x in conversation x % conversations, read where the SQL
// expression `isRead` of x holds). Empty when it worked, else what went wrong.
std::string fillAlicesStore(const std::string& work, int conversations, int messages, const std::string& isRead) {
    std::string file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
        if (entry.path().filename() == "alice.db") file = entry.path().string();
    }
    if (file.empty()) return "no alice.db under " + work;
    const std::string sql =
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(conversations - 1) +
        ") INSERT INTO conversation (id, type, ext) SELECT 'peer' || x, 0, '' FROM n; "
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(messages - 1) +
        ") INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, islistened, "
        "status, msgbody, msgtype, bodytype, servertime) SELECT 'm' || x, x, 1, 'peer' || (x % " +
        std::to_string(conversations) + "), " + isRead +
        ", 0, 0, 0, 2, '{\"from\":\"peer\",\"to\":\"alice\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"hi\"}]}', "
        "0, 0, x FROM n;";
    const std::string sqlFile = work + "/fill.sql";
    std::ofstream(sqlFile) << sql;
    std::string output;
    if (quorvel::test::runCommand("sqlite3 -batch '" + file + "' < '" + sqlFile + "' 2>&1", &output) != 0) return output;
    return std::string();
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearStoredState();
        server = startServer();
        ASSERT_TRUE(server->createAccount(kApp, "alice", kPassword));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
    }
    void TearDown() override {
        if (client && client->isLoggedIn()) client->logout(false);
        // The client ends here, not later on a thread of an asynchronous form still holding it.
        endClient();
        clearStoredState();
    }

    // Options of a private deployment on the local server.
    std::shared_ptr<QVOptions> privateOptions() {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(work.path());
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        options->setApnsCertName("cert-1");
        return options;
    }

    // What an earlier run left for the automatic login: alice's token, kept by a password login
    // with automatic login on and an exit; or, with `wrongPassword`, the previous version's
    // settings holding a password that is no longer the account's.
    void keepAlicesLogin(bool wrongPassword) {
        if (wrongPassword) {
            UserDefaults::standard().setString("qvUsername", "alice");
            UserDefaults::standard().setBool("qvAutoLogin", true);
            CredentialStore::standard().setString("qvPassword", "not-the-password");
            return;
        }
        startedClient();
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        endClient();
        ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
    }

    // A fresh client object whose network is Wi-Fi (or none).
    std::shared_ptr<QVClient> makeClient(bool reachable = true) {
        auto made = QVClientSeam::makeClient();
        QVClientSeam::setReachability(*made, QVReachability::initWithReachabilityRef(flags));
        flags->set(reachable ? static_cast<uint32_t>(quorvel::platform::kReachabilityReachable) : 0u);
        return made;
    }

    std::shared_ptr<QVClient> startedClient(std::shared_ptr<QVOptions> options = nullptr) {
        client = makeClient();
        EXPECT_EQ(client->initializeSDKWithOptions(options ? options : privateOptions()), nullptr);
        return client;
    }

    // The client ends here, not later on a thread of an asynchronous form still holding it.
    void endClient() {
        if (client) {
            EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
        }
        client.reset();
    }

    quorvel::QVChatConfigs& record() { return *QVClientSeam::coreClient(*client)->getChatConfigs(); }

    quorvel::test::TempDir work;
    std::unique_ptr<LocalServer> server;
    std::shared_ptr<apitest::FakeFlagSource> flags = std::make_shared<apitest::FakeFlagSource>();
    std::shared_ptr<QVClient> client;
};

// --- start-up ---

TEST_F(ClientTest, StartUpFillsTheConfigurationRecordFromTheOptions) {
    struct Case {
        const char* name;
        bool dns;
    } cases[] = {{"server list", true}, {"private deployment", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::test::TempDir folder;
        auto options = privateOptions();
        options->setWorkPath(folder.path());
        options->setEnableDnsConfig(c.dns);
        options->setDnsURL("http://127.0.0.1:9/list.json");
        options->setEnableConsoleLog(true);
        options->setIsSandboxMode(true);
        options->setIsDeleteMessagesWhenExitGroup(false);
        options->setIsDeleteMessagesWhenExitChatRoom(false);
        options->setIsChatroomOwnerLeaveAllowed(false);
        options->setIsAutoAcceptGroupInvitation(false);
        options->setIsAutoAcceptFriendInvitation(true);
        options->setIsAutoDownloadThumbnail(false);
        options->setEnableDeliveryAck(true);
        options->setSortMessageByServerTime(false);
        options->setIsAutoTransferMessageAttachments(false);
        options->setUsingHttpsOnly(true);
        options->setAllowPlainPasswordLogin(true);
        options->setTrustedCommandSenders({"ops"});
        client = makeClient();
        ASSERT_EQ(client->chatManager(), nullptr);
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
        auto& r = record();
        auto* p = r.privateConfigs();
        EXPECT_TRUE(r.enableConsoleLog.load());
        EXPECT_TRUE(r.isSandboxMode.load());
        EXPECT_FALSE(r.isDeleteMessagesWhenExitGroup.load());
        EXPECT_FALSE(r.isDeleteMessagesWhenExitChatRoom.load());
        EXPECT_FALSE(r.isChatroomOwnerLeaveAllowed.load());
        EXPECT_FALSE(r.isAutoAcceptGroupInvitation.load());
        EXPECT_TRUE(r.isAutoAcceptFriendInvitation.load());
        EXPECT_FALSE(r.isAutoDownloadThumbnail.load());
        EXPECT_TRUE(r.enableDeliveryAck.load());
        EXPECT_EQ(r.sdkVersion.get(), "3.5.1");
        EXPECT_FALSE(r.sortMessageByServerTime.load());
        EXPECT_FALSE(r.isAutoTransferMessageAttachments.load());
        EXPECT_TRUE(r.usingHttpsOnly.load());
        EXPECT_FALSE(r.usingHttps.load());
        EXPECT_EQ(r.osType.load(), quorvel::QVChatConfigs::OS_LINUX);
        EXPECT_EQ(r.deviceUUID.get(), quorvel::platform::DeviceInfo::vendorIdentifier(folder.path()));
        EXPECT_FALSE(r.deviceUUID.get().empty());
        EXPECT_EQ(r.osVersion.get(), quorvel::platform::DeviceInfo::systemVersion());
        EXPECT_EQ(r.workPath.get(), folder.path());
        EXPECT_EQ(r.appKey.get(), kApp);
        EXPECT_TRUE(p->allowPlainPasswordLogin.load());
        EXPECT_EQ(p->trustedCommandSenders.get(), std::vector<std::string>{"ops"});
        if (c.dns) {
            EXPECT_EQ(r.dnsURL.get(), "http://127.0.0.1:9/list.json");
            EXPECT_TRUE(p->enableDnsConfig.load());
            EXPECT_EQ(p->chatPort.load(), -1);
            EXPECT_EQ(p->chatServer.get(), "");
            EXPECT_EQ(p->restServer.get(), "");
        } else {
            EXPECT_EQ(r.dnsURL.get(), "");
            EXPECT_FALSE(p->enableDnsConfig.load());
            EXPECT_EQ(p->chatPort.load(), server->chatPort());
            EXPECT_EQ(p->chatServer.get(), server->host());
            EXPECT_EQ(p->restServer.get(), server->restUrl());
        }

        // Managers: the same objects on every read; a second start-up changes nothing.
        auto chat = client->chatManager();
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(client->chatManager(), chat);
        EXPECT_NE(client->contactManager(), nullptr);
        EXPECT_NE(client->groupManager(), nullptr);
        EXPECT_NE(client->roomManager(), nullptr);
        EXPECT_NE(client->callManager(), nullptr);
        EXPECT_NE(client->conferenceManager(), nullptr);
        auto other = privateOptions();
        other->setupAppkey("other#key");
        EXPECT_EQ(client->initializeSDKWithOptions(other), nullptr);
        EXPECT_EQ(client->options(), options);
        EXPECT_EQ(record().appKey.get(), kApp);

        // Setters after start-up: the chat server writes through, the sandbox switch does not.
        options->setChatServer("10.1.2.3");
        EXPECT_EQ(p->chatServer.get(), "10.1.2.3");
        options->setIsSandboxMode(false);
        EXPECT_TRUE(r.isSandboxMode.load());
        endClient();
    }
}

TEST_F(ClientTest, MediaFilesGoToTheWorkPathTheApplicationGave) {
    startedClient();
    EXPECT_EQ(quorvel::media::QVRtcConnection::getWorkingDir(), work.path());
    quorvel::media::QVRtcConnection::setWorkingDirForInit(std::string());
}

TEST_F(ClientTest, TheMediaEnginesLinesJoinTheProcessLog) {
    // The engine's log settings are the process's: the hook, the minimum and the debug severity
    // go back to what this test found (later tests of the process read the engine's lines).
    quorvel::engine::ScopedLogSettings restore;
    quorvel::test::LogLines log;
    startedClient();  // makes the call manager, which installs the hook
    using quorvel::engine::LogMessage;
    using quorvel::engine::LogSeverity;
    LogMessage::setMinSeverity(LogSeverity::Info);
    LogMessage::setDebugSeverity(LogSeverity::Info);
    rprintlogf("<xtest>[I] media line %d", 42);
    LogMessage::log(LogSeverity::Warning, "<xtest> warning line");
    LogMessage::log(LogSeverity::Verbose, "<xtest> verbose line");  // below the minimum: dropped
    LogMessage::setMinSeverity(LogSeverity::None);
    LogMessage::setDebugSeverity(LogSeverity::None);
    EXPECT_TRUE(log.contains("<xtest> warning line"));
    EXPECT_FALSE(log.contains("<xtest> verbose line"));
    EXPECT_TRUE(log.contains("<xtest>[I] media line 42"));
}

TEST_F(ClientTest, TheApplicationKeyMustSplitAtOneHash) {
    struct Case {
        const char* name;
        const char* key;  // null: no options at all
        bool accepted;
    } cases[] = {{"hash alone", "#", true}, {"two hashes", "a#b#c", false}, {"empty", "", false},
                 {"no hash", "orgapp", false}, {"no options", nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client = makeClient();
        std::shared_ptr<QVOptions> options;
        if (c.key) {
            options = privateOptions();
            options->setupAppkey(c.key);
        }
        auto error = client->initializeSDKWithOptions(options);
        if (c.accepted) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), 100);
            EXPECT_EQ(error->errorDescription(), "App key is invalid");
        }
        EXPECT_EQ(client->isInitialized(), c.accepted);
        EXPECT_EQ(client->chatManager() != nullptr, c.accepted);
        endClient();
    }
}

// --- login and the stored credentials ---

TEST_F(ClientTest, APasswordLoginWithAutomaticLoginOffKeepsNothing) {
    auto options = privateOptions();
    options->setIsAutoLogin(false);
    startedClient(options);
    CredentialStore::standard().setString("qvPassword", "from-an-earlier-version");
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
    EXPECT_EQ(readText(CredentialStore::standard().filePath()).find(kPassword), std::string::npos);
    EXPECT_FALSE(client->isAutoLogin());
    EXPECT_EQ(client->logout(false), nullptr);
}

// Every file under the folders whose bytes hold `secret` (journal and log files included).
std::vector<std::string> filesHolding(const std::vector<std::string>& folders, const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            if (readText(it->path().string()).find(secret) != std::string::npos) found.push_back(it->path().string());
        }
    }
    return found;
}

std::string coreToken(QVClient& client) {
    std::string token;
    QVClientSeam::coreClient(client)->getUserToken(token, false);
    return token;
}

// With automatic login off the session's token never rests on disk: not while the login runs, not
// after it ended (by a logout, or by the end of the process's client without one), and a token that
// an earlier run kept in the user's database (automatic login was on then) is wiped when that
// database is opened again, the database's write-ahead log included.
TEST_F(ClientTest, WithAutomaticLoginOffNoTokenRestsInAnyFile) {
    struct Case {
        const char* name;
        bool earlierRunKeptOne;
        bool logout;        // else the client ends without a logout
    } cases[] = {{"ends without logout", false, false},
                 {"logout", false, true},
                 {"token kept by an earlier run", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::test::TempDir folder;
        std::string earlier;
        if (c.earlierRunKeptOne) {
            auto options = privateOptions();
            options->setWorkPath(folder.path());
            startedClient(options);  // automatic login on: the token is kept
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            earlier = coreToken(*client);
            ASSERT_FALSE(earlier.empty());
            ASSERT_FALSE(filesHolding({folder.path()}, earlier).empty()) << "the kept token was not found";
            endClient();
        }
        auto options = privateOptions();
        options->setWorkPath(folder.path());
        options->setIsAutoLogin(false);
        startedClient(options);
        if (!earlier.empty()) {
            EXPECT_EQ(filesHolding({folder.path(), stateFolder()}, earlier), std::vector<std::string>{})
                << "after the start-up";
        }
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        const std::string token = coreToken(*client);
        ASSERT_FALSE(token.empty());
        const std::vector<std::string> folders{folder.path(), stateFolder()};
        EXPECT_EQ(filesHolding(folders, token), std::vector<std::string>{}) << "while logged in";
        if (!earlier.empty()) {
            EXPECT_EQ(filesHolding(folders, earlier), std::vector<std::string>{});
        }
        if (c.logout) {
            ASSERT_EQ(client->logout(false), nullptr);
            EXPECT_EQ(filesHolding(folders, token), std::vector<std::string>{}) << "after the logout";
        }
        endClient();
        EXPECT_EQ(filesHolding(folders, token), std::vector<std::string>{}) << "after the client ended";
        clearStoredState();
    }
}

// Switching automatic login off while logged in wipes the token kept for it at once, from the
// credential file and from the user's database with its log: an exit right after finds none.
TEST_F(ClientTest, SwitchingAutomaticLoginOffWhileLoggedInWipesTheKeptToken) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    const std::string token = coreToken(*client);
    ASSERT_FALSE(token.empty());
    const std::vector<std::string> folders{work.path(), stateFolder()};
    ASSERT_FALSE(filesHolding(folders, token).empty()) << "the kept token was not found";
    client->options()->setIsAutoLogin(false);
    EXPECT_EQ(filesHolding(folders, token), std::vector<std::string>{});
    EXPECT_EQ(coreToken(*client), token);  // the login goes on with it
}

// Another user of the device kept a token in her database, and another process (a second
// instance, a backup tool) holds that file's lock for as long as the test likes: a logout wipes
// the token of every user, and returns without waiting for hers, which is wiped once the file can
// be written.
TEST_F(ClientTest, ALogoutDoesNotWaitForAnotherUsersLockedDatabase) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    ASSERT_EQ(client->logout(false), nullptr);
    std::string bobFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (entry.path().filename() == "bob.db") bobFile = entry.path().string();
    }
    ASSERT_FALSE(bobFile.empty());
    // As an earlier run with automatic login on left it.
    quorvel::test::sqliteCli(bobFile, "UPDATE profile SET token='kept-for-bob', token_savedtime=1000;");
    ASSERT_EQ(quorvel::test::sqliteCli(bobFile, "SELECT token FROM profile;"), "kept-for-bob");
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    quorvel::test::HeldLock held(bobFile);
    ASSERT_TRUE(held.ok());
    quorvel::test::WaitGate gate;
    auto logout = std::async(std::launch::async, [&] { return client->logout(false); });
    // A budget far past any wait of the store: only a logout that waits for the lock uses it up.
    const bool returned = logout.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the logout waited for another user's locked database";
    EXPECT_EQ(quorvel::test::sqliteCli(bobFile, "SELECT token FROM profile;"), "kept-for-bob");
    gate.open();
    held.release();
    EXPECT_EQ(logout.get(), nullptr);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_TRUE(quorvel::test::eventually(
        [&] { return quorvel::test::sqliteCli(bobFile, "SELECT token FROM profile;").empty(); }, 20000))
        << "the token that met the lock was not wiped once the file could be written";
}

// A login that fails leaves no database file for a name that never logged in here (nor its
// journal files); the file of a user who did log in here before stays.
TEST_F(ClientTest, AFailedLoginLeavesNoDatabaseForANewName) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    ASSERT_EQ(client->logout(false), nullptr);
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        bool fileStays;
    } cases[] = {{"unknown user", "carol", "pw", false},
                 {"known user who never logged in here, wrong password", "alice", "wrong", false},
                 {"user who logged in here before, wrong password", "bob", "wrong", true}};
    std::string folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (entry.is_directory() && entry.path().filename() == "quorvelDB") folder = entry.path().string();
    }
    ASSERT_FALSE(folder.empty());
    auto present = [&](const std::string& user) {
        std::vector<std::string> files;
        for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
            if (std::filesystem::exists(folder + "/" + user + suffix)) files.push_back(user + suffix);
        }
        return files;
    };
    ASSERT_EQ(present("bob"), std::vector<std::string>{"bob.db"}) << "not the database folder";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(client->loginWithUsernamePassword(c.user, c.password), nullptr);
        EXPECT_FALSE(client->isLoggedIn());
        if (c.fileStays) {
            EXPECT_EQ(present(c.user), std::vector<std::string>{c.user + ".db"});
        } else {
            EXPECT_EQ(present(c.user), std::vector<std::string>{});
        }
    }
    // A later login of a new name works as before.
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_EQ(present("alice").front(), "alice.db");
}

TEST_F(ClientTest, PasswordLoginKeepsTheNameInDefaultsAndOnlyTheTokenInTheCredentialFile) {
    quorvel::test::LogLines log;
    // A fresh install: nothing stored, automatic login on by default; the start-up found nothing
    // to log in with and left it on.
    ASSERT_FALSE(UserDefaults::standard().hasKey("qvAutoLogin"));
    startedClient();
    ASSERT_TRUE(client->options()->isAutoLogin());
    ASSERT_EQ(client->loginWithUsernamePassword("  Alice \n", std::string(" ") + kPassword + "\t"), nullptr);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), "Alice");
    EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername"), "Alice");

    std::string token;
    QVClientSeam::coreClient(*client)->getUserToken(token, false);
    ASSERT_FALSE(token.empty());
    CredentialStore& store = CredentialStore::standard();
    // The automatic login needs the token only: the password is never kept.
    EXPECT_FALSE(store.stringForKey("qvPassword"));
    EXPECT_EQ(store.stringForKey("qvToken"), token);
    struct stat st{};
    ASSERT_EQ(::stat(store.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string credentials = readText(store.filePath());
    EXPECT_EQ(credentials.find(kPassword), std::string::npos);
    EXPECT_NE(credentials.find(token), std::string::npos);
    const std::string defaults = readText(UserDefaults::standard().filePath());
    EXPECT_EQ(defaults.find(kPassword), std::string::npos);
    EXPECT_EQ(defaults.find(token), std::string::npos);
    EXPECT_FALSE(log.contains(kPassword));
    EXPECT_FALSE(log.contains(token));
    EXPECT_TRUE(client->isAutoLogin());

    // A child process starts with the stored login and logs in automatically.
    endClient();  // the core session ends; the stored login stays
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("LUMATRINE_CLIENT_STATE_DIR", stateFolder().c_str(), 1);
        ::setenv("LUMATRINE_CLIENT_CHAT", (server->host() + ":" + std::to_string(server->chatPort())).c_str(), 1);
        ::setenv("LUMATRINE_CLIENT_REST", server->restUrl().c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
                "--gtest_filter=ClientChild.DISABLED_LogsInAutomaticallyWithTheStoredLogin", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's automatic login failed";
}

// Run by the test above in a process of its own.
TEST(ClientChild, DISABLED_LogsInAutomaticallyWithTheStoredLogin) {
    const char* chat = std::getenv("LUMATRINE_CLIENT_CHAT");
    const char* rest = std::getenv("LUMATRINE_CLIENT_REST");
    ASSERT_TRUE(chat && rest && std::getenv("LUMATRINE_CLIENT_STATE_DIR"));
    stateFolder();
    const std::string chatAddress = chat;
    quorvel::test::TempDir work;
    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(work.path());
    options->setEnableDnsConfig(false);
    options->setChatServer(chatAddress.substr(0, chatAddress.find(':')));
    options->setChatPort(std::stoi(chatAddress.substr(chatAddress.find(':') + 1)));
    options->setRestServer(std::string(rest));
    options->setUsingHttps(false);
    ASSERT_TRUE(options->isAutoLogin());
    auto client = QVClient::sharedClient();
    auto flags = std::make_shared<apitest::FakeFlagSource>();
    flags->set(quorvel::platform::kReachabilityReachable);
    QVClientSeam::setReachability(*client, QVReachability::initWithReachabilityRef(flags));
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate, nullptr);
    ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
    EXPECT_TRUE(client->isLoggedIn());  // already while the automatic login runs
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    std::vector<std::string> results;
    for (const auto& call : delegate->calls()) {
        if (call.find("utoLogin:") != std::string::npos) results.push_back(call);
    }
    EXPECT_EQ(results, (std::vector<std::string>{"autoLogin:0", "didAutoLogin:0"}));
    EXPECT_EQ(client->currentUsername(), "Alice");
    EXPECT_TRUE(eventually([&] { return client->isConnected(); }));
    EXPECT_EQ(client->logout(false), nullptr);
}

TEST_F(ClientTest, TokenLoginStoresNoPasswordAndEndsAutomaticLogin) {
    startedClient();
    CredentialStore::standard().setString("qvPassword", "from-an-earlier-login");
    std::optional<std::string> token;
    apitest::Counter done;
    bool onMain = false;
    client->fetchTokenWithUsername("alice", kPassword, [&](std::optional<std::string> t, std::shared_ptr<QVError> e) {
        onMain = DispatchQueue::main()->isCurrent();
        EXPECT_EQ(e, nullptr);
        token = t;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(token && !token->empty());

    ASSERT_EQ(client->loginWithUsernameToken("alice", *token), nullptr);
    EXPECT_TRUE(client->isLoggedIn());
    // It switches automatic login off, so nothing is kept for one.
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
    EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
    EXPECT_FALSE(client->options()->isAutoLogin());
    EXPECT_TRUE(UserDefaults::standard().hasKey("qvAutoLogin"));
    EXPECT_FALSE(UserDefaults::standard().boolForKey("qvAutoLogin", true));
    EXPECT_FALSE(client->isAutoLogin());
}

// The token form does not wait on the server on the caller's thread: against a REST server that
// takes the connection and never answers, the call returns at once; the completion comes on the
// main queue once the connection ends.
TEST_F(ClientTest, FetchingATokenNeverBlocksTheCaller) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto options = privateOptions();
    options->setRestServer("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    startedClient(options);

    apitest::Counter returned;
    apitest::Counter completed;
    bool onMain = false;
    std::optional<std::string> token = "unset";
    std::thread caller([&] {
        client->fetchTokenWithUsername("alice", kPassword, [&](std::optional<std::string> t, std::shared_ptr<QVError> e) {
            onMain = DispatchQueue::main()->isCurrent();
            token = t;
            EXPECT_NE(e, nullptr);
            completed.add();
        });
        returned.add();
    });
    const bool returnedFirst = returned.waitFor(1);
    // The silent server goes away: the request fails and every thread is free again.
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    caller.join();
    EXPECT_TRUE(returnedFirst) << "the caller waited on the server";
    ASSERT_TRUE(completed.waitFor(1));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(token);
}

// A start-up with automatic login on and nothing kept (a fresh install, or after a logout the
// application answered by turning automatic login on again) reports 205 and leaves the setting
// alone, so that the next password login is kept for the next start.
TEST_F(ClientTest, AutomaticLoginWithNothingKeptReports205AndLeavesTheSettingOn) {
    struct Case {
        const char* name;
        bool storedFlag;  // else a fresh install: no "qvAutoLogin" at all
    } cases[] = {{"fresh install", false}, {"switched on by the application", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedFlag) UserDefaults::standard().setBool("qvAutoLogin", true);
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);  // before start-up
        auto options = privateOptions();
        ASSERT_TRUE(options->isAutoLogin());
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
        ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
        EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"autoLogin:205", "didAutoLogin:205"}));
        EXPECT_FALSE(client->isLoggedIn());
        EXPECT_TRUE(options->isAutoLogin());
        EXPECT_TRUE(QVOptions::init()->isAutoLogin());  // the next launch starts with it on
        // The next password login is kept for the next start.
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        EXPECT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
        EXPECT_TRUE(client->isAutoLogin());
        endClient();
        clearStoredState();
    }
}

TEST_F(ClientTest, AWrongStoredPasswordClearsTheLoginAStoppedServerKeepsIt) {
    struct Case {
        const char* name;
        const char* password;
        bool stopServer;
        bool kept;
    } cases[] = {{"wrong password", "not-the-password", false, false},
                 {"server stopped", kPassword, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopServer) server->stop();
        UserDefaults::standard().setString("qvUsername", "alice");
        UserDefaults::standard().setBool("qvAutoLogin", true);
        CredentialStore::standard().setString("qvPassword", c.password);
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
        EXPECT_NE(delegate->calls()[0], "autoLogin:0");
        EXPECT_FALSE(client->isLoggedIn());
        EXPECT_FALSE(client->currentUsername());
        EXPECT_EQ(CredentialStore::standard().stringForKey("qvPassword").has_value(), c.kept);
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername").has_value(), c.kept);
        EXPECT_EQ(UserDefaults::standard().boolForKey("qvAutoLogin", false), c.kept);
        endClient();
        clearStoredState();
    }
}

TEST_F(ClientTest, AnImportedPasswordServesOneAutomaticLoginAndTheTokenTakesItsPlace) {
    // The previous version's settings held a password: the first start logs in with it once.
    UserDefaults::standard().setString("qvUsername", "alice");
    UserDefaults::standard().setBool("qvAutoLogin", true);
    CredentialStore::standard().setString("qvPassword", kPassword);
    client = makeClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    const auto calls = delegate->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "autoLogin:0"), calls.end());
    EXPECT_TRUE(client->isLoggedIn());
    std::string token;
    QVClientSeam::coreClient(*client)->getUserToken(token, false);
    ASSERT_FALSE(token.empty());
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
    EXPECT_EQ(CredentialStore::standard().stringForKey("qvToken"), token);
    EXPECT_EQ(readText(CredentialStore::standard().filePath()).find(kPassword), std::string::npos);
    EXPECT_TRUE(client->isAutoLogin());
    EXPECT_EQ(client->logout(false), nullptr);
    endClient();
    clearStoredState();
}

// The user's store was replaced by bytes that are no database: the automatic login of start-up
// ends with the store's database error (not a login whose every send then goes nowhere), the user
// is not logged in, and the file stays as it was.
TEST_F(ClientTest, AnAutomaticLoginOverAStoreThatIsNoDatabaseReportsADatabaseError) {
    UserDefaults::standard().setString("qvUsername", "alice");
    UserDefaults::standard().setBool("qvAutoLogin", true);
    CredentialStore::standard().setString("qvPassword", kPassword);
    const std::string file = work.path() + "/quorvelDB/alice.db";
    std::filesystem::create_directories(work.path() + "/quorvelDB");
    std::string noise(16384, '\0');
    unsigned state = 4242;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    ASSERT_TRUE(quorvel::test::writeFile(file, noise));
    client = makeClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    const auto calls = delegate->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "autoLogin:" + std::to_string(quorvel::QVError::DATABASE_ERROR)),
              calls.end())
        << ::testing::PrintToString(calls);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_TRUE(quorvel::test::readFile(file) == noise);
    // A damaged store says nothing of the login: it stays kept for the next start.
    EXPECT_TRUE(client->isAutoLogin()) << "the kept login was removed";
}

// Takes every run slot of the global queue and puts as many tasks again ahead of what is queued
// next (the queue starts its tasks in order): that waits until the hold opens, at the latest when
// it goes.
class GlobalQueueHold {
public:
    GlobalQueueHold() {
        const size_t slots = quorvel::platform::globalQueueRunLimit();
        for (size_t i = 0; i < 2 * slots; ++i) DispatchQueue::global()->async([gate = gate_] { gate->pass(); });
    }
    ~GlobalQueueHold() { open(); }
    GlobalQueueHold(const GlobalQueueHold&) = delete;
    GlobalQueueHold& operator=(const GlobalQueueHold&) = delete;
    void open() { gate_->open(); }

private:
    std::shared_ptr<apitest::Gate> gate_ = std::make_shared<apitest::Gate>();
};

// An explicit login or logout made while the automatic login of start-up is still queued ends
// that automatic login: it neither logs the application's user out nor touches what is stored. An
// explicit login that fails leaves nobody logged in (the automatic login gave way to it) and what
// was kept for the next start as it was.
TEST_F(ClientTest, AnExplicitLoginOrLogoutCancelsThePendingAutomaticLogin) {
    struct Case {
        const char* name;
        const char* user;  // null: a logout
        const char* password;
        int result;
        bool loggedIn;
        std::optional<std::string> storedName;
        bool passwordKept;
    } cases[] = {{"explicit login of another user", "bob", "bob-pw", 0, true, "bob", false},
                 {"explicit logout", nullptr, nullptr, 0, false, std::nullopt, false},
                 {"failed login of the same user", "alice", "wrong-pw", 202, false, "alice", true},
                 {"failed login of another user", "bob", "wrong-pw", 202, false, "alice", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::test::LogLines log;
        UserDefaults::standard().setString("qvUsername", "alice");
        UserDefaults::standard().setBool("qvAutoLogin", true);
        CredentialStore::standard().setString("qvPassword", kPassword);
        // The automatic login stays queued until the hold opens.
        GlobalQueueHold gate;
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        auto result = c.user ? client->loginWithUsernamePassword(c.user, c.password) : client->logout(false);
        EXPECT_EQ(result ? result->code() : 0, c.result);
        gate.open();
        auto autoLoginResults = [&] {
            std::vector<std::string> results;
            for (const auto& call : delegate->calls()) {
                if (call.find("utoLogin:") != std::string::npos) results.push_back(call);
            }
            return results;
        };
        // The automatic login runs now: it either reports or gives way.
        ASSERT_TRUE(eventually([&] {
            return log.contains("automatic login gives way") || autoLoginResults().size() >= 2;
        }));
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(autoLoginResults(), std::vector<std::string>{});
        EXPECT_EQ(client->isLoggedIn(), c.loggedIn);
        EXPECT_EQ(client->currentUsername(), c.loggedIn ? std::optional<std::string>("bob") : std::nullopt);
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername"), c.storedName);
        EXPECT_EQ(CredentialStore::standard().stringForKey("qvToken").has_value(), c.loggedIn);
        EXPECT_EQ(CredentialStore::standard().stringForKey("qvPassword").has_value(), c.passwordKept);
        EXPECT_EQ(QVClientSeam::coreClient(*client)->isLoggedIn(), c.loggedIn);
        if (client->isLoggedIn()) client->logout(false);
        endClient();
        clearStoredState();
    }
}

// The core's database with a gate in the login's wait for the server's answer: the first login
// after holdNextLogin() stays there, under way, until the test releases it.
class GatedLoginDatabase : public apitest::ForwardingDatabase {
public:
    using ForwardingDatabase::ForwardingDatabase;
    bool open(const std::string& user, const std::string& uuid, bool refuse) override {
        if (heldAtOpen_.exchange(false)) {
            entered.add();
            release.pass();
        }
        return ForwardingDatabase::open(user, uuid, refuse);
    }
    void prepareForWrites() override {
        if (held_.exchange(false)) {
            entered.add();
            release.pass();
        }
        ForwardingDatabase::prepareForWrites();
    }

    void holdNextLogin() { held_ = true; }
    // Holds the next login where it opens the user's database instead: before the session starts,
    // while the core has no login yet.
    void holdNextLoginAtOpen() {
        held_ = false;
        heldAtOpen_ = true;
    }
    apitest::Counter entered;
    apitest::Gate release;

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> heldAtOpen_{false};
};

class GatedLoginFactory : public quorvel::QVDefaultManagerFactory {
public:
    std::shared_ptr<quorvel::QVDatabaseInterface> createDatabase(std::shared_ptr<quorvel::QVPathUtil> path) override {
        database = std::make_shared<GatedLoginDatabase>(quorvel::QVDefaultManagerFactory::createDatabase(std::move(path)));
        database->holdNextLogin();
        return database;
    }
    std::shared_ptr<GatedLoginDatabase> database;
};

// An explicit login or logout called while the automatic login of start-up waits for the server
// wins: the automatic login ends when its answer comes, before it reports, and the application's
// call goes on.
TEST_F(ClientTest, AnExplicitLoginOrLogoutEndsTheAutomaticLoginUnderWay) {
    struct Case {
        const char* name;
        bool loginBob;  // else a logout
    } cases[] = {{"explicit login of another user", true}, {"explicit logout", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::test::LogLines log;
        UserDefaults::standard().setString("qvUsername", "alice");
        UserDefaults::standard().setBool("qvAutoLogin", true);
        CredentialStore::standard().setString("qvPassword", kPassword);
        client = makeClient();
        auto factory = std::make_shared<GatedLoginFactory>();
        QVClientSeam::setManagerFactory(*client, factory);
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_NE(factory->database, nullptr);
        std::thread caller;
        struct EndAtExit {
            GatedLoginDatabase& database;
            std::thread& caller;
            ~EndAtExit() {
                database.release.open();
                if (caller.joinable()) caller.join();
            }
        } endAtExit{*factory->database, caller};
        // Alice's automatic login has sent its request and waits for the answer.
        ASSERT_TRUE(factory->database->entered.waitFor(1));

        const uint64_t callsBefore = QVClientSeam::loginCalls(*client);
        std::shared_ptr<QVError> result = std::make_shared<QVError>("not returned", -1);
        caller = std::thread([&] {
            result = c.loginBob ? client->loginWithUsernamePassword("bob", "bob-pw") : client->logout(false);
        });
        // The application's call has begun (and waits for the automatic login); the answer comes.
        ASSERT_TRUE(eventually([&] { return QVClientSeam::loginCalls(*client) > callsBefore; }));
        factory->database->release.open();
        caller.join();

        EXPECT_EQ(result, nullptr) << (result ? std::to_string(result->code()) + " " + result->errorDescription() : "");
        EXPECT_TRUE(log.contains("automatic login gives way"));
        EXPECT_TRUE(drainMain());
        for (const auto& call : delegate->calls()) EXPECT_EQ(call.find("utoLogin:"), std::string::npos) << call;
        EXPECT_EQ(client->isLoggedIn(), c.loginBob);
        EXPECT_EQ(client->currentUsername(), c.loginBob ? std::optional<std::string>("bob") : std::nullopt);
        EXPECT_EQ(QVClientSeam::coreClient(*client)->isLoggedIn(), c.loginBob);
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername"),
                  c.loginBob ? std::optional<std::string>("bob") : std::nullopt);
        // Alice's device is gone from the server: her login ended.
        EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, kWaitMs));
        if (client->isLoggedIn()) client->logout(false);
        endClient();
        clearStoredState();
    }
}

// Asks to join a conference that does not exist; the completion's code. The server answers "no
// such conference" only to a request it accepts as the user's (a missing token gives 202).
std::future<int> joinNoSuchConference(QVConferenceManager& conference) {
    auto joined = std::make_shared<std::promise<int>>();
    auto result = joined->get_future();
    conference.joinConferenceWithConfId("no-such-conference", "pw",
                                        [joined](std::shared_ptr<QVCallConference>, std::shared_ptr<QVError> e) {
                                            joined->set_value(e ? e->code() : 0);
                                        });
    return result;
}

// A conference request made while the automatic login of start-up runs carries the token of that
// login: "logged in" reads true already, but the core has no login until its session starts, and a
// request with no token is refused by the server (202). The conference manager is taken either
// before the login began or while it runs (which must not wait for the login).
TEST_F(ClientTest, AConferenceRequestMadeDuringTheAutomaticLoginCarriesItsToken) {
    for (const bool takenWhileTheLoginWaits : {false, true}) {
        SCOPED_TRACE(takenWhileTheLoginWaits ? "manager taken while the login waits" : "manager taken before");
        quorvel::test::LogLines log;
        // An earlier run of the application logged in with automatic login on and exited.
        startedClient();
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        endClient();
        ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));

        client = makeClient();
        auto factory = std::make_shared<GatedLoginFactory>();
        QVClientSeam::setManagerFactory(*client, factory);
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        // The automatic login stays queued until the hold opens.
        GlobalQueueHold queued;
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_NE(factory->database, nullptr);
        factory->database->holdNextLoginAtOpen();
        struct ReleaseAtExit {
            GatedLoginDatabase& database;
            ~ReleaseAtExit() { database.release.open(); }
        } releaseAtExit{*factory->database};
        std::shared_ptr<QVConferenceManager> conference;
        if (!takenWhileTheLoginWaits) {
            conference = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
        }
        queued.open();
        // The automatic login has begun and opens the user's database: the user reads as logged in.
        ASSERT_TRUE(factory->database->entered.waitFor(1));
        ASSERT_TRUE(client->isLoggedIn());
        if (takenWhileTheLoginWaits) {
            auto taken = std::async(std::launch::async, [this] { return client->conferenceManager(); });
            // Generous: this only bounds a manager that waits for the login (the gate holds it).
            const bool prompt = taken.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (!prompt) factory->database->release.open();
            conference = std::dynamic_pointer_cast<QVConferenceManager>(taken.get());
            ASSERT_TRUE(prompt) << "taking the conference manager waited for the automatic login";
        }
        ASSERT_NE(conference, nullptr);
        server->confRest().clearRequests();
        auto result = joinNoSuchConference(*conference);
        // The request has either gone out or waits for the login; then the login's answer comes.
        ASSERT_TRUE(eventually([&] {
            return log.contains("a request waits for the automatic login") || !server->confRest().requests().empty();
        }));
        factory->database->release.open();
        ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
        ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        // A conference that does not exist: the server answers "no such conference" only to a
        // request it accepts as alice's (a missing token gives 202).
        EXPECT_NE(result.get(), 202);
        const std::string token = coreToken(*client);
        ASSERT_FALSE(token.empty());
        const auto requests = server->confRest().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find(token), std::string::npos) << "the request did not carry the login's token";
        EXPECT_EQ(client->logout(false), nullptr);
        endClient();
        clearStoredState();
    }
}

// The calls of one kind of completion: how many came, and the last one's code (0: no error),
// message status and error text.
class Completions {
public:
    IQVChatManager::MessageCompletion message() {
        return [this](std::shared_ptr<QVMessage> m, std::shared_ptr<QVError> e) { note(e, m ? m->status() : -1); };
    }
    IQVChatManager::HistoryCompletion history() {
        return [this](std::shared_ptr<IQVChatManager::HistoryResult>, std::shared_ptr<QVError> e) { note(e, -1); };
    }
    IQVChatManager::ErrorCompletion error() {
        return [this](std::shared_ptr<QVError> e) { note(e, -1); };
    }
    bool waitFor(int count) { return counter_.waitFor(count); }
    int calls() { return counter_.count(); }
    int code() {
        std::lock_guard<std::mutex> g(mutex_);
        return code_;
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mutex_);
        return text_;
    }
    int status() {
        std::lock_guard<std::mutex> g(mutex_);
        return status_;
    }

private:
    void note(const std::shared_ptr<QVError>& e, int status) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            code_ = e ? e->code() : 0;
            text_ = e ? e->errorDescription() : std::string();
            status_ = status;
        }
        counter_.add();
    }
    std::mutex mutex_;
    int code_ = -1;
    int status_ = -1;
    std::string text_;
    apitest::Counter counter_;
};

std::shared_ptr<QVMessage> textTo(const std::string& to, const std::string& text) {
    return QVMessage::initWithConversationID(to, "alice", to, QVTextMessageBody::initWithText(text), std::nullopt);
}

// The code the automatic login reported ("autoLogin:<code>"); -1 before it reported.
int autoLoginCode(Delegate& delegate) {
    for (const auto& call : delegate.calls()) {
        if (call.rfind("autoLogin:", 0) == 0) return std::stoi(call.substr(10));
    }
    return -1;
}

// A send made while the automatic login of start-up runs (the user reads as logged in, the core
// has no login yet) returns at once, delivering, and is not refused: it goes out once that login
// returns. A login that fails ends it with that login's error, a logout in between with the error
// a logout gives a send (201); either way once, and nothing of it reaches the server.
TEST_F(ClientTest, ASendMadeWhileTheAutomaticLoginRunsGoesOutOnceThatLoginReturns) {
    enum class Then { Returns, Fails, LogoutFirst };
    struct Case {
        const char* name;
        Then then;
    } cases[] = {{"the login returns", Then::Returns},
                 {"the login fails (a wrong kept password)", Then::Fails},
                 {"a logout while the login is queued", Then::LogoutFirst}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(c.then == Then::Fails));
        const size_t queuedBefore = server->queuedItems(kApp, "bob");
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        Completions sent;
        const auto message = textTo("bob", "right after start-up");
        {
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold queued;
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(client->isLoggedIn());
            auto chat = client->chatManager();
            ASSERT_NE(chat, nullptr);
            chat->sendMessage(message, nullptr, sent.message());
            // Returned while the login is still queued: under way, not refused.
            EXPECT_EQ(message->status(), MESSAGE_STATUS_DELIVERING);
            EXPECT_TRUE(drainMain());
            EXPECT_EQ(sent.calls(), 0) << "completed with " << sent.code() << " " << sent.text()
                                       << " before the automatic login ran";
            if (c.then == Then::LogoutFirst) {
                ASSERT_EQ(client->logout(false), nullptr);
            }
        }
        ASSERT_TRUE(sent.waitFor(1));
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(sent.calls(), 1);
        switch (c.then) {
            case Then::Returns:
                EXPECT_EQ(sent.code(), 0) << sent.text();
                EXPECT_EQ(sent.status(), MESSAGE_STATUS_SUCCEEDED);
                EXPECT_TRUE(eventually([&] { return server->queuedItems(kApp, "bob") == queuedBefore + 1; }));
                // Stored in its conversation once the login returned.
                if (auto conversation = client->chatManager()->getConversation("bob", 0, false)) {
                    auto stored = conversation->loadMessageWithId(message->messageId());
                    ASSERT_NE(stored, nullptr);
                    EXPECT_EQ(stored->status(), MESSAGE_STATUS_SUCCEEDED);
                } else {
                    ADD_FAILURE() << "no conversation with bob";
                }
                // The login reports after its last steps; the logout below comes after them.
                ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
                EXPECT_EQ(autoLoginCode(*delegate), 0);
                break;
            case Then::Fails:
                ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
                EXPECT_NE(autoLoginCode(*delegate), 0);
                EXPECT_EQ(sent.code(), autoLoginCode(*delegate)) << sent.text();
                EXPECT_EQ(sent.status(), MESSAGE_STATUS_FAILED);
                break;
            case Then::LogoutFirst:
                EXPECT_EQ(sent.code(), 201) << sent.text();
                EXPECT_EQ(sent.status(), MESSAGE_STATUS_FAILED);
                break;
        }
        if (c.then != Then::Returns) {
            // Nothing of the ended send went out: a send of the user's next login is the only
            // item the server holds for bob.
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            Completions marker;
            client->chatManager()->sendMessage(textTo("bob", "marker"), nullptr, marker.message());
            ASSERT_TRUE(marker.waitFor(1));
            ASSERT_EQ(marker.code(), 0) << marker.text();
            EXPECT_EQ(server->queuedItems(kApp, "bob"), queuedBefore + 1);
        }
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(sent.calls(), 1);
        if (client->isLoggedIn()) {
            EXPECT_EQ(client->logout(false), nullptr);
        }
        endClient();
        clearStoredState();
    }
}

// The status of the row of `msgId` in alice's database file under `work`, read through a
// connection of its own, as the next start of the application would read it; -1 without one.
int storedStatus(const std::string& work, const std::string& msgId) {
    std::string file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
        if (entry.path().filename() == "alice.db") file = entry.path().string();
    }
    if (file.empty()) return -1;
    // A local id is digits only: nothing of it can change the statement.
    if (msgId.empty() || msgId.find_first_not_of("0123456789") != std::string::npos) return -1;
    std::string output;
    if (quorvel::test::runCommand("sqlite3 -batch '" + file + "' \"SELECT status FROM message WHERE msgid='" + msgId +
                                      "'\" 2>&1",
                                  &output) != 0 ||
        output.empty() || !std::isdigit(static_cast<unsigned char>(output[0]))) {
        ADD_FAILURE() << "sqlite3: " << output;
        return -1;
    }
    return std::atoi(output.c_str());
}

// A send made while the automatic login of start-up runs is in its conversation, in the file,
// when sendMessage returns, as outside that window: an end of the process before that login
// returns loses nothing. The next start finds it failed, and a resend delivers it once. A login
// that fails ends it with that login's error, and it stays in its conversation, failed.
TEST_F(ClientTest, SendsMadeWhileTheAutomaticLoginRunsAreInTheFileWhenTheyReturn) {
    enum class Then { EndsBeforeTheLogin, LoginFails };
    struct Case {
        const char* name;
        Then then;
    } cases[] = {{"the application ends before the login returns", Then::EndsBeforeTheLogin},
                 {"the login fails (a wrong kept password)", Then::LoginFails}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(c.then == Then::LoginFails));
        const size_t queuedBefore = server->queuedItems(kApp, "bob");
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        Completions sent;
        std::vector<std::string> ids;
        {
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold queued;
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(client->isLoggedIn());
            for (int i = 0; i < 3; ++i) {
                auto text = textTo("bob", "on start " + std::to_string(i));
                client->chatManager()->sendMessage(text, nullptr, sent.message());
                EXPECT_EQ(text->status(), MESSAGE_STATUS_DELIVERING);
                // The file keeps a send under way as new; the next open of a file marks such a row failed.
                const int status = storedStatus(work.path(), text->messageId());
                EXPECT_TRUE(status == MESSAGE_STATUS_NEW || status == MESSAGE_STATUS_DELIVERING)
                    << "text " << i << " is not in the file as under way when sendMessage returned: " << status;
                // The README's check at the return, the conversation's first text included: the
                // conversation the send stored is found, and it holds the text.
                if (auto conversation = client->chatManager()->getConversation("bob", 0, false)) {
                    EXPECT_NE(conversation->loadMessageWithId(text->messageId()), nullptr) << "text " << i;
                } else {
                    ADD_FAILURE() << "text " << i << ": no conversation with bob";
                }
                ids.push_back(text->messageId());
            }
            if (c.then == Then::EndsBeforeTheLogin) {
                // The application ends here: its client goes before the login ran.
                endClient();
            }
        }
        if (c.then == Then::EndsBeforeTheLogin) {
            ASSERT_TRUE(sent.waitFor(3));
            EXPECT_EQ(sent.code(), 201) << sent.text();
            // The next start logs in automatically.
            client = makeClient();
            delegate = std::make_shared<Delegate>();
            client->addDelegate(delegate);
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
            ASSERT_EQ(autoLoginCode(*delegate), 0);
        } else {
            ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
            EXPECT_NE(autoLoginCode(*delegate), 0);
            ASSERT_TRUE(sent.waitFor(3));
            EXPECT_EQ(sent.code(), autoLoginCode(*delegate)) << sent.text();
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        }
        // Made when the list has not been loaded yet: the object reads the stored rows.
        auto conversation = client->chatManager()->getConversation("bob", 0, true);
        ASSERT_NE(conversation, nullptr);
        for (const auto& id : ids) {
            auto message = conversation->loadMessageWithId(id);
            ASSERT_NE(message, nullptr) << "a text sent at start-up is not in its conversation";
            EXPECT_EQ(message->status(), MESSAGE_STATUS_FAILED);
            Completions again;
            client->chatManager()->resendMessage(message, nullptr, again.message());
            ASSERT_TRUE(again.waitFor(1));
            EXPECT_EQ(again.code(), 0) << again.text();
        }
        EXPECT_TRUE(eventually([&] { return server->queuedItems(kApp, "bob") == queuedBefore + 3; }));
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(server->queuedItems(kApp, "bob"), queuedBefore + 3);
        EXPECT_EQ(client->logout(false), nullptr);
        endClient();
        clearStoredState();
    }
}

// Another process (a second instance of the application, a backup tool) holds the write lock of
// the user's store while the automatic login of start-up runs. A send made then waits for the lock
// and is in the file when it returns; one that the lock keeps out past the store's wait ends at
// once with the database error, as outside that window, and nothing of it is kept in memory to go
// out when the login returns.
TEST_F(ClientTest, SendsMadeWhileTheAutomaticLoginRunsWaitForALockedStore) {
    for (const bool heldPastTheWait : {false, true}) {
        SCOPED_TRACE(heldPastTheWait ? "the lock is held past the store's wait" : "the lock is let go meanwhile");
        ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(false));
        const size_t queuedBefore = server->queuedItems(kApp, "bob");
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        Completions sent;
        const auto text = textTo("bob", "beside a locked store");
        {
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold queued;
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(client->isLoggedIn());
            auto chat = client->chatManager();
            quorvel::test::HeldLock held(work.path() + "/quorvelDB/alice.db");
            ASSERT_TRUE(held.ok());
            if (!heldPastTheWait) {
                auto send = std::async(std::launch::async, [&] { chat->sendMessage(text, nullptr, sent.message()); });
                const bool waited = held.waitUntilWaitedFor(
                    [&] { return send.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
                if (waited) held.release();
                send.get();
                // Read beside the lock (if it is still held): what sendMessage left in the file.
                const int status = storedStatus(work.path(), text->messageId());
                EXPECT_TRUE(status == MESSAGE_STATUS_NEW || status == MESSAGE_STATUS_DELIVERING)
                    << "the text is not in the file as under way when sendMessage returned: " << status;
                EXPECT_TRUE(waited) << "sendMessage did not wait for the lock";
                EXPECT_EQ(text->status(), MESSAGE_STATUS_DELIVERING);
            } else {
                // Only the wait under test is short (5 s become 50 ms): the time scale ends where
                // the store gives the wait up.
                std::optional<quorvel::platform::ScopedTimeScale> fast;
                fast.emplace(0.01);
                held.whenFirstGivenUp([&fast] { fast.reset(); });
                chat->sendMessage(text, nullptr, sent.message());
                EXPECT_GE(held.givenUp(), 1);
                ASSERT_TRUE(sent.waitFor(1));
                EXPECT_TRUE(drainMain());
                EXPECT_EQ(sent.code(), quorvel::QVError::DATABASE_ERROR) << sent.text();
                EXPECT_EQ(sent.status(), MESSAGE_STATUS_FAILED);
                EXPECT_EQ(text->status(), MESSAGE_STATUS_FAILED);
                EXPECT_EQ(quorvel::test::sqliteCli(work.path() + "/quorvelDB/alice.db",
                                                   "SELECT count(*) FROM message WHERE msgid='" + text->messageId() +
                                                       "';"),
                          "0")
                    << "a row was stored";
            }
        }
        // The automatic login runs and returns.
        ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
        ASSERT_EQ(autoLoginCode(*delegate), 0);
        if (!heldPastTheWait) {
            ASSERT_TRUE(sent.waitFor(1));
            EXPECT_EQ(sent.code(), 0) << sent.text();
            EXPECT_EQ(sent.status(), MESSAGE_STATUS_SUCCEEDED);
        }
        // A send after the login is the marker: what the server holds for bob went out before it.
        Completions marker;
        client->chatManager()->sendMessage(textTo("bob", "marker"), nullptr, marker.message());
        ASSERT_TRUE(marker.waitFor(1));
        ASSERT_EQ(marker.code(), 0) << marker.text();
        EXPECT_EQ(server->queuedItems(kApp, "bob"), queuedBefore + (heldPastTheWait ? 1 : 2));
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(sent.calls(), 1);
        EXPECT_EQ(client->logout(false), nullptr);
        endClient();
        clearStoredState();
    }
}

// The start-up could not open the kept user's store (it is no database): a send made while the
// automatic login runs is stored nowhere, and ends at once with the database error rather than
// wait in memory for the login.
TEST_F(ClientTest, ASendMadeWhileTheAutomaticLoginRunsOverAStoreThatCannotOpenEndsWithADatabaseError) {
    UserDefaults::standard().setString("qvUsername", "alice");
    UserDefaults::standard().setBool("qvAutoLogin", true);
    CredentialStore::standard().setString("qvPassword", kPassword);
    const std::string file = work.path() + "/quorvelDB/alice.db";
    std::filesystem::create_directories(work.path() + "/quorvelDB");
    ASSERT_TRUE(quorvel::test::writeFile(file, std::string(16384, 'x')));
    const size_t queuedBefore = server->queuedItems(kApp, "bob");
    client = makeClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    Completions sent;
    const auto text = textTo("bob", "over a damaged store");
    {
        GlobalQueueHold queued;
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_TRUE(client->isLoggedIn());
        client->chatManager()->sendMessage(text, nullptr, sent.message());
        ASSERT_TRUE(sent.waitFor(1));
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(sent.code(), quorvel::QVError::DATABASE_ERROR) << sent.text();
        EXPECT_EQ(text->status(), MESSAGE_STATUS_FAILED);
    }
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    EXPECT_EQ(autoLoginCode(*delegate), quorvel::QVError::DATABASE_ERROR);
    EXPECT_TRUE(drainMain());
    EXPECT_EQ(sent.calls(), 1);
    EXPECT_EQ(server->queuedItems(kApp, "bob"), queuedBefore);
}

// A kept user's file that still needs its index build (a file an older version wrote) is brought
// up to date off the application's thread: initializeSDKWithOptions only reads it there (the
// build's cost grows with the rows kept: about a second at a million texts). A send made at once
// after it waits for that open and is in the file when it returns.
TEST_F(ClientTest, TheStartUpBuildsAKeptUsersMissingIndexesOffTheApplicationsThread) {
    ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(false));
    std::string file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (entry.path().filename() == "alice.db") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    const std::string indexes =
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('message_msgtime_index', 'message_unread_index', "
        "'message_unfinished_index')";
    ASSERT_EQ(quorvel::test::sqliteCli(file, indexes), "3");
    quorvel::test::sqliteCli(file,
                             "DROP INDEX message_msgtime_index; DROP INDEX message_unread_index; "
                             "DROP INDEX message_unfinished_index;");
    ASSERT_EQ(quorvel::test::sqliteCli(file, indexes), "0");

    quorvel::test::SqliteFileProbe probe;
    // The client, and with it the file, goes before the probe, also when an assertion ends the test.
    struct EndFirst {
        std::function<void()> end;
        ~EndFirst() { end(); }
    } endFirst{[this] {
        if (client && client->isLoggedIn()) client->logout(false);
        endClient();
    }};
    const auto self = std::this_thread::get_id();
    using Op = quorvel::test::SqliteFileProbe::Op;
    client = makeClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    Completions sent;
    {
        // The automatic login stays queued until the hold opens.
        GlobalQueueHold queued;
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        EXPECT_EQ(probe.count(Op::WRITE, "/alice.db", self), 0) << "the start-up wrote the file on its caller's thread";
        EXPECT_EQ(probe.count(Op::WRITE, "/alice.db-wal", self), 0)
            << "the start-up wrote the file's log on its caller's thread";
        EXPECT_EQ(probe.count(Op::SYNC, "/alice.db", self), 0) << "the start-up synced the file on its caller's thread";
        ASSERT_TRUE(client->isLoggedIn());
        auto text = textTo("bob", "right after start-up");
        client->chatManager()->sendMessage(text, nullptr, sent.message());
        const int status = storedStatus(work.path(), text->messageId());
        EXPECT_TRUE(status == MESSAGE_STATUS_NEW || status == MESSAGE_STATUS_DELIVERING)
            << "the text is not in the file as under way when sendMessage returned: " << status;
    }
    ASSERT_TRUE(delegate->waitFor("autoLogin:"));
    EXPECT_EQ(autoLoginCode(*delegate), 0);
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_EQ(sent.code(), 0) << sent.text();
    // Built, on another thread.
    EXPECT_EQ(quorvel::test::sqliteCli(file, indexes), "3");
    EXPECT_GT(probe.count(Op::WRITE, "/alice.db-wal", self, false), 0);
}

// The chat manager's other calls made while the automatic login of start-up runs are not refused
// as "not logged in" either: they run once that login has returned.
TEST_F(ClientTest, ChatCallsMadeWhileTheAutomaticLoginRunsRunOnceThatLoginReturns) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    endClient();
    ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));

    client = makeClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    struct Call {
        const char* name;
        std::function<void(IQVChatManager&, Completions&)> make;
    } calls[] = {
        {"resend",
         [](IQVChatManager& chat, Completions& done) { chat.resendMessage(textTo("bob", "again"), nullptr, done.message()); }},
        {"read receipt",
         [](IQVChatManager& chat, Completions& done) {
             auto received = QVMessage::initWithConversationID("bob", "bob", "alice",
                                                               QVTextMessageBody::initWithText("hi"), std::nullopt);
             received->setDirection(DIRECTION_RECEIVE);
             chat.sendMessageReadAck(received, done.message());
         }},
        {"history from the server",
         [](IQVChatManager& chat, Completions& done) {
             chat.asyncFetchHistoryMessagesFromServer("bob", 0, "", 10, done.history());
         }},
        {"delete a conversation",
         [](IQVChatManager& chat, Completions& done) {
             chat.deleteConversations({}, false, done.error());
         }},
    };
    std::vector<std::unique_ptr<Completions>> done;
    {
        GlobalQueueHold queued;
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_TRUE(client->isLoggedIn());
        auto chat = client->chatManager();
        ASSERT_NE(chat, nullptr);
        for (const Call& call : calls) {
            done.push_back(std::make_unique<Completions>());
            call.make(*chat, *done.back());
        }
    }
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    EXPECT_EQ(autoLoginCode(*delegate), 0);
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        ASSERT_TRUE(done[i]->waitFor(1));
        EXPECT_EQ(done[i]->code(), 0) << done[i]->text();
    }
    EXPECT_TRUE(drainMain());
    for (const auto& d : done) EXPECT_EQ(d->calls(), 1);
}

// The contact, group, chat-room and push calls, and the chat manager's blocking reads, made while
// the automatic login of start-up runs are not refused as "not logged in" either (the user reads
// as logged in): a form with a completion is held and runs once that login has returned, a
// blocking form waits for it on its caller's thread and then runs. A login that fails ends each
// of them, once, with that login's error (a blocking read that gives no error returns nothing).
TEST_F(ClientTest, ManagerCallsMadeWhileTheAutomaticLoginRunsRunOnceThatLoginReturns) {
    using Report = std::function<void(std::shared_ptr<QVError>)>;
    // What a blocking read reports when it returned nothing.
    const auto nothing = [] { return QVError::errorWithDescription("returned nothing", -2); };
    struct Call {
        const char* name;
        bool blocking;
        bool givesError;  // else it reports only whether it returned something
        std::function<void(QVClient&, Report)> make;
    };
    const Call calls[] = {
        {"contact request", false, true,
         [](QVClient& c, Report done) {
             c.contactManager()->addContact("bob", "hello", [done](std::string, std::shared_ptr<QVError> e) { done(e); });
         }},
        {"contact list from the server", false, true,
         [](QVClient& c, Report done) {
             c.contactManager()->getContactsFromServerWithCompletion(
                 [done](std::optional<IQVContactManager::Names>, std::shared_ptr<QVError> e) { done(e); });
         }},
        {"contact list (blocking)", true, false,
         [nothing](QVClient& c, Report done) { done(c.contactManager()->getContacts() ? nullptr : nothing()); }},
        {"contact list from the server (blocking)", true, true,
         [](QVClient& c, Report done) {
             std::shared_ptr<QVError> e;
             c.contactManager()->getContactsFromServerWithError(&e);
             done(e);
         }},
        {"group creation", false, true,
         [](QVClient& c, Report done) {
             c.groupManager()->createGroupWithSubject("early", "made at start-up", {}, "", nullptr,
                                                      [done](IQVGroupManager::Group, std::shared_ptr<QVError> e) { done(e); });
         }},
        {"joined groups (blocking)", true, true,
         [](QVClient& c, Report done) {
             std::shared_ptr<QVError> e;
             c.groupManager()->getJoinedGroupsFromServerWithPage(1, 20, &e);
             done(e);
         }},
        {"chat-room list", false, true,
         [](QVClient& c, Report done) {
             c.roomManager()->getAllChatroomsFromServerWithCompletion(
                 [done](IQVChatroomManager::Rooms, std::shared_ptr<QVError> e) { done(e); });
         }},
        {"chat-room page (blocking)", true, true,
         [](QVClient& c, Report done) {
             std::shared_ptr<QVError> e;
             c.roomManager()->getChatroomsFromServerWithPage(1, 20, &e);
             done(e);
         }},
        {"all conversations (blocking)", true, false,
         [nothing](QVClient& c, Report done) { done(c.chatManager()->getAllConversations() ? nullptr : nothing()); }},
        {"delete conversations (blocking)", true, false,
         [nothing](QVClient& c, Report done) { done(c.chatManager()->deleteConversations({}, false) ? nullptr : nothing()); }},
        {"push options", false, true,
         [](QVClient& c, Report done) {
             c.getPushNotificationOptionsFromServerWithCompletion(
                 [done](std::shared_ptr<QVPushOptions>, std::shared_ptr<QVError> e) { done(e); });
         }},
        {"push options (blocking)", true, true,
         [](QVClient& c, Report done) {
             std::shared_ptr<QVError> e;
             c.getPushOptionsFromServerWithError(&e);
             done(e);
         }},
    };
    const int blocking = static_cast<int>(std::count_if(std::begin(calls), std::end(calls),
                                                        [](const Call& call) { return call.blocking; }));
    for (const bool loginFails : {false, true}) {
        SCOPED_TRACE(loginFails ? "the login fails (a wrong kept password)" : "the login returns");
        ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(loginFails));
        quorvel::test::LogLines log;
        const int waitingBefore = log.count("a request waits for the automatic login");
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        std::vector<std::unique_ptr<Completions>> done;
        std::vector<std::thread> callers;
        {
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold queued;
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(client->isLoggedIn());
            for (const Call& call : calls) {
                done.push_back(std::make_unique<Completions>());
                Report report = done.back()->error();
                if (call.blocking) {
                    callers.emplace_back([&call, report, c = client] { call.make(*c, report); });
                } else {
                    call.make(*client, report);
                }
            }
            // Each blocking call waits for the login (none has returned: the login is queued).
            EXPECT_TRUE(eventually(
                [&] { return log.count("a request waits for the automatic login") - waitingBefore >= blocking; }));
            EXPECT_TRUE(drainMain());
            for (size_t i = 0; i < done.size(); ++i) {
                EXPECT_EQ(done[i]->calls(), 0) << calls[i].name << " ended with " << done[i]->code() << " "
                                               << done[i]->text() << " before the automatic login ran";
            }
        }
        for (auto& caller : callers) caller.join();
        ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
        const int loginCode = autoLoginCode(*delegate);
        EXPECT_EQ(loginCode != 0, loginFails);
        for (size_t i = 0; i < done.size(); ++i) {
            SCOPED_TRACE(calls[i].name);
            ASSERT_TRUE(done[i]->waitFor(1));
            if (!loginFails) {
                EXPECT_EQ(done[i]->code(), 0) << done[i]->text();
            } else if (calls[i].givesError) {
                EXPECT_EQ(done[i]->code(), loginCode) << done[i]->text();
            } else {
                EXPECT_NE(done[i]->code(), 0);
            }
        }
        EXPECT_TRUE(drainMain());
        for (const auto& d : done) EXPECT_EQ(d->calls(), 1);
        if (client->isLoggedIn()) {
            EXPECT_EQ(client->logout(false), nullptr);
        }
        endClient();
        clearStoredState();
    }
}
// The call delegate's ends, as "<call id>:<reason>".
class CallEnds : public QVCallManagerDelegate {
public:
    void callDidEnd(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError>) override {
        std::lock_guard<std::mutex> g(mutex_);
        ends_.push_back(s->callId() + ":" + std::to_string(reason));
    }
    bool heard(const std::string& end) {
        return eventually([&] {
            std::lock_guard<std::mutex> g(mutex_);
            return std::find(ends_.begin(), ends_.end(), end) != ends_.end();
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ends_;
};

// A call started while the automatic login of start-up runs (the user reads as logged in, the core
// has no login yet) is not refused as "not logged in": startCall holds it and places it once that
// login has returned (its completion then gives the call), and the blocking form waits for that
// login on its caller's thread. A login that fails ends it, once, with that login's error, and a
// logout in between with 201; either way no call request reaches the server.
TEST_F(ClientTest, ACallStartedWhileTheAutomaticLoginRunsIsPlacedOnceThatLoginReturns) {
    enum class Then { Returns, Fails, LogoutFirst };
    struct Case {
        const char* name;
        bool blocking;  // the deprecated blocking form, else startCall
        Then then;
    } cases[] = {{"startCall, the login returns", false, Then::Returns},
                 {"startCall, the login fails (a wrong kept password)", false, Then::Fails},
                 {"startCall, a logout while the login is queued", false, Then::LogoutFirst},
                 {"blocking, the login returns", true, Then::Returns},
                 {"blocking, the login fails (a wrong kept password)", true, Then::Fails},
                 {"blocking, a logout while the login is queued", true, Then::LogoutFirst}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(keepAlicesLogin(c.then == Then::Fails));
        quorvel::test::LogLines log;
        const int waitingBefore = log.count("a request waits for the automatic login");
        const uint64_t requestsBefore = server->call().answeredRequests();
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        auto ends = std::make_shared<CallEnds>();
        apitest::Counter done;
        std::mutex resultLock;
        std::shared_ptr<QVCallSession> call;
        std::shared_ptr<QVError> error;
        auto report = [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
            {
                std::lock_guard<std::mutex> g(resultLock);
                call = std::move(s);
                error = std::move(e);
            }
            done.add();
        };
        std::thread caller;
        {
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold queued;
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            ASSERT_TRUE(client->isLoggedIn());
            auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
            ASSERT_NE(calls, nullptr);
            calls->addDelegate(ends);
            if (c.blocking) {
                caller = std::thread([calls, report] {
                    std::shared_ptr<QVError> e;
                    auto s = calls->makeVoiceCall("bob", &e);
                    report(s, e);
                });
                // It waits for the login (none has returned: the login is queued).
                EXPECT_TRUE(eventually(
                    [&] { return log.count("a request waits for the automatic login") - waitingBefore >= 1; }));
            } else {
                calls->startCall(0, "bob", "", report);
            }
            EXPECT_TRUE(drainMain());
            EXPECT_EQ(done.count(), 0) << "ended with " << (error ? error->code() : 0) << " "
                                       << (error ? error->errorDescription() : "") << " before the automatic login ran";
            if (c.then == Then::LogoutFirst) {
                ASSERT_EQ(client->logout(false), nullptr);
            }
        }
        ASSERT_TRUE(done.waitFor(1));
        if (caller.joinable()) caller.join();
        ASSERT_TRUE(c.then == Then::LogoutFirst || delegate->waitFor("didAutoLogin:"));
        std::shared_ptr<QVCallSession> placed;
        std::shared_ptr<QVError> failed;
        {
            std::lock_guard<std::mutex> g(resultLock);
            placed = call;
            failed = error;
        }
        switch (c.then) {
            case Then::Returns:
                EXPECT_EQ(autoLoginCode(*delegate), 0);
                EXPECT_EQ(failed ? failed->code() : 0, 0) << (failed ? failed->errorDescription() : "");
                EXPECT_NE(placed, nullptr);
                // The server answered its call request: bob is offline, so the call ends as such.
                EXPECT_TRUE(eventually([&] { return server->call().answeredRequests() == requestsBefore + 1; }));
                if (placed) {
                    EXPECT_TRUE(ends->heard(placed->callId() + ":6"));
                }
                break;
            case Then::Fails:
                EXPECT_NE(autoLoginCode(*delegate), 0);
                EXPECT_EQ(placed, nullptr);
                EXPECT_EQ(failed ? failed->code() : 0, autoLoginCode(*delegate))
                    << (failed ? failed->errorDescription() : "");
                break;
            case Then::LogoutFirst:
                EXPECT_EQ(placed, nullptr);
                EXPECT_EQ(failed ? failed->code() : 0, 201) << (failed ? failed->errorDescription() : "");
                break;
        }
        if (c.then != Then::Returns) {
            // Nothing of it reached the server.
            EXPECT_TRUE(drainMain());
            EXPECT_EQ(server->call().answeredRequests(), requestsBefore);
        }
        EXPECT_TRUE(drainMain());
        EXPECT_EQ(done.count(), 1);
        if (client->isLoggedIn()) {
            EXPECT_EQ(client->logout(false), nullptr);
        }
        endClient();
        clearStoredState();
    }
}

// A logout while a conference request waits for the automatic login of start-up ends the request
// with the error of an ended login; no request goes out (none without a token).
TEST_F(ClientTest, ALogoutWhileAConferenceRequestWaitsForTheAutomaticLoginEndsTheRequest) {
    quorvel::test::LogLines log;
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    endClient();
    ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));

    client = makeClient();
    auto factory = std::make_shared<GatedLoginFactory>();
    QVClientSeam::setManagerFactory(*client, factory);
    GlobalQueueHold queued;
    ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
    ASSERT_NE(factory->database, nullptr);
    factory->database->holdNextLoginAtOpen();
    std::thread caller;
    struct EndAtExit {
        GatedLoginDatabase& database;
        std::thread& caller;
        ~EndAtExit() {
            database.release.open();
            if (caller.joinable()) caller.join();
        }
    } endAtExit{*factory->database, caller};
    auto conference = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
    ASSERT_NE(conference, nullptr);
    queued.open();
    // The automatic login has begun and opens the user's database.
    ASSERT_TRUE(factory->database->entered.waitFor(1));
    server->confRest().clearRequests();
    auto joined = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto result = joined->get_future();
    conference->joinConferenceWithConfId("no-such-conference", "pw",
                                         [joined](std::shared_ptr<QVCallConference>, std::shared_ptr<QVError> e) {
                                             joined->set_value({e ? e->code() : 0, e ? e->errorDescription() : ""});
                                         });
    ASSERT_TRUE(eventually([&] { return log.contains("a request waits for the automatic login"); }));
    // The logout has begun (it waits for the automatic login); then the login's answer comes.
    const uint64_t callsBefore = QVClientSeam::loginCalls(*client);
    std::shared_ptr<QVError> loggedOut = std::make_shared<QVError>("not returned", -1);
    caller = std::thread([&] { loggedOut = client->logout(false); });
    ASSERT_TRUE(eventually([&] { return QVClientSeam::loginCalls(*client) > callsBefore; }));
    factory->database->release.open();
    caller.join();
    EXPECT_EQ(loggedOut, nullptr);
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const auto [code, text] = result.get();
    EXPECT_EQ(code, 201) << text;
    EXPECT_EQ(text, "The login of this operation has ended");
    EXPECT_EQ(server->confRest().requests().size(), 0u) << "a request went out after the logout";
    EXPECT_FALSE(client->isLoggedIn());
}

TEST_F(ClientTest, ArgumentsAreCheckedInOrder) {
    struct Case {
        const char* name;
        bool started;
        bool reachable;
        std::string user;
        std::string secret;
        bool token;
        int code;
        const char* text;
    } cases[] = {
        {"not started", false, true, "alice", kPassword, false, 1, "SDK has not initialize."},
        {"blank name", true, true, " \n\t", kPassword, false, 101, "User name is illegal."},
        {"blank password", true, true, "alice", "  ", false, 102, "Password is illegal."},
        {"blank token", true, true, "alice", "\n", true, 104, "Token is illegal."},
        {"no network", true, false, "carol", "pw", false, 2, "Network unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client = makeClient(c.reachable);
        if (c.started) {
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        }
        auto login = c.token ? client->loginWithUsernameToken(c.user, c.secret)
                             : client->loginWithUsernamePassword(c.user, c.secret);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->code(), c.code);
        EXPECT_EQ(login->errorDescription(), c.text);
        if (!c.token) {
            auto registration = client->registerWithUsername(c.user, c.secret);
            ASSERT_NE(registration, nullptr);
            EXPECT_EQ(registration->code(), c.code);
        }
        EXPECT_FALSE(client->isLoggedIn());
        endClient();
    }
    // Registration without network never reached the server.
    EXPECT_FALSE(server->createAccount(kApp, "dave", "pw") == false);
    EXPECT_TRUE(server->devices(kApp, "carol").empty());
    client = makeClient();
    EXPECT_EQ(client->logout(false)->code(), 1);
}

TEST_F(ClientTest, AFailingUnbindKeepsTheUserLoggedIn) {
    startedClient();
    ASSERT_TRUE(client->options()->isAutoLogin());
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    server->push().queueFault(500, R"({"error":"internal"})");
    auto error = client->logout(true);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), "alice");
    EXPECT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
    EXPECT_TRUE(client->isConnected() || eventually([&] { return client->isConnected(); }));
    // Logging out without the unbind still works.
    EXPECT_EQ(client->logout(false), nullptr);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
}

// The login's preload reads the conversation list on a thread of its own: the login returns
// without having read it, and the list the application asks for afterwards is the preload's
// (or waits for it), with every stored conversation and its counts.
TEST_F(ClientTest, TheLoginPreloadsTheConversationListOffTheCallersThread) {
    startedClient();
    // A first login makes the store; twenty conversations of a hundred messages each (every
    // third one unread) are written into it directly.
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_EQ(client->logout(false), nullptr);
    const std::string filled = fillAlicesStore(work.path(), 20, 2000, "x % 3 <> 0");
    ASSERT_TRUE(filled.empty()) << filled;

    // The whole conversation table is read by the list alone.
    auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(QVClientSeam::coreClient(*client)->getDatabase());
    ASSERT_NE(database, nullptr);
    std::mutex lock;
    std::vector<std::thread::id> readers;
    database->traceStatements([&](const std::string& statement) {
        if (statement != "SELECT * FROM conversation") return;
        std::lock_guard<std::mutex> g(lock);
        readers.push_back(std::this_thread::get_id());
    });
    // The observer goes before what it records into, also when an assertion ends the test early.
    struct TraceOff {
        std::shared_ptr<quorvel::QVDatabase> database;
        ~TraceOff() { database->traceStatements(nullptr); }
    } traceOff{database};
    auto onThisThread = [&] {
        std::lock_guard<std::mutex> g(lock);
        return std::count(readers.begin(), readers.end(), std::this_thread::get_id());
    };
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_EQ(onThisThread(), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return !readers.empty();
    }));
    const auto conversations = client->chatManager()->getAllConversations();
    EXPECT_EQ(onThisThread(), 0);
    ASSERT_TRUE(conversations.has_value());
    ASSERT_EQ(conversations->size(), 20u);
    for (const auto& c : *conversations) {
        const int peer = std::stoi(c->conversationId().substr(4));
        int unread = 0;
        for (int x = peer; x < 2000; x += 20) unread += x % 3 == 0;
        EXPECT_EQ(c->unreadMessagesCount(), unread) << c->conversationId();
    }
}

// A store damaged beyond its first page opens and the login goes through, but the conversation
// list cannot be read whole (the latest rows lie on damaged pages): the list is none, as often as
// the application asks, rather than conversations without their latest messages.
TEST_F(ClientTest, TheConversationListOfAStoreThatCannotBeReadWholeIsNone) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_EQ(client->logout(false), nullptr);
    const std::string filled = fillAlicesStore(work.path(), 20, 2000, "1");
    ASSERT_TRUE(filled.empty()) << filled;
    std::string file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (entry.path().filename() == "alice.db") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    const std::string damaged = quorvel::test::damageLeafPages(file, "message");
    ASSERT_TRUE(damaged.empty()) << damaged;

    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        const auto conversations = client->chatManager()->getAllConversations();
        EXPECT_FALSE(conversations.has_value()) << conversations->size() << " conversations";
    }
}

// The blocking conversation list asked for while the automatic login of start-up runs waits for
// that login and then holds every stored conversation: the list is read once the login has
// returned, and a list not loaded yet (the login's preload comes after its return) is loaded from
// the user's database by the call itself.
TEST_F(ClientTest, TheConversationListAskedForDuringTheAutomaticLoginHoldsEveryStoredConversation) {
    // An earlier run of the application logged in with automatic login on and exited; its
    // database holds five conversations with two messages each.
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    endClient();
    ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
    const std::string filled = fillAlicesStore(work.path(), 5, 10, "1");
    ASSERT_TRUE(filled.empty()) << filled;

    quorvel::test::LogLines log;
    client = makeClient();
    auto factory = std::make_shared<GatedLoginFactory>();  // holds the login at the server's answer
    QVClientSeam::setManagerFactory(*client, factory);
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
    ASSERT_NE(factory->database, nullptr);
    struct ReleaseAtExit {
        GatedLoginDatabase& database;
        ~ReleaseAtExit() { database.release.open(); }
    } releaseAtExit{*factory->database};
    ASSERT_TRUE(factory->database->entered.waitFor(1));
    auto chat = client->chatManager();
    auto listed = std::async(std::launch::async, [chat] { return chat->getAllConversations(); });
    // The call waits for the login, which the hold keeps from returning.
    ASSERT_TRUE(eventually([&] { return log.contains("a request waits for the automatic login"); }));
    EXPECT_NE(listed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    factory->database->release.open();
    ASSERT_EQ(listed.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const auto conversations = listed.get();
    ASSERT_TRUE(conversations.has_value());
    std::vector<std::string> ids;
    for (const auto& c : *conversations) {
        ids.push_back(c->conversationId());
        EXPECT_EQ(c->latestMessage() ? c->latestMessage()->messageId() : std::string(),
                  "m" + std::to_string(5 + std::stoi(c->conversationId().substr(4))))
            << c->conversationId();
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"peer0", "peer1", "peer2", "peer3", "peer4"}));
    ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
    EXPECT_EQ(autoLoginCode(*delegate), 0);
}

TEST_F(ClientTest, TheConferenceManagerGetsTheCredentialsOfTheLoggedInUserOnly) {
    startedClient();
    auto conference = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference->username(), "");  // read before any login: nothing handed over
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_EQ(conference->appkey(), kApp);
    EXPECT_EQ(conference->username(), "alice");
    EXPECT_TRUE(conference->hasToken());
    ASSERT_EQ(client->logout(false), nullptr);
    EXPECT_EQ(conference->username(), "");
    EXPECT_FALSE(conference->hasToken());
}

// A conference request carries the login's token as it is when the request is made: also when the
// manager was taken while the automatic login of start-up was still queued (the application adds
// its delegates then), and after the login got a new token.
TEST_F(ClientTest, ConferenceRequestsCarryTheCurrentTokenOfTheLogin) {
    struct Case {
        const char* name;
        bool automatic;  // else a password login, then a new token
    } cases[] = {{"manager taken while the automatic login is queued", true},
                 {"a new token after a password login", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<Delegate>();
        std::shared_ptr<QVConferenceManager> conference;
        if (c.automatic) {
            // An earlier run of the application logged in with automatic login on and exited.
            startedClient();
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            endClient();
            ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
            // The automatic login stays queued until the hold opens.
            GlobalQueueHold gate;
            client = makeClient();
            client->addDelegate(delegate);
            ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
            conference = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
            gate.open();
            ASSERT_TRUE(delegate->waitFor("didAutoLogin:"));
            const auto calls = delegate->calls();
            ASSERT_NE(std::find(calls.begin(), calls.end(), "autoLogin:0"), calls.end());
        } else {
            startedClient();
            conference = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            const std::string first = coreToken(*client);
            std::string renewed;
            ASSERT_EQ(QVClientSeam::coreClient(*client)->getUserToken(renewed, true)->mErrorCode, 0);
            ASSERT_NE(renewed, first);
        }
        ASSERT_NE(conference, nullptr);
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
        const std::string token = coreToken(*client);
        ASSERT_FALSE(token.empty());

        // A conference that does not exist: the server answers only a request it accepts as this
        // user's with "no such conference" (401 would give 202).
        server->confRest().clearRequests();
        auto result = joinNoSuchConference(*conference);
        ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_NE(result.get(), 202);
        const auto requests = server->confRest().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find(token), std::string::npos) << "the request did not carry the current token";
        EXPECT_EQ(client->logout(false), nullptr);
        endClient();
        clearStoredState();
    }
}

TEST_F(ClientTest, TheNetworkIsWatchedAfterALogoutForTheNextLogin) {
    startedClient();
    EXPECT_TRUE(flags->watching());
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_EQ(client->logout(false), nullptr);
    EXPECT_TRUE(flags->watching());
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_TRUE(flags->watching());
}

TEST_F(ClientTest, ANetworkChangeReachesTheCore) {
    startedClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_TRUE(delegate->waitFor("state:0"));
    flags->set(0);  // the network goes away: the core drops the link
    ASSERT_TRUE(delegate->waitFor("state:1"));
    EXPECT_TRUE(eventually([&] { return !client->isConnected(); }));
    EXPECT_TRUE(client->isLoggedIn());
    flags->set(quorvel::platform::kReachabilityReachable);  // and comes back: the core reconnects
    EXPECT_TRUE(delegate->waitFor("state:0", 2));
}

TEST_F(ClientTest, CompletionsRunOnceOnTheMainQueue) {
    startedClient();
    apitest::Counter done;
    std::vector<std::string> seen;
    std::mutex lock;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(what + (DispatchQueue::main()->isCurrent() ? "@main" : "@other"));
        done.add();
    };
    client->registerWithUsername("carol", "carol-pw", [&](const std::string& name, std::shared_ptr<QVError> e) {
        note("register:" + name + ":" + (e ? std::to_string(e->code()) : "0"));
    });
    ASSERT_TRUE(done.waitFor(1));
    client->loginWithUsernamePasswordCompletion(" carol ", "carol-pw", [&](const std::string& name, std::shared_ptr<QVError> e) {
        note("login:" + name + ":" + (e ? std::to_string(e->code()) : "0"));
    });
    ASSERT_TRUE(done.waitFor(2));
    client->logout(false, [&](std::shared_ptr<QVError> e) { note(std::string("logout:") + (e ? "error" : "0")); });
    ASSERT_TRUE(done.waitFor(3));
    ASSERT_TRUE(drainMain());
    EXPECT_EQ(seen, (std::vector<std::string>{"register:carol:0@main", "login: carol :0@main", "logout:0@main"}));
}

// The id of a group or chat room is its address: the local server refuses a user of that name, and
// the application hears 205 (illegal argument). Other names of digits only (phone numbers) register.
TEST_F(ClientTest, ARegistrationUnderAGroupsIdIsRefused) {
    startedClient();
    const std::string group = server->groups().createGroup(kApp, false, "alice", {}, "g");
    ASSERT_FALSE(group.empty());
    auto registration = client->registerWithUsername(group, "pw");
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->code(), 205);
    EXPECT_FALSE(server->accounts().exists(kApp, group));
    for (const std::string& name : {std::string("42"), std::string("4915112345678"), std::string("carol42")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client->registerWithUsername(name, "pw"), nullptr);
        EXPECT_TRUE(server->accounts().exists(kApp, name));
    }
}

// --- account events and the ping ---

TEST_F(ClientTest, AccountEventsRaisedByTheServerClearTheClientState) {
    struct Case {
        const char* name;
        std::function<void(LocalServer&)> act;
        const char* event;
    } cases[] = {
        {"login on another device",
         [](LocalServer& s) { EXPECT_EQ(s.endSessions(kApp, "alice", "", 2), 1); }, "otherDevice"},
        {"removed", [](LocalServer& s) { EXPECT_EQ(s.endSessions(kApp, "alice", "", 1), 1); }, "removed"},
        {"kicked", [](LocalServer& s) { EXPECT_EQ(s.endSessions(kApp, "alice", "", 4), 1); }, "forced:"},
        {"password changed", [](LocalServer& s) { EXPECT_TRUE(s.changePassword(kApp, "alice", kPassword)); },
         "forced:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        ASSERT_TRUE(delegate->waitFor("state:0"));
        c.act(*server);
        ASSERT_TRUE(delegate->waitFor(c.event));
        // The login's state was cleaned up before any delegate heard of the end.
        EXPECT_FALSE(client->isLoggedIn());
        EXPECT_FALSE(client->currentUsername());
        EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
        EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
        EXPECT_FALSE(client->options()->isAutoLogin());
        // The rest of the clean-up (the timers, the login's conferences) follows on a worker.
        EXPECT_TRUE(eventually([&] { return !QVClientSeam::pingRunning(*client); }));
        for (const auto& call : delegate->calls()) {
            EXPECT_NE(call, "state:1");
        }
        endClient();
        clearStoredState();
    }
}

// The application's delegate runs on a queue of its own and logs in again as soon as it hears that
// the server ended the login. The client's own clean-up of that end runs on the main queue, here
// after the new login: it leaves the new login alone (logged in, its user and kept login kept).
TEST_F(ClientTest, TheCleanUpOfALoginTheServerEndedLeavesALoginMadeSinceAlone) {
    startedClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate, DispatchQueue::createSerial("test.client.own"));
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_TRUE(delegate->waitFor("state:0"));

    // The main queue is held until the new login has returned.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    apitest::Counter holding;
    DispatchQueue::main()->async([&holding, open] {
        holding.add();
        open.wait();
    });
    ASSERT_TRUE(holding.waitFor(1));
    ASSERT_EQ(server->endSessions(kApp, "alice", "", 1), 1);  // the account is removed
    ASSERT_TRUE(delegate->waitFor("removed"));
    EXPECT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    gate.set_value();
    ASSERT_TRUE(drainMain());

    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername().value_or(""), "alice");
    // The end switched automatic login off before the delegates heard of it, and the application
    // did not turn it on again: the new login keeps nothing for the next start.
    EXPECT_FALSE(client->options()->isAutoLogin());
    EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
    EXPECT_TRUE(eventually([&] { return QVClientSeam::pingRunning(*client); }));
    endClient();
    clearStoredState();
}

// A login the server ended, made again at once by an application that turns automatic login on
// for it: the setting and the kept login of the new login stand, whichever queue the application
// hears the end on and whenever the library's own work on the main queue runs. (The application's
// delegate sets the setting; the main queue, held until then, runs before the new login.)
TEST_F(ClientTest, ASettingMadeOnTheServersEndOfALoginStandsForTheNextLogin) {
    for (const bool ownQueue : {true, false}) {
        SCOPED_TRACE(ownQueue ? "delegate on a queue of the application's own" : "delegate on the main queue");
        auto options = privateOptions();
        options->setIsAutoLogin(false);
        startedClient(options);
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate, DispatchQueue::createSerial("test.client.own"));
        // The application's own reaction to the end: automatic login on, and a login at once.
        struct Reaction : QVClientDelegate {
            std::shared_ptr<QVClient> client;
            bool login = false;
            apitest::Counter settingMade;
            std::promise<int> relogged;
            void userAccountDidRemoveFromServer() override {
                client->options()->setIsAutoLogin(true);
                settingMade.add();
                if (!login) return;
                client->loginWithUsernamePasswordCompletion(
                    "alice", kPassword,
                    [this](const std::string&, std::shared_ptr<QVError> e) { relogged.set_value(e ? e->code() : 0); });
            }
        };
        auto reaction = std::make_shared<Reaction>();
        reaction->client = client;
        reaction->login = !ownQueue;
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        ASSERT_TRUE(delegate->waitFor("state:0"));
        ASSERT_TRUE(drainMain());
        EXPECT_FALSE(client->isAutoLogin());

        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        if (ownQueue) {
            client->addDelegate(reaction, DispatchQueue::createSerial("test.client.reaction"));
            // The main queue is held until the application has made its setting.
            apitest::Counter holding;
            DispatchQueue::main()->async([&holding, open] {
                holding.add();
                open.wait();
            });
            ASSERT_TRUE(holding.waitFor(1));
        } else {
            client->addDelegate(reaction, nullptr);
        }
        ASSERT_EQ(server->endSessions(kApp, "alice", "", 1), 1);  // the account is removed
        ASSERT_TRUE(reaction->settingMade.waitFor(1));
        int relogin = -1;
        if (ownQueue) {
            gate.set_value();
            ASSERT_TRUE(drainMain());
            auto error = client->loginWithUsernamePassword("alice", kPassword);
            relogin = error ? error->code() : 0;
        } else {
            auto result = reaction->relogged.get_future();
            ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            relogin = result.get();
        }
        EXPECT_EQ(relogin, 0);
        ASSERT_TRUE(drainMain());
        EXPECT_TRUE(client->isLoggedIn());
        EXPECT_EQ(client->currentUsername().value_or(""), "alice");
        EXPECT_TRUE(client->options()->isAutoLogin());
        EXPECT_TRUE(client->isAutoLogin());
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername").value_or(""), "alice");
        EXPECT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
        client->removeDelegate(reaction);
        reaction->client.reset();
        if (client->isLoggedIn()) client->logout(false);
        endClient();
        clearStoredState();
    }
}

// A chat server that takes connections and never answers: a login to it waits for its bound.
class SilentChatServer {
public:
    SilentChatServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no silent listener";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentChatServer() {
        for (int fd : accepted_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // Waits until a connection has come (and keeps it open, unanswered).
    bool waitForConnection() {
        return eventually([&] {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return false;
            accepted_.push_back(fd);
            return true;
        });
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// A logout, or an explicit login that fails, made while the automatic login of start-up waits for
// a silent chat server, overtakes it at once: it returns without waiting out that login's bound
// (some 40 s), the automatic login gives way and reports nothing, and nobody reads as logged in.
TEST_F(ClientTest, ALogoutOrAFailedLoginOvertakesTheAutomaticLoginWaitingForTheServer) {
    struct Case {
        const char* name;
        bool logout;  // else a login with a wrong password
        int result;
        std::optional<std::string> storedName;
    } cases[] = {{"logout", true, 0, std::nullopt}, {"failed login", false, 202, "alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::test::LogLines log;
        keepAlicesLogin(false);
        SilentChatServer silent;
        auto options = privateOptions();
        options->setChatPort(silent.port());
        client = makeClient();
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
        // The automatic login has connected and waits for the login's answer.
        ASSERT_TRUE(silent.waitForConnection());
        auto returned = std::async(std::launch::async, [&] {
            auto error = c.logout ? client->logout(false) : client->loginWithUsernamePassword("alice", "wrong-pw");
            return error ? error->code() : 0;
        });
        // Far below the automatic login's own bound: a call that waited it out fails here.
        ASSERT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(returned.get(), c.result);
        ASSERT_TRUE(eventually([&] { return log.contains("automatic login gives way"); }));
        EXPECT_TRUE(drainMain());
        for (const auto& call : delegate->calls()) EXPECT_EQ(call.find("utoLogin:"), std::string::npos) << call;
        EXPECT_FALSE(client->isLoggedIn());
        EXPECT_EQ(client->currentUsername(), std::nullopt);
        EXPECT_FALSE(QVClientSeam::coreClient(*client)->isLoggedIn());
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername"), c.storedName);
        EXPECT_EQ(CredentialStore::standard().stringForKey("qvToken").has_value(), c.storedName.has_value());
        endClient();
        clearStoredState();
    }
}

// Counts the pongs the core receives.
class Pongs : public quorvel::QVConnectionListener {
public:
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<quorvel::QVError>) override {}
    void onPong() override { count.add(); }
    apitest::Counter count;
};

TEST_F(ClientTest, PingsEvery180SecondsWhileConnectedAndNotAfterADisconnect) {
    startedClient();
    auto delegate = std::make_shared<Delegate>();
    client->addDelegate(delegate);
    Pongs pongs;
    QVClientSeam::coreClient(*client)->addConnectionListener(&pongs);
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_TRUE(delegate->waitFor("state:0"));
    ASSERT_TRUE(drainMain());
    EXPECT_TRUE(QVClientSeam::pingRunning(*client));
    // At this scale 180 s take 0.36 s; the connection event restarts the timer under it.
    const int before = pongs.count.count();
    Clock::setTimeScale(0.002);
    DispatchQueue::main()->async([this] { client->connectionStateDidChange(QVConnectionConnected); });
    const bool pinged = pongs.count.waitFor(before + 2);
    Clock::setTimeScale(1.0);
    EXPECT_TRUE(pinged);
    server->suspendChat();
    ASSERT_TRUE(delegate->waitFor("state:1"));
    ASSERT_TRUE(drainMain());
    EXPECT_FALSE(QVClientSeam::pingRunning(*client));
    QVClientSeam::coreClient(*client)->removeConnectionListener(&pongs);
    std::string error;
    EXPECT_TRUE(server->resumeChat(&error)) << error;
}

// --- device token ---

TEST_F(ClientTest, ADeviceTokenGivenBeforeLoginIsReportedOnceAndBoundAtLogin) {
    startedClient();
    const std::vector<uint8_t> raw = {0x0a, 0xbc, 0xff, 0x00, 0x12};
    auto error = client->bindDeviceToken(raw);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 201);
    EXPECT_EQ(UserDefaults::standard().stringForKey("qvDeviceToken"), "0abcff0012");
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    auto settings = server->push().settings(kApp, "alice");
    EXPECT_EQ(settings.deviceToken, "0abcff0012");
    EXPECT_EQ(settings.notifierName, "cert-1");
    EXPECT_TRUE(QVClientSeam::deviceTokenBound(*client));

    // The same token again: no second device report and no second bind.
    server->push().clearRequests();
    EXPECT_EQ(client->bindDeviceToken(raw), nullptr);
    EXPECT_TRUE(server->push().requests().empty());
}

TEST_F(ClientTest, WithoutACertificateNameTheBindGives205AndNoRetry) {
    auto options = privateOptions();
    options->setApnsCertName(std::nullopt);
    startedClient(options);
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    auto error = client->bindDeviceToken({1, 2, 3});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 205);
    EXPECT_EQ(error->errorDescription(), "Apns cert name is NULL");
    EXPECT_FALSE(QVClientSeam::rebindPending(*client));
}

TEST_F(ClientTest, RebindDelaysGrowInThreeStepsAndStartOverAfterAReset) {
    client = makeClient();
    for (uint32_t r : {0u, 1u, 5u, 54u, 540u, 12345u, UINT32_MAX}) {
        SCOPED_TRACE(r);
        QVClientSeam::setRandomSource(*client, [r] { return r; });
        QVClientSeam::resetRebindRetry(*client);
        const int64_t first = QVClientSeam::rebindDelay(*client);
        const int64_t second = QVClientSeam::rebindDelay(*client);
        const int64_t third = QVClientSeam::rebindDelay(*client);
        const int64_t fourth = QVClientSeam::rebindDelay(*client);
        EXPECT_GE(first, 1);
        EXPECT_LE(first, 6);
        EXPECT_GE(second, 6);
        EXPECT_LE(second, 60);
        EXPECT_GE(third, 60);
        EXPECT_LE(third, 600);
        EXPECT_GE(fourth, 60);
        EXPECT_LE(fourth, 600);
        QVClientSeam::resetRebindRetry(*client);
        EXPECT_EQ(QVClientSeam::rebindDelay(*client), first);
    }
    QVClientSeam::setRandomSource(*client, [] { return 0u; });
    QVClientSeam::resetRebindRetry(*client);
    EXPECT_EQ(QVClientSeam::rebindDelay(*client), 1);
    EXPECT_EQ(QVClientSeam::rebindDelay(*client), 6);
    EXPECT_EQ(QVClientSeam::rebindDelay(*client), 60);
    QVClientSeam::setRandomSource(*client, [] { return 540u; });
    EXPECT_EQ(QVClientSeam::rebindDelay(*client), 600);
}

TEST_F(ClientTest, AFailedBindIsRetriedAfterTheDelay) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    QVClientSeam::setRandomSource(*client, [] { return 0u; });  // 1 s first
    server->push().queueFault(200, "{}");                        // device information
    server->push().queueFault(500, R"({"error":"busy"})");       // the bind
    auto error = client->bindDeviceToken({9, 9});
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(QVClientSeam::rebindPending(*client));
    EXPECT_FALSE(QVClientSeam::deviceTokenBound(*client));
    EXPECT_TRUE(eventually([&] { return QVClientSeam::deviceTokenBound(*client); }));
    EXPECT_EQ(server->push().settings(kApp, "alice").deviceToken, "0909");
}

// A push manager over the real one whose device-token bind can be held at a gate on its way back.
class GatedPushManager : public quorvel::QVCorePushManager {
public:
    explicit GatedPushManager(std::unique_ptr<quorvel::QVCorePushManager> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<quorvel::QVPushConfigs> getPushConfigs() override { return inner_->getPushConfigs(); }
    std::shared_ptr<quorvel::QVPushConfigs> getUserConfigsFromServer(quorvel::QVError& e) override {
        return inner_->getUserConfigsFromServer(e);
    }
    void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<quorvel::QVPushConfigs> c, quorvel::QVError& e) override {
        inner_->updateUserConfigsWithoutIgnoredGroupIds(std::move(c), e);
    }
    // A held bind reaches the server and then waits before it returns.
    void bindUserDeviceToken(const std::string& token, const std::string& name, quorvel::QVError& e) override {
        inner_->bindUserDeviceToken(token, name, e);
        if (!token.empty() && held_.exchange(false)) {
            entered.add();
            release.waitFor(1);
        }
    }
    void updateDeviceInformation(const std::string& m, const std::string& t, quorvel::QVError& e) override {
        inner_->updateDeviceInformation(m, t, e);
    }
    void ignoreGroupPush(const std::string& g, bool i, quorvel::QVError& e) override { inner_->ignoreGroupPush(g, i, e); }
    void ignoreGroupsPush(const std::vector<std::string>& g, bool i, quorvel::QVError& e) override {
        inner_->ignoreGroupsPush(g, i, e);
    }
    void updatePushNickName(const std::string& n, quorvel::QVError& e) override { inner_->updatePushNickName(n, e); }
    void updatePushDisplayStyle(int32_t s, quorvel::QVError& e) override { inner_->updatePushDisplayStyle(s, e); }
    void updatePushNoDisturbing(int32_t s, int32_t st, int a, int b, quorvel::QVError& e) override {
        inner_->updatePushNoDisturbing(s, st, a, b, e);
    }
    void onInit() override { inner_->onInit(); }
    void onDestroy() override { inner_->onDestroy(); }

    void holdNextBind() { held_ = true; }
    apitest::Counter entered;
    apitest::Counter release;

private:
    std::unique_ptr<quorvel::QVCorePushManager> inner_;
    std::atomic<bool> held_{false};
};

class GatedPushFactory : public quorvel::QVDefaultManagerFactory {
public:
    std::unique_ptr<quorvel::QVCorePushManager> createPushManager(
        std::shared_ptr<quorvel::QVConfigManager> config, std::shared_ptr<quorvel::QVSessionManager> session) override {
        auto made = std::make_unique<GatedPushManager>(
            quorvel::QVDefaultManagerFactory::createPushManager(std::move(config), std::move(session)));
        push = made.get();
        return made;
    }
    GatedPushManager* push = nullptr;
};

TEST_F(ClientTest, ABindThatEndsAfterTheLogoutDoesNotMarkTheNextUsersTokenBound) {
    client = makeClient();
    auto factory = std::make_shared<GatedPushFactory>();
    QVClientSeam::setManagerFactory(*client, factory);
    ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
    ASSERT_NE(factory->push, nullptr);
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);

    // Alice's bind waits at the gate while she logs out, and succeeds after that.
    factory->push->holdNextBind();
    std::thread binder([&] { client->bindDeviceToken({0xab, 0xcd}); });
    ASSERT_TRUE(factory->push->entered.waitFor(1));
    ASSERT_EQ(client->logout(false), nullptr);  // does not wait for the bind
    factory->push->release.add();
    binder.join();
    EXPECT_FALSE(QVClientSeam::deviceTokenBound(*client));

    // Bob's login binds the stored token to bob.
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    EXPECT_EQ(server->push().settings(kApp, "bob").deviceToken, "abcd");
    EXPECT_TRUE(QVClientSeam::deviceTokenBound(*client));
}

// --- a logout that meets the automatic login of start-up ---

// The core's database and push manager with holds for each moment of the automatic login of
// start-up: queued (the global queue held), waiting for the server's answer (the database's first
// commit held), or at its last steps after it returned (the device token's bind held).
class HeldAutoLoginFactory : public GatedPushFactory {
public:
    explicit HeldAutoLoginFactory(bool holdTheServersAnswer) : holdTheServersAnswer_(holdTheServersAnswer) {}
    std::shared_ptr<quorvel::QVDatabaseInterface> createDatabase(std::shared_ptr<quorvel::QVPathUtil> path) override {
        database = std::make_shared<GatedLoginDatabase>(quorvel::QVDefaultManagerFactory::createDatabase(std::move(path)));
        if (holdTheServersAnswer_) database->holdNextLogin();
        return database;
    }
    std::shared_ptr<GatedLoginDatabase> database;

private:
    bool holdTheServersAnswer_;
};

// A logout that comes while the automatic login of start-up runs leaves nothing of the kept
// login stored once it returns, whichever moment of that login it meets: not in the credential
// file, not in the user's database (the automatic login, seeing a logout came, ends the core's
// login and closes that database before the logout goes on), nor in any other file. The next
// start, with automatic login switched on again by the application, has nothing to log in with.
TEST_F(ClientTest, ALogoutDuringTheAutomaticLoginLeavesNoKeptLoginWhicheverStepItMeets) {
    enum class Step { Queued, WaitingForTheServer, LastSteps };
    struct Case {
        const char* name;
        Step step;
    } cases[] = {{"the login is queued", Step::Queued},
                 {"the login waits for the server's answer", Step::WaitingForTheServer},
                 {"the login returned and binds the device token", Step::LastSteps}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier run of the application logged in with automatic login on and exited.
        startedClient();
        ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        const std::string kept = coreToken(*client);
        ASSERT_FALSE(kept.empty());
        endClient();
        const std::vector<std::string> folders{work.path(), stateFolder()};
        ASSERT_FALSE(filesHolding({work.path()}, kept).empty()) << "the database kept no token";
        ASSERT_TRUE(CredentialStore::standard().stringForKey("qvToken"));
        // A device token to bind at the login's last steps.
        UserDefaults::standard().setString("qvDeviceToken", "abcd");

        client = makeClient();
        auto factory = std::make_shared<HeldAutoLoginFactory>(c.step == Step::WaitingForTheServer);
        QVClientSeam::setManagerFactory(*client, factory);
        auto delegate = std::make_shared<Delegate>();
        client->addDelegate(delegate);
        std::optional<GlobalQueueHold> queued;
        if (c.step == Step::Queued) queued.emplace();
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        ASSERT_NE(factory->database, nullptr);
        ASSERT_NE(factory->push, nullptr);
        if (c.step == Step::LastSteps) factory->push->holdNextBind();
        // Every hold opens and the logout's caller is joined also when an assertion ends the case.
        std::thread caller;
        struct EndAtExit {
            HeldAutoLoginFactory& factory;
            std::optional<GlobalQueueHold>& queued;
            std::thread& caller;
            bool armed = true;  // until the client, which owns the push manager, ends
            ~EndAtExit() {
                if (!armed) return;
                queued.reset();
                factory.database->release.open();
                factory.push->release.add();
                if (caller.joinable()) caller.join();
            }
        } endAtExit{*factory, queued, caller};
        ASSERT_TRUE(client->isLoggedIn());
        // The automatic login is held at the step.
        std::string current;  // the token of the core's login, once it has one
        if (c.step == Step::WaitingForTheServer) {
            ASSERT_TRUE(factory->database->entered.waitFor(1));
        } else if (c.step == Step::LastSteps) {
            ASSERT_TRUE(factory->push->entered.waitFor(1));
            current = coreToken(*client);
            ASSERT_FALSE(current.empty());
        }

        const uint64_t callsBefore = QVClientSeam::loginCalls(*client);
        std::shared_ptr<QVError> result = std::make_shared<QVError>("not returned", -1);
        caller = std::thread([&] { result = client->logout(false); });
        if (c.step == Step::Queued) {
            // The logout does not wait for a login still queued.
            caller.join();
        } else {
            // The logout has begun (it waits for the automatic login); the login goes on.
            ASSERT_TRUE(eventually([&] { return QVClientSeam::loginCalls(*client) > callsBefore; }));
            if (c.step == Step::WaitingForTheServer) factory->database->release.open();
            if (c.step == Step::LastSteps) factory->push->release.add();
            caller.join();
        }
        EXPECT_EQ(result, nullptr) << (result ? std::to_string(result->code()) + " " + result->errorDescription() : "");
        // Checked as the logout returns, before anything else runs.
        EXPECT_EQ(filesHolding(folders, kept), std::vector<std::string>{}) << "the kept token after the logout";
        if (!current.empty() && current != kept) {
            EXPECT_EQ(filesHolding(folders, current), std::vector<std::string>{}) << "the login's token after the logout";
        }
        EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
        EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
        EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
        EXPECT_FALSE(client->isLoggedIn());

        // The automatic login, let go, gives way without reporting; then the client ends.
        queued.reset();
        factory->database->release.open();
        factory->push->release.add();
        endAtExit.armed = false;
        EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, kWaitMs));
        EXPECT_TRUE(eventually([&] { return !QVClientSeam::coreClient(*client)->isLoggedIn(); }));
        EXPECT_TRUE(drainMain());
        for (const auto& call : delegate->calls()) EXPECT_EQ(call.find("utoLogin:0"), std::string::npos) << call;
        endClient();
        EXPECT_EQ(filesHolding(folders, kept), std::vector<std::string>{}) << "after the client ended";

        // The next start: automatic login switched on again, nothing kept to log in with.
        client = makeClient();
        auto next = std::make_shared<Delegate>();
        client->addDelegate(next);
        auto options = privateOptions();
        options->setIsAutoLogin(true);
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
        ASSERT_TRUE(next->waitFor("didAutoLogin:"));
        EXPECT_EQ(autoLoginCode(*next), 205);
        EXPECT_FALSE(client->isLoggedIn());
        EXPECT_FALSE(QVClientSeam::coreClient(*client)->isLoggedIn());
        endClient();
        clearStoredState();
    }
}

// --- push display options ---

TEST_F(ClientTest, FetchedPushOptionsFillTheObjectAndTheIgnoredGroups) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    quorvel::localserver::PushSettings settings;
    settings.nickname = "Ally";
    settings.displayStyle = 1;
    settings.ignored = {{"g1", true}, {"g2", true}};
    server->push().setSettings(kApp, "alice", settings);
    std::shared_ptr<QVError> error;
    auto options = client->getPushOptionsFromServerWithError(&error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(options, client->pushOptions());
    EXPECT_EQ(options->displayName(), "Ally");
    EXPECT_EQ(options->displayStyle(), 1);
    EXPECT_EQ(UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"), "g1,g2");

    // Every group switched back on: the next fetch empties the stored list.
    settings.ignored.clear();
    server->push().setSettings(kApp, "alice", settings);
    client->getPushOptionsFromServerWithError(&error);
    ASSERT_EQ(error, nullptr);
    EXPECT_FALSE(UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"));
    EXPECT_EQ(options->ignoredGroupIds(), std::vector<std::string>{});
}

// The JSON body of the last PUT, through python3 -m json.tool.
std::string jsonTool(const std::string& body) {
    quorvel::test::TempDir dir;
    const std::string in = dir.file("body.json");
    const std::string out = dir.file("out.json");
    std::ofstream(in) << body;
    const std::string command = "python3 -m json.tool --sort-keys " + in + " > " + out;
    if (std::system(command.c_str()) != 0) return "unreadable";
    return readText(out);
}

quorvel::localserver::PushRequest lastPut(LocalServer& server) {
    quorvel::localserver::PushRequest last;
    for (const auto& r : server.push().requests()) {
        if (r.method == "PUT") last = r;
    }
    return last;
}

TEST_F(ClientTest, ANicknameThatFailedIsSentAgainAndTheOptionsGoAsJson) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    server->push().clearRequests();
    server->push().queueFault(500, R"({"error":"busy"})");
    ASSERT_NE(client->setApnsNickname(std::string("Ally")), nullptr);
    EXPECT_NE(client->pushOptions()->displayName(), "Ally");
    EXPECT_EQ(client->setApnsNickname(std::string("Ally")), nullptr);
    EXPECT_EQ(server->push().requests().size(), 2u);
    EXPECT_EQ(server->push().settings(kApp, "alice").nickname, "Ally");
    EXPECT_EQ(client->pushOptions()->displayName(), "Ally");
    // The same name again sends nothing.
    EXPECT_EQ(client->setApnsNickname(std::string("Ally")), nullptr);
    EXPECT_EQ(server->push().requests().size(), 2u);
    const std::string nicknameBody = jsonTool(lastPut(*server).body);
    EXPECT_NE(nicknameBody.find("\"nickname\": \"Ally\""), std::string::npos) << nicknameBody;

    auto options = client->pushOptions();
    options->setDisplayStyle(1);
    options->setNoDisturbStatus(QVPushNoDisturbStatusCustom);
    options->setNoDisturbingStartH(22);
    options->setNoDisturbingEndH(7);
    ASSERT_EQ(client->updatePushOptionsToServer(), nullptr);
    const std::string body = jsonTool(lastPut(*server).body);
    EXPECT_NE(body.find("\"notification_display_style\": 1"), std::string::npos) << body;
    EXPECT_NE(body.find("\"notification_no_disturbing\": 1"), std::string::npos) << body;
    EXPECT_NE(body.find("\"notification_no_disturbing_start\": 22"), std::string::npos) << body;
    EXPECT_NE(body.find("\"notification_no_disturbing_end\": 7"), std::string::npos) << body;
    EXPECT_EQ(body.find("notification_ignore_"), std::string::npos) << body;
}

}  // namespace

namespace {

// --- the options and push options objects ---

TEST(Options, TheProcessHasOneOptionsObjectMadeByTheFirstNonEmptyKey) {
    EXPECT_EQ(QVOptions::optionsWithAppkey(""), nullptr);
    auto first = QVOptions::optionsWithAppkey("org#first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QVOptions::optionsWithAppkey("org#second"), first);
    EXPECT_EQ(first->appkey(), "org#first");
}

TEST(Options, AutomaticLoginFollowsTheStoredFlagAndSwitchingItOffRemovesTheLogin) {
    clearStoredState();
    EXPECT_TRUE(QVOptions::init()->isAutoLogin());
    UserDefaults::standard().setString("qvUsername", "alice");
    CredentialStore::standard().update({{"qvPassword", "pw"}, {"qvToken", "tok"}});
    auto options = QVOptions::init();
    options->setIsAutoLogin(false);
    EXPECT_FALSE(QVOptions::init()->isAutoLogin());
    EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
    EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
    options->setIsAutoLogin(true);
    EXPECT_TRUE(QVOptions::init()->isAutoLogin());
    clearStoredState();
}

// The automatic-login observer runs with none of the options' locks held: the client sets the
// observer under its start-up lock, which the observer's own work may need, so a call under the
// options' lock could deadlock against a start-up on another thread.
TEST(Options, TheAutomaticLoginObserverRunsWithoutTheOptionsLocks) {
    clearStoredState();
    auto options = QVOptions::init();
    std::vector<bool> seen;
    std::vector<bool> otherSetterDone;
    std::thread other;
    std::function<void(bool)> observer = [&](bool on) {
        seen.push_back(on);
        // Another thread sets the observer meanwhile, as a start-up does.
        auto finished = std::make_shared<std::promise<void>>();
        other = std::thread([&options, &observer, finished] {
            qvsdk::QVOptionsSeam::setAutoLoginObserver(*options, observer);
            finished->set_value();
        });
        // Generous: this only bounds a setter that waits for the observer to return.
        otherSetterDone.push_back(finished->get_future().wait_for(std::chrono::seconds(20)) ==
                                  std::future_status::ready);
    };
    qvsdk::QVOptionsSeam::setAutoLoginObserver(*options, observer);
    for (const bool value : {false, true}) {
        options->setIsAutoLogin(value);
        other.join();
    }
    qvsdk::QVOptionsSeam::setAutoLoginObserver(*options, nullptr);
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    EXPECT_EQ(otherSetterDone, (std::vector<bool>{true, true})) << "the observer ran under the options' lock";
    clearStoredState();
}

TEST(Options, TheDefaultWorkFolderIsAPrivateFolderInTheUsersDataFolder) {
    quorvel::test::TempDir data;
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto options = QVOptions::init();
    const std::string path = options->workPath();
    if (old) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(path, data.path() + "/LumatrineSDK");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A path the application gives is kept as it is and not made.
    options->setWorkPath(data.path() + "/given");
    EXPECT_EQ(options->workPath(), data.path() + "/given");
    EXPECT_FALSE(std::filesystem::exists(data.path() + "/given"));
}

// The two base folders follow one rule: an absolute XDG_CONFIG_HOME or XDG_DATA_HOME is used; an
// unset, empty or relative one is ignored and the folder under HOME is taken instead, never one
// under the current folder.
TEST(Options, ARelativeBaseFolderIsIgnoredLikeAnUnsetOne) {
    quorvel::test::TempDir root;
    // The options read the standard user defaults: never the real ones (false when already made).
    UserDefaults::setStandardDirectory(root.path() + "/defaults");
    const std::string home = root.path() + "/home";
    // Sets the variable for the scope (nullopt unsets it) and puts the old value back.
    class ScopedEnv {
    public:
        ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
            const char* old = std::getenv(name);
            if (old) old_ = old;
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        ~ScopedEnv() {
            if (old_) {
                ::setenv(name_, old_->c_str(), 1);
            } else {
                ::unsetenv(name_);
            }
        }

    private:
        const char* name_;
        std::optional<std::string> old_;
    };
    struct Variable {
        const char* name;
        std::string underHome;  // the folder taken when the variable does not count
        std::function<std::string()> folder;
    };
    const Variable variables[] = {
        {"XDG_CONFIG_HOME", home + "/.config/LumatrineSDK", [] { return UserDefaults::defaultDirectory(); }},
        {"XDG_DATA_HOME", home + "/.local/share/LumatrineSDK", [] { return QVOptions::init()->workPath(); }},
    };
    struct Row {
        std::optional<std::string> value;
        bool used;
    };
    const Row rows[] = {
        {root.path() + "/base", true},
        {std::nullopt, false},
        {std::string(), false},
        {std::string("relative/base"), false},
        {std::string("./base"), false},
        {std::string("~/base"), false},  // no shell expands it here: relative too
    };
    ScopedEnv homeEnv("HOME", home);
    for (const Variable& variable : variables) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(variable.name) + "=" + row.value.value_or("(unset)"));
            ScopedEnv env(variable.name, row.value);
            EXPECT_EQ(variable.folder(), row.used ? *row.value + "/LumatrineSDK" : variable.underHome);
        }
    }
}

TEST(PushOptions, ConvertsToAndFromTheCoreRecordAndKeepsTheIgnoredGroups) {
    auto options = QVPushOptions::init();
    EXPECT_FALSE(options->displayName());
    EXPECT_EQ(options->displayStyle(), 0);
    EXPECT_EQ(options->noDisturbStatus(), 2);
    EXPECT_EQ(options->noDisturbingStartH(), -1);
    EXPECT_EQ(options->noDisturbingEndH(), -1);
    options->setNickname(std::string("nick"));
    EXPECT_EQ(options->displayName(), "nick");

    options->setNoDisturbingStartH(int64_t{1} << 32 | 5);  // beyond 32 bits: truncated
    auto record = qvsdk::QVPushOptionsSeam::toCorePtrWithoutIgnoredGroupIds(*options);
    EXPECT_EQ(record->getDisplayName(), "nick");
    EXPECT_EQ(record->getDisplayStatus(), 2);
    EXPECT_EQ(record->getNoDisturbingStartHour(), 5);
    EXPECT_TRUE(record->getIgnoredGroupIds().empty());

    auto withGroups = std::make_shared<quorvel::QVPushConfigs>();
    withGroups->setIgnoredGroupIds({"g1", "g2"});
    qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, withGroups);
    EXPECT_EQ(options->displayName(), "");  // an empty name reads as the empty text
    // No groups: the list is kept.
    qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, std::make_shared<quorvel::QVPushConfigs>());
    EXPECT_EQ(options->ignoredGroupIds(), (std::vector<std::string>{"g1", "g2"}));
    qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, nullptr);  // no record: nothing changes
    EXPECT_EQ(options->ignoredGroupIds(), (std::vector<std::string>{"g1", "g2"}));

    clearStoredState();
    options->saveIgnoredGroupIdsWithUserName("alice");
    EXPECT_EQ(UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"), "g1,g2");
    QVPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g3"}, "");  // no user: nothing
    EXPECT_EQ(UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"), "g1,g2");
    QVPushOptions::saveIgnoredGroupIds(std::vector<std::string>{}, "alice");
    EXPECT_FALSE(UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"));
}

}  // namespace

namespace {

// With https off, a password still never goes in plain http to a host that is neither the
// configured private server nor loopback: here the REST host the server list names.
TEST(ClientHttps, APasswordIsNotSentOverPlainHttpToAListedRemoteHost) {
    struct Case {
        const char* name;
        const char* advertised;  // the hosts the server list names
        bool sent;
    } cases[] = {{"remote host", "lumatrine-remote.invalid", false}, {"loopback", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearStoredState();
        LocalServerOptions serverOptions;
        serverOptions.logSink = [](const std::string&) {};
        serverOptions.advertisedHost = c.advertised;
        LocalServer server(serverOptions);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        quorvel::test::TempDir work;
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(work.path());
        options->setDnsURL(server.serverListUrl());
        options->setUsingHttps(false);
        auto client = QVClientSeam::makeClient();
        auto flags = std::make_shared<apitest::FakeFlagSource>();
        flags->set(quorvel::platform::kReachabilityReachable);
        QVClientSeam::setReachability(*client, QVReachability::initWithReachabilityRef(flags));
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);

        auto registration = client->registerWithUsername("carol", "carol-pw");
        EXPECT_EQ(registration == nullptr, c.sent);
        // The account exists only when the password went out.
        EXPECT_EQ(server.createAccount(kApp, "carol", "other"), !c.sent);
        if (!c.sent) {
            ASSERT_TRUE(server.createAccount(kApp, "alice", kPassword));
            ASSERT_NE(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            EXPECT_FALSE(client->isLoggedIn());
            EXPECT_FALSE(CredentialStore::standard().stringForKey("qvPassword"));
        }
        client.reset();
        clearStoredState();
    }
}

}  // namespace
