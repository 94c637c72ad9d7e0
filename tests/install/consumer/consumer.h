// What the programs of this folder share, so that each one is about its subject: how a program
// says what it does and what failed, the marker files through which the two processes of a run
// tell each other the steps the other side cannot see (and, where they choose to, of a failure),
// waits that run the main queue's tasks on the program's own thread, the options of a private
// deployment on loopback, and the calls of one user to the other. It includes only the installed
// library's headers.
#pragma once

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/platform/dispatch.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace consumer {

using quorvel::platform::MainQueue;

// Generous: each wait ends as soon as its event arrives.
inline long stepMs = 90000;

// What begins every line the program prints: the user, or the program and its mode.
inline std::string speaker;
// The folder of the marker files both processes of a run share.
inline std::string markers;
// Checks that failed while the steps went on (the process then ends with failure).
inline int failedChecks = 0;
// The two sides of a run that tell each other of a failure, so that neither waits out its time
// for a word that will not come: when `side` is set, a failed step leaves the marker SIDE-failed,
// and when `peer` is set, the waits give up as soon as the marker PEER-failed is there.
inline std::string side;
inline std::string peer;

inline std::string markerPath(const std::string& name) { return markers + "/" + name; }

// A marker of lines, written under a temporary name and renamed, so the other side never reads
// half of it.
inline void markWithLines(const std::string& name, const std::vector<std::string>& lines) {
    {
        std::ofstream out(markerPath(name) + ".part");
        for (const auto& line : lines) out << line << "\n";
    }
    std::rename((markerPath(name) + ".part").c_str(), markerPath(name).c_str());
}

// A marker of one line.
inline void mark(const std::string& name, const std::string& line = std::string()) { markWithLines(name, {line}); }

inline bool marked(const std::string& name) { return std::ifstream(markerPath(name)).good(); }

inline std::vector<std::string> linesOf(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(markerPath(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string firstLineOf(const std::string& name) {
    auto lines = linesOf(name);
    return lines.empty() ? std::string() : lines.front();
}

inline void say(const std::string& text) {
    std::printf("%s: %s\n", speaker.c_str(), text.c_str());
    std::fflush(stdout);
}

// Reports a failed step: false, for `return fail(...)` in a step.
inline bool fail(const std::string& step) {
    say("FAILED: " + step);
    if (!side.empty()) mark(side + "-failed", side);
    return false;
}

// The same for `return failed(...)` in main: the exit status 1.
inline int failed(const std::string& step) {
    fail(step);
    return 1;
}

// A check whose failure does not keep the other process waiting: reported and counted, and the
// steps go on (the other side is not told to give up).
inline bool check(bool ok, const std::string& what) {
    if (!ok) {
        ++failedChecks;
        say("FAILED: " + what);
    }
    return ok;
}

inline std::string codeOf(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) : "0";
}

inline std::string describe(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "no error";
}

inline std::string withinStep() { return " within " + std::to_string(stepMs / 1000) + " s"; }

// Runs the main queue's tasks on this thread until `done` holds. With a peer, its failure marker is
// looked at every 20 ms as well (the file system tells nobody), and the wait gives up on it.
inline bool waitFor(const std::function<bool()>& done, const std::string& step) {
    if (peer.empty()) {
        if (MainQueue::drainUntil(done, stepMs)) return true;
        return fail("no " + step + withinStep());
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
    while (!done()) {
        if (marked(peer + "-failed")) return fail("no " + step + ": " + peer + " failed");
        if (std::chrono::steady_clock::now() >= end) return fail("no " + step + withinStep());
        MainQueue::drainUntil(done, 20);
    }
    return true;
}

// Waits for the other process's marker, `step` saying what it tells. The file system tells
// nobody, so the folder is looked at every 20 ms while the main queue runs its tasks.
inline bool waitForMarker(const std::string& name, const std::string& step) {
    if (!peer.empty()) return waitFor([&] { return marked(name); }, step);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
    while (!marked(name)) {
        if (std::chrono::steady_clock::now() >= end) return fail("no " + step + withinStep());
        MainQueue::drainUntil([] { return false; }, 20);
    }
    return true;
}

// The same, reading the marker's first line into `line`.
inline bool waitForMarker(const std::string& name, std::string* line = nullptr) {
    if (!waitForMarker(name, "marker " + name)) return false;
    if (line) *line = firstLineOf(name);
    return true;
}

// The options of a private deployment on loopback: the chat server HOST:CHAT_PORT, the REST server
// REST_URL over plain http, no server list. Automatic login and the rest stay at their defaults.
inline std::shared_ptr<QVOptions> privateDeployment(const std::string& appkey, const std::string& host,
                                                    const std::string& chatPort, const std::string& restUrl,
                                                    const std::string& workFolder) {
    auto options = QVOptions::optionsWithAppkey(appkey);
    options->setWorkPath(workFolder);
    options->setEnableDnsConfig(false);
    options->setChatServer(host);
    options->setChatPort(std::atoi(chatPort.c_str()));
    options->setRestServer(restUrl);
    options->setUsingHttps(false);  // loopback only
    return options;
}

// What a completion reported. Shared with the completion rather than held in the waiting frame: a
// wait may give up first (the other side failed, or the time ran out), and the completion that
// comes later must not write into a frame that is gone.
template <typename Result = bool>
struct CompletionState {
    bool done = false;
    std::shared_ptr<QVError> error;
    std::shared_ptr<Result> result;
};

// A password login through the completion form, waited for on this thread: its error, or null.
inline bool login(QVClient& client, const std::string& user, const std::string& password,
                  const std::string& step = "login") {
    auto c = std::make_shared<CompletionState<>>();
    client.loginWithUsernamePasswordCompletion(user, password, [c](const std::string&, std::shared_ptr<QVError> e) {
        c->error = e;
        c->done = true;
    });
    if (!waitFor([c] { return c->done; }, step)) return false;
    if (c->error) return fail(step + ": " + describe(c->error));
    return true;
}

// The same, saying "STEP done" once it is.
inline bool loginSaying(QVClient& client, const std::string& user, const std::string& password,
                        const std::string& step) {
    if (!login(client, user, password, step)) return false;
    say(step + " done");
    return true;
}

// A logout (keeping the device's push binding) through the completion form, waited for on this thread.
inline bool logout(QVClient& client, const std::string& step = "logout") {
    auto c = std::make_shared<CompletionState<>>();
    client.logout(false, [c](std::shared_ptr<QVError> e) {
        c->error = e;
        c->done = true;
    });
    if (!MainQueue::drainUntil([c] { return c->done; }, stepMs)) return fail("no " + step + withinStep());
    if (c->error) return fail(step + ": " + describe(c->error));
    return true;
}

// A text from `from` to `to` (a user, or a group with CHAT_TYPE_GROUP_CHAT), waited for until its
// completion: the completion's error, or an error of its own when none came.
inline std::shared_ptr<QVError> sendText(QVClient& client, const std::string& from, const std::string& to,
                                         const std::string& text, int chatType = CHAT_TYPE_CHAT) {
    auto message = QVMessage::initWithConversationID(to, from, to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    auto c = std::make_shared<CompletionState<>>();
    client.chatManager()->sendMessage(message, nullptr, [c](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        c->error = e;
        c->done = true;
    });
    if (!waitFor([c] { return c->done; }, "completion of the text to " + to)) {
        return QVError::errorWithDescription("no completion", -1);
    }
    return c->error;
}

// A group manager call through its completion form, waited for: the group, and its error in `error`.
using GroupCall = std::function<void(IQVGroupManager::GroupCompletion)>;
inline std::shared_ptr<QVGroup> groupCall(const GroupCall& call, const std::string& what,
                                          std::shared_ptr<QVError>& error) {
    auto c = std::make_shared<CompletionState<QVGroup>>();
    call([c](std::shared_ptr<QVGroup> g, std::shared_ptr<QVError> e) {
        c->result = g;
        c->error = e;
        c->done = true;
    });
    if (!waitFor([c] { return c->done; }, what)) {
        error = QVError::errorWithDescription("no completion", -1);
        return nullptr;
    }
    error = c->error;
    return c->result;
}

// What the start-up's automatic login reported (on the main queue): its error's code, "0" for none.
struct AutoLoginResult : QVClientDelegate {
    std::optional<std::string> result;
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> error) override { result = codeOf(error); }
};

// One user of a program that runs as two, alice and bob, one process each:
//   PROGRAM alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER [MORE...]
// where MORE are the program's own arguments, named in `more` (left in argv from 9 on). The
// completions and events run on this thread (in the waits), automatic login is off, and the
// speaker and the marker folder are set.
struct PairRun {
    std::string user;
    std::string password;
    std::shared_ptr<QVOptions> options;
};
inline std::optional<PairRun> pairRun(int argc, char** argv, const std::string& program,
                                      const std::vector<std::string>& more = {}) {
    if (argc != 9 + static_cast<int>(more.size()) ||
        (std::string(argv[1]) != "alice" && std::string(argv[1]) != "bob")) {
        std::string usage = "usage: " + program + " alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER";
        for (const auto& word : more) usage += " " + word;
        std::fprintf(stderr, "%s\n", usage.c_str());
        return std::nullopt;
    }
    PairRun run{argv[1], argv[6], privateDeployment(argv[2], argv[3], argv[4], argv[5], argv[7])};
    run.options->setIsAutoLogin(false);
    speaker = run.user;
    markers = argv[8];
    MainQueue::setOwnThread(false);
    return run;
}

// Has the two users of such a run tell each other of a failure (see `side` and `peer`).
inline void tellFailures(const PairRun& run) {
    side = run.user;
    peer = run.user == "alice" ? "bob" : "alice";
}

// The end of such a run: the logout, and the exit status (0 when every step and check held).
inline int finish(QVClient& client, bool ok) {
    const bool loggedOut = logout(client);
    ok = ok && loggedOut && failedChecks == 0;
    say(ok ? "every step done" : "a step failed");
    return ok ? 0 : 1;
}

// The end of a run whose sides tell each other of failures, said as such: the logout (its wait
// not cut short by the other side's failure), and the exit status.
inline int finishLoggedOut(QVClient& client, bool ok) {
    if (!logout(client)) return 1;
    if (client.isLoggedIn()) return failed("still logged in after the logout");
    ok = ok && failedChecks == 0;
    say(ok ? "logged out, every step done" : "logged out after a failed step");
    return ok ? 0 : 1;
}

inline int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the call delegate hears (on the main queue), each event said.
struct CallLog : QVCallManagerDelegate {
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

// Starts a video call to the peer: the new call, or null after a failure.
inline std::shared_ptr<QVCallSession> callPeer(IQVCallManager& calls, const std::string& ext) {
    auto c = std::make_shared<CompletionState<QVCallSession>>();
    calls.startCall(1, peer, ext, [c](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        c->result = s;
        c->error = e;
        c->done = true;
    });
    if (!waitFor([c] { return c->done; }, "start of the call \"" + ext + "\"")) return nullptr;
    auto session = c->result;
    if (c->error || !session) {
        fail("the call \"" + ext + "\": " + std::to_string(c->error ? c->error->code() : -1));
        return nullptr;
    }
    say("calling " + peer + ": " + session->callId());
    return session;
}

// Waits until the peer answered `session` or the call ended; false (a failure) when it ended first.
inline bool answeredByPeer(CallLog& events, const std::shared_ptr<QVCallSession>& session, const std::string& what) {
    const std::string id = session->callId();
    if (!waitFor([&] { return events.accepted.count(id) || events.ended.count(id); },
                 "answer of " + peer + " to " + what)) {
        return false;
    }
    if (events.ended.count(id)) {
        return fail(what + " ended with reason " + std::to_string(events.ended.at(id)) + " before " + peer +
                    " answered it");
    }
    return true;
}

}  // namespace consumer
