// Logins and logouts made back to back, from one thread or from two: what the client says
// afterwards (who is logged in, what is kept for the next start) is what the core has, and the
// calls take effect in the order they were made. A login naming the user who is logged in
// answers by its secret.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/QVClient.h"
#include "api/QVClientDelegate.h"
#include "api/QVClientSeam.h"
#include "platform/credentialstore.h"
#include "platform/dispatch.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "tests/api/api_test_util.h"
#include "tests/api/client_fixture.h"

namespace loginorder {

using clienttest::kApp;
using clienttest::kPassword;
using clienttest::kWaitMs;
using quorvel::platform::CredentialStore;
using quorvel::platform::UserDefaults;
using qvsdk::QVClientSeam;

constexpr int kRounds = 20;

int codeOf(const std::shared_ptr<QVError>& error) { return error ? error->code() : 0; }

// The outcome of one asynchronous call, set by its completion.
struct Outcome {
    std::shared_ptr<std::promise<int>> promise = std::make_shared<std::promise<int>>();
    std::future<int> future = promise->get_future();
    QVClient::UserCompletion userCompletion() {
        return [p = promise](const std::string&, std::shared_ptr<QVError> e) { p->set_value(codeOf(e)); };
    }
    QVClient::ErrorCompletion errorCompletion() {
        return [p = promise](std::shared_ptr<QVError> e) { p->set_value(codeOf(e)); };
    }
    // The code, or -1 when the completion did not come in time.
    int get() {
        if (future.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return -1;
        return future.get();
    }
};

// Hears the automatic login's result.
class AutoLoginDelegate : public QVClientDelegate {
public:
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> e) override { outcome.promise->set_value(codeOf(e)); }
    Outcome outcome;
};

class LoginOrderTest : public clienttest::ClientFixture {
protected:
    quorvel::QVChatClient& core() { return *QVClientSeam::coreClient(*client); }

    std::string coreUser() { return core().getConfigManager()->userName(); }

    std::string coreToken() {
        std::string token;
        core().getUserToken(token, false);
        return token;
    }

    // What the client says equals what the core has: the same user logged in (or nobody), and
    // the kept login for the next start is that user's with the core's token (or nothing, also
    // when `kept` says that automatic login is off).
    void expectStateOfTheCore(const std::optional<std::string>& user, bool kept = true) {
        EXPECT_EQ(core().isLoggedIn(), user.has_value());
        EXPECT_EQ(client->isLoggedIn(), user.has_value());
        EXPECT_EQ(client->currentUsername(), user);
        if (user) {
            EXPECT_TRUE(clienttest::eventually([&] { return client->isConnected(); }));
        } else {
            // A logout that has returned has taken the link down with it (its close may still
            // be queued on the connection's queue).
            EXPECT_FALSE(client->isConnected());
        }
        if (user) {
            EXPECT_EQ(coreUser(), *user);
        }
        if (user && kept) {
            EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername"), user);
            const std::string token = coreToken();
            EXPECT_FALSE(token.empty());
            EXPECT_EQ(CredentialStore::standard().stringForKey("qvToken"), token);
            EXPECT_TRUE(client->isAutoLogin());
        } else {
            EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername"));
            EXPECT_FALSE(CredentialStore::standard().stringForKey("qvToken"));
            EXPECT_FALSE(client->isAutoLogin());
        }
    }

    // A new start of the application: the automatic login logs `user` in.
    void expectNextStartLogsIn(const std::string& user) {
        endClient();
        client = makeClient();
        auto delegate = std::make_shared<AutoLoginDelegate>();
        client->addDelegate(delegate);
        ASSERT_EQ(client->initializeSDKWithOptions(privateOptions()), nullptr);
        EXPECT_EQ(delegate->outcome.get(), 0);
        EXPECT_TRUE(client->isLoggedIn());
        EXPECT_EQ(client->currentUsername(), user);
        EXPECT_TRUE(core().isLoggedIn());
        EXPECT_EQ(coreUser(), user);
    }
};

// Two logins of two users, one right after the other: the first made wins, or the first to reach
// the server when two threads call at once; the other answers 200. Either way the winner reads as
// logged in and is kept for the next start, every round.
TEST_F(LoginOrderTest, TwoLoginsOfTwoUsersLeaveTheWinnerLoggedInAndKept) {
    struct Case {
        const char* name;
        bool twoThreads;  // else the completion forms, one right after the other on one thread
    } cases[] = {{"completion forms back to back", false}, {"blocking forms on two threads", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedClient();
        std::string winner;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // A logout switches automatic login off: on again, so that each round's login is kept.
            client->options()->setIsAutoLogin(true);
            int alice = -1;
            int bob = -1;
            if (c.twoThreads) {
                apitest::Gate start;
                std::thread first([&] {
                    start.pass();
                    alice = codeOf(client->loginWithUsernamePassword("alice", kPassword));
                });
                std::thread second([&] {
                    start.pass();
                    bob = codeOf(client->loginWithUsernamePassword("bob", "bob-pw"));
                });
                start.open();
                first.join();
                second.join();
            } else {
                Outcome a;
                Outcome b;
                client->loginWithUsernamePasswordCompletion("alice", kPassword, a.userCompletion());
                client->loginWithUsernamePasswordCompletion("bob", "bob-pw", b.userCompletion());
                alice = a.get();
                bob = b.get();
                // Made first, so run first.
                EXPECT_EQ(alice, 0);
            }
            ASSERT_TRUE((alice == 0 && bob == 200) || (alice == 200 && bob == 0)) << alice << " " << bob;
            winner = alice == 0 ? "alice" : "bob";
            ASSERT_TRUE(clienttest::eventually([&] { return client->isConnected(); }));
            expectStateOfTheCore(winner);
            if (round + 1 < kRounds) {
                ASSERT_EQ(client->logout(false), nullptr);
                expectStateOfTheCore(std::nullopt);
            }
        }
        expectNextStartLogsIn(winner);
        ASSERT_EQ(client->logout(false), nullptr);
        endClient();
        clienttest::clearStoredState();
    }
}

// A login and right after it a logout on the same thread: the logout takes effect after the
// login, so nobody is logged in and nothing is kept, every round.
TEST_F(LoginOrderTest, ALoginThenALogoutEndLoggedOut) {
    struct Case {
        const char* name;
        bool logoutCompletion;  // else the blocking logout
    } cases[] = {{"blocking logout", false}, {"logout with a completion", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedClient();
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            Outcome login;
            client->loginWithUsernamePasswordCompletion("alice", kPassword, login.userCompletion());
            int logout = -1;
            if (c.logoutCompletion) {
                Outcome out;
                client->logout(false, out.errorCompletion());
                logout = out.get();
            } else {
                logout = codeOf(client->logout(false));
            }
            EXPECT_EQ(login.get(), 0);
            EXPECT_EQ(logout, 0);
            expectStateOfTheCore(std::nullopt);
            EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, kWaitMs));
        }
        endClient();
        clienttest::clearStoredState();
    }
}

// A burst of logins and logouts with completions, made back to back on one thread: each
// completes, in call order, with what its turn found (a login after a logout logs in, a logout
// logs out), the state is the last call's, and the line is empty afterwards: a blocking call made
// then runs at once.
TEST_F(LoginOrderTest, ABurstOfLoginsAndLogoutsCompletesInCallOrderAndEndsWithTheLastCall) {
    constexpr int kCalls = 40;
    startedClient();
    // Outlives the test's frame: a completion that comes after a failed wait finds it.
    struct Completed {
        std::mutex lock;
        std::vector<std::string> calls;
        void note(const std::string& what) {
            std::lock_guard<std::mutex> g(lock);
            calls.push_back(what);
        }
        std::vector<std::string> copy() {
            std::lock_guard<std::mutex> g(lock);
            return calls;
        }
    };
    auto completed = std::make_shared<Completed>();
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; ++i) {
        const std::string name = "call " + std::to_string(i);
        // Logins of alice and bob alternate with logouts: login, logout, login, logout, ...
        if (i % 2 == 0) {
            const bool alice = i % 4 == 0;
            client->loginWithUsernamePasswordCompletion(
                alice ? "alice" : "bob", alice ? kPassword : "bob-pw",
                [completed, name](const std::string&, std::shared_ptr<QVError> e) {
                    completed->note(name + ":" + std::to_string(codeOf(e)));
                });
        } else {
            client->logout(false, [completed, name](std::shared_ptr<QVError> e) {
                completed->note(name + ":" + std::to_string(codeOf(e)));
            });
        }
        expected.push_back(name + ":0");
    }
    // And a last login, of bob.
    Outcome last;
    client->loginWithUsernamePasswordCompletion("bob", "bob-pw", last.userCompletion());
    // Generous: the wait ends as soon as the last completion comes.
    ASSERT_TRUE(clienttest::eventually([&] { return completed->copy().size() >= kCalls; }, 6 * kWaitMs));
    EXPECT_EQ(last.get(), 0);
    EXPECT_EQ(completed->copy(), expected);
    ASSERT_TRUE(clienttest::eventually([&] { return client->isConnected(); }));
    // The logouts switched automatic login off: the login is not kept.
    expectStateOfTheCore("bob", false);
    EXPECT_EQ(server->devices(kApp, "alice").size(), 0u);
    ASSERT_EQ(client->logout(false), nullptr);
    expectStateOfTheCore(std::nullopt);
}

// A burst of about 500 logins and logouts with completions from eight threads at once, alice's and
// bob's logins alternating with logouts: every call completes, each thread's calls in the order it
// made them, each with what its turn found after the calls completed before it (a login with
// nobody or the same user logged in: ok; with the other user: 200; a logout: ok), so the calls
// ran one at a time in the order of their completions. A task given to the global queue while the
// burst runs is served meanwhile, and a logout and a login made last leave their login.
TEST_F(LoginOrderTest, ABurstFromSeveralThreadsCompletesInCallOrderWhileTheGlobalQueueServes) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 62;
    constexpr int kCalls = kThreads * kCallsPerThread;
    startedClient();
    struct Completion {
        int thread;
        int index;
        std::optional<std::string> login;  // the user, or nobody for a logout
        int code;
    };
    // Outlives the test's frame: a completion that comes after a failed wait finds it.
    struct Completed {
        std::mutex lock;
        std::vector<Completion> calls;
        void note(Completion c) {
            std::lock_guard<std::mutex> g(lock);
            calls.push_back(std::move(c));
        }
        std::vector<Completion> copy() {
            std::lock_guard<std::mutex> g(lock);
            return calls;
        }
    };
    auto completed = std::make_shared<Completed>();
    apitest::Gate start;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            start.pass();
            for (int i = 0; i < kCallsPerThread; ++i) {
                if ((i + t) % 2 == 0) {
                    const std::string user = (i / 2 + t) % 2 == 0 ? "alice" : "bob";
                    client->loginWithUsernamePasswordCompletion(
                        user, user == "alice" ? kPassword : "bob-pw",
                        [completed, t, i, user](const std::string&, std::shared_ptr<QVError> e) {
                            completed->note({t, i, user, codeOf(e)});
                        });
                } else {
                    client->logout(false, [completed, t, i](std::shared_ptr<QVError> e) {
                        completed->note({t, i, std::nullopt, codeOf(e)});
                    });
                }
            }
        });
    }
    start.open();
    for (auto& caller : callers) caller.join();
    // Given while the burst runs: served though every login call of the burst is still to come.
    auto served = std::make_shared<std::promise<void>>();
    quorvel::platform::DispatchQueue::global()->async([served] { served->set_value(); });
    if (served->get_future().wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
        ADD_FAILURE() << "a task of the global queue was not served during the burst (" << completed->copy().size()
                      << " of " << kCalls << " calls completed)";
        // The global queue stands still for good: nothing after this test could run.
        std::fflush(stdout);
        std::_Exit(1);
    }
    // Generous: the wait ends as soon as the last completion comes.
    ASSERT_TRUE(clienttest::eventually([&] { return completed->copy().size() >= size_t(kCalls); }, 6 * kWaitMs))
        << completed->copy().size() << " of " << kCalls << " calls completed";
    const std::vector<Completion> calls = completed->copy();
    EXPECT_EQ(calls.size(), size_t(kCalls));
    std::map<int, int> nextOfThread;
    std::optional<std::string> loggedIn;
    for (size_t k = 0; k < calls.size(); ++k) {
        const Completion& c = calls[k];
        SCOPED_TRACE("completion " + std::to_string(k) + ": thread " + std::to_string(c.thread) + " call " +
                     std::to_string(c.index));
        EXPECT_EQ(c.index, nextOfThread[c.thread]++);
        if (!c.login) {
            EXPECT_EQ(c.code, 0);
            loggedIn.reset();
        } else if (!loggedIn || *loggedIn == *c.login) {
            EXPECT_EQ(c.code, 0);
            loggedIn = c.login;
        } else {
            EXPECT_EQ(c.code, 200);
        }
    }
    EXPECT_EQ(client->currentUsername(), loggedIn);
    // The last calls: a logout and bob's login, made after the whole burst, take effect last.
    Outcome logout;
    Outcome login;
    client->logout(false, logout.errorCompletion());
    client->loginWithUsernamePasswordCompletion("bob", "bob-pw", login.userCompletion());
    EXPECT_EQ(logout.get(), 0);
    EXPECT_EQ(login.get(), 0);
    // The logouts switched automatic login off: the login is not kept.
    expectStateOfTheCore("bob", false);
    EXPECT_TRUE(server->waitForDevices(kApp, "alice", 0, kWaitMs));
    ASSERT_EQ(client->logout(false), nullptr);
    expectStateOfTheCore(std::nullopt);
}

// A blocking logout made where the application's code runs (in a login's completion on the main
// queue, in a task of the global queue) while completion-form calls made before it are still to
// run: it waits for them, not they for it, and returns with their effect and its own. Alice's
// login, then bob's (200: alice is logged in), then the logout: nobody is logged in.
TEST_F(LoginOrderTest, ABlockingLogoutFromACompletionOrAGlobalTaskRunsAfterTheCallsBeforeIt) {
    struct Case {
        const char* name;
        bool inCompletion;  // else in a task of the global queue
    } cases[] = {{"in a login's completion", true}, {"in a task of the global queue", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedClient();
        struct Reading {
            int code;
            bool loggedIn;
            bool connected;
        };
        auto logout = std::make_shared<std::promise<Reading>>();
        // The client outlives the call: the test waits for its reading below.
        auto blockingLogout = [logout, client = client.get()] {
            const int code = codeOf(client->logout(false));
            logout->set_value({code, client->isLoggedIn(), client->isConnected()});
        };
        // The main queue is held until both logins have been made: alice's completion runs after.
        auto mainHeld = std::make_shared<std::promise<void>>();
        auto mainRelease = mainHeld->get_future().share();
        quorvel::platform::DispatchQueue::main()->async([mainRelease] { mainRelease.wait(); });
        auto alice = std::make_shared<std::promise<int>>();
        client->loginWithUsernamePasswordCompletion(
            "alice", kPassword, [alice, blockingLogout, c](const std::string&, std::shared_ptr<QVError> e) {
                alice->set_value(codeOf(e));
                if (c.inCompletion) blockingLogout();
            });
        Outcome bob;
        client->loginWithUsernamePasswordCompletion("bob", "bob-pw", bob.userCompletion());
        if (!c.inCompletion) quorvel::platform::DispatchQueue::global()->async(blockingLogout);
        mainHeld->set_value();
        auto aliceCode = alice->get_future();
        ASSERT_EQ(aliceCode.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_EQ(aliceCode.get(), 0);
        EXPECT_EQ(bob.get(), 200);
        auto reading = logout->get_future();
        ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        const Reading r = reading.get();
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(r.loggedIn);
        EXPECT_FALSE(r.connected);
        expectStateOfTheCore(std::nullopt);
        endClient();
        clienttest::clearStoredState();
    }
}

// A logout returns with the link down: read at its return, or in its completion, nobody is logged
// in and the client is not connected, though the link's own close is held up on the connection's
// queue behind other work.
TEST_F(LoginOrderTest, ALogoutLeavesTheLinkDownWhenItReturns) {
    struct Case {
        const char* name;
        bool completion;  // else the blocking logout
    } cases[] = {{"blocking logout", false}, {"logout with a completion", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loggedInClient();
        // The connection's queue is held by a task of the test until the logout has been read.
        struct Hold {
            std::promise<void> started;
            std::promise<void> release;
            std::atomic<bool> ranOut{false};
        };
        auto hold = std::make_shared<Hold>();
        auto released = hold->release.get_future().share();
        core().impl()->session()->runOnConnectionQueue([hold, released] {
            hold->started.set_value();
            if (released.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
                hold->ranOut = true;
            }
        });
        ASSERT_EQ(hold->started.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        struct Reading {
            bool loggedIn;
            bool connected;
            bool named;
        };
        auto read = [this] {
            return Reading{client->isLoggedIn(), client->isConnected(), client->currentUsername().has_value()};
        };
        Reading after{};
        int code = -1;
        if (c.completion) {
            auto readInCompletion = std::make_shared<std::promise<std::pair<int, Reading>>>();
            client->logout(false, [readInCompletion, read](std::shared_ptr<QVError> e) {
                readInCompletion->set_value({codeOf(e), read()});
            });
            auto future = readInCompletion->get_future();
            ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
            std::tie(code, after) = future.get();
        } else {
            code = codeOf(client->logout(false));
            after = read();
        }
        hold->release.set_value();
        // The logout returned while the close was still held up.
        EXPECT_FALSE(hold->ranOut.load());
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(after.loggedIn);
        EXPECT_FALSE(after.connected);
        EXPECT_FALSE(after.named);
        expectStateOfTheCore(std::nullopt);
        endClient();
        clienttest::clearStoredState();
    }
}

// A login naming the user who is logged in answers ok only for that login's own secret, and 202
// for any other; the standing login stays as it was either way. With the password login's
// secret at hand the library compares; after an automatic login by token it has no password and
// asks the server.
TEST_F(LoginOrderTest, ALoginNamingTheLoggedInUserAnswersByItsSecret) {
    struct Case {
        const char* name;
        bool password;  // else a token
        bool right;
        int code;
    } cases[] = {{"the same password", true, true, 0},
                 {"a wrong password", true, false, 202},
                 {"the login's token", false, true, 0},
                 {"another token", false, false, 202}};
    for (bool afterAutomaticLogin : {false, true}) {
        SCOPED_TRACE(afterAutomaticLogin ? "after an automatic login" : "after a password login");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            startedClient();
            ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
            if (afterAutomaticLogin) {
                ASSERT_NO_FATAL_FAILURE(expectNextStartLogsIn("alice"));
            }
            ASSERT_TRUE(clienttest::eventually([&] { return client->isConnected(); }));
            const std::string token = coreToken();
            ASSERT_FALSE(token.empty());
            const auto devicesBefore = server->devices(kApp, "alice");
            std::shared_ptr<QVError> result;
            if (c.password) {
                result = client->loginWithUsernamePassword("alice", c.right ? kPassword : "not-her-password");
            } else {
                result = client->loginWithUsernameToken("alice", c.right ? token : token + "x");
            }
            EXPECT_EQ(codeOf(result), c.code);
            // The standing login is untouched: same user, same token, same device on the server,
            // and still kept for the next start.
            EXPECT_EQ(coreToken(), token);
            EXPECT_EQ(server->devices(kApp, "alice").size(), devicesBefore.size());
            EXPECT_EQ(CredentialStore::standard().stringForKey("qvToken"),
                      c.password || !c.right ? std::optional<std::string>(token) : std::nullopt);
            EXPECT_TRUE(client->isLoggedIn());
            EXPECT_EQ(client->currentUsername(), "alice");
            EXPECT_TRUE(core().isLoggedIn());
            ASSERT_EQ(client->logout(false), nullptr);
            endClient();
            clienttest::clearStoredState();
        }
    }
}

// Where the library has no password of the login (an automatic login by token) and the server
// cannot be asked, a login naming the logged-in user answers with the server's error, not ok, and
// the login stands.
TEST_F(LoginOrderTest, ALoginNamingTheLoggedInUserWhileTheServerIsAwayIsNotAnsweredOk) {
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_NO_FATAL_FAILURE(expectNextStartLogsIn("alice"));
    server->stop();
    const int code = codeOf(client->loginWithUsernamePassword("alice", kPassword));
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 202);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), "alice");
    EXPECT_TRUE(core().isLoggedIn());
    EXPECT_TRUE(client->isAutoLogin());
}

// The application drains the main queue on its own thread. In a login's completion, run there, it
// makes a blocking logout and a blocking login while completion-form calls made after that login
// are still to run: the blocking calls wait for those (whose completions queue up behind the one
// running), and the drain then runs the rest in call order.
TEST_F(LoginOrderTest, BlockingCallsInACompletionRunWhileTheApplicationDrainsTheMainQueue) {
    using quorvel::platform::MainQueue;
    startedClient();
    MainQueue::setOwnThread(false);
    struct OwnThreadAgain {
        ~OwnThreadAgain() {
            MainQueue::drain();
            MainQueue::setOwnThread(true);
        }
    } ownThreadAgain;
    // Read and written on this thread only: the drain runs every completion here.
    std::vector<std::string> heard;
    client->loginWithUsernamePasswordCompletion("alice", kPassword, [&](const std::string&, std::shared_ptr<QVError> e) {
        heard.push_back("alice " + std::to_string(codeOf(e)));
        heard.push_back("blocking logout " + std::to_string(codeOf(client->logout(false))));
        heard.push_back("blocking bob " + std::to_string(codeOf(client->loginWithUsernamePassword("bob", "bob-pw"))));
    });
    client->logout(false, [&](std::shared_ptr<QVError> e) { heard.push_back("logout " + std::to_string(codeOf(e))); });
    client->loginWithUsernamePasswordCompletion("alice", kPassword, [&](const std::string&, std::shared_ptr<QVError> e) {
        heard.push_back("alice again " + std::to_string(codeOf(e)));
    });
    ASSERT_TRUE(MainQueue::drainUntil([&] { return heard.size() >= 5; }, kWaitMs)) << heard.size();
    EXPECT_EQ(heard, (std::vector<std::string>{"alice 0", "blocking logout 0", "blocking bob 0", "logout 0",
                                               "alice again 0"}));
    expectStateOfTheCore("bob", false);
    ASSERT_EQ(client->logout(false), nullptr);
    expectStateOfTheCore(std::nullopt);
}

// Eight callers at once, four on threads of their own and four in tasks of the global queue, each
// making blocking logins and logouts between completion-form ones: every call returns or completes,
// each login with 0 or 200 (another user stood), each logout with 0, and a logout made after them
// all leaves nobody logged in.
TEST_F(LoginOrderTest, BlockingCallsFromEightCallersAtOnceAllReturn) {
    constexpr int kCallers = 8;
    constexpr int kRoundsEach = 8;
    startedClient();
    struct Tally {
        std::mutex lock;
        std::vector<std::string> wrong;
        int blockingDone = 0;
        int completed = 0;
        void note(bool ok, const std::string& what) {
            std::lock_guard<std::mutex> g(lock);
            if (!ok) wrong.push_back(what);
        }
    };
    auto tally = std::make_shared<Tally>();
    auto client = this->client;
    apitest::Gate start;
    auto caller = [tally, client, &start](int t) {
        start.pass();
        for (int i = 0; i < kRoundsEach; ++i) {
            const std::string user = (i + t) % 2 == 0 ? "alice" : "bob";
            const std::string pw = user == "alice" ? kPassword : "bob-pw";
            const std::string tag = std::to_string(t) + "/" + std::to_string(i);
            if (i % 2 == 0) {
                const int code = codeOf(client->loginWithUsernamePassword(user, pw));
                tally->note(code == 0 || code == 200, "blocking login " + tag + ": " + std::to_string(code));
                client->logout(false, [tally, tag](std::shared_ptr<QVError> e) {
                    tally->note(codeOf(e) == 0, "logout " + tag + ": " + std::to_string(codeOf(e)));
                    std::lock_guard<std::mutex> g(tally->lock);
                    ++tally->completed;
                });
            } else {
                client->loginWithUsernamePasswordCompletion(
                    user, pw, [tally, tag](const std::string&, std::shared_ptr<QVError> e) {
                        const int code = codeOf(e);
                        tally->note(code == 0 || code == 200, "login " + tag + ": " + std::to_string(code));
                        std::lock_guard<std::mutex> g(tally->lock);
                        ++tally->completed;
                    });
                const int code = codeOf(client->logout(false));
                tally->note(code == 0, "blocking logout " + tag + ": " + std::to_string(code));
            }
            std::lock_guard<std::mutex> g(tally->lock);
            ++tally->blockingDone;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers / 2; ++t) threads.emplace_back(caller, t);
    for (int t = kCallers / 2; t < kCallers; ++t) quorvel::platform::DispatchQueue::global()->async([caller, t] { caller(t); });
    start.open();
    const int all = kCallers * kRoundsEach;
    const bool ended = clienttest::eventually(
        [&] {
            std::lock_guard<std::mutex> g(tally->lock);
            return tally->blockingDone == all && tally->completed == all;
        },
        6 * kWaitMs);
    if (!ended) {
        std::lock_guard<std::mutex> g(tally->lock);
        ADD_FAILURE() << tally->blockingDone << " of " << all << " blocking calls returned, " << tally->completed
                      << " of " << all << " completions came";
        std::fflush(stdout);
        std::_Exit(1);  // callers stand still for good
    }
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard<std::mutex> g(tally->lock);
        EXPECT_TRUE(tally->wrong.empty()) << tally->wrong.size() << " wrong, first: " << tally->wrong.front();
    }
    ASSERT_EQ(client->logout(false), nullptr);
    expectStateOfTheCore(std::nullopt);
}

// The application drops its client with completion-form calls still queued: every completion
// comes, and the client ends once the last has run.
TEST_F(LoginOrderTest, AClientDroppedWithCallsQueuedCompletesThemAllAndEnds) {
    constexpr int kCalls = 20;
    startedClient();
    auto completed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0) {
            client->loginWithUsernamePasswordCompletion(
                "alice", kPassword, [completed](const std::string&, std::shared_ptr<QVError>) { ++*completed; });
        } else {
            client->logout(false, [completed](std::shared_ptr<QVError>) { ++*completed; });
        }
    }
    std::weak_ptr<QVClient> weak = client;
    client.reset();
    EXPECT_TRUE(clienttest::eventually([&] { return completed->load() == kCalls; })) << completed->load();
    EXPECT_TRUE(clienttest::eventually([&] { return weak.expired(); }));
}

}  // namespace loginorder
