// The client object's logged-in devices, service check, token, application-key change, log
// files, life-cycle hooks and login statistics, against the local server in process.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/deviceinfo.h"
#include "platform/systembus.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"
#include "statisticsbody.pb.h"
#include "tests/api/client_fixture.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/loggerservice.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using clienttest::kApp;
using clienttest::kPassword;
using clienttest::eventually;
using quorvel::platform::DispatchQueue;
using qvsdk::QVClientSeam;

// Joins code and text into one string, such as "101 User name is illegal.", so a single comparison
// checks both. A null error becomes "none", which lets a failure message stream any error without
// testing it first.
std::string describe(const std::shared_ptr<QVError>& e) {
    return e ? std::to_string(e->code()) + " " + e->errorDescription() : "none";
}

// Output and exit status of a shell command.
int run(const std::string& command, std::string* output = nullptr) {
    // The command goes through the shell, so redirections in it work. Only standard output reaches
    // the pipe; callers that want a tool's error messages in the text add 2>&1 themselves.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // pclose waits for the command to end. The loop above has read to the end of the output by
    // then, so the command cannot be stuck on a full pipe.
    const int status = ::pclose(pipe);
    if (output) *output = text;
    // A command ended by a signal gives -1, like one that could not be started, so 0 means a
    // normal exit with success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so a tool started with the returned path finds all the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The reports of a service check, in arrival order, with whether each came on the main queue.
struct CheckReports {
    // Guards steps and allOnMain, which the completion writes while a test thread may be reading.
    std::mutex mutex;
    std::vector<std::string> steps;
    // Starts true and is only ever cleared, so a single report off the main queue is remembered
    // whatever follows.
    bool allOnMain = true;
    apitest::Counter counter;

    // The returned function holds a plain pointer to this object, which therefore has to outlive
    // the last report of the check.
    QVClient::ServiceCheckCompletion completion() {
        return [this](int step, std::shared_ptr<QVError> error) {
            {
                std::lock_guard<std::mutex> g(mutex);
                // One entry per report: "2:ok" for a step that passed, "3:200" for step 3 failing
                // with code 200.
                steps.push_back(std::to_string(step) + ":" + (error ? std::to_string(error->code()) : "ok"));
                if (!DispatchQueue::main()->isCurrent()) allOnMain = false;
            }
            // Counted after the entry is stored and the lock released, so a test woken by the
            // count finds the step already in the list.
            counter.add();
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(mutex);
        return steps;
    }
};

class ClientAccountTest : public clienttest::ClientFixture {};

// --- devices ---

TEST_F(ClientAccountTest, DevicesAreListedAndKickedWithTrimmedNames) {
    loggedInClient();
    // The server's own view of the session is the reference that the client's list is compared
    // with below.
    const auto onServer = server->devices(kApp, "alice");
    ASSERT_EQ(onServer.size(), 1u);

    std::shared_ptr<QVError> error;
    // The blanks sit before and after the name and before the password. The request can succeed
    // only if both are trimmed.
    auto devices = client->getLoggedInDevicesFromServerWithUsernamePasswordError(" alice\n", std::string("\t") + kPassword,
                                                                               &error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]->resource(), onServer[0].resource);
    EXPECT_EQ((*devices)[0]->deviceUUID(), onServer[0].deviceUuid);

    // The name goes out trimmed but as typed.
    ASSERT_TRUE(client->getLoggedInDevicesFromServerWithUsernamePasswordError("  Alice ", kPassword, &error));
    // (The server logs a request once it has answered it.)
    EXPECT_TRUE(eventually([&] { return serverLines->count("/users/Alice/resources") == 1; }));

    // A user without a logged-in device: an empty list, no error.
    auto none = client->getLoggedInDevicesFromServerWithUsernamePasswordError("bob", "bob-pw", &error);
    EXPECT_EQ(error, nullptr) << describe(error);
    // The result has two levels: unset means the request failed, while a set one may hold an empty
    // list.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Kicking the listed device ends alice's session on the server.
    EXPECT_EQ(client->kickDevice((*devices)[0], "alice ", kPassword), nullptr);
    // Waits up to a bound instead of comparing at once, since the session may end on the server
    // only after the kick has returned.
    EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, clienttest::kWaitMs));
    // A device that is not logged in any more cannot be kicked; kicking all always works.
    EXPECT_NE(client->kickDevice((*devices)[0], "alice", kPassword), nullptr);
    EXPECT_EQ(client->kickAllDevicesWithUsername("alice", kPassword), nullptr);
}

TEST_F(ClientAccountTest, BlankNamesAndPasswordsAreRefusedBeforeAnyRequest) {
    auto fresh = makeClient();
    std::shared_ptr<QVError> error;
    // Name and password are good here, so the refusal comes from the missing start-up alone.
    EXPECT_FALSE(fresh->getLoggedInDevicesFromServerWithUsernamePasswordError("alice", kPassword, &error));
    EXPECT_EQ(describe(error), "1 SDK has not initialize.");
    EXPECT_EQ(describe(fresh->kickAllDevicesWithUsername("alice", kPassword)), "1 SDK has not initialize.");
    // The client that was never started goes away before the fixture starts its own, so the two do
    // not exist side by side.
    fresh.reset();

    startedClient();
    // Baseline for the check after the loop: if the number of logged requests is the same there,
    // every refusal was made locally.
    const int requestsBefore = serverLines->count("http ");
    struct Case {
        const char* name;
        const char* password;
        std::string expected;
    } cases[] = {{"  \n", kPassword, "101 User name is illegal."}, {"alice", " \t ", "102 Password is illegal."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Clears what the previous call left. Otherwise the 101 of the first case would still be
        // there if the second call set no error.
        error.reset();
        EXPECT_FALSE(client->getLoggedInDevicesFromServerWithUsernamePasswordError(c.name, c.password, &error));
        EXPECT_EQ(describe(error), c.expected);
        // The device is null, yet the expected error is about the name or the password: those are
        // checked before the device matters.
        EXPECT_EQ(describe(client->kickDevice(nullptr, c.name, c.password)), c.expected);
        EXPECT_EQ(describe(client->kickAllDevicesWithUsername(c.name, c.password)), c.expected);
    }
    EXPECT_EQ(serverLines->count("http "), requestsBefore);

    // The completion form reports on the main queue.
    apitest::Counter done;
    bool onMain = false;
    std::optional<std::vector<std::shared_ptr<QVDeviceConfig>>> listed;
    client->getLoggedInDevicesFromServerWithUsernamePasswordCompletion(
        "bob", "bob-pw", [&](auto devices, std::shared_ptr<QVError> e) {
            // One flag covers two conditions, the right queue and no error. It is written before
            // done.add(), so the test reads it only after the callback has set it.
            onMain = DispatchQueue::main()->isCurrent() && !e;
            listed = devices;
            done.add();
        });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(onMain);
    // A set but empty list is the success case for a user without devices; an unset one would mean
    // failure.
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

// --- service check ---

TEST_F(ClientAccountTest, ServiceCheckWhileLoggedOutRunsEveryStepAndLeavesNobodyLoggedIn) {
    startedClient(serverListOptions());
    CheckReports reports;
    client->serviceCheckWithUsername("alice", kPassword, reports.completion());
    // If fewer than five reports arrive in time, the message lists those that did, which shows the
    // step where the check stopped.
    ASSERT_TRUE(reports.counter.waitFor(5)) << ::testing::PrintToString(reports.get());
    EXPECT_EQ(reports.get(), (std::vector<std::string>{"0:ok", "1:ok", "2:ok", "3:ok", "4:ok"}));
    EXPECT_TRUE(reports.allOnMain);
    // The login made for the check must be gone in three places: the client object, the core
    // beneath it and the server. The server is given time to notice.
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_FALSE(QVClientSeam::coreClient(*client)->isLoggedIn());
    EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, clienttest::kWaitMs));
}

TEST_F(ClientAccountTest, ServiceCheckWithAWrongPasswordStopsAtTheToken) {
    startedClient(serverListOptions());
    CheckReports reports;
    client->serviceCheckWithUsername("alice", "not-the-password", reports.completion());
    ASSERT_TRUE(reports.counter.waitFor(3)) << ::testing::PrintToString(reports.get());
    const auto steps = reports.get();
    // Guards the indexing below; without it a short list would be read past its end.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "0:ok");
    EXPECT_EQ(steps[1], "1:ok");
    EXPECT_NE(steps[2], "2:ok");
    // rfind with position 0 tests for a prefix. With the line above, the third report must belong
    // to step 2 and carry some error code, whichever it is.
    EXPECT_EQ(steps[2].rfind("2:", 0), 0u);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(server->devices(kApp, "alice").size(), 0u);
}

TEST_F(ClientAccountTest, ServiceCheckWhileLoggedInChecksTheCurrentLogin) {
    startedClient(serverListOptions());
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    CheckReports reports;
    // Taken after the login, so the token issued for that login is not counted as the check's.
    const int tokensBefore = serverLines->count("token issued to org#app/alice");
    // The name and password given here belong to nobody logged in. The check ignores them and uses
    // the running login, as the token count for alice shows.
    client->serviceCheckWithUsername("mallory", "whatever", reports.completion());
    ASSERT_TRUE(reports.counter.waitFor(3)) << ::testing::PrintToString(reports.get());
    const auto steps = reports.get();
    ASSERT_GE(steps.size(), 3u);
    // With a login running the reports begin at step 1; step 0 is seen only when logged out.
    EXPECT_EQ(steps[0], "1:ok");
    // The token step ran with alice's own password.
    EXPECT_EQ(steps[1], "2:ok");
    // The core refuses a second login beside the running one (200).
    EXPECT_EQ(steps[2], "3:200");
    EXPECT_EQ(serverLines->count("token issued to org#app/alice"), tokensBefore + 1);
    // The refused login of step 3 must not disturb the session that was there before.
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), "alice");
}

// --- token and application key ---

TEST_F(ClientAccountTest, TheCachedTokenIsReadWithoutARequestAndFetchedOnDemand) {
    auto fresh = makeClient();
    // Before start-up there is no cached token, and asking for one gives an unset result, not an
    // empty string.
    EXPECT_FALSE(fresh->getUserToken(false));
    fresh.reset();
    loggedInClient();
    const std::string issued = "token issued to org#app/alice";
    const int before = serverLines->count(issued);
    const auto first = client->getUserToken(false);
    const auto second = client->getUserToken(false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(first, second);
    // Two reads with false gave the same token and the server issued none, so both came from the
    // cache.
    EXPECT_EQ(serverLines->count(issued), before);
    EXPECT_TRUE(client->getUserToken(true));
    // Passing true goes to the server even though a token is cached, which adds exactly one issue
    // line.
    EXPECT_EQ(serverLines->count(issued), before + 1);
    client->logout(false);
    // Logging out drops the cached token, so the same read that worked above now finds nothing.
    EXPECT_FALSE(client->getUserToken(false));
}

TEST_F(ClientAccountTest, TheApplicationKeyChangesOnlyWhileNobodyIsLoggedIn) {
    // Before start-up there is no core to switch.
    auto fresh = makeClient();
    EXPECT_EQ(describe(fresh->changeAppkey("org#other")), "1 SDK has not initialize.");
    // On the same unstarted client a malformed key gives 100, not 1: the form of the key is
    // checked before the start-up state.
    EXPECT_EQ(describe(fresh->changeAppkey("no-hash")), "100 App key is invalid");
    fresh.reset();

    loggedInClient();
    // The key is well formed, so the 200 is due to the login alone. The next line checks that the
    // refused change left the old key in the options.
    EXPECT_EQ(client->changeAppkey("org#other")->code(), 200);
    EXPECT_EQ(client->options()->appkey(), kApp);
    ASSERT_EQ(client->logout(false), nullptr);
    // Nobody is logged in now, so only the form can refuse this key. No '#' and two '#' are both
    // invalid; "org#other" with one passes.
    EXPECT_EQ(describe(client->changeAppkey("org#other#x")), "100 App key is invalid");
    EXPECT_EQ(client->changeAppkey("org#other"), nullptr);
    EXPECT_EQ(client->options()->appkey(), "org#other");
}

// --- log files ---

TEST_F(ClientAccountTest, TheLogBundleIsAGzipFileAndItsUploadReportsTheOutcome) {
    auto fresh = makeClient();
    std::shared_ptr<QVError> error;
    // Failure shows twice, as an empty path and as an error. The code is 1, as for other calls
    // before start-up, but the description differs, so the whole text is compared.
    EXPECT_EQ(fresh->getLogFilesPath(&error), "");
    EXPECT_EQ(describe(error), "1 SDK general error");
    fresh.reset();

    startedClient();
    // Uploading needs a login, while building the bundle further down works without one.
    EXPECT_EQ(describe(client->uploadLogToServer()), "201 Not login");
    quorvel::QVLog::getInstance()->getErrorLogStream() << "a line for the bundle";
    const std::string path = client->getLogFilesPath(&error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_FALSE(path.empty());
    // gzip -t unpacks the file without writing anything and fails on a damaged or foreign format.
    // The quotes keep the path one word for the shell.
    EXPECT_EQ(run("gzip -t '" + path + "' 2>&1"), 0);
    apitest::Counter bundled;
    std::string completedPath;
    client->getLogFilesPathWithCompletion([&](const std::string& p, std::shared_ptr<QVError> e) {
        // The path is kept only if there was no error and the call came on the main queue, so the
        // comparison below checks all three at once.
        if (!e && DispatchQueue::main()->isCurrent()) completedPath = p;
        bundled.add();
    });
    ASSERT_TRUE(bundled.waitFor(1));
    EXPECT_EQ(completedPath, path);

    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    EXPECT_EQ(client->uploadLogToServer(), nullptr);
    // The upload has to leave a record on the server as well as an archive under the user's name.
    ASSERT_TRUE(server->logger().waitForRecords(1, clienttest::kWaitMs));
    ASSERT_EQ(server->logger().archives().size(), 1u);
    EXPECT_EQ(server->logger().archives()[0].user, "alice");

    // A refused upload is reported, through the completion form too.
    server->logger().answerArchivesWith("{\"entities\": []}");
    // The upload request itself is answered, but with an empty entity list, which the client must
    // treat as a failure.
    EXPECT_NE(client->uploadLogToServer(), nullptr);
    apitest::Counter done;
    std::shared_ptr<QVError> reported;
    client->uploadDebugLogToServerWithCompletion([&](std::shared_ptr<QVError> e) {
        reported = e;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_NE(reported, nullptr);
    // Still the one record from the successful upload: neither of the two refused ones added
    // another.
    EXPECT_EQ(server->logger().records().size(), 1u);
}

TEST_F(ClientAccountTest, OlderNamesForwardToTheCurrentOperationsOnTheMainQueue) {
    startedClient();
    std::mutex mutex;
    std::vector<std::string> outcomes;
    apitest::Counter done;
    // Makes a success and a failure callback for one operation. Whichever runs adds one outcome
    // and one count. The name is captured by value because the argument is a temporary; the shared
    // objects are captured by reference and must outlive the calls.
    auto note = [&](const std::string& name) {
        return std::make_pair(
            std::function<void()>([&, name] {
                std::lock_guard<std::mutex> g(mutex);
                // A success off the main queue is written as "login ok off main", so it fails the
                // comparison with "login ok".
                outcomes.push_back(name + (DispatchQueue::main()->isCurrent() ? " ok" : " ok off main"));
                done.add();
            }),
            std::function<void(std::shared_ptr<QVError>)>([&, name](std::shared_ptr<QVError> e) {
                std::lock_guard<std::mutex> g(mutex);
                outcomes.push_back(name + " " + std::to_string(e->code()));
                done.add();
            }));
    };
    int expected = 0;
    auto [s1, f1] = note("register");
    client->asyncRegisterWithUsername("bob", "bob-pw", s1, f1);  // exists already
    // Each operation is awaited before the next starts. That fixes the order of the outcomes, and
    // the upload and logout depend on the login before them.
    ASSERT_TRUE(done.waitFor(++expected));
    auto [s2, f2] = note("login");
    client->asyncLoginWithUsername("alice", "not-the-password", s2, f2);
    ASSERT_TRUE(done.waitFor(++expected));
    auto [s3, f3] = note("login");
    client->asyncLoginWithUsername("alice", kPassword, s3, f3);
    ASSERT_TRUE(done.waitFor(++expected));
    auto [s4, f4] = note("upload");
    client->asyncUploadLogToServer(s4, f4);
    ASSERT_TRUE(done.waitFor(++expected));
    auto [s5, f5] = note("logout");
    client->asyncLogout(false, s5, f5);
    ASSERT_TRUE(done.waitFor(++expected));
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(outcomes.size(), 5u);
    // Only the prefix is compared: any error code beginning with 2 is accepted, while "register
    // ok" is not.
    EXPECT_EQ(outcomes[0].rfind("register 2", 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1].rfind("login 2", 0), 0u) << outcomes[1];
    EXPECT_EQ(outcomes[2], "login ok");
    EXPECT_EQ(outcomes[3], "upload ok");
    EXPECT_EQ(outcomes[4], "logout ok");
    EXPECT_FALSE(client->isLoggedIn());
}

// --- life cycle ---

// Counts the reports of a link that came up.
class ConnectedReports : public QVClientDelegate {
public:
    void connectionStateDidChange(QVConnectionState state) override {
        // Other state changes are ignored, so the count rises only when a link comes up.
        if (state != QVConnectionConnected) return;
        std::lock_guard<std::mutex> g(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> g(mutex_);
        return count_;
    }
    // Waits for a report beyond the first `seen`; the bound is only a safety net.
    bool waitBeyond(int seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before sleeping, so a report that came earlier is not missed:
        // with seen 1 and a count of 2 this returns at once. It returns false only when the time
        // runs out.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class ClientLifeCycleTest : public ClientAccountTest {
protected:
    // A logged-in client whose reports of a link coming up are counted, the login's included.
    std::shared_ptr<ConnectedReports> loggedInCountingReports() {
        startedClient();
        auto reports = std::make_shared<ConnectedReports>();
        // Added before the login, because otherwise the login's own report could be missed and the
        // wait below would run out.
        client->addDelegate(reports);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns something.
        EXPECT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
        // Uses up the login's report. If it arrived later, a test could take it for the
        // reconnection it is waiting for.
        EXPECT_TRUE(reports->waitBeyond(0));
        return reports;
    }
};

TEST_F(ClientLifeCycleTest, NothingHappensWhileLoggedOut) {
    startedClient();
    client->applicationDidEnterBackground(nullptr);
    // An id of 0 means no background task is held; expiring one then has nothing to do and reports
    // false.
    EXPECT_EQ(QVClientSeam::backgroundTaskId(*client), 0u);
    EXPECT_FALSE(QVClientSeam::expireBackgroundTask(*client));
    client->applicationWillEnterForeground(nullptr);
    client->application(nullptr, {});
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(server->devices(kApp, "alice").size(), 0u);
}

TEST_F(ClientLifeCycleTest, ReturningInTimeEndsTheTaskAndReconnectsOnlyADownedLink) {
    auto reports = loggedInCountingReports();
    ASSERT_TRUE(client->isConnected());
    auto* core = QVClientSeam::coreClient(*client);
    client->applicationDidEnterBackground(nullptr);
    const uint64_t first = QVClientSeam::backgroundTaskId(*client);
    EXPECT_NE(first, 0u);
    // A second call holds a newer task.
    client->applicationDidEnterBackground(nullptr);
    EXPECT_NE(QVClientSeam::backgroundTaskId(*client), first);
    client->applicationWillEnterForeground(nullptr);
    // One return clears the task although the background call came twice, since the newer task
    // replaced the older.
    EXPECT_EQ(QVClientSeam::backgroundTaskId(*client), 0u);
    EXPECT_TRUE(client->isConnected());

    // The link went down while in the background: returning brings it back, with the link the
    // return opened (a later one would be the login watchdog's, 40 s on).
    const auto before = server->chat().devices(kApp, "alice");
    // Exactly one session is needed, as its connection number is the reference for the last check.
    ASSERT_EQ(before.size(), 1u);
    client->applicationDidEnterBackground(nullptr);
    // The task is still held here, so the return takes the immediate path and not the one-second
    // wait used after an expiry.
    core->forceDisconnect();
    ASSERT_FALSE(client->isConnected());
    // Read before the return. Read afterwards, it might already include the reconnection, and the
    // wait would then look for one more.
    const int seen = reports->count();
    client->applicationWillEnterForeground(nullptr);
    EXPECT_EQ(QVClientSeam::backgroundTaskId(*client), 0u);
    ASSERT_TRUE(reports->waitBeyond(seen));
    EXPECT_TRUE(client->isConnected());
    const auto after = server->chat().devices(kApp, "alice");
    ASSERT_EQ(after.size(), 1u);
    // The server's numbers show that exactly one link was opened: from 1 the new one must be 2,
    // while 3 would mean an extra connection in between.
    EXPECT_EQ(after[0].connection, before[0].connection + 1);
}

TEST_F(ClientLifeCycleTest, AnExpiredTaskCutsTheLinkAndTheForegroundRestartsItAfterASecond) {
    auto reports = loggedInCountingReports();
    ASSERT_TRUE(client->isConnected());
    // Pinging may begin a little after the login returns, so it is awaited; otherwise its stop
    // below would prove nothing.
    ASSERT_TRUE(eventually([&] { return QVClientSeam::pingRunning(*client); }));
    client->applicationDidEnterBackground(nullptr);
    // Runs the expiry by hand. True means a task was held and has been expired.
    ASSERT_TRUE(QVClientSeam::expireBackgroundTask(*client));
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(QVClientSeam::pingRunning(*client));
    EXPECT_EQ(QVClientSeam::backgroundTaskId(*client), 0u);
    // Expiry cuts the link but keeps the login, which is what lets the return to the foreground
    // reconnect.
    EXPECT_TRUE(client->isLoggedIn());

    // Without a task the return waits a second (in real time: the restart that follows is a
    // connect and login that must succeed), then restarts the link.
    const int seen = reports->count();
    // Taken before the call so that the second of waiting falls inside the measured time. Only the
    // lower bound is checked, as connecting takes a varying time on top.
    const auto start = quorvel::platform::Clock::now();
    client->applicationWillEnterForeground(nullptr);
    ASSERT_TRUE(reports->waitBeyond(seen));
    EXPECT_TRUE(client->isConnected());
    EXPECT_GE(quorvel::platform::Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(eventually([&] { return QVClientSeam::pingRunning(*client); }));
}

TEST_F(ClientLifeCycleTest, ARemoteNotificationReconnectsOnlyADownedLink) {
    auto reports = loggedInCountingReports();
    ASSERT_TRUE(client->isConnected());
    const int connectsBefore = server->chat().openConnections();
    client->application(nullptr, {});
    EXPECT_TRUE(client->isConnected());
    // An unchanged number of open connections shows that the notification did not open a second
    // link beside the working one.
    EXPECT_EQ(server->chat().openConnections(), connectsBefore);

    // A link cut by an expired task stays down until something brings it back.
    client->applicationDidEnterBackground(nullptr);
    ASSERT_TRUE(QVClientSeam::expireBackgroundTask(*client));
    ASSERT_FALSE(client->isConnected());
    const int seen = reports->count();
    client->application(nullptr, {{"aps", "ignored"}});
    // No return to the foreground happens here; the notification alone has to bring the link up.
    ASSERT_TRUE(reports->waitBeyond(seen));
    EXPECT_TRUE(client->isConnected());
}

// --- login statistics ---

struct Statistic {
    // The expected operation is 0, so a payload that cannot be parsed keeps -1 and fails the
    // comparison.
    int operation = -1;
    std::string location;
};

Statistic decode(const std::string& payload) {
    quorvel::pb::StatisticsBody body;
    Statistic result;
    if (!body.ParseFromString(payload)) return result;
    result.operation = body.operation();
    result.location = body.location();
    return result;
}

TEST_F(ClientAccountTest, APasswordLoginSendsTheDeviceDescriptionAndThenTheContext) {
    // No system bus: no carrier, Wi-Fi or location service answers.
    quorvel::platform::SystemBus::setAddress("unix:path=/nonexistent/lumatrine-no-bus");
    // Restores the default address when the test ends, including when an ASSERT returns early.
    // Otherwise later tests in this process would also run without a bus.
    struct BusReset {
        ~BusReset() { quorvel::platform::SystemBus::setAddress(std::nullopt); }
    } busReset;
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_TRUE(server->chat().waitForStatistics(kApp, "alice", 2, clienttest::kWaitMs));
    const auto items = server->chat().statistics(kApp, "alice");
    ASSERT_EQ(items.size(), 2u);
    const Statistic description = decode(items[0]);
    const Statistic context = decode(items[1]);
    // Both items carry operation 0, so their order and the text in location are what tells them
    // apart.
    EXPECT_EQ(description.operation, 0);
    EXPECT_EQ(context.operation, 0);

    rapidjson::Document document;
    // The location field carries a whole JSON document as text, so it has to be parsed a second
    // time.
    ASSERT_FALSE(document.Parse(description.location.c_str()).HasParseError()) << description.location;
    ASSERT_TRUE(document.IsObject());
    EXPECT_STREQ(document["os"].GetString(), "Linux");
    EXPECT_STREQ(document["hid"].GetString(), "alice");
    EXPECT_EQ(document["model"].GetString(), quorvel::platform::DeviceInfo::model());
    EXPECT_EQ(document["os-version"].GetString(), quorvel::platform::DeviceInfo::systemVersion());
    EXPECT_TRUE(document.HasMember("app-id"));
    // No identifier provider is set, so the member is left out altogether, not sent empty.
    EXPECT_FALSE(document.HasMember("deviceid"));
    // Pretty-printed: one member per line.
    EXPECT_NE(description.location.find("\n    \"os\": \"Linux\""), std::string::npos);

    // Without the system services the context holds none of their members.
    rapidjson::Document contextDocument;
    ASSERT_FALSE(contextDocument.Parse(context.location.c_str()).HasParseError()) << context.location;
    ASSERT_TRUE(contextDocument.IsObject());
    // The context is still sent when it has nothing to say, as an empty object, which is why two
    // items arrive.
    EXPECT_EQ(contextDocument.MemberCount(), 0u);

    // The tools read them too: protoc decodes the item, python's JSON tool reads the document.
    const std::string itemFile = writeFile(work.file("item.bin"), items[0]);
    std::string decoded;
    // protoc decodes the bytes from the schema file, independently of the generated class that
    // decode() uses. Both macros have to be string literals set by the build.
    ASSERT_EQ(run(std::string(LUMATRINE_PROTOC) + " --decode=quorvel.pb.StatisticsBody --proto_path=" +
                      LUMATRINE_PROTO_DIR + " statisticsbody.proto < '" + itemFile + "' 2>&1",
                  &decoded),
              0)
        << decoded;
    // protoc prints strings escaped, so the line break after the opening brace appears as a
    // backslash and an n, which is what this literal spells.
    EXPECT_NE(decoded.find("location: \"{\\n"), std::string::npos) << decoded;
    const std::string jsonFile = writeFile(work.file("description.json"), description.location);
    std::string pretty;
    // The tool exits with an error on invalid JSON, so status 0 is itself a check.
    ASSERT_EQ(run("python3 -m json.tool '" + jsonFile + "' 2>&1", &pretty), 0) << pretty;
    for (const char* member : {"\"os\": \"Linux\"", "\"hid\": \"alice\"", "\"model\": "}) {
        EXPECT_NE(pretty.find(member), std::string::npos) << member;
    }
}

TEST_F(ClientAccountTest, TheIdentifierProviderAddsTheDeviceIdAndTheOptionsCanSwitchTheContextOff) {
    auto options = privateOptions();
    // Set in the options before the client starts.
    options->setExtension(QVOptions::Extension{{"sdk_disable_upload_locationInfo", quorvel::platform::QVValue::boolean(true)}});
    startedClient(options);
    // Set before the login, since the description is sent as part of it.
    client->setDeviceIdentifierProvider([] { return std::string("device-7"); });
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    // A marker sent after the login: the context would have gone before it.
    QVClientSeam::coreClient(*client)->setPresence("marker");
    ASSERT_TRUE(server->chat().waitForStatistics(kApp, "alice", 2, clienttest::kWaitMs));
    const auto items = server->chat().statistics(kApp, "alice");
    // Description and marker, nothing else. Had the context been sent, it would stand second and
    // the marker third.
    ASSERT_EQ(items.size(), 2u);
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(decode(items[0]).location.c_str()).HasParseError());
    ASSERT_TRUE(document.HasMember("deviceid"));
    EXPECT_STREQ(document["deviceid"].GetString(), "device-7");
    EXPECT_EQ(decode(items[1]).location, "marker");
}

TEST_F(ClientAccountTest, AnAutomaticLoginSendsOnlyTheContext) {
    // The name, the automatic-login flag and the password are stored before the client is created,
    // so starting it logs alice in without a login call.
    quorvel::platform::UserDefaults::standard().setString("qvUsername", "alice");
    quorvel::platform::UserDefaults::standard().setBool("qvAutoLogin", true);
    quorvel::platform::CredentialStore::standard().setString("qvPassword", kPassword);
    startedClient();
    ASSERT_TRUE(server->chat().waitForStatistics(kApp, "alice", 1, clienttest::kWaitMs));
    // The marker goes out over the link, so the client has to see itself connected before it is
    // sent.
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    QVClientSeam::coreClient(*client)->setPresence("marker");
    ASSERT_TRUE(server->chat().waitForStatistics(kApp, "alice", 2, clienttest::kWaitMs));
    const auto items = server->chat().statistics(kApp, "alice");
    ASSERT_EQ(items.size(), 2u);
    // An empty object in first place shows that no device description went out, and the marker
    // right behind it that nothing came between.
    EXPECT_EQ(decode(items[0]).location, "{}");
    EXPECT_EQ(decode(items[1]).location, "marker");
}

}  // namespace
