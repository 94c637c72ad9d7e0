#pragma once
// A TCP proxy on 127.0.0.1 that puts faults into the chat link between a client and a server.
//
// Every accepted connection is forwarded to the upstream port. While faults are on, the proxy
// splits what it forwards into random small writes, holds bytes back briefly so that several
// frames leave in one write, and cuts each connection at a random point: at a frame boundary or
// in the middle of a frame (frames are a 4-byte big-endian length and that many bytes). The first
// frames of a connection always pass, so a login can finish before the cut. With a restart hook
// set, some cuts restart the server instead: every connection to it goes at once, and it comes
// back on the same port with what it stored.
//
// All choices come from one seeded generator. The seed is printed; the environment variable
// LUMATRINE_FAULT_SEED sets it to replay a run (thread timing still varies between runs).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace quorvel::test {

inline constexpr const char* kFaultSeedVariable = "LUMATRINE_FAULT_SEED";

// Limits of the faults, in one place.
struct FaultProxyLimits {
    // The generator's seed; 0 takes LUMATRINE_FAULT_SEED, else a random one.
    uint64_t seed = 0;
    // Frames the server sends on a connection before a cut may happen: the login answer and the
    // first answers pass.
    int framesBeforeCut = 3;
    // A cut comes after framesBeforeCut plus up to this many further frames (either direction).
    int cutWithinFrames = 120;
    // Largest piece of one split write.
    int maxSplitBytes = 64;
    // Longest hold before forwarding, in microseconds (coalesces writes that follow), and the
    // chance in percent that a read is held at all.
    int maxHoldUs = 2000;
    int holdPercent = 10;
    // Chance, in percent, that a cut falls in the middle of a frame rather than on a boundary.
    int midFrameCutPercent = 50;
    // Cuts at most; later connections only see splits and holds.
    int maxCuts = 12;
    // With a restart hook, every this-many-th cut restarts the server (0: never).
    int restartEveryCuts = 4;
};

class FaultProxy {
public:
    explicit FaultProxy(FaultProxyLimits limits = FaultProxyLimits());
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Listens on a free port and forwards to 127.0.0.1:`upstreamPort`; false when it cannot listen.
    bool start(int upstreamPort);
    void stop();

    int port() const { return mPort; }
    // Where connections made from now on are forwarded (a server that came back on another port).
    void setUpstreamPort(int port) { mUpstreamPort.store(port); }
    uint64_t seed() const { return mSeed; }

    // Faults on or off for connections and bytes from now on; off forwards bytes as they come and
    // cuts nothing (connections already cut stay cut).
    void setFaults(bool on);
    // Connections cut so far.
    int cuts() const { return mCuts.load(); }
    // Connections accepted so far.
    int connections() const { return mConnections.load(); }
    // How a cut restarts the server (set before start()); it runs on a proxy thread.
    void setServerRestart(std::function<void()> restart) { mRestart = std::move(restart); }
    // Server restarts so far.
    int restarts() const { return mRestarts.load(); }

private:
    struct Link;
    void acceptLoop();
    void forward(Link& link);
    int draw(int low, int high);  // uniform in [low, high]

    const FaultProxyLimits mLimits;
    uint64_t mSeed = 0;
    std::mutex mRandomLock;
    std::mt19937_64 mRandom;
    int mListen = -1;
    int mPort = 0;
    std::atomic<int> mUpstreamPort{0};
    int mWake[2] = {-1, -1};  // written to end the threads
    std::atomic<bool> mFaults{true};
    std::atomic<bool> mStopping{false};
    std::atomic<int> mCuts{0};
    std::atomic<int> mConnections{0};
    std::atomic<int> mRestarts{0};
    std::function<void()> mRestart;
    std::mutex mRestartLock;  // one restart at a time
    std::thread mAcceptor;
    std::mutex mLinksLock;
    std::list<std::thread> mLinks;
};

}  // namespace quorvel::test
