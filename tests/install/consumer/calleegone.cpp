// A callee's link and login ending as a call comes, seen from two processes built only against
// the installed library. Bob's chat link runs through a relay of his own process: right after
// alice's call to him has started, the relay cuts the link (the server sees it close) and takes
// the library's next connection as before. The call must not end at alice: bob, back on line,
// receives it and answers it, alice hangs up. Then alice calls again and bob logs out as the call
// comes: alice must hear his end as a hang-up (reason 0) at once, not the no-response end of her
// ring time-out. Every step waits for its completion or event on the main queue (this thread); the
// two processes tell each other of the steps by marker files in MARKER_FOLDER, and a side that
// fails says so there, so that the other one stops waiting.
//
//   calleegone alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/QVClient.h>

#include "consumer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace consumer;

namespace {

// A TCP relay on loopback between the library and the chat server: one link at a time, both ways.
// cut() closes the link in progress on both sides, as a network that goes away would; the next
// connection of the library is relayed as before.
class Relay {
public:
    Relay(std::string host, int serverPort) : mHost(std::move(host)), mServerPort(serverPort) {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(mListen, 8) != 0 || ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~Relay() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mListen >= 0) ::close(mListen);
    }
    int port() const { return mPort; }
    // Cuts the link in progress; false when there is none.
    bool cut() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClient < 0) return false;
        ::shutdown(mClient, SHUT_RDWR);
        ::shutdown(mServer, SHUT_RDWR);
        return true;
    }

private:
    int connectServer() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(mServerPort));
        ::inet_pton(AF_INET, mHost.c_str(), &addr.sin_addr);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    void closeLink() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClient >= 0) ::close(mClient);
        if (mServer >= 0) ::close(mServer);
        mClient = mServer = -1;
    }
    void run() {
        char buffer[65536];
        while (!mStop) {
            int client = -1;
            int server = -1;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                client = mClient;
                server = mServer;
            }
            if (client < 0) {
                pollfd p{mListen, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int accepted = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) continue;
                const int upstream = connectServer();
                if (upstream < 0) {
                    ::close(accepted);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mMutex);
                mClient = accepted;
                mServer = upstream;
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                const int to = i == 0 ? server : client;
                ssize_t done = 0;
                while (done < n) {
                    const ssize_t w = ::send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    done += w;
                }
            }
            if (!open) closeLink();
        }
        closeLink();
    }

    std::string mHost;
    int mServerPort = 0;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    int mClient = -1;
    int mServer = -1;
    std::thread mThread;
};

std::unique_ptr<Relay> relay;

std::string user;

bool runAlice(QVClient& client, CallLog& events) {
    auto calls = client.callManager();
    if (!waitForMarker("bob-ready", "word of bob that he is logged in")) return false;

    // Bob's link is cut right after the call has started: the call waits for him.
    auto first = callPeer(*calls, "across the cut");
    if (!first) return false;
    mark("alice-calling-1");
    if (!answeredByPeer(events, first, "the call across bob's cut link")) return false;
    if (auto e = calls->endCall(first->callId(), 0)) return fail("hang-up: " + std::to_string(e->code()));
    if (!waitFor([&] { return events.ended.count(first->callId()) > 0; }, "end of the first call")) return false;

    // Bob logs out as the next call comes: his end reaches this side at once, as a hang-up.
    if (!waitForMarker("bob-ready-2", "word of bob that he is ready again")) return false;
    const int64_t startedMs = steadyMs();
    auto second = callPeer(*calls, "as bob logs out");
    if (!second) return false;
    mark("alice-calling-2");
    const std::string id = second->callId();
    if (!waitFor([&] { return events.ended.count(id) > 0 || events.accepted.count(id) > 0; },
                 "end of the call bob's logout took along")) {
        return false;
    }
    if (!events.ended.count(id)) return fail("the call to bob was answered, though he logged out");
    say("the call bob's logout took along ended " + std::to_string(events.endedAtMs.at(id) - startedMs) +
        " ms after it started");
    if (events.ended.at(id) != 0) {
        return fail("the call bob's logout took along ended with reason " + std::to_string(events.ended.at(id)) +
                    " (not his hang-up)");
    }
    return true;
}

bool runBob(QVClient& client, CallLog& events, const std::string& password) {
    auto calls = client.callManager();
    mark("bob-ready");
    if (!waitForMarker("alice-calling-1", "alice's first call")) return false;
    if (!relay->cut()) return fail("no link to cut");
    say("link cut");
    // Back on line by itself, the library reads the call that waited.
    if (!waitFor([&] { return !events.incoming.empty(); }, "the call from alice after the cut")) return false;
    const std::string first = events.incoming.front()->callId();
    if (auto e = calls->answerIncomingCall(first)) return fail("answer: " + std::to_string(e->code()));
    if (!waitFor([&] { return events.ended.count(first) > 0; }, "end of the first call")) return false;
    if (events.ended.at(first) != 0) {
        return fail("the first call ended with reason " + std::to_string(events.ended.at(first)));
    }

    mark("bob-ready-2");
    if (!waitForMarker("alice-calling-2", "alice's second call")) return false;
    if (!logout(client, "logout as the second call comes")) return false;
    say("logged out as the second call came");
    // Logged in again for the logout at the end.
    return loginSaying(client, user, password, "login after the logout");
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "calleegone");
    if (!run) return 2;
    user = run->user;
    tellFailures(*run);
    if (user == "bob") {
        relay = std::make_unique<Relay>(argv[3], std::atoi(argv[4]));
        if (relay->port() == 0) return failed("the relay did not start");
        run->options->setChatPort(relay->port());
    }
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(run->options)) return failed("start-up: " + describe(error));
    auto callEvents = std::make_shared<CallLog>();
    client->callManager()->addDelegate(callEvents);
    bool ok = loginSaying(*client, user, run->password, "login") &&
              (user == "alice" ? runAlice(*client, *callEvents) : runBob(*client, *callEvents, run->password));

    client->callManager()->removeDelegate(callEvents);
    return finishLoggedOut(*client, ok);
}
