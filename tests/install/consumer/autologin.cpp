// An application's launches, built only against the installed library, run one after another on
// one device (one home, one work folder) against a local server (private deployment):
//
//   first   a fresh install: automatic login is on by default; the start-up finds nothing kept
//           (205) and leaves it on; the user logs in by password and the program returns from
//           main without a logout.
//   window-overtaken  a launch whose chat server takes the connection and never answers: right
//           after the start-up the application logs in with a wrong password. The login fails
//           (202) at once, without waiting out the automatic login it overtakes; nobody reads as
//           logged in afterwards, and the kept login stays for the next start.
//   window-store  a launch whose chat server takes the connection and never answers (a bad network
//           at start-up): the start-up logs in automatically, the application sends bob three texts
//           at once, each in its conversation when sendMessage returns, and the process is killed
//           (no exit handlers) while that login still waits. The texts' ids go to TOKEN_FILE.ids.
//   window-resend  the next launch, on the network again: the start-up logs in automatically and
//           finds the three texts in their conversation, failed; each resend succeeds.
//   server-end  the next launch: logged in automatically, the application has the server end its
//           login (the REST kick of all its devices); its delegate, on a queue of its own, turns
//           automatic login on and logs in again, the application's loop running the main queue
//           in between. That login and its setting stand: the login is kept for the next start.
//   second  the next launch: the start-up logs in automatically; the application takes the
//           conference manager at once, sends bob a text and calls him right after the start-up
//           returned (all while that login runs): the send succeeds, the call is placed (and
//           ended), and a conference created right after the login completed succeeds. It is
//           left, then the user logs out.
//   off     automatic login off: the user logs in by password and the program returns from main
//           without a logout (`off`) or after one (`off-logout`).
//   exit-logout  automatic login on again: the user logs in by password (the login is kept for the
//           next start) and the program returns from main; a static object of the application,
//           made before main, logs the user out in its destructor, late in the exit, which
//           removes the kept login.
//
// Each launch that logs in writes the session's token to TOKEN_FILE (outside the folders of the
// device), so that the script can look for it in every file the library wrote.
//
//   autologin first|window-overtaken|window-store|window-resend|server-end|second|off|off-logout|exit-logout USER APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK TOKEN_FILE

#include <lumatrine/api/Call/ConferenceManager/QVConferenceManager.h>
#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include "consumer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace consumer;

namespace {


std::string mode;

bool writeToken(QVClient& client, const std::string& path) {
    const auto token = client.getUserToken(false);
    if (!token || token->empty()) return false;
    std::ofstream out(path, std::ios::trunc);
    out << *token;
    return static_cast<bool>(out);
}

// An object of the application with static storage duration: made before main, destroyed late in
// the exit, after the library's statics made since. Armed by the exit-logout launch, it logs the
// user out then; a logout that fails ends the process with 1.
struct LogoutOnDestruction {
    bool armed = false;
    ~LogoutOnDestruction() {
        if (!armed) return;
        if (auto error = QVClient::sharedClient()->logout(false)) {
            fail("logout after main: " + codeOf(error));
            std::_Exit(1);
        }
        say("logged out after main");
    }
};
LogoutOnDestruction logoutOnDestruction;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr, "usage: autologin first|window-overtaken|window-store|window-resend|server-end|second|off|off-logout|exit-logout USER APPKEY HOST CHAT_PORT "
                             "REST_URL PASSWORD WORK TOKEN_FILE\n");
        return 2;
    }
    mode = argv[1];
    speaker = mode;
    const std::string user = argv[2];
    const std::string tokenFile = argv[9];
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[3], argv[4], argv[5], argv[6], argv[8]);
    const bool off = mode == "off" || mode == "off-logout";
    if (off) options->setIsAutoLogin(false);
    // The logouts of the launches before switched it off: turned on again for a login to keep.
    if (mode == "exit-logout") options->setIsAutoLogin(true);
    if (!off && !options->isAutoLogin()) return failed("automatic login is not on by default");

    auto client = QVClient::sharedClient();
    auto autoLogin = std::make_shared<AutoLoginResult>();
    client->addDelegate(autoLogin, nullptr);
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));
    // Taken at once, as applications do to add their delegates: the automatic login still runs.
    auto conferences = client->conferenceManager();

    if (mode == "window-overtaken") {
        if (!client->isLoggedIn()) return failed("no automatic login under way");
        const auto start = std::chrono::steady_clock::now();
        auto error = client->loginWithUsernamePassword(user, "not-the-password");
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!error || error->code() != 202) return failed("a login with a wrong password: " + codeOf(error));
        // The automatic login waits up to 40 s for the silent server: a login that waited it out
        // did not overtake it.
        if (waited > std::chrono::seconds(20)) return failed("the failed login waited out the automatic login");
        if (client->isLoggedIn() || client->currentUsername()) return failed("logged in after a failed login");
        if (!client->isAutoLogin()) return failed("a failed login lost the kept login");
        say("a failed login overtook the automatic login at once; nobody is logged in; the login stays kept");
        return 0;
    }

    if (mode == "server-end") {
        if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
            return failed("no result of the automatic login");
        }
        if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
        // The application's reaction to the end, on a queue of its own: automatic login on, and
        // a login. Between the two, the application's loop runs the main queue (what the library
        // queued there for the end runs then, after the setting was made).
        struct Relogin : QVClientDelegate {
            std::string user;
            std::string password;
            std::mutex lock;
            std::condition_variable changed;
            bool settingMade = false;
            bool go = false;
            std::optional<std::string> result;
            void userAccountDidForcedToLogout(std::shared_ptr<QVError>) override {
                auto client = QVClient::sharedClient();
                client->options()->setIsAutoLogin(true);
                std::unique_lock<std::mutex> g(lock);
                settingMade = true;
                changed.notify_all();
                changed.wait_for(g, std::chrono::milliseconds(stepMs), [&] { return go; });
                g.unlock();
                auto code = codeOf(client->loginWithUsernamePassword(user, password));
                g.lock();
                result = code;
                changed.notify_all();
            }
        };
        auto relogin = std::make_shared<Relogin>();
        relogin->user = user;
        relogin->password = argv[7];
        client->addDelegate(relogin, quorvel::platform::DispatchQueue::createSerial("app.relogin"));
        if (auto error = client->kickAllDevicesWithUsername(user, argv[7])) return failed("kick: " + codeOf(error));
        {
            std::unique_lock<std::mutex> g(relogin->lock);
            if (!relogin->changed.wait_for(g, std::chrono::milliseconds(stepMs), [&] { return relogin->settingMade; })) {
                return failed("the server's end did not reach the delegate");
            }
        }
        MainQueue::drain();
        {
            std::unique_lock<std::mutex> g(relogin->lock);
            relogin->go = true;
            relogin->changed.notify_all();
            if (!relogin->changed.wait_for(g, std::chrono::milliseconds(stepMs), [&] { return relogin->result.has_value(); })) {
                return failed("the login after the server's end did not return");
            }
            if (*relogin->result != "0") return failed("login after the server's end: " + *relogin->result);
        }
        MainQueue::drain();
        if (!client->isLoggedIn()) return failed("not logged in after the new login");
        if (!options->isAutoLogin() || !client->isAutoLogin()) {
            return failed("the clean-up of the ended login switched the new login's automatic login off");
        }
        say("logged in again at once after the server's end; the login is kept");
        client->removeDelegate(relogin);
        if (!writeToken(*client, tokenFile)) return failed("no token");
        return 0;
    }

    if (mode == "window-store") {
        if (!client->isLoggedIn()) return failed("no automatic login under way");
        std::ofstream ids(tokenFile + ".ids", std::ios::trunc);
        for (int i = 0; i < 3; ++i) {
            auto text = QVMessage::initWithConversationID(
                "bob", user, "bob", QVTextMessageBody::initWithText("before the login " + std::to_string(i)),
                std::nullopt);
            client->chatManager()->sendMessage(text, nullptr, nullptr);
            if (text->status() != MESSAGE_STATUS_DELIVERING) return failed("a send at start-up is not under way");
            ids << text->messageId() << "\n";
        }
        ids.close();
        if (!ids) return failed("the ids were not written");
        say("sent three texts while the automatic login waits; killed");
        // Killed: no exit handler, no destructor, no logout.
        std::_Exit(0);
    }

    if (mode == "window-resend") {
        if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
            return failed("no result of the automatic login");
        }
        if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
        // Made if the conversation list has not been loaded yet: the object reads the stored rows.
        auto conversation = client->chatManager()->getConversation("bob", 0, true);
        if (!conversation) return failed("no conversation with bob");
        std::ifstream ids(tokenFile + ".ids");
        std::string id;
        int resent = 0;
        while (std::getline(ids, id)) {
            auto text = conversation->loadMessageWithId(id);
            if (!text) return failed("a text sent before the killed launch's login returned is lost");
            if (text->status() != MESSAGE_STATUS_FAILED) return failed("a text of the killed launch does not read failed");
            std::optional<std::string> sent;
            client->chatManager()->resendMessage(text, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                sent = codeOf(e);
            });
            if (!MainQueue::drainUntil([&] { return sent.has_value(); }, stepMs)) return failed("no completion of a resend");
            if (*sent != "0") return failed("resend: " + *sent);
            if (text->status() != MESSAGE_STATUS_SUCCEEDED) return failed("a resent text does not read succeeded");
            ++resent;
        }
        if (resent != 3) return failed("found " + std::to_string(resent) + " of the killed launch's 3 texts");
        say("found the killed launch's three texts in their conversation and sent them");
        if (!writeToken(*client, tokenFile)) return failed("no token");
        // Returns without a logout: the login stays kept for the next launch.
        return 0;
    }

    if (mode == "second") {
        if (!client->isLoggedIn()) return failed("no automatic login under way");
        // A send at once, as an application with something to send on start does: the login it
        // reads as made is the one the send goes out with.
        std::optional<std::string> sent;
        auto text = QVMessage::initWithConversationID("bob", user, "bob", QVTextMessageBody::initWithText("on start"),
                                                      std::nullopt);
        client->chatManager()->sendMessage(text, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
            sent = codeOf(e);
        });
        // A call at once as well, to bob (who need not answer): it is placed once the login has
        // returned, never refused as "not logged in" while isLoggedIn() reads true; then it is
        // ended here (or has ended already, bob being offline).
        struct CallEnd : QVCallManagerDelegate {
            std::optional<int> reason;
            void callDidEnd(std::shared_ptr<QVCallSession>, int why, std::shared_ptr<QVError>) override { reason = why; }
        };
        auto callEnd = std::make_shared<CallEnd>();
        client->callManager()->addDelegate(callEnd, nullptr);
        std::optional<std::string> placed;
        std::shared_ptr<QVCallSession> call;
        client->callManager()->startCall(0, "bob", "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
            call = s;
            placed = codeOf(e);
        });
        if (!MainQueue::drainUntil([&] { return placed.has_value(); }, stepMs)) return failed("no completion of the call");
        if (*placed != "0" || !call) return failed("call right after the start-up: " + *placed);
        say("placed a call right after the start-up");
        client->callManager()->endCall(call->callId(), 0);  // 800 when it has ended already
        if (!MainQueue::drainUntil([&] { return callEnd->reason.has_value(); }, stepMs)) return failed("no end of the call");
        say("the call ended with reason " + std::to_string(*callEnd->reason));
        client->callManager()->removeDelegate(callEnd);
        if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
            return failed("no result of the automatic login");
        }
        if (*autoLogin->result != "0") return failed("automatic login: " + *autoLogin->result);
        say("logged in automatically as " + client->currentUsername().value_or("?"));
        if (!MainQueue::drainUntil([&] { return sent.has_value(); }, stepMs)) return failed("no completion of the send");
        if (*sent != "0") return failed("send right after the start-up: " + *sent);
        say("sent a text right after the start-up");
        if (!writeToken(*client, tokenFile)) return failed("no token");

        std::shared_ptr<QVCallConference> conference;
        std::shared_ptr<QVError> error;
        bool done = false;
        conferences->createAndJoinConferenceWithType(
            10, "", [&](std::shared_ptr<QVCallConference> c, const std::string&, std::shared_ptr<QVError> e) {
                conference = c;
                error = e;
                done = true;
            });
        if (!MainQueue::drainUntil([&] { return done; }, stepMs)) return failed("no completion of the conference");
        if (error || !conference) return failed("conference: " + codeOf(error));
        say("created conference " + conference->confId());
        done = false;
        conferences->leaveConference(conference, [&](std::shared_ptr<QVError> e) {
            error = e;
            done = true;
        });
        if (!MainQueue::drainUntil([&] { return done; }, stepMs)) return failed("no completion of the leave");
        if (error) return failed("leave: " + codeOf(error));
        if (auto e = client->logout(false)) return failed("logout: " + codeOf(e));
        say("logged out");
        return 0;
    }

    if (!off) {
        // A fresh install: nothing kept, reported as 205; the setting stays on.
        if (!MainQueue::drainUntil([&] { return autoLogin->result.has_value(); }, stepMs)) {
            return failed("no result of the automatic login");
        }
        if (*autoLogin->result != "205") return failed("automatic login on a fresh install: " + *autoLogin->result);
        if (!options->isAutoLogin()) return failed("the start-up switched automatic login off");
    }
    if (auto error = client->loginWithUsernamePassword(user, argv[7])) return failed("login: " + codeOf(error));
    say("logged in by password");
    if (!writeToken(*client, tokenFile)) return failed("no token");
    if ((mode == "first" || mode == "exit-logout") && !client->isAutoLogin()) {
        return failed("the login was not kept for the next start");
    }
    if (mode == "exit-logout") logoutOnDestruction.armed = true;
    if (mode == "off-logout") {
        if (auto e = client->logout(false)) return failed("logout: " + codeOf(e));
        say("logged out");
    }
    // Returns from main without a logout (first, off, and exit-logout, whose logout comes after
    // main): the process ends with the login.
    return 0;
}
