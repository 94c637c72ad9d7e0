// A one-to-one video call through the public interface: this program includes only <lumatrine/...>
// headers and links only the library, so it builds the same against an installed package.
//
// It runs against a chat server given on the command line (scripts/demo starts the local server).
// Alice registers two users and starts this program again for bob (the client object and the media
// layer are one per process). Bob logs in and tells alice through a pipe that he is there; alice
// places a video call, bob answers, and each side counts the frames its remote view receives from
// the other's synthetic camera. Once both views have counted a few seconds of video, alice hangs up;
// both print their counts, hear the end of the call and log out. Every step waits for its
// completion or event on the main queue (this thread); the program exits non-zero when a step fails.
//
//   call_api --host HOST --http-port PORT --chat-port PORT

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/media/rtc/QVCallRemoteView.h>
#include <lumatrine/platform/dispatch.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using quorvel::platform::MainQueue;

namespace {

constexpr const char* kApp = "example#callapi";
// Generous: a wait ends as soon as its event arrives.
constexpr long kStepMs = 90000;
// Frames each remote view counts before alice hangs up: three seconds of the synthetic camera's
// 30 fps.
constexpr int64_t kFrames = 90;
// How often a wait for something that posts no task (a frame count, a line on the pipe) looks.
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

// The lines the other process writes to this one (bob to alice).
class Pipe {
public:
    explicit Pipe(int fd) : fd_(fd) {
        if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    // The first line received that starts with `prefix` (without it), or nothing yet.
    bool find(const std::string& prefix, std::string* rest = nullptr) {
        readAvailable();
        for (const auto& line : lines_) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                if (rest) *rest = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }
    // Whether the other process closed its end (it has exited).
    bool closed() {
        readAvailable();
        return closed_;
    }

private:
    void readAvailable() {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) closed_ = true;
            if (n <= 0) return;
            partial_.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
                lines_.push_back(partial_.substr(0, end));
            }
        }
    }
    int fd_;
    std::string partial_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

// Waits for a line from the other process; false when it exited without writing it.
bool waitForLine(Pipe& pipe, const std::string& prefix, const std::string& what, std::string* rest = nullptr) {
    if (!waitFor([&] { return pipe.find(prefix) || pipe.closed(); }, what)) return false;
    if (pipe.find(prefix, rest)) return true;
    say("bob's process ended before the " + what);
    return false;
}

void tell(int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Prints the call events and keeps the call, so that a step can wait for an event.
class CallPrinter : public QVCallManagerDelegate {
public:
    void callDidReceive(std::shared_ptr<QVCallSession> session) override {
        say("incoming " + std::string(session->type() == 1 ? "video" : "voice") + " call from " +
            session->remoteName());
        incoming = session;
    }
    void callDidConnect(std::shared_ptr<QVCallSession>) override {
        say("call connected");
        connected = true;
    }
    void callDidEnd(std::shared_ptr<QVCallSession>, int reason, std::shared_ptr<QVError> error) override {
        say("call ended, reason " + std::to_string(reason) + (error ? ", error " + std::to_string(error->code()) : ""));
        ended = true;
    }

    std::shared_ptr<QVCallSession> incoming;
    bool connected = false;
    bool ended = false;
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

std::shared_ptr<quorvel::media::QVCallRemoteView> makeView() {
    return quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {640, 480}});
}

// Bob, in the second process: answers the call and counts alice's frames until she hangs up.
bool runBob(QVClient& client, IQVCallManager& calls, CallPrinter& printer, int reportFd) {
    if (!login(client, "bob-pw")) return false;
    tell(reportFd, "ready");
    auto view = makeView();
    bool ok = waitFor([&] { return printer.incoming != nullptr; }, "incoming call");
    if (ok) {
        printer.incoming->setRemoteVideoView(view);
        ok = check(calls.answerIncomingCall(printer.incoming->callId()), "answer") &&
             waitFor([&] { return printer.connected; }, "connected call") &&
             waitFor([&] { return view->recvFrameCount() >= kFrames; }, "video from alice");
    }
    if (ok) tell(reportFd, "frames " + std::to_string(view->recvFrameCount()));
    ok = ok && waitFor([&] { return printer.ended; }, "end of the call");
    tell(reportFd, "ended " + std::to_string(view->recvFrameCount()));
    return logout(client) && ok;
}

// Alice, in the first process; bob runs meanwhile and reports on `bob`.
bool runAlice(QVClient& client, IQVCallManager& calls, CallPrinter& printer, Pipe& bob) {
    if (!login(client, "alice-pw")) return false;
    bool ok = waitForLine(bob, "ready", "sign from bob that he is logged in");
    std::shared_ptr<QVCallSession> session;
    auto view = makeView();
    if (ok) {
        bool started = false;
        std::shared_ptr<QVError> error;
        calls.startCall(1, "bob", "example", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
            session = s;
            error = e;
            started = true;
        });
        ok = waitFor([&] { return started; }, "start of the call") && check(error, "call bob") && session;
    }
    if (ok) {
        session->setRemoteVideoView(view);
        ok = waitFor([&] { return printer.connected; }, "connected call") &&
             waitFor([&] { return view->recvFrameCount() >= kFrames; }, "video from bob") &&
             waitForLine(bob, "frames ", "sign from bob that his view counts frames");
    }
    if (session) {
        const int64_t mine = view->recvFrameCount();
        ok = check(calls.endCall(session->callId(), 0), "hang up") && ok;
        ok = waitFor([&] { return printer.ended; }, "end of the call") && ok;
        std::string theirs;
        if (waitForLine(bob, "ended ", "count from bob", &theirs)) {
            say("frames counted: alice's view " + std::to_string(mine) + ", bob's view " + theirs);
        } else {
            ok = false;
        }
    }
    return logout(client) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", work;
    int httpPort = 0, chatPort = 0, reportFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") host = argv[i + 1];
        else if (flag == "--http-port") httpPort = std::atoi(argv[i + 1]);
        else if (flag == "--chat-port") chatPort = std::atoi(argv[i + 1]);
        else if (flag == "--as") me = argv[i + 1];
        else if (flag == "--work") work = argv[i + 1];
        else if (flag == "--report-fd") reportFd = std::atoi(argv[i + 1]);
    }
    if (httpPort <= 0 || chatPort <= 0 || (me != "alice" && me != "bob") || (me == "bob" && reportFd < 0)) {
        std::fprintf(stderr, "usage: call_api --host HOST --http-port PORT --chat-port PORT\n");
        return 2;
    }
    const bool first = me == "alice";
    if (first) {
        work = (std::filesystem::temp_directory_path() / ("lumatrine-call-api-" + std::to_string(::getpid()))).string();
    }
    // Each process keeps its user defaults and data under the work folder.
    const std::string folder = work + "/" + me;
    std::filesystem::create_directories(folder + "/config");
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

    MainQueue::setOwnThread(false);  // completions and events run here, in drainUntil
    auto client = QVClient::sharedClient();
    bool ok = check(client->initializeSDKWithOptions(privateDeployment(host, httpPort, chatPort, folder + "/work")),
                    "start-up");
    std::shared_ptr<IQVCallManager> calls = ok ? client->callManager() : nullptr;
    if (ok && !calls) {
        say("the client has no call manager");
        ok = false;
    }
    auto printer = std::make_shared<CallPrinter>();
    if (ok) {
        calls->addDelegate(printer);  // events on the main queue
        auto options = QVCallOptions::init();
        options->setVideoResolution(2);  // 640×480
        calls->setCallOptions(options);
    }
    if (ok && !first) ok = runBob(*client, *calls, *printer, reportFd);
    if (ok && first) {
        ok = check(client->registerWithUsername("alice", "alice-pw"), "register alice") &&
             check(client->registerWithUsername("bob", "bob-pw"), "register bob");
        // Bob: this program again, in a process of its own, reporting on a pipe.
        int fds[2] = {-1, -1};
        pid_t bob = -1;
        if (ok && ::pipe(fds) != 0) {
            say("no pipe for bob");
            ok = false;
        }
        if (ok) {
            const std::string ports[] = {host, std::to_string(httpPort), std::to_string(chatPort)};
            std::vector<std::string> args = {argv[0], "--host", ports[0], "--http-port", ports[1], "--chat-port",
                                             ports[2], "--as", "bob", "--work", work, "--report-fd",
                                             std::to_string(fds[1])};
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
            ok = ::posix_spawn(&bob, "/proc/self/exe", &actions, nullptr, raw.data(), environ) == 0;
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[1]);
            if (!ok) say("could not start bob's process");
        }
        Pipe fromBob(fds[0]);
        ok = ok && runAlice(*client, *calls, *printer, fromBob);
        if (bob > 0) {
            if (!ok) ::kill(bob, SIGTERM);  // bob would wait for steps that will not come
            int status = 0;
            ok = ::waitpid(bob, &status, 0) == bob && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        }
        if (fds[0] >= 0) ::close(fds[0]);
        std::filesystem::remove_all(work);
        say(ok ? "done" : "a step failed");
    }
    if (calls) calls->removeDelegate(printer);
    return ok ? 0 : 1;
}
