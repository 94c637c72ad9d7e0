// A conference through the public interface: this program includes only <lumatrine/...> headers and
// links only the library, so it builds the same against an installed package.
//
// It runs against a chat server given on the command line whose conference endpoint has real media
// and a virtual member in the first conference it creates (scripts/demo starts the local server
// with --virtual-member painter). Alice registers and logs in, creates a conference through
// the conference manager, publishes her synthetic camera, waits for the virtual member's stream,
// subscribes to it with a remote view and prints the frames that view counts, then unsubscribes,
// leaves and logs out. Every step waits for its completion or event on the main queue (this
// thread); the program exits non-zero when a step fails.
//
//   conference_api --host HOST --http-port PORT --chat-port PORT [--member NAME]

#include <lumatrine/api/Call/ConferenceManager/QVConferenceManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/media/rtc/QVCallRemoteView.h>
#include <lumatrine/platform/dispatch.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using quorvel::platform::MainQueue;

namespace {

constexpr const char* kApp = "example#confapi";
// Generous: a wait ends as soon as its event arrives.
constexpr long kStepMs = 90000;
// Frames the remote view counts before alice unsubscribes: six seconds of the virtual member's
// 15 fps pattern.
constexpr int64_t kFrames = 90;
// How often a wait for something that posts no task (a frame count) looks.
constexpr long kLookMs = 20;

std::string me = "alice";

void say(const std::string& text) {
    std::printf("%s: %s\n", me.c_str(), text.c_str());
    std::fflush(stdout);
}

bool check(const std::shared_ptr<QVError>& error, const std::string& step) {
    say(step + ": " + (error ? "failed, " + std::to_string(error->code()) + " " + error->errorDescription() : "ok"));
    return !error;
}

// Runs the main queue's tasks until `done` holds; a condition that no task changes is looked at
// every kLookMs.
bool waitFor(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (MainQueue::drainUntil(done, kLookMs)) return true;
    }
    if (done()) return true;
    say("no " + what + " within " + std::to_string(kStepMs / 1000) + " s");
    return false;
}

// Prints the conference events and keeps the virtual member's stream, so that a step can wait for it.
class ConferencePrinter : public QVConferenceManagerDelegate {
public:
    explicit ConferencePrinter(std::string member) : member_(std::move(member)) {}
    void memberDidJoin(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallMember> member) override {
        say("member joined: " + member->memberName());
    }
    void memberDidLeave(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallMember> member) override {
        say("member left: " + member->memberName());
    }
    void streamDidUpdateAddStream(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallStream> stream) override {
        say("stream added: " + stream->streamId() + " of " + stream->memberName() +
            (stream->enableVideo() ? " (video)" : ""));
        if (!memberStream && stream->memberName().find(member_) != std::string::npos) memberStream = stream;
    }
    void conferenceDidEnd(std::shared_ptr<QVCallConference>, int32_t reason, std::shared_ptr<QVError> error) override {
        say("conference ended, reason " + std::to_string(reason) +
            (error ? ", error " + std::to_string(error->code()) : ""));
        ended = true;
    }

    std::shared_ptr<QVCallStream> memberStream;
    bool ended = false;

private:
    std::string member_;
};

std::shared_ptr<QVOptions> privateDeployment(const std::string& host, int httpPort, int chatPort,
                                            const std::string& work) {
    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(work);
    options->setEnableDnsConfig(false);
    options->setChatServer(host);
    options->setChatPort(chatPort);
    options->setRestServer("http://" + host + ":" + std::to_string(httpPort));
    options->setUsingHttps(false);  // a server on the local machine only
    options->setIsAutoLogin(false);
    return options;
}

bool login(QVClient& client, const std::string& password) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.loginWithUsernamePasswordCompletion(me, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "login") && check(error, "log in");
}

bool logout(QVClient& client) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.logout(true, [&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "logout") && check(error, "log out");
}

// Waits for a completion that reports an error only.
bool runStep(const std::function<void(QVConferenceErrorCompletion)>& start, const std::string& step) {
    bool done = false;
    std::shared_ptr<QVError> error;
    start([&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, step) && check(error, step);
}

bool runConference(QVClient& client, IQVConferenceManager& conferences, ConferencePrinter& printer) {
    if (!login(client, "alice-pw")) return false;
    std::shared_ptr<QVCallConference> conference;
    {
        bool done = false;
        std::shared_ptr<QVError> error;
        // Type 10, the one the default mode creates; the server picks the password.
        conferences.createAndJoinConferenceWithType(10, "", [&](std::shared_ptr<QVCallConference> c, const std::string&,
                                                                std::shared_ptr<QVError> e) {
            conference = c;
            error = e;
            done = true;
        });
        if (!waitFor([&] { return done; }, "conference") || !check(error, "create and join a conference") ||
            !conference) {
            logout(client);
            return false;
        }
        say("conference " + conference->confId() + " joined");
    }
    bool ok = true;
    {
        auto param = QVStreamParam::initWithStreamName("camera");
        param->enableVideo = true;
        param->videoResolution = 2;  // 640x480
        bool done = false;
        std::shared_ptr<QVError> error;
        std::string published;
        conferences.publishConference(conference, param, [&](const std::string& id, std::shared_ptr<QVError> e) {
            published = id;
            error = e;
            done = true;
        });
        ok = waitFor([&] { return done; }, "publication") && check(error, "publish the camera");
        if (ok) say("published stream " + published);
    }
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {640, 480}});
    std::string streamId;
    ok = ok && waitFor([&] { return printer.memberStream != nullptr; }, "stream of the virtual member");
    if (ok) {
        streamId = printer.memberStream->streamId();
        ok = runStep([&](QVConferenceErrorCompletion c) { conferences.subscribeConference(conference, streamId, view, c); },
                     "subscribe to " + streamId) &&
             waitFor([&] { return view->recvFrameCount() >= kFrames; }, "video from the virtual member");
        say("frames counted at the remote view: " + std::to_string(view->recvFrameCount()));
        if (!streamId.empty()) {
            ok = runStep([&](QVConferenceErrorCompletion c) { conferences.unsubscribeConference(conference, streamId, c); },
                         "unsubscribe") && ok;
        }
    }
    ok = runStep([&](QVConferenceErrorCompletion c) { conferences.leaveConference(conference, c); }, "leave") && ok;
    return logout(client) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", member = "painter";
    int httpPort = 0, chatPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") host = argv[i + 1];
        else if (flag == "--http-port") httpPort = std::atoi(argv[i + 1]);
        else if (flag == "--chat-port") chatPort = std::atoi(argv[i + 1]);
        else if (flag == "--member") member = argv[i + 1];
    }
    if (httpPort <= 0 || chatPort <= 0 || member.empty()) {
        std::fprintf(stderr, "usage: conference_api --host HOST --http-port PORT --chat-port PORT [--member NAME]\n");
        return 2;
    }
    // The user defaults and data live under a work folder of this run.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("lumatrine-conference-api-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder + "/config");
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

    MainQueue::setOwnThread(false);  // completions and events run here, in drainUntil
    auto client = QVClient::sharedClient();
    bool ok = check(client->initializeSDKWithOptions(privateDeployment(host, httpPort, chatPort, folder + "/work")),
                    "start-up");
    auto conferences = ok ? client->conferenceManager() : nullptr;
    if (ok && !conferences) {
        say("the client has no conference manager");
        ok = false;
    }
    auto printer = std::make_shared<ConferencePrinter>(member);
    if (ok) conferences->addDelegate(printer, nullptr);  // events on the main queue
    ok = ok && check(client->registerWithUsername("alice", "alice-pw"), "register alice") &&
         runConference(*client, *conferences, *printer);
    if (conferences) conferences->removeDelegate(printer);
    std::filesystem::remove_all(folder);
    say(ok ? "done" : "a step failed");
    return ok ? 0 : 1;
}
