#include "tests/support/faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/loopback_socket.h"

namespace quorvel::test {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kHeaderBytes = 4;

uint64_t chooseSeed(uint64_t given) {
    if (given != 0) return given;
    if (const char* fixed = std::getenv(kFaultSeedVariable); fixed != nullptr && *fixed != '\0') {
        return std::strtoull(fixed, nullptr, 10);
    }
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Where one direction of a link is within its frames.
struct FrameCursor {
    unsigned char header[kHeaderBytes] = {};
    size_t headerGot = 0;
    uint64_t bodyLeft = 0;

    bool atStart() const { return headerGot == 0 && bodyLeft == 0; }
    // Consumes bytes of `data` up to the end of the current frame; returns how many, and sets
    // `completed` when a frame ended there.
    size_t step(const char* data, size_t n, bool& completed) {
        completed = false;
        size_t used = 0;
        if (headerGot < kHeaderBytes) {
            while (headerGot < kHeaderBytes && used < n) header[headerGot++] = static_cast<unsigned char>(data[used++]);
            if (headerGot < kHeaderBytes) return used;
            bodyLeft = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) |
                       uint64_t{header[3]};
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft, n - used));
        bodyLeft -= take;
        used += take;
        if (bodyLeft == 0) {
            completed = true;
            headerGot = 0;
        }
        return used;
    }
    // Length of the frame starting at `data` (header and body), when its header is there.
    static uint64_t frameLength(const char* data, size_t n) {
        if (n < kHeaderBytes) return 0;
        const auto* b = reinterpret_cast<const unsigned char*>(data);
        return kHeaderBytes + ((uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | uint64_t{b[3]});
    }
};

}  // namespace

struct FaultProxy::Link {
    int fds[2] = {-1, -1};  // [0] client, [1] server
    FrameCursor cursors[2];  // bytes coming from fds[i]
    int framesFromServer = 0;
    int frames = 0;
    int cutAt = 0;        // total frames after which the cut comes
    bool midFrame = false;
    bool midCutPending[2] = {false, false};
};

FaultProxy::FaultProxy(FaultProxyLimits limits) : mLimits(limits), mSeed(chooseSeed(limits.seed)), mRandom(mSeed) {
    std::printf("fault proxy seed %llu (replay with %s=%llu)\n", static_cast<unsigned long long>(mSeed),
                kFaultSeedVariable, static_cast<unsigned long long>(mSeed));
    std::fflush(stdout);
}

FaultProxy::~FaultProxy() { stop(); }

int FaultProxy::draw(int low, int high) {
    if (high <= low) return low;
    std::lock_guard<std::mutex> g(mRandomLock);
    return std::uniform_int_distribution<int>(low, high)(mRandom);
}

bool FaultProxy::start(int upstreamPort) {
    mUpstreamPort.store(upstreamPort);
    if (::pipe(mWake) != 0) return false;
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return false;
    int yes = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(mListen, 16) != 0) {
        closeSocket(mListen);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    mAcceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void FaultProxy::stop() {
    if (mStopping.exchange(true)) return;
    if (mWake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(mWake[1], &byte, 1);
    }
    if (mAcceptor.joinable()) mAcceptor.join();
    std::list<std::thread> links;
    {
        std::lock_guard<std::mutex> g(mLinksLock);
        links.swap(mLinks);
    }
    for (auto& t : links) t.join();
    closeSocket(mListen);
    closeSocket(mWake[0]);
    closeSocket(mWake[1]);
}

void FaultProxy::setFaults(bool on) { mFaults = on; }

void FaultProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int client = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = connectLoopback(mUpstreamPort.load());
        if (server < 0) {
            closeSocket(client);
            continue;
        }
        ++mConnections;
        // Split writes go out as they are written, not held back for the peer's acknowledgement.
        int noDelay = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        auto link = std::make_shared<Link>();
        link->fds[0] = client;
        link->fds[1] = server;
        link->cutAt = mLimits.framesBeforeCut + draw(0, mLimits.cutWithinFrames);
        link->midFrame = draw(1, 100) <= mLimits.midFrameCutPercent;
        std::lock_guard<std::mutex> g(mLinksLock);
        mLinks.emplace_back([this, link] {
            forward(*link);
            closeSocket(link->fds[0]);
            closeSocket(link->fds[1]);
        });
    }
}

void FaultProxy::forward(Link& link) {
    std::string buffer;
    for (;;) {
        pollfd fds[3] = {{link.fds[0], POLLIN, 0}, {link.fds[1], POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents != 0) return;
        for (int from = 0; from < 2; ++from) {
            if (fds[from].revents == 0) continue;
            const int to = 1 - from;
            buffer.resize(kReadChunk);
            ssize_t n = ::recv(link.fds[from], buffer.data(), buffer.size(), 0);
            if (n <= 0) return;  // one side closed: the other goes too
            buffer.resize(static_cast<size_t>(n));
            const bool faults = mFaults.load();
            if (faults) {
                // Hold briefly: what follows within the hold leaves in the same write.
                const int holdUs = draw(1, 100) <= mLimits.holdPercent ? draw(1, mLimits.maxHoldUs) : 0;
                pollfd more{link.fds[from], POLLIN, 0};
                const timespec hold{0, static_cast<long>(holdUs) * 1000};
                if (holdUs > 0 && ::ppoll(&more, 1, &hold, nullptr) > 0 && (more.revents & POLLIN) != 0) {
                    std::string extra(kReadChunk, '\0');
                    const ssize_t m = ::recv(link.fds[from], extra.data(), extra.size(), MSG_DONTWAIT);
                    if (m > 0) buffer.append(extra.data(), static_cast<size_t>(m));
                }
            }
            // Walk the frames to find where a cut goes.
            size_t keep = buffer.size();
            bool cut = false;
            size_t offset = 0;
            while (faults && offset < buffer.size()) {
                FrameCursor& cursor = link.cursors[from];
                if (link.midCutPending[from] && cursor.atStart()) {
                    const size_t available = buffer.size() - offset;
                    const uint64_t length = FrameCursor::frameLength(buffer.data() + offset, available);
                    const size_t most = length == 0 ? available : std::min<size_t>(available, length - 1);
                    keep = offset + static_cast<size_t>(draw(1, static_cast<int>(std::max<size_t>(most, 1))));
                    cut = true;
                    break;
                }
                bool completed = false;
                offset += cursor.step(buffer.data() + offset, buffer.size() - offset, completed);
                if (!completed) continue;
                ++link.frames;
                if (from == 1) ++link.framesFromServer;
                if (link.framesFromServer >= mLimits.framesBeforeCut && link.frames >= link.cutAt &&
                    mCuts.load() < mLimits.maxCuts) {
                    if (link.midFrame) {
                        link.midCutPending[from] = true;
                    } else {
                        keep = offset;
                        cut = true;
                        break;
                    }
                }
            }
            // Forward, split in random pieces while faults are on.
            size_t sent = 0;
            while (sent < keep) {
                const size_t piece = faults ? std::min<size_t>(keep - sent, static_cast<size_t>(draw(1, mLimits.maxSplitBytes)))
                                            : keep - sent;
                if (!writeAll(link.fds[to], buffer.substr(sent, piece))) return;
                sent += piece;
            }
            if (cut) {
                const int cuts = ++mCuts;
                if (mRestart && mLimits.restartEveryCuts > 0 && cuts % mLimits.restartEveryCuts == 0) {
                    std::lock_guard<std::mutex> g(mRestartLock);
                    ++mRestarts;
                    mRestart();
                }
                ::shutdown(link.fds[0], SHUT_RDWR);
                ::shutdown(link.fds[1], SHUT_RDWR);
                return;
            }
        }
    }
}

}  // namespace quorvel::test
