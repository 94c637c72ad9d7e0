// An application's launches on one device, built only against the installed library, against a
// local server (private deployment). Each user of the run has a device and a process of his own.
//
//   switch  a fresh install (automatic login on by default): the user logs in as FIRST and right
//           after, as one correcting the account name, as SECOND, both with the completion form on
//           one thread. FIRST's login returns ok, SECOND's 200; FIRST reads as logged in and is
//           kept for the next start. The program returns from main without a logout.
//   next    the next launch: the automatic login logs FIRST in. A login naming FIRST with a wrong
//           password answers 202 and leaves the login as it was. Then a logout, and a login
//           (completion form) followed at once by a logout: nobody is logged in afterwards and
//           nothing is kept.
//   after   the next launch: the logout switched automatic login off and nothing is kept, so
//           nobody is logged in.
//
//   loginorder switch|next|after FIRST FIRST_PASSWORD SECOND SECOND_PASSWORD APPKEY HOST CHAT_PORT REST_URL WORK

#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using quorvel::platform::MainQueue;

namespace {

// Generous: the wait ends as soon as the event arrives.
constexpr long kStepMs = 90000;

std::string mode;

int fail(const std::string& step) {
    std::printf("loginorder %s: FAILED: %s\n", mode.c_str(), step.c_str());
    std::fflush(stdout);
    return 1;
}

void say(const std::string& text) {
    std::printf("loginorder %s: %s\n", mode.c_str(), text.c_str());
    std::fflush(stdout);
}

std::string codeOf(const std::shared_ptr<QVError>& error) { return error ? std::to_string(error->code()) : "0"; }

// What the start-up's automatic login reported (on the main queue).
struct AutoLogin : QVClientDelegate {
    std::optional<std::string> result;
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> error) override { result = codeOf(error); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(stderr, "usage: loginorder switch|next|after FIRST FIRST_PASSWORD SECOND SECOND_PASSWORD APPKEY "
                             "HOST CHAT_PORT REST_URL WORK\n");
        return 2;
    }
    mode = argv[1];
    const std::string first = argv[2];
    const std::string firstPassword = argv[3];
    const std::string second = argv[4];
    const std::string secondPassword = argv[5];
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey(argv[6]);
    options->setWorkPath(argv[10]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[7]));
    options->setChatPort(std::atoi(argv[8]));
    options->setRestServer(std::string(argv[9]));
    options->setUsingHttps(false);  // loopback only
    if (mode == "switch" && !options->isAutoLogin()) return fail("automatic login is not on by default");

    auto client = QVClient::sharedClient();
    auto autoLogin = std::make_shared<AutoLogin>();
    client->addDelegate(autoLogin, nullptr);
    if (auto error = client->initializeSDKWithOptions(options)) return fail("start-up: " + codeOf(error));

    if (mode == "after") {
        if (options->isAutoLogin() || client->isAutoLogin()) return fail("automatic login is on after the logout");
        if (client->isLoggedIn() || client->currentUsername()) return fail("logged in after the last launch's logout");
        say("nobody logged in and nothing kept after the last launch's logout");
        return 0;
    }
    if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, kStepMs)) {
        return fail("no result of the automatic login");
    }

    if (mode == "switch") {
        if (*autoLogin->result != "205") return fail("automatic login on a fresh install: " + *autoLogin->result);
        std::optional<std::string> firstResult;
        std::optional<std::string> secondResult;
        client->loginWithUsernamePasswordCompletion(
            first, firstPassword, [&](const std::string&, std::shared_ptr<QVError> e) { firstResult = codeOf(e); });
        client->loginWithUsernamePasswordCompletion(
            second, secondPassword, [&](const std::string&, std::shared_ptr<QVError> e) { secondResult = codeOf(e); });
        if (!MainQueue::drainUntil([&] { return firstResult && secondResult; }, kStepMs)) {
            return fail("the two logins did not both complete");
        }
        if (*firstResult != "0") return fail("the first login: " + *firstResult);
        if (*secondResult != "200") return fail("the second login: " + *secondResult);
        if (!client->isLoggedIn()) return fail("nobody reads as logged in after the first login returned ok");
        if (client->currentUsername() != first) {
            return fail("logged in as " + client->currentUsername().value_or("nobody") + ", not " + first);
        }
        if (!client->isAutoLogin()) return fail("the login is not kept for the next start");
        say("logged in as " + first + " (ok), then " + second + " (200): " + first + " is logged in and kept");
        return 0;
    }

    if (mode == "next") {
        if (*autoLogin->result != "0") return fail("automatic login: " + *autoLogin->result);
        if (client->currentUsername() != first) {
            return fail("logged in automatically as " + client->currentUsername().value_or("nobody"));
        }
        say("logged in automatically as " + first);
        auto wrong = client->loginWithUsernamePassword(first, firstPassword + "-wrong");
        if (!wrong || wrong->code() != 202) return fail("a login with a wrong password: " + codeOf(wrong));
        if (!client->isLoggedIn() || client->currentUsername() != first || !client->isAutoLogin()) {
            return fail("a refused login changed the standing one");
        }
        say("a login naming " + first + " with a wrong password answered 202; the login stands");
        if (auto e = client->logout(false)) return fail("logout: " + codeOf(e));
        std::optional<std::string> loginResult;
        client->loginWithUsernamePasswordCompletion(
            first, firstPassword, [&](const std::string&, std::shared_ptr<QVError> e) { loginResult = codeOf(e); });
        auto logoutError = client->logout(false);
        if (logoutError) return fail("the logout right after the login: " + codeOf(logoutError));
        if (!MainQueue::drainUntil([&] { return loginResult.has_value(); }, kStepMs)) return fail("no login completion");
        if (*loginResult != "0") return fail("the login before the logout: " + *loginResult);
        if (client->isLoggedIn() || client->currentUsername() || client->isConnected()) {
            return fail("still logged in after a login and then a logout");
        }
        if (client->isAutoLogin()) return fail("a login is kept after the logout");
        say("a login and at once a logout: logged out, nothing kept");
        return 0;
    }

    return fail("unknown mode");
}
