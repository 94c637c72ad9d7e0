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
#include <lumatrine/platform/dispatch.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using quorvel::platform::MainQueue;

namespace {

// Generous: the waits end as soon as the completion arrives.
constexpr long kStepMs = 60000;

int fail(const std::string& step) {
    std::printf("confcycle: FAILED: %s\n", step.c_str());
    std::fflush(stdout);
    return 1;
}

std::string codeOf(const std::shared_ptr<QVError>& error) { return error ? std::to_string(error->code()) : "0"; }

// Runs an operation whose completion reports an error only, and waits for it; "0" when it worked.
std::string errorOf(const std::function<void(QVConferenceErrorCompletion)>& operation) {
    bool done = false;
    std::shared_ptr<QVError> error;
    operation([&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!MainQueue::drainUntil([&] { return done; }, kStepMs)) return "no completion";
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
    if (!MainQueue::drainUntil([&] { return done; }, kStepMs)) {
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
    const std::string password = argv[5];
    const int cycles = std::atoi(argv[7]);
    // The completions run here, in drainUntil.
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey(argv[1]);
    options->setWorkPath(argv[6]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[2]));
    options->setChatPort(std::atoi(argv[3]));
    options->setRestServer(std::string(argv[4]));
    options->setUsingHttps(false);  // loopback only
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return fail("start-up: " + codeOf(error));
    if (auto error = client->registerWithUsername("alice", password)) return fail("registration: " + codeOf(error));
    if (auto error = client->loginWithUsernamePassword("alice", password)) return fail("login: " + codeOf(error));
    auto conferences = client->conferenceManager();

    for (int i = 1; i <= cycles; ++i) {
        std::string code;
        auto conference = create(*conferences, "", code);
        if (!conference) {
            return fail("creation " + std::to_string(i) + " of " + std::to_string(cycles) + ": " + code);
        }
        const std::string left = errorOf([&](QVConferenceErrorCompletion c) { conferences->leaveConference(conference, c); });
        if (left != "0") return fail("leave " + std::to_string(i) + ": " + left);
    }
    std::printf("confcycle: %d conferences created, joined and left\n", cycles);

    std::string code;
    auto conference = create(*conferences, "again-pw", code);
    if (!conference) return fail("the last creation: " + code);
    const std::string confId = conference->confId();
    std::string step = errorOf([&](QVConferenceErrorCompletion c) { conferences->leaveConference(conference, c); });
    if (step != "0") return fail("the last leave: " + step);
    {
        bool done = false;
        std::shared_ptr<QVError> error;
        conferences->joinConferenceWithConfId(confId, "again-pw",
                                              [&](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
                                                  conference = c;
                                                  error = e;
                                                  done = true;
                                              });
        if (!MainQueue::drainUntil([&] { return done; }, kStepMs)) return fail("no completion of the join");
        if (error || !conference) return fail("join again: " + codeOf(error));
    }
    step = errorOf([&](QVConferenceErrorCompletion c) { conferences->destroyConferenceWithId(confId, c); });
    if (step != "0") return fail("disband after joining again: " + step);
    std::printf("confcycle: the creator joined his conference again and disbanded it\n");
    if (auto error = client->logout(false)) return fail("logout: " + codeOf(error));
    std::printf("confcycle: ok\n");
    std::fflush(stdout);
    return 0;
}
