// Conferences made one after another by one user, built only against the installed library and run
// against a local server: what the conference example does at each run (create and join a
// conference through the conference manager, then leave it), CYCLES times over against one server,
// far past the number of conferences the server keeps per user. Every creation succeeds: the
// conferences left empty make room. Last, the user creates one more, leaves it, joins it again by
// its id and password, and disbands it as its creator.
//
//   confcycle APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK CYCLES

#include <lumatrine/api/Call/ConferenceManager/QVConferenceManager.h>
#include <lumatrine/api/QVClient.h>

#include "consumer.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using namespace consumer;

namespace {

// Runs an operation whose completion reports an error only, and waits for it; "0" when it worked.
std::string errorOf(const std::function<void(QVConferenceErrorCompletion)>& operation) {
    bool done = false;
    std::shared_ptr<QVError> error;
    operation([&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!MainQueue::drainUntil([&] { return done; }, stepMs)) return "no completion";
    return codeOf(error);
}

// A conference created and joined; `code` says why there is none.
std::shared_ptr<QVCallConference> create(IQVConferenceManager& conferences, const std::string& password,
                                         std::string& code) {
    bool done = false;
    std::shared_ptr<QVCallConference> conference;
    std::shared_ptr<QVError> error;
    conferences.createAndJoinConferenceWithType(
        10, password, [&](std::shared_ptr<QVCallConference> c, const std::string&, std::shared_ptr<QVError> e) {
            conference = c;
            error = e;
            done = true;
        });
    if (!MainQueue::drainUntil([&] { return done; }, stepMs)) {
        code = "no completion";
        return nullptr;
    }
    code = codeOf(error);
    return error ? nullptr : conference;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: confcycle APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK CYCLES\n");
        return 2;
    }
    speaker = "confcycle";
    // Generous: the waits end as soon as the completion arrives.
    stepMs = 60000;
    const std::string password = argv[5];
    const int cycles = std::atoi(argv[7]);
    // The completions run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = privateDeployment(argv[1], argv[2], argv[3], argv[4], argv[6]);
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + codeOf(error));
    if (auto error = client->registerWithUsername("alice", password)) return failed("registration: " + codeOf(error));
    if (auto error = client->loginWithUsernamePassword("alice", password)) return failed("login: " + codeOf(error));
    auto conferences = client->conferenceManager();

    for (int i = 1; i <= cycles; ++i) {
        std::string code;
        auto conference = create(*conferences, "", code);
        if (!conference) {
            return failed("creation " + std::to_string(i) + " of " + std::to_string(cycles) + ": " + code);
        }
        const std::string left = errorOf([&](QVConferenceErrorCompletion c) { conferences->leaveConference(conference, c); });
        if (left != "0") return failed("leave " + std::to_string(i) + ": " + left);
    }
    say(std::to_string(cycles) + " conferences created, joined and left");

    std::string code;
    auto conference = create(*conferences, "again-pw", code);
    if (!conference) return failed("the last creation: " + code);
    const std::string confId = conference->confId();
    std::string step = errorOf([&](QVConferenceErrorCompletion c) { conferences->leaveConference(conference, c); });
    if (step != "0") return failed("the last leave: " + step);
    {
        bool done = false;
        std::shared_ptr<QVError> error;
        conferences->joinConferenceWithConfId(confId, "again-pw",
                                              [&](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
                                                  conference = c;
                                                  error = e;
                                                  done = true;
                                              });
        if (!MainQueue::drainUntil([&] { return done; }, stepMs)) return failed("no completion of the join");
        if (error || !conference) return failed("join again: " + codeOf(error));
    }
    step = errorOf([&](QVConferenceErrorCompletion c) { conferences->destroyConferenceWithId(confId, c); });
    if (step != "0") return failed("disband after joining again: " + step);
    say("the creator joined his conference again and disbanded it");
    if (auto error = client->logout(false)) return failed("logout: " + codeOf(error));
    say("ok");
    return 0;
}
