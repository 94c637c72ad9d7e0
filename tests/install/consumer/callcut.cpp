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

#include "consumer.h"

#include <cstdlib>
#include <memory>
#include <string>

using namespace consumer;

namespace {

std::string user;

// What the client delegate hears (on the main queue).
struct ClientEvents : QVClientDelegate {
    int forcedLogouts = 0;
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) override {
        ++forcedLogouts;
        say("the server ended the login: " + (error ? std::to_string(error->code()) : std::string("no error")));
    }
};

bool runAlice(QVClient& client, ClientEvents& clientEvents, CallLog& events, const std::string& password) {
    auto calls = client.callManager();
    if (!waitForMarker("bob-ready", "word of bob that he is logged in")) return false;
    auto first = callPeer(*calls, "first");
    if (!first || !answeredByPeer(events, first, "the first call")) return false;

    // The server ends this login while the call is up.
    auto kick = std::make_shared<CompletionState<>>();
    client.kickAllDevicesWithUsername(user, password, [kick](std::shared_ptr<QVError> e) {
        kick->error = e;
        kick->done = true;
    });
    if (!waitFor([kick] { return kick->done; }, "completion of the kick")) return false;
    if (kick->error) return fail("the kick: " + describe(kick->error));
    if (!waitFor([&] { return clientEvents.forcedLogouts > 0; }, "end of the login by the server")) return false;
    mark("alice-cut", std::to_string(steadyMs()));

    // At once: a new login and a new call, which must ring at bob.
    if (!loginSaying(client, user, password, "login after the kick")) return false;
    auto second = callPeer(*calls, "second");
    if (!second || !answeredByPeer(events, second, "the call after the new login")) return false;
    if (auto e = calls->endCall(second->callId(), 0)) return fail("hang-up: " + std::to_string(e->code()));
    if (!waitFor([&] { return events.ended.count(second->callId()) > 0; }, "end of the second call")) return false;
    if (events.ended.at(second->callId()) != 0) {
        return fail("the second call ended with reason " + std::to_string(events.ended.at(second->callId())));
    }
    return true;
}

bool runBob(QVClient& client, CallLog& events) {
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
    if (!waitForMarker("alice-cut", "word of alice on the end of her login")) return false;
    const int64_t cutAtMs = std::atoll(firstLineOf("alice-cut").c_str());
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
    auto run = pairRun(argc, argv, "callcut");
    if (!run) return 2;
    user = run->user;
    tellFailures(*run);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(run->options)) return failed("start-up: " + describe(error));
    auto clientEvents = std::make_shared<ClientEvents>();
    client->addDelegate(clientEvents);
    auto callEvents = std::make_shared<CallLog>();
    client->callManager()->addDelegate(callEvents);
    bool ok = loginSaying(*client, user, run->password, "login") &&
              (user == "alice" ? runAlice(*client, *clientEvents, *callEvents, run->password)
                               : runBob(*client, *callEvents));

    client->callManager()->removeDelegate(callEvents);
    client->removeDelegate(clientEvents);
    return finishLoggedOut(*client, ok);
}
