// The same two-party conference against the local server's media endpoint and against a second
// media server written in JavaScript on the `ws` package: both runs must give the same events.

#include <sys/stat.h>

#include <string>

#include "tests/media/conference/conference_env.h"
#include "tests/media/conference/jsserver/jsserverprocess.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::conftest {
namespace {

using Kind = HostRecord::Kind;

// What the scenario needs from a server: a ticket. twoParty() sees nothing else of it, so both
// runs go through the very same steps and a difference in the transcripts comes from the server.
class MediaServer {
public:
    virtual ~MediaServer() = default;
    virtual std::string ticket(const std::string& confrId, const std::string& user) = 0;
};

// A constructor cannot return a result, so the outcome of starting is kept in started, which the
// test checks before it asks for tickets.
class LocalMedia : public MediaServer {
public:
    LocalMedia() {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        std::string error;
        started = server->start(&error);
        EXPECT_TRUE(started) << error;
    }
    std::string ticket(const std::string& confrId, const std::string& user) override {
        return server->conf().issueTicket(confrId, user);
    }
    std::unique_ptr<localserver::LocalServer> server;
    bool started = false;
};

// start() has to succeed before ticket() is called, since tickets are asked from the running child
// process. Destroying the object ends that process.
class JsMedia : public MediaServer {
public:
    bool start(const std::string& node, const std::string& script, std::string& error) {
        return process.start(node, script, error);
    }
    std::string ticket(const std::string& confrId, const std::string& user) override {
        return process.ticket(confrId, user);
    }

private:
    jsserver::JsServerProcess process;
};

using jsserver::findNode;

struct Transcripts {
    std::vector<std::string> alice, bob;
};

HostOptions hostNamed(const std::string& name) {
    HostOptions o;
    o.name = name;
    o.timerIntervalMs = 0;  // no keep-alives: nothing depends on timing
    return o;
}

// Takes the latest event with this id, so the caller waits for the event it means before reading a
// field.
std::string eventField(const SignalHost& host, int32_t id, const std::string& key) {
    return xsig::host::field(lastOf(host, Kind::Event, id).text, key);
}

// Bob joins and publishes; alice joins and publishes; each subscribes the other's stream; bob
// turns his video off; alice sends bob a message and leaves; bob leaves.
Transcripts twoParty(MediaServer& server) {
    Transcripts t;
    SignalHost bob(hostNamed("bob"));
    SignalHost alice(hostNamed("alice"));
    // Bob is fully in and publishing before alice begins. Each later step also waits for its
    // event, which fixes the order of events that the comparison depends on.
    EXPECT_EQ(bob.request(tryTicket("c1", server.ticket("confr-x", "bob"))), 0);
    EXPECT_TRUE(bob.waitForEvent(1053, "c1", 1, kWaitMs));
    EXPECT_EQ(alice.request(tryTicket("c1", server.ticket("confr-x", "alice"))), 0);
    EXPECT_TRUE(alice.waitForEvent(1053, "c1", 1, kWaitMs));
    EXPECT_TRUE(bob.waitForEvent(1030, "c1", 1, kWaitMs));

    const std::string bobStream = eventField(alice, 1030, "argStr");
    const std::string aliceStream = eventField(bob, 1030, "argStr");
    // jsonString supplies the quotes around the value, so none are written in the literals.
    EXPECT_EQ(alice.request(R"({"op":"subscribe","connId":"c1","subsrId":"a-sub","streamId":)" + jsonString(bobStream) + "}"), 0);
    // Publishing already gave one 1053, so the subscription is complete at the second.
    EXPECT_TRUE(alice.waitForEvent(1053, "c1", 2, kWaitMs));
    EXPECT_EQ(bob.request(R"({"op":"subscribe","connId":"c1","subsrId":"b-sub","streamId":)" + jsonString(aliceStream) + "}"), 0);
    EXPECT_TRUE(bob.waitForEvent(1053, "c1", 2, kWaitMs));

    // Stream, rtc and member ids are read back from events and not written down, so the scenario
    // does not depend on how a server forms them.
    const std::string bobRtc = eventField(bob, 1044, "argStr");
    EXPECT_EQ(bob.request(R"({"op":"rtcUpd","rtcId":)" + jsonString(bobRtc) + R"(,"voff":1,"aoff":0})"), 0);
    EXPECT_TRUE(alice.waitForEvent(1034, "c1", 1, kWaitMs));

    const std::string bobId = eventField(alice, 1020, "memId");
    EXPECT_EQ(alice.request(R"({"op":"sendCustom","connId":"c1","memId":)" + jsonString(bobId) +
                            R"(,"msg":"hello bob","ctrlOP":1003})"),
              0);
    EXPECT_TRUE(bob.waitForEvent(1058, "c1", 1, kWaitMs));

    EXPECT_EQ(alice.request(R"({"op":"exitTicket","connId":"c1","reason":0})"), 0);
    EXPECT_TRUE(alice.waitForEvent(1008, "c1", 1, kWaitMs));
    // Bob has to see alice leave before he exits himself, or this event could be missing from his
    // transcript.
    EXPECT_TRUE(bob.waitForEvent(1022, "c1", 1, kWaitMs));
    EXPECT_EQ(bob.request(R"({"op":"exitTicket","connId":"c1","reason":0})"), 0);
    EXPECT_TRUE(bob.waitForEvent(1008, "c1", 1, kWaitMs));
    // Both sessions have reported their end by now, so the transcripts are taken after the last
    // awaited event.
    t.alice = eventTranscript(alice);
    t.bob = eventTranscript(bob);
    return t;
}

// Makes one text of the lines, for which GoogleTest prints a line-by-line difference when the
// comparison fails.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(CrossCheck, BothMediaServersGiveTheSameTranscript) {
    xsig::XClientBridger::setLoggerDelegate(nullptr);
    const std::string node = findNode();
    // A machine without Node skips the test, but with Node present a missing ws package fails it,
    // so a broken setup does not go unnoticed.
    if (node.empty()) GTEST_SKIP() << "node is not installed: the JavaScript media server cannot run";
    const std::string dir = LUMATRINE_JS_SERVER_DIR;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/node_modules/ws/package.json").c_str(), &st), 0)
        << "the ws package is missing in " << dir << ": run `npm ci` there (the test fixture does)";

    LocalMedia local;
    ASSERT_TRUE(local.started);
    // Both runs use the conference name confr-x, which cannot clash because each server keeps its
    // own conferences.
    const Transcripts viaLocal = twoParty(local);

    JsMedia js;
    std::string error;
    ASSERT_TRUE(js.start(node, dir + "/server.js", error)) << error;
    const Transcripts viaJs = twoParty(js);

    // The scenario went the whole way (joins, both subscriptions, the update, the message, both exits).
    for (int32_t id : {1004, 1020, 1030, 1034, 1046, 1048, 1053, 1008}) {
        bool seen = false;
        // Two transcripts that broke off at the same point would still be equal, so the expected
        // ids are looked for first. The comma after the number keeps an id from matching a longer
        // one.
        for (const auto& l : viaLocal.alice) seen = seen || l.find("\"event\":" + std::to_string(id) + ",") != std::string::npos;
        EXPECT_TRUE(seen) << id;
    }
    EXPECT_EQ(joined(viaLocal.alice), joined(viaJs.alice));
    EXPECT_EQ(joined(viaLocal.bob), joined(viaJs.bob));
}

}  // namespace
}  // namespace quorvel::conftest
