// A process may end at any moment after the library started: a command-line tool, a health check
// or a test returns from main while the library's threads are still at work. This program, built
// as an application of the library (public headers and the shared library only), runs itself as
// a child again and again, each child starting the library and returning from main at one point
// of a user's day:
//
//   register  start-up, register the user, return
//   start     start-up, return
//   login     start-up, log in, return (still logged in)
//
// (the start and login children also check that a program that never calls runs none of the
// media layer's threads)
//   logout    start-up, log in, log out, return
//   static-logout  start-up, log in, return; a static object of the program, made before main,
//             logs the user out in its destructor
//   atexit-logout  start-up, log in, return; an exit handler registered before the library's
//             first use logs the user out
//   join      start-up, log in, start to create and join a conference, which then publishes the
//             camera; return while it is under way
//   call      start-up, log in, start a video call to a second user, return while it is set up
//   send      start-up, log in, start to send a text, return while it is under way
//
// The last three return a little later in each run (0 ms in the first, up to kLatestReturnMs in the
// last), so that the runs end the process at different points of the work: its threads still
// connecting, negotiating, logging a state change or waiting for an answer. Whatever the moment, the
// process must end cleanly. Their exit also takes its time, as an application's may: before it
// starts the library, such a child registers an exit handler of its own, which runs after the
// exit has destroyed the library's statics (those made after it) and lasts until the work has come
// to its end (the call's or the send's completion ran, the join's publication transmits or the
// join failed) or kExitWorkLimitMs have passed. The library's threads go on meanwhile: the
// server's answers arrive, the signalling machines change state and log it, and none of that may
// read what the exit destroyed. The test runs the local server with its answers to a conference
// enter and to a publication held back (--delay-answers 200:300 and 102:300), so that in most
// join runs an answer, and the state changes it causes, come while the process exits: the enter's
// in the runs that return before it (up to about 300 ms), the publication's in those that return
// after the join and before its answer (up to about 600 ms).
//
// The two logout children call the library after main has returned, as an application's own static
// objects and exit handlers do: by then the exit has ended the main thread's per-thread objects and
// destroyed the library's statics made after the object or handler, and the log has written what
// was waiting and stopped its file thread. The call must complete all the same, and its log lines
// still reach the log file: each such child runs in a work folder of its own, whose log file must
// then hold the logout's last line.
//
// The test fails when a child does not exit with 0 (a crash, an abort of a sanitizer, a hang at
// exit) or a logout child's log file lacks the logout's line.
//
//   exit_child --host HOST --http-port PORT --chat-port PORT [--runs N]
//
// (run_with_localserver.sh starts the local server and passes its ports.)

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/Call/ConferenceManager/QVConferenceManager.h>
#include <lumatrine/api/Call/ConferenceManager/QVConferenceManagerDelegate.h>
#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kApp = "exit#check";
constexpr const char* kUser = "leaver";
constexpr const char* kPassword = "leaver-pw";
// The user the call and the text go to: logged in by a child of its own while the call and send
// children run, so that the call rings there and the text is delivered.
constexpr const char* kPeer = "stayer";
constexpr const char* kPeerPassword = "stayer-pw";
// The latest moment, after the start of the work, at which a join, call or send child returns: a
// conference join and publication on the local server, whose answers the test holds back, take a
// few hundred milliseconds.
constexpr int kLatestReturnMs = 700;
// How long the exit of a join, call or send child waits at most for its work to come to an end:
// about three times as long as the server holds an answer back, so that a held answer reaches a
// child that exits while it waits for it.
constexpr int kExitWorkLimitMs = 1000;
// Runs of each of start, login and logout: a fault seen in 2 of 10 runs shows in a run of the
// test with a chance above 99.9 %, at a cost of a few seconds.
constexpr int kDefaultRuns = 12;
// How long one child may take from its start to its end (start-up, a login on the local server
// and the exit); a child that takes longer hangs at exit. Generous: the wait ends with the child.
constexpr int kChildLimitMs = 120000;

struct Args {
    std::string host = "127.0.0.1";
    std::string httpPort;
    std::string chatPort;
    std::string mode;
    std::string work;
    int runs = kDefaultRuns;
    int returnAfterMs = 0;
};

std::shared_ptr<QVOptions> options(const Args& a) {
    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(a.work);
    options->setEnableDnsConfig(false);
    options->setChatServer(a.host);
    options->setChatPort(std::atoi(a.chatPort.c_str()));
    options->setRestServer("http://" + a.host + ":" + a.httpPort);
    options->setUsingHttps(false);  // a server on the local machine only
    options->setIsAutoLogin(false);
    return options;
}

bool failed(const std::shared_ptr<QVError>& error, const char* step) {
    if (!error) return false;
    std::fprintf(stderr, "%s failed: %d %s\n", step, error->code(), error->errorDescription().c_str());
    return true;
}

// The media layer's threads (the RTC work queue and capture thread, the engine's network and
// signalling threads) running in this process, once the work queued on the main queue so far
// (the start-up's) has run.
std::vector<std::string> mediaThreads() {
    std::promise<void> reached;
    quorvel::platform::DispatchQueue::main()->async([&reached] { reached.set_value(); });
    reached.get_future().wait();
    std::vector<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("rtc.", 0) == 0 || name.rfind("lm.", 0) == 0) found.push_back(name);
    }
    return found;
}

bool mediaRuns() {
    const auto threads = mediaThreads();
    for (const auto& name : threads) std::fprintf(stderr, "a media thread runs: %s\n", name.c_str());
    return !threads.empty();
}

// Whether the work of a join, call or send child has come to its end, which the child's exit
// handler waits for. Never destroyed: a completion may set it while the process exits.
struct WorkEnd {
    std::mutex lock;
    std::condition_variable reached;
    bool ended = false;
};

WorkEnd& workEnd() {
    static auto* end = new WorkEnd();
    return *end;
}

void endWork() {
    WorkEnd& end = workEnd();
    std::lock_guard<std::mutex> hold(end.lock);
    end.ended = true;
    end.reached.notify_all();
}

// The child's own exit work: it lasts until the work under way has ended, at most kExitWorkLimitMs
// (an exit need not wait for the work; the bound only keeps a run short).
void awaitWorkAtExit() {
    WorkEnd& end = workEnd();
    std::unique_lock<std::mutex> hold(end.lock);
    end.reached.wait_for(hold, std::chrono::milliseconds(kExitWorkLimitMs), [&end] { return end.ended; });
}

// The logout that the logout children run after main has returned. Its outcome goes to stderr only
// when it fails; the parent reads the log file for its line.
void logoutAfterMain() {
    if (auto error = QVClient::sharedClient()->logout(false)) failed(error, "logout after main");
}

// An object of the application with static storage duration: made before main (and before the
// library's first use), so it is destroyed late in the exit. Armed by the static-logout child.
struct LogoutOnDestruction {
    bool armed = false;
    ~LogoutOnDestruction() {
        if (armed) logoutAfterMain();
    }
};
LogoutOnDestruction gLogoutOnDestruction;

// The line the session writes when a logout has completed.
constexpr const char* kLogoutCompleteLine = "logout complete";

// The join's work ends when its publication transmits, or when the conference ends.
class JoinWatch : public QVConferenceManagerDelegate {
public:
    void streamStartTransmitting(std::shared_ptr<QVCallConference>, const std::string&) override { endWork(); }
    void conferenceDidEnd(std::shared_ptr<QVCallConference>, int32_t, std::shared_ptr<QVError>) override { endWork(); }
};

// Starts the work of a join, call or send child; false for another mode. The completions capture
// nothing of main's frame and no static the exit destroys: they may run after main has returned.
bool startWork(QVClient& client, const std::string& mode) {
    if (mode == "join") {
        // Never released: it may hear of the conference after main has returned.
        static const auto* watch = new std::shared_ptr<JoinWatch>(std::make_shared<JoinWatch>());
        client.conferenceManager()->addDelegate(*watch, nullptr);
        // Joined, the conference publishes the camera.
        client.conferenceManager()->createAndJoinConferenceWithType(
            10, "", [](std::shared_ptr<QVCallConference> conference, const std::string&, std::shared_ptr<QVError> error) {
                if (error || !conference) return endWork();
                auto camera = QVStreamParam::initWithStreamName("camera");
                camera->enableVideo = true;
                QVClient::sharedClient()->conferenceManager()->publishConference(
                    conference, camera, [](const std::string&, std::shared_ptr<QVError> error) {
                        if (error) endWork();
                    });
            });
    } else if (mode == "call") {
        client.callManager()->startCall(1, kPeer, "exit",
                                        [](std::shared_ptr<QVCallSession>, std::shared_ptr<QVError>) { endWork(); });
    } else if (mode == "send") {
        auto message =
            QVMessage::initWithConversationID(kPeer, kUser, kPeer, QVTextMessageBody::initWithText("bye"), std::nullopt);
        client.chatManager()->sendMessage(message, nullptr,
                                          [](std::shared_ptr<QVMessage>, std::shared_ptr<QVError>) { endWork(); });
    } else {
        return false;
    }
    return true;
}

// One child: start the library, go as far as the mode says and return from main.
int runChild(const Args& a) {
    if (a.mode == "peer") {
        // The peer keeps its user defaults apart from the other children's, which run meanwhile.
        std::filesystem::create_directories(a.work + "/config");
        ::setenv("XDG_CONFIG_HOME", (a.work + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", a.work.c_str(), 1);
    }
    if (a.mode == "join" || a.mode == "call" || a.mode == "send") {
        // Registered before the library starts, so that it runs after the library's statics made
        // since then have been destroyed.
        workEnd();
        std::atexit(&awaitWorkAtExit);
    }
    // Both before the library's first use, as an application's own statics and handlers are.
    if (a.mode == "static-logout") gLogoutOnDestruction.armed = true;
    if (a.mode == "atexit-logout") std::atexit(&logoutAfterMain);
    auto client = QVClient::sharedClient();
    if (failed(client->initializeSDKWithOptions(options(a)), "start-up")) return 1;
    if (a.mode == "register") {
        return failed(client->registerWithUsername(kUser, kPassword), "register") ||
                       failed(client->registerWithUsername(kPeer, kPeerPassword), "register")
                   ? 1
                   : 0;
    }
    if (a.mode == "start") return mediaRuns() ? 1 : 0;
    if (a.mode == "peer") {
        // Logged in until the parent closes this child's standard input; it says when it is in.
        if (failed(client->loginWithUsernamePassword(kPeer, kPeerPassword), "peer login")) return 1;
        std::printf("peer logged in\n");
        std::fflush(stdout);
        char byte;
        while (::read(0, &byte, 1) > 0 || errno == EINTR) {
        }
        return failed(client->logout(true), "peer logout") ? 1 : 0;
    }
    if (failed(client->loginWithUsernamePassword(kUser, kPassword), "login")) return 1;
    if (a.mode == "login") return mediaRuns() ? 1 : 0;
    if (a.mode == "logout") return failed(client->logout(false), "logout") ? 1 : 0;
    // Logged in; the logout comes after main.
    if (a.mode == "static-logout" || a.mode == "atexit-logout") return 0;
    if (startWork(*client, a.mode)) {
        // The moment of the return is this run's choice, not a wait for anything: the work goes on
        // on the library's threads meanwhile, and every moment must be a clean one to end at.
        std::this_thread::sleep_for(std::chrono::milliseconds(a.returnAfterMs));
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", a.mode.c_str());
    return 2;
}

// Runs this program as a child in `mode` and waits for its end: its exit status, or -1 for a
// child that did not end within kChildLimitMs (it is killed).
int runOnce(const char* self, const Args& a, const std::string& mode, int returnAfterMs, const std::string& work,
            std::string& how) {
    std::vector<std::string> args = {self,   "--host", a.host, "--http-port", a.httpPort, "--chat-port", a.chatPort,
                                     "--mode", mode,    "--work", work,   "--return-after-ms",
                                     std::to_string(returnAfterMs)};
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, raw.data(), environ) != 0) {
        how = "could not be started";
        return -1;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, kChildLimitMs);
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            how = "did not end within " + std::to_string(kChildLimitMs / 1000) + " s";
            return -1;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        how = "was lost";
        return -1;
    }
    if (WIFSIGNALED(status)) {
        how = "ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    how = "exited with " + std::to_string(WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

// The peer's child: logged in until `stop` is closed (its standard input); its standard output
// says when it is logged in. The pid, or -1 when it could not be started or did not log in.
pid_t startPeer(const char* self, const Args& a, int& stop) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<std::string> args = {self,   "--host", a.host, "--http-port", a.httpPort, "--chat-port", a.chatPort,
                                     "--mode", "peer",  "--work", a.work + "-peer"};
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stop = in[1];
    // Its first line, or the end of its output when it failed to log in.
    std::string said;
    char c;
    ssize_t n;
    while ((n = ::read(out[0], &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && c == '\n') break;
        if (n > 0) said.push_back(c);
    }
    ::close(out[0]);
    if (pid > 0 && said != "peer logged in") {
        std::printf("the peer did not log in (%s)\n", said.c_str());
        ::close(stop);
        stop = -1;
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Whether the log file of the work folder `work` holds a line that contains `text`.
bool logHolds(const std::string& work, const std::string& text) {
    std::ifstream log(work + "/quorvelLog/quorvel.log");
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--host") a.host = value;
        else if (flag == "--http-port") a.httpPort = value;
        else if (flag == "--chat-port") a.chatPort = value;
        else if (flag == "--mode") a.mode = value;
        else if (flag == "--work") a.work = value;
        else if (flag == "--runs") a.runs = std::atoi(value.c_str());
        else if (flag == "--return-after-ms") a.returnAfterMs = std::atoi(value.c_str());
    }
    if (a.httpPort.empty() || a.chatPort.empty() || a.runs <= 0) {
        std::fprintf(stderr, "usage: exit_child --host HOST --http-port PORT --chat-port PORT [--runs N]\n");
        return 2;
    }
    if (!a.mode.empty()) return runChild(a);

    // The children keep their user defaults, credentials and data in a folder of their own.
    const auto folder = std::filesystem::temp_directory_path() / ("lumatrine-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "config");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    a.work = (folder / "work").string();

    struct Plan {
        const char* mode;
        int runs;
        bool spread;       // whether the runs return at moments spread over kLatestReturnMs
        bool logsOutLate;  // a logout after main: a work folder of its own, whose log is read
    } plan[] = {{"register", 1, false, false},
                {"start", a.runs, false, false},
                {"login", a.runs, false, false},
                {"logout", a.runs, false, false},
                {"static-logout", a.runs, false, true},
                {"atexit-logout", a.runs, false, true},
                {"join", a.runs, true, false},
                {"call", a.runs, true, false},
                {"send", a.runs, true, false}};
    int bad = 0;
    pid_t peer = -1;
    int stopPeer = -1;
    for (const Plan& p : plan) {
        if (p.spread && std::string(p.mode) == "call" && peer < 0) {
            peer = startPeer(argv[0], a, stopPeer);
            if (peer < 0) {
                ++bad;
                break;
            }
        }
        int passed = 0;
        for (int i = 0; i < p.runs; ++i) {
            std::string how;
            const int returnAfterMs = p.spread && p.runs > 1 ? i * kLatestReturnMs / (p.runs - 1) : 0;
            std::string work = a.work;
            if (p.logsOutLate) {
                work = a.work + "-" + p.mode;
                std::error_code ignored;
                std::filesystem::remove_all(work, ignored);
            }
            if (runOnce(argv[0], a, p.mode, returnAfterMs, work, how) == 0 &&
                (!p.logsOutLate || logHolds(work, kLogoutCompleteLine))) {
                ++passed;
            } else if (how == "exited with 0") {
                ++bad;
                std::printf("%s, run %d: the log file has no line \"%s\"\n", p.mode, i + 1, kLogoutCompleteLine);
            } else {
                ++bad;
                std::printf("%s, run %d (return after %d ms): the child %s\n", p.mode, i + 1, returnAfterMs,
                            how.c_str());
            }
        }
        std::printf("%s: %d of %d runs exited with 0\n", p.mode, passed, p.runs);
        std::fflush(stdout);
        if (std::string(p.mode) == "register" && passed == 0) break;  // nobody to log in
    }
    if (peer > 0) {
        ::close(stopPeer);
        int status = 0;
        if (::waitpid(peer, &status, 0) != peer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("the peer's child did not end cleanly\n");
            ++bad;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return bad == 0 ? 0 : 1;
}
