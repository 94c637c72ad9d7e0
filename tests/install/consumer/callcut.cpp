// A call cut by the server, seen from two processes built only against the installed library: bob
// answers alice's call; alice then has the server end her login through its REST kick (the
// client's kickAllDevicesWithUsername), as another device of hers would. Bob must hear the end of
// the call as a hang-up (reason 0); alice logs in again at once and calls bob again, and that call
// must ring at bob (he answers it) instead of ending busy. Alice hangs up; both log out. Every step
// waits for its completion or event on the main queue (this thread); the two processes tell each
// other of the steps the other side cannot see by marker files in MARKER_FOLDER, and a side that
// fails says so there, so that the other one stops waiting.
//
//   callcut alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using quorvel::platform::MainQueue;

namespace {

// Generous: the wait ends as soon as the event arrives.
constexpr long kStepMs = 90000;

std::string user;
std::string peer;
std::string markers;

void mark(const std::string& name, const std::string& text = "") {
    {
        std::ofstream out(markers + "/" + name + ".part");
        out << (text.empty() ? user : text) << "\n";
    }
    std::rename((markers + "/" + name + ".part").c_str(), (markers + "/" + name).c_str());
}
bool marked(const std::string& name) { return std::ifstream(markers + "/" + name).good(); }
std::string markText(const std::string& name) {
    std::string line;
    std::ifstream in(markers + "/" + name);
    std::getline(in, line);
    return line;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const std::string& text) {
    std::printf("%s: %s\n", user.c_str(), text.c_str());
    std::fflush(stdout);
}

bool fail(const std::string& step) {
    say("FAILED: " + step);
    mark(user + "-failed");
    return false;
}

// Waits for `done` while the main queue runs its tasks; gives up when the other side failed.
bool waitFor(const std::function<bool()>& done, const std::string& step) {
    const std::string otherFailed = peer + "-failed";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (!done()) {
        if (marked(otherFailed)) return fail("no " + step + ": " + peer + " failed");
        if (std::chrono::steady_clock::now() >= end) {
            return fail("no " + step + " within " + std::to_string(kStepMs / 1000) + " s");
        }
        // The file system tells nobody: the marker is looked at every 20 ms.
        MainQueue::drainUntil(done, 20);
    }
    return true;
}

// What the call delegate hears (on the main queue).
struct CallEvents : QVCallManagerDelegate {
    std::vector<std::shared_ptr<QVCallSession>> incoming;
    std::map<std::string, int> accepted;
    std::map<std::string, int> ended;  // call id -> end reason
    std::map<std::string, int64_t> endedAtMs;

    void callDidReceive(std::shared_ptr<QVCallSession> session) override {
        if (!session) return;
        incoming.push_back(session);
        say("call " + session->callId() + " from " + session->remoteName());
    }
    void callDidAccept(std::shared_ptr<QVCallSession> session) override {
        if (!session) return;
        ++accepted[session->callId()];
        say("call " + session->callId() + " accepted");
    }
    void callDidEnd(std::shared_ptr<QVCallSession> session, int reason, std::shared_ptr<QVError>) override {
        if (!session) return;
        ended.emplace(session->callId(), reason);
        endedAtMs.emplace(session->callId(), steadyMs());
        say("call " + session->callId() + " ended, reason " + std::to_string(reason));
    }
};

// What the client delegate hears (on the main queue).
struct ClientEvents : QVClientDelegate {
    int forcedLogouts = 0;
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) override {
        ++forcedLogouts;
        say("the server ended the login: " + (error ? std::to_string(error->code()) : std::string("no error")));
    }
};

bool login(QVClient& client, const std::string& password, const std::string& step) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.loginWithUsernamePasswordCompletion(user, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, step)) return false;
    if (error) return fail(step + ": " + std::to_string(error->code()) + " " + error->errorDescription());
    say(step + " done");
    return true;
}

// Starts a video call to bob: the new call, or null after a failure.
std::shared_ptr<QVCallSession> call(IQVCallManager& calls, const std::string& ext) {
    std::shared_ptr<QVCallSession> session;
    std::shared_ptr<QVError> error;
    bool started = false;
    calls.startCall(1, peer, ext, [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        session = s;
        error = e;
        started = true;
    });
    if (!waitFor([&] { return started; }, "start of the call \"" + ext + "\"")) return nullptr;
    if (error || !session) {
        fail("the call \"" + ext + "\": " + std::to_string(error ? error->code() : -1));
        return nullptr;
    }
    say("calling bob: " + session->callId());
    return session;
}

// Waits until bob answered `session` or the call ended; false (a failure) when it ended first.
bool answeredByBob(CallEvents& events, const std::shared_ptr<QVCallSession>& session, const std::string& what) {
    const std::string id = session->callId();
    if (!waitFor([&] { return events.accepted.count(id) || events.ended.count(id); }, "answer of bob to " + what)) {
        return false;
    }
    if (events.ended.count(id)) {
        return fail(what + " ended with reason " + std::to_string(events.ended.at(id)) + " before bob answered it");
    }
    return true;
}

bool runAlice(QVClient& client, ClientEvents& clientEvents, CallEvents& events, const std::string& password) {
    auto calls = client.callManager();
    if (!waitFor([] { return marked("bob-ready"); }, "word of bob that he is logged in")) return false;
    auto first = call(*calls, "first");
    if (!first || !answeredByBob(events, first, "the first call")) return false;

    // The server ends this login while the call is up.
    bool kicked = false;
    std::shared_ptr<QVError> error;
    client.kickAllDevicesWithUsername(user, password, [&](std::shared_ptr<QVError> e) {
        error = e;
        kicked = true;
    });
    if (!waitFor([&] { return kicked; }, "completion of the kick")) return false;
    if (error) return fail("the kick: " + std::to_string(error->code()) + " " + error->errorDescription());
    if (!waitFor([&] { return clientEvents.forcedLogouts > 0; }, "end of the login by the server")) return false;
    mark("alice-cut", std::to_string(steadyMs()));

    // At once: a new login and a new call, which must ring at bob.
    if (!login(client, password, "login after the kick")) return false;
    auto second = call(*calls, "second");
    if (!second || !answeredByBob(events, second, "the call after the new login")) return false;
    if (auto e = calls->endCall(second->callId(), 0)) return fail("hang-up: " + std::to_string(e->code()));
    if (!waitFor([&] { return events.ended.count(second->callId()) > 0; }, "end of the second call")) return false;
    if (events.ended.at(second->callId()) != 0) {
        return fail("the second call ended with reason " + std::to_string(events.ended.at(second->callId())));
    }
    return true;
}

bool runBob(QVClient& client, CallEvents& events) {
    auto calls = client.callManager();
    mark("bob-ready");
    if (!waitFor([&] { return !events.incoming.empty(); }, "call from alice")) return false;
    const std::string first = events.incoming.front()->callId();
    if (auto e = calls->answerIncomingCall(first)) return fail("answer: " + std::to_string(e->code()));

    // Alice's login ends: the call must end here as her hang-up would.
    if (!waitFor([&] { return events.ended.count(first) > 0; }, "end of the call alice's login took along")) {
        return false;
    }
    const int reason = events.ended.at(first);
    if (reason != 0) return fail("the call alice's login took along ended with reason " + std::to_string(reason));
    if (!waitFor([] { return marked("alice-cut"); }, "word of alice on the end of her login")) return false;
    const int64_t cutAtMs = std::atoll(markText("alice-cut").c_str());
    say("heard the end " + std::to_string(events.endedAtMs.at(first) - cutAtMs) +
        " ms after alice heard of the end of her login");

    // Her call after her new login rings here.
    if (!waitFor([&] { return events.incoming.size() >= 2; }, "alice's call after her new login")) return false;
    const std::string second = events.incoming.back()->callId();
    if (second == first) return fail("the first call rang again");
    if (auto e = calls->answerIncomingCall(second)) return fail("answer of the second call: " + std::to_string(e->code()));
    if (!waitFor([&] { return events.ended.count(second) > 0; }, "end of the second call")) return false;
    if (events.ended.at(second) != 0) {
        return fail("the second call ended with reason " + std::to_string(events.ended.at(second)));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9 || (std::string(argv[1]) != "alice" && std::string(argv[1]) != "bob")) {
        std::fprintf(stderr,
                     "usage: callcut alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER\n");
        return 2;
    }
    user = argv[1];
    peer = user == "alice" ? "bob" : "alice";
    markers = argv[8];
    const std::string password = argv[6];
    // The completions and events run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey(argv[2]);
    options->setWorkPath(argv[7]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[3]));
    options->setChatPort(std::atoi(argv[4]));
    options->setRestServer(std::string(argv[5]));
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) {
        return fail("start-up: " + std::to_string(error->code()) + " " + error->errorDescription()), 1;
    }
    auto clientEvents = std::make_shared<ClientEvents>();
    client->addDelegate(clientEvents);
    auto callEvents = std::make_shared<CallEvents>();
    client->callManager()->addDelegate(callEvents);
    bool ok = login(*client, password, "login") && (user == "alice" ? runAlice(*client, *clientEvents, *callEvents, password)
                                                                     : runBob(*client, *callEvents));

    client->callManager()->removeDelegate(callEvents);
    client->removeDelegate(clientEvents);
    bool loggedOut = false;
    std::shared_ptr<QVError> error;
    client->logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        loggedOut = true;
    });
    // A wait of its own: the other side's failure does not cut the logout short.
    if (!MainQueue::drainUntil([&] { return loggedOut; }, kStepMs) || error || client->isLoggedIn()) {
        return fail("logout"), 1;
    }
    say(ok ? "logged out, every step done" : "logged out after a failed step");
    return ok ? 0 : 1;
}
