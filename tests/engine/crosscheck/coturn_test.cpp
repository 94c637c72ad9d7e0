// Cross-check with an independent TURN server (coturn's turnserver on 127.0.0.1, a free port,
// long-term credentials): in relay-only mode only relay candidates are signalled and both peers
// connect through the relay, over UDP and then over TCP; the log never holds the password.
// Skipped only when turnserver is not installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/base/rtclog.h"
#include "tests/engine/crosscheck/crosscheck_util.h"
#include "tests/engine/enginepc_test_util.h"

// Runs one TURN server for the whole test and, for each transport, a fresh pair of engine peers
// that negotiate, wait for ICE and SRTP, and have their candidates checked before one RTP packet
// crosses from the first to the second. Log lines from both rounds collect in one mutex-guarded
// global list. They are searched for the password only at the end, once the log hook is removed.
extern char** environ;

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

// At namespace scope because the log callback has no context argument through which a test could
// pass its own list.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;
void captureLog(int32_t, const char* text, int32_t length) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.emplace_back(text, static_cast<size_t>(length));
}

TEST(CoturnCrossCheck, RelayOnlyConnectsThroughTheRelayOverUdpAndTcp) {
    std::string binary = findTool("turnserver");
    if (binary.empty()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    const std::string password = "c0turnLongTermSecret";
    TurnServer server;
    ASSERT_TRUE(server.start(binary, password));

    ScopedLogSettings restore;
    LogMessage::setMinSeverity(LogSeverity::Sensitive);
    LogMessage::setDebugSeverity(LogSeverity::Sensitive);
    rtc_set_log_func(captureLog);
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        RtcConfiguration config;
        config.iceTransportsType = IceTransportsType::Relay;
        config.iceServers.push_back(
            {"turn:127.0.0.1:" + std::to_string(server.port()) + "?transport=" + transport, "lumatrine", password});
        Call c(config);
        ASSERT_TRUE(c.a && c.b);
        ASSERT_NO_FATAL_FAILURE(c.negotiate());
        ASSERT_TRUE(c.oa->waitState(IceConnectionState::Completed));
        ASSERT_TRUE(c.ob->waitState(IceConnectionState::Completed));
        ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
        for (auto* o : {c.oa.get(), c.ob.get()}) {
            // Held while reading, since the observer's callbacks may still append. The emptiness
            // check matters: with no candidates the loops below would pass without testing
            // anything.
            std::lock_guard<std::mutex> lock(o->mutex);
            EXPECT_FALSE(o->candidates.empty());
            for (const auto& cand : o->candidates) EXPECT_NE(cand.sdp.find(" typ relay"), std::string::npos) << cand.sdp;
            if (std::string(transport) == "tcp") {
                // A relay reached over TCP still hands out UDP relay addresses.
                for (const auto& cand : o->candidates)
                    EXPECT_TRUE(cand.sdp.find(" udp ") != std::string::npos || cand.sdp.find(" UDP ") != std::string::npos)
                        << cand.sdp;
            }
        }
        // These locals are declared after the call and so are destroyed before it, while the
        // receiver refers to them. That is why the receiver is cleared at the end of the round.
        std::mutex m;
        std::condition_variable cv;
        bool got = false;
        c.tb().setRtpReceiver([&](const std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> lock(m);
            got = true;
            cv.notify_all();
        });
        c.ta().sendRtp(rtp(1, 77));
        {
            // The predicate covers a packet that arrives before this wait begins. A timeout is
            // only an EXPECT, so the receiver is still cleared afterwards.
            std::unique_lock<std::mutex> lock(m);
            EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return got; }));
        }
        c.tb().setRtpReceiver(nullptr);
    }
    // Both calls are gone by now, so messages from their teardown were captured too. The hook goes
    // before the lock is taken: a message logged on this thread under the lock would block in
    // captureLog on the same mutex.
    rtc_set_log_func(nullptr);
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const auto& line : gLogLines) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvel::engine
