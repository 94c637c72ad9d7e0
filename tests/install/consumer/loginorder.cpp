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

#include "consumer.h"

#include <memory>
#include <optional>
#include <string>

using namespace consumer;

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(stderr, "usage: loginorder switch|next|after FIRST FIRST_PASSWORD SECOND SECOND_PASSWORD APPKEY "
                             "HOST CHAT_PORT REST_URL WORK\n");
        return 2;
    }
    const std::string mode = argv[1];
    speaker = "loginorder " + mode;
    const std::string first = argv[2];
    const std::string firstPassword = argv[3];
    const std::string second = argv[4];
    const std::string secondPassword = argv[5];
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[6], argv[7], argv[8], argv[9], argv[10]);
    if (mode == "switch" && !options->isAutoLogin()) return failed("automatic login is not on by default");

    auto client = QVClient::sharedClient();
    auto autoLogin = std::make_shared<AutoLoginResult>();
    client->addDelegate(autoLogin, nullptr);
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));

    if (mode == "after") {
        if (options->isAutoLogin() || client->isAutoLogin()) return failed("automatic login is on after the logout");
        if (client->isLoggedIn() || client->currentUsername()) return failed("logged in after the last launch's logout");
        say("nobody logged in and nothing kept after the last launch's logout");
        return 0;
    }
    if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
        return failed("no result of the automatic login");
    }

    if (mode == "switch") {
        if (*autoLogin->result != "205") return failed("automatic login on a fresh install: " + *autoLogin->result);
        std::optional<std::string> firstResult;
        std::optional<std::string> secondResult;
        client->loginWithUsernamePasswordCompletion(
            first, firstPassword, [&](const std::string&, std::shared_ptr<QVError> e) { firstResult = codeOf(e); });
        client->loginWithUsernamePasswordCompletion(
            second, secondPassword, [&](const std::string&, std::shared_ptr<QVError> e) { secondResult = codeOf(e); });
        if (!MainQueue::drainUntil([&] { return firstResult && secondResult; }, stepMs)) {
            return failed("the two logins did not both complete");
        }
        if (*firstResult != "0") return failed("the first login: " + *firstResult);
        if (*secondResult != "200") return failed("the second login: " + *secondResult);
        if (!client->isLoggedIn()) return failed("nobody reads as logged in after the first login returned ok");
        if (client->currentUsername() != first) {
            return failed("logged in as " + client->currentUsername().value_or("nobody") + ", not " + first);
        }
        if (!client->isAutoLogin()) return failed("the login is not kept for the next start");
        say("logged in as " + first + " (ok), then " + second + " (200): " + first + " is logged in and kept");
        return 0;
    }

    if (mode == "next") {
        if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
        if (client->currentUsername() != first) {
            return failed("logged in automatically as " + client->currentUsername().value_or("nobody"));
        }
        say("logged in automatically as " + first);
        auto wrong = client->loginWithUsernamePassword(first, firstPassword + "-wrong");
        if (!wrong || wrong->code() != 202) return failed("a login with a wrong password: " + codeOf(wrong));
        if (!client->isLoggedIn() || client->currentUsername() != first || !client->isAutoLogin()) {
            return failed("a refused login changed the standing one");
        }
        say("a login naming " + first + " with a wrong password answered 202; the login stands");
        if (auto e = client->logout(false)) return failed("logout: " + codeOf(e));
        std::optional<std::string> loginResult;
        client->loginWithUsernamePasswordCompletion(
            first, firstPassword, [&](const std::string&, std::shared_ptr<QVError> e) { loginResult = codeOf(e); });
        auto logoutError = client->logout(false);
        if (logoutError) return failed("the logout right after the login: " + codeOf(logoutError));
        if (!MainQueue::drainUntil([&] { return loginResult.has_value(); }, stepMs)) return failed("no login completion");
        if (*loginResult != "0") return failed("the login before the logout: " + *loginResult);
        if (client->isLoggedIn() || client->currentUsername() || client->isConnected()) {
            return failed("still logged in after a login and then a logout");
        }
        if (client->isAutoLogin()) return failed("a login is kept after the logout");
        say("a login and at once a logout: logged out, nothing kept");
        return 0;
    }

    return failed("unknown mode");
}
