// An idle client sleeps: its threads wake only for the protocol's ping (minutes apart), never on a
// tick of their own. Wake-ups are counted from the kernel's context-switch counters of the
// library's threads; the local server's threads (named lsrv-*, or started with it) and the test's
// own main thread are left out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "api/QVClientSeam.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"
#include "tests/api/client_delegates.h"
#include "tests/api/client_fixture.h"
#include "tests/support/thread_wakeups.h"

namespace {

using namespace clienttest;
using qvsdk::QVClientSeam;

// The length of each window: long enough that a thread on a tick of its own (every few
// milliseconds, every tenth of a second or every second) shows, and that the bound of 2 wake-ups
// a second leaves room for the odd wake-up of a queue going quiet.
constexpr auto kIdleWindow = std::chrono::seconds(5);
constexpr double kMaxWakeupsPerSecond = 2.0;

class IdleTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // Threads that run now and bear the program's name were started unnamed by the local
        // server (or the test framework): not the client's.
        const auto threads = threadwakeups::sampleThreads();
        const auto self = threads.find(::getpid());
        const std::string programName = self == threads.end() ? std::string() : self->second.name;
        for (const auto& [tid, counters] : threads) {
            if (counters.name == programName) foreign.insert(tid);
        }
    }

    bool counted(pid_t tid, const std::string& name) const {
        return foreign.count(tid) == 0 && name.rfind("lsrv-", 0) != 0;
    }

    // Waits until the work already handed to the main queue and to the log has been done, so that
    // the window starts after it.
    void settle() {
        ASSERT_TRUE(quorvel::QVLog::getInstance()->flush());
        std::mutex mutex;
        std::condition_variable cv;
        bool reached = false;
        quorvel::platform::DispatchQueue::main()->async([&] {
            std::lock_guard<std::mutex> lock(mutex);
            reached = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return reached; }));
        // After a write the log's file thread looks for lines on its own for a moment.
        ASSERT_TRUE(quorvel::QVLog::getInstance()->waitForFileThreadSleeping(kWaitMs));
    }

    // The client's wake-ups by thread over one idle window.
    std::map<std::string, uint64_t> idleWakeups() {
        const auto before = threadwakeups::sampleWhenAsleep(
            [&](pid_t tid, const std::string& name) { return counted(tid, name); }, std::chrono::milliseconds(kWaitMs));
        EXPECT_FALSE(before.empty()) << "the client's threads did not fall asleep";
        // The window is the measurement: this thread has nothing to wait for but time.
        std::this_thread::sleep_for(kIdleWindow);
        const auto after = threadwakeups::sampleThreads();
        auto wakeups = threadwakeups::wakeupsBetween(
            before, after, [&](pid_t tid, const std::string& name) { return counted(tid, name); });
        std::printf("client wake-ups over the idle window: %s\n", threadwakeups::describe(wakeups).c_str());
        return wakeups;
    }

    std::set<pid_t> foreign;
};

TEST_F(IdleTest, AClientThatNeverLoggedInMakesNoWakeups) {
    startedClient();
    settle();
    const auto wakeups = idleWakeups();
    EXPECT_EQ(threadwakeups::total(wakeups), 0u) << threadwakeups::describe(wakeups);
}

// The automatic login's result at a start-up with nothing to log in with goes to the application's
// delegates only: the client object, on the same list for the connection events, takes none, and
// a task queued for it would wake the main queue for nothing. The main queue's thread is off here,
// so what start-up queued on it waits to be counted.
TEST_F(IdleTest, AStartUpWithNothingToLogInWithQueuesOnTheMainQueueOnlyForADelegate) {
    using quorvel::platform::MainQueue;
    MainQueue::setOwnThread(false);
    struct OwnThreadAgain {
        ~OwnThreadAgain() {
            MainQueue::drain();
            MainQueue::setOwnThread(true);
        }
    } ownThreadAgain;
    MainQueue::drain();
    for (const bool withDelegate : {false, true}) {
        SCOPED_TRACE(withDelegate ? "a delegate on the main queue" : "no delegate");
        apitest::Recorder recorder(quorvel::platform::DispatchQueue::main());
        auto delegate = std::make_shared<apitest::FullClientDelegate>(recorder);
        client = makeClient();
        if (withDelegate) client->addDelegate(delegate);  // before start-up
        auto options = privateOptions();
        ASSERT_TRUE(options->isAutoLogin());
        ASSERT_EQ(client->initializeSDKWithOptions(options), nullptr);
        ASSERT_FALSE(client->isLoggedIn());
        const size_t ran = MainQueue::drain();
        if (withDelegate) {
            EXPECT_EQ(recorder.calls(),
                      (std::vector<std::string>{"autoLoginDidCompleteWithError 205 Invalid username or Password",
                                                "didAutoLoginWithError 205 Invalid username or Password"}));
            EXPECT_TRUE(recorder.wrongQueue().empty());
        } else {
            EXPECT_EQ(ran, 0u) << "tasks queued on the main queue by a start-up that nobody hears";
        }
        endClient();
    }
}

TEST_F(IdleTest, ALoggedInClientWakesAtMostTwiceASecondBetweenPings) {
    loggedInClient();
    settle();
    const auto wakeups = idleWakeups();
    const double seconds = std::chrono::duration<double>(kIdleWindow).count();
    EXPECT_LE(static_cast<double>(threadwakeups::total(wakeups)), kMaxWakeupsPerSecond * seconds)
        << threadwakeups::describe(wakeups);
    // The sleeping link still answers: a ping's answer from the server wakes its reader.
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(QVClientSeam::coreClient(*client)->sendPing(true, kWaitMs));
}

}  // namespace
