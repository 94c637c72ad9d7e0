// A burst of logins and logouts on one device, built only against the installed library and run
// against a local server (private deployment): the application registers alice and bob, then eight
// threads at once make 25 calls each with the completion forms, logins of alice and bob alternating
// with logouts (200 calls). Meanwhile a task given to the global queue is served. Every call
// completes, each thread's in the order it made them, each with what its turn found after the
// calls completed before it (a login with nobody or the same user logged in: ok; with the other
// user: 200; a logout: ok). A logout and bob's login made last leave bob logged in; a last logout
// leaves nobody logged in and the link down.
//
//   loginburst APPKEY HOST CHAT_PORT REST_URL WORK

#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include "consumer.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace consumer;
using quorvel::platform::DispatchQueue;

namespace {

// A task of the global queue comes at once; only a queue that stands still reaches this.
constexpr long kServedMs = 30000;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 25;
constexpr int kCalls = kThreads * kCallsPerThread;

std::string passwordOf(const std::string& user) { return user + "-burst-pw"; }

struct Completion {
    int thread;
    int index;
    std::optional<std::string> login;  // the user, or nobody for a logout
    std::string code;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: loginburst APPKEY HOST CHAT_PORT REST_URL WORK\n");
        return 2;
    }
    speaker = "loginburst";
    // The completions run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[1], argv[2], argv[3], argv[4], argv[5]);
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));
    for (const char* name : {"alice", "bob"}) {
        if (auto error = client->registerWithUsername(name, passwordOf(name))) {
            return failed(std::string("registration of ") + name + ": " + codeOf(error));
        }
    }

    // Written and read on the main queue only (the completions run there).
    std::vector<Completion> completed;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                if ((i + t) % 2 == 0) {
                    const std::string user = (i / 2 + t) % 2 == 0 ? "alice" : "bob";
                    client->loginWithUsernamePasswordCompletion(
                        user, passwordOf(user), [&completed, t, i, user](const std::string&, std::shared_ptr<QVError> e) {
                            completed.push_back({t, i, user, codeOf(e)});
                        });
                } else {
                    client->logout(false, [&completed, t, i](std::shared_ptr<QVError> e) {
                        completed.push_back({t, i, std::nullopt, codeOf(e)});
                    });
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    bool served = false;
    DispatchQueue::global()->async([&served] { DispatchQueue::main()->async([&served] { served = true; }); });
    if (!MainQueue::drainUntil([&] { return served; }, kServedMs)) {
        fail("a task of the global queue was not served during the burst (" + std::to_string(completed.size()) +
             " of " + std::to_string(kCalls) + " calls completed)");
        // The library's threads stand still: no exit handler is run past them.
        std::_Exit(1);
    }
    if (!MainQueue::drainUntil([&] { return completed.size() >= static_cast<size_t>(kCalls); }, stepMs)) {
        fail(std::to_string(completed.size()) + " of " + std::to_string(kCalls) + " calls completed");
        std::_Exit(1);
    }
    std::map<int, int> nextOfThread;
    std::optional<std::string> loggedIn;
    int refused = 0;
    for (size_t k = 0; k < completed.size(); ++k) {
        const Completion& c = completed[k];
        const std::string which = "completion " + std::to_string(k) + " (thread " + std::to_string(c.thread) +
                                  ", call " + std::to_string(c.index) + ")";
        if (c.index != nextOfThread[c.thread]++) return failed(which + " came out of its thread's order");
        std::string expected = "0";
        if (!c.login) {
            loggedIn.reset();
        } else if (!loggedIn || *loggedIn == *c.login) {
            loggedIn = c.login;
        } else {
            expected = "200";
            ++refused;
        }
        if (c.code != expected) {
            return failed(which + " answered " + c.code + ", its turn " + expected);
        }
    }
    if (client->currentUsername() != loggedIn) {
        return failed("after the burst logged in as " + client->currentUsername().value_or("nobody") + ", the last " +
                      "call left " + loggedIn.value_or("nobody"));
    }
    say(std::to_string(kCalls) + " calls from " + std::to_string(kThreads) + " threads completed in call order (" +
        std::to_string(refused) + " logins answered 200), the global queue served meanwhile");

    std::optional<std::string> logoutCode;
    std::optional<std::string> loginCode;
    client->logout(false, [&](std::shared_ptr<QVError> e) { logoutCode = codeOf(e); });
    client->loginWithUsernamePasswordCompletion("bob", passwordOf("bob"),
                                                [&](const std::string&, std::shared_ptr<QVError> e) { loginCode = codeOf(e); });
    if (!MainQueue::drainUntil([&] { return logoutCode && loginCode; }, stepMs)) return failed("the last calls");
    if (*logoutCode != "0" || *loginCode != "0") {
        return failed("the last logout and login: " + *logoutCode + " " + *loginCode);
    }
    if (!client->isLoggedIn() || client->currentUsername() != std::optional<std::string>("bob")) {
        return failed("the last login, bob's, does not stand");
    }
    if (auto error = client->logout(false)) return failed("the last logout: " + codeOf(error));
    if (client->isLoggedIn() || client->currentUsername() || client->isConnected()) {
        return failed("still logged in or connected when the last logout returned");
    }
    say("a logout and bob's login made last: bob logged in; the last logout returned logged out");
    return 0;
}
