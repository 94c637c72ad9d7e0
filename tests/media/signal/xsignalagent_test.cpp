// The exported agent and the host bridge: JSON requests only, a fake delegate.

#include <cstring>
#include <functional>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/XClientBridger.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

// Runs conference signalling through the bridge and the exported C calls, with the tests playing
// both host and server. The recording delegate keeps outgoing frames and events as text, in order;
// a test reads the transaction id from the last frame and feeds back an answer that carries it. A
// join therefore has a fixed order: network status, ticket, socket opened, answer. Other tests
// create a bare agent to probe reply buffers, malformed input and deletion from inside a
// call-back.
rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    return d;
}

std::string toText(const rapidjson::Value& v) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return b.GetString();
}

class FakeDelegate : public XClientBridgerDelegate {
public:
    // Returning 0 reports the send as accepted, so the client carries on as if the frame had left.
    int32_t onJsonSendWithConn(const std::string& conn, const std::string& msg) override {
        frames.emplace_back(conn, msg);
        return 0;
    }
    // Records the event before choosing a reply, so the log is complete whatever the hook returns.
    // A non-null document from onEvent wins; otherwise the reply is the status set for that event
    // id, or {"status":0} when there is none.
    rapidjson::Document onJsonCallback(const rapidjson::Value& event) override {
        events.push_back(toText(event));
        const int id = event["event"].GetInt();
        if (onEvent) {
            auto d = onEvent(event);
            if (!d.IsNull()) return d;
        }
        auto it = status.find(id);
        return parse(R"({"status":)" + std::to_string(it == status.end() ? 0 : it->second) + "}");
    }
    std::vector<int> eventIds() const {
        std::vector<int> ids;
        for (const auto& e : events) ids.push_back(parse(e)["event"].GetInt());
        return ids;
    }
    // Searches newest first, because an id such as 1004 can occur more than once. With no match
    // the result is a null document, which must not be indexed by member name.
    rapidjson::Document lastEvent(int id) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            auto d = parse(*it);
            if (d["event"].GetInt() == id) return d;
        }
        return rapidjson::Document();
    }
    // Needs at least one recorded frame: back() on an empty vector is undefined.
    rapidjson::Document lastFrame() const { return parse(frames.back().second); }

    std::vector<std::pair<std::string, std::string>> frames;
    std::vector<std::string> events;
    std::map<int, int> status;
    std::function<rapidjson::Document(const rapidjson::Value&)> onEvent;
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is shared by all tests, so lines left by an earlier one could satisfy a
        // later contains().
        LogCapture::instance().clear();
        xsignal_set_log_func(&LogCapture::sink);
    }
    void TearDown() override { xsignal_set_log_func(nullptr); }

    int32_t req(const std::string& json, rapidjson::Document* rsp = nullptr) {
        return bridge.invokeWithDict(parse(json), rsp);
    }
    // netChanged, tryTicket with a publish, socket open, enter answered.
    std::string join() {
        EXPECT_EQ(req(R"({"op":"netChanged","netStatus":1})"), 0);
        // pubtype 0 asks for a publication along with the join; its rtc id is what join() finally
        // returns.
        std::string ticket = tryTicketRequest("c1", "ws://127.0.0.1:1/conf", "conf", "tk", R"("pubtype":0)");
        EXPECT_EQ(req(ticket), 0);
        EXPECT_EQ(req(R"({"op":"connOpened","connId":"c1"})"), 0);
        // Opening the socket sends the enter request, so its transaction id is in the last frame.
        // The answer has to echo it to be matched to that request.
        const std::string tsx = delegate.lastFrame()["tsxId"].GetString();
        EXPECT_EQ(bridge.recvMessage(R"({"op":1001,"tsxId":")" + tsx + R"(","result":0,"sessId":"S1","memId":"m0",)"
                                                                       R"("cver":1,"mems":[{"id":"m1","name":"bob"}],)"
                                                                       R"("streams":[{"id":"s1","memId":"m1"}]})",
                                     "c1"),
                  0);
        // On a successful join argStr holds the publication's rtc id; on a failed one it holds the
        // error text, such as "no-net".
        return delegate.lastEvent(1004)["argStr"].GetString();
    }

    // Declared before the bridge, which keeps a pointer to it: members are destroyed in reverse
    // order, so the delegate outlives the bridge.
    FakeDelegate delegate;
    XClientBridger bridge{&delegate};
};

TEST_F(AgentTest, ConferenceByJsonRequestsOnly) {
    rapidjson::Document rsp;
    // No network status has been reported yet, so the ticket is refused. The refusal still raises
    // a 1004, the first entry in the event list checked below.
    ASSERT_EQ(req(R"({"op":"tryTicket","connId":"c0","ticket":"{}"})", &rsp), -108);
    EXPECT_EQ(delegate.lastEvent(1004)["argStr"], "no-net");
    const std::string pub = join();
    // After the refused ticket's 1004, the events 1040 to 1002 come from the accepted ticket, and
    // the second 1004 to 1030 from the server's answer: join result, then member, then stream.
    EXPECT_EQ(delegate.eventIds(), (std::vector<int>{1004, 1040, 1044, 1043, 1002, 1004, 1050, 1020, 1030}));
    auto joinEvent = delegate.lastEvent(1004);
    EXPECT_EQ(joinEvent["connId"], "c1");
    // The answer names no role, and the event reports that as -1.
    EXPECT_EQ(joinEvent["role"].GetInt(), -1);
    auto stream = delegate.lastEvent(1030);
    EXPECT_EQ(stream["memName"], "bob");
    EXPECT_EQ(stream["argInt"].GetInt(), 0);

    ASSERT_EQ(req(R"({"op":"setLocalSDP","rtcId":")" + pub + R"(","sdp":"v=0","tsxId":"t1"})", &rsp), 0);
    EXPECT_EQ(rsp["tsxId"], "t1");
    EXPECT_EQ(rsp["status"].GetInt(), 0);
    EXPECT_EQ(delegate.lastFrame()["op"].GetInt(), 102);

    ASSERT_EQ(req(R"({"op":"subscribe","connId":"c1","subsrId":"sub1","streamId":"s1"})"), 0);
    EXPECT_EQ(delegate.lastEvent(1046)["subsrId"], "sub1");
    // A pubtype 1 publication may stand beside the pubtype 0 one made by the join.
    ASSERT_EQ(req(R"({"op":"publish","connId":"c1","pubtype":1,"voff":0,"aoff":0})", &rsp), 0);
    ASSERT_TRUE(rsp.HasMember("pubId"));
    // rsp is both source and target here. The request text is built before the call starts, so
    // pubId is copied out before the reply overwrites it.
    ASSERT_EQ(req(R"({"op":"unpublish","connId":"c1","rtcId":")" + std::string(rsp["pubId"].GetString()) + R"("})", &rsp), 0);
    EXPECT_EQ(delegate.lastFrame()["op"].GetInt(), 107);

    ASSERT_EQ(req(R"({"op":"errDesc","code":-145})", &rsp), 0);
    EXPECT_EQ(rsp["desc"], "non-exist-stream");
    // A code outside the table is still a successful lookup: status 0 with a fallback text.
    ASSERT_EQ(req(R"({"op":"errDesc","code":-4242})", &rsp), 0);
    EXPECT_EQ(rsp["desc"], "unknown-error");
    // Even a refused request echoes its tsxId, so the caller can pair the error with what it sent.
    EXPECT_EQ(req(R"({"op":"bogus","tsxId":"t9"})", &rsp), -1);
    EXPECT_EQ(rsp["errmsg"], "unknown op");
    EXPECT_EQ(rsp["tsxId"], "t9");
    // A mistyped netStatus is an error, not a success.
    EXPECT_EQ(req(R"({"op":"netChanged","netStatus":"up"})"), -1);
    EXPECT_EQ(req(R"({"op":"candDone"})"), 0);
    ASSERT_EQ(req(R"({"op":"exitTicket","connId":"c1","reason":3})"), 0);
    // The user's reason goes out shifted into the error range: 3 becomes -403.
    EXPECT_EQ(delegate.lastFrame()["reason"].GetInt(), -403);
}

// What the error table is for: a code the conference server answers a join with reaches the
// application's delegate as that code with the table's text.
TEST(AgentErrors, EveryCodeOfAJoinAnswerReachesTheDelegateWithItsText) {
    int count = 0;
    const IntStringPair* table = error_table(&count);
    // An almost empty table would let the loop pass without testing a single code.
    ASSERT_GT(count, 1);
    for (int i = 0; i < count; ++i) {
        const int32_t code = table[i].code;
        // Success would complete the join, and argStr would then be an rtc id instead of the
        // table's text; the end entry only closes the table.
        if (code == XSIG_OK || code == XSIG_ERR_TABLE_END) continue;
        SCOPED_TRACE(code);
        // A failed join ends its session, so each code gets a fresh delegate and bridge, and no
        // event of an earlier code can be mistaken for this one's.
        FakeDelegate delegate;
        XClientBridger bridge{&delegate};
        auto request = [&](const std::string& json) { return bridge.invokeWithDict(parse(json), nullptr); };
        ASSERT_EQ(request(R"({"op":"netChanged","netStatus":1})"), 0);
        ASSERT_EQ(request(tryTicketRequest("c1", "ws://127.0.0.1:1/conf", "conf", "tk", R"("pubtype":0)")), 0);
        ASSERT_EQ(request(R"({"op":"connOpened","connId":"c1"})"), 0);
        const std::string tsx = delegate.lastFrame()["tsxId"].GetString();
        // The return value says the frame was handled, not that the join succeeded; the refusal
        // shows up in the event.
        ASSERT_EQ(bridge.recvMessage(R"({"op":1001,"tsxId":")" + tsx + R"(","result":)" + std::to_string(code) + "}",
                                     "c1"),
                  0);
        const auto joined = delegate.lastEvent(XSIG_EV_JOIN_RESULT);
        // Guards the indexing below, since lastEvent gives a null document when no join result was
        // raised.
        ASSERT_TRUE(joined.IsObject());
        EXPECT_EQ(joined["argInt"].GetInt(), code);
        EXPECT_STREQ(joined["argStr"].GetString(), table[i].text);
    }
}

TEST_F(AgentTest, RelayedMemberMessagesByControlOp) {
    join();
    struct Row {
        // ctrlOP chooses the frame's op and can also carry its result: 1001 goes out as an answer
        // with result 0, -5 as op 1001 with result -5, and 1003 as op 1003 with no result.
        int ctrlOp;
        int op;
        int result;  // -100: no "result" member
    } rows[] = {{1001, 1001, 0}, {-5, 1001, -5}, {1003, 1003, -100}};
    for (const auto& row : rows) {
        ASSERT_EQ(req(R"({"op":"sendRCtrl","connId":"c1","memId":"m1","msg":"hello","context":"ctx-1","ctrlOP":)" +
                      std::to_string(row.ctrlOp) + "}"),
                  0)
            << row.ctrlOp;
        auto f = delegate.lastFrame();
        EXPECT_EQ(f["op"].GetInt(), row.op) << row.ctrlOp;
        EXPECT_EQ(f["memId"], "m1");
        EXPECT_EQ(f["arg"], "hello");
        // The request's context travels as the frame's tsxId, which lets the receiver relate an
        // answer to the original message.
        EXPECT_EQ(f["tsxId"], "ctx-1");
        if (row.result == -100) {
            EXPECT_FALSE(f.HasMember("result"));
        } else {
            EXPECT_EQ(f["result"].GetInt(), row.result);
        }
    }
    // The join answer listed m1 alone, so any other memId is refused.
    EXPECT_EQ(req(R"({"op":"sendRCtrl","connId":"c1","memId":"nobody","msg":"x","ctrlOP":1003})"), -102);
}

TEST_F(AgentTest, ReplyBufferBoundsAndLengths) {
    // No call-backs are needed, because errDesc is answered directly from the table.
    xsignal_client_json_st* agent = xsignal_client_json_create(nullptr, nullptr, nullptr);
    const std::string request = R"({"op":"errDesc","code":-145,"tsxId":"abc"})";
    const std::string expected = R"({"op":"rsp","status":0,"desc":"non-exist-stream","tsxId":"abc"})";
    // The filler shows afterwards which bytes the call has touched.
    std::vector<char> out(256, 'z');
    // Exactly enough for the reply and its zero.
    int32_t length = static_cast<int32_t>(expected.size() + 1);
    // length is capacity on the way in and text length without the zero on the way out: the reply
    // has 63 characters, so 64 goes in and 63 comes back.
    ASSERT_EQ(xsignal_client_json_req(agent, request.data(), static_cast<int32_t>(request.size()), out.data(), &length), 0);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), expected);
    EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
    // One byte short: the short failure reply, status -1, nothing written past the capacity.
    std::fill(out.begin(), out.end(), 'z');
    // Capacity 63 leaves no room for the zero. The failure reply has 24 characters and does fit,
    // and out[63] must keep its filler.
    length = static_cast<int32_t>(expected.size());
    EXPECT_EQ(xsignal_client_json_req(agent, request.data(), static_cast<int32_t>(request.size()), out.data(), &length), -1);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), R"({"op":"rsp","status":-1})");
    EXPECT_EQ(out[expected.size()], 'z');
    // Too small even for that: length 0.
    length = 8;
    // Eight bytes cannot hold the 24 characters of the failure reply and its zero.
    EXPECT_EQ(xsignal_client_json_req(agent, request.data(), static_cast<int32_t>(request.size()), out.data(), &length), -1);
    EXPECT_EQ(length, 0);
    // A request without terminating zero is read by its length only; an embedded zero is refused.
    std::string unterminated = request + "garbage";
    length = 256;
    // The length passed stops before "garbage"; reading on would make the JSON invalid and the
    // status -1.
    EXPECT_EQ(xsignal_client_json_req(agent, unterminated.data(), static_cast<int32_t>(request.size()), out.data(), &length),
              0);
    std::string zero = request;
    // Index 5 is the colon after "op". length is set again before each call because the previous
    // one overwrote it.
    zero[5] = '\0';
    length = 256;
    EXPECT_EQ(xsignal_client_json_req(agent, zero.data(), static_cast<int32_t>(zero.size()), out.data(), &length), -1);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), R"({"op":"rsp","status":-1})");
    xsignal_client_json_delete(agent);
    xsignal_client_json_delete(nullptr);
}

TEST_F(AgentTest, EventRepliesAreBoundedAndReentryRefused) {
    join();
    // A reply too long for the event buffer is dropped; its status still counts.
    delegate.onEvent = [](const rapidjson::Value& event) {
        rapidjson::Document d;
        // A null document hands the event back to the delegate's default reply, so the other
        // events still succeed.
        if (event["event"].GetInt() != 1046) return d;
        d.SetObject();
        d.AddMember("status", -7, d.GetAllocator());
        // The padding alone is as long as the limit, so the reply with its other members must
        // exceed it. The allocator makes the value own a copy, as the temporary string dies at the
        // end of this statement.
        rapidjson::Value big(std::string(XSIG_EVENT_REPLY_BYTES, 'x').c_str(), d.GetAllocator());
        d.AddMember("pad", big, d.GetAllocator());
        return d;
    };
    EXPECT_EQ(req(R"({"op":"subscribe","connId":"c1","subsrId":"sub1","streamId":"s1"})"), -7);
    EXPECT_EQ(bridge.droppedEventReplies(), 1u);
    // A call made from inside a call-back is refused.
    int32_t inner = 0;
    // Both results start at 0, so a later -1 proves that the call-back ran and that each nested
    // call was refused.
    int32_t innerRecv = 0;
    delegate.onEvent = [&](const rapidjson::Value& event) {
        if (event["event"].GetInt() == 1046) {
            inner = req(R"({"op":"errDesc","code":0})");
            innerRecv = bridge.recvMessage(R"({"op":302,"tsxId":"x"})", "c1");
        }
        return rapidjson::Document();
    };
    // The outer subscribe still succeeds: refusing the nested calls does not disturb the request
    // in progress. The new id keeps this step apart from the refused sub1.
    EXPECT_EQ(req(R"({"op":"subscribe","connId":"c1","subsrId":"sub2","streamId":"s1"})"), 0);
    EXPECT_EQ(inner, -1);
    EXPECT_EQ(innerRecv, -1);
    EXPECT_TRUE(LogCapture::instance().contains("called from inside an agent call-back"));
}

TEST_F(AgentTest, LoggerDelegateGetsLinesWithoutTerminator) {
    struct Logger : QVMediaLoggerDelegate {
        void onLogMessage(const std::string& line) override { lines.push_back(line); }
        std::vector<std::string> lines;
    };
    // Shared ownership keeps the collected lines readable after the delegate has been unset.
    auto logger = std::make_shared<Logger>();
    XClientBridger::setLoggerDelegate(logger);
    req(R"({"op":"nothing-known"})");
    // The setting is static, not tied to one bridge, so leaving it in place would carry this
    // logger into later tests.
    XClientBridger::setLoggerDelegate(nullptr);
    ASSERT_FALSE(logger->lines.empty());
    bool found = false;
    for (const auto& line : logger->lines) {
        EXPECT_EQ(line.find('\0'), std::string::npos);
        // Looks for a substring, so text before or after the level and message does not matter.
        found = found || line.find("<xsig>[E] unknown op [nothing-known]") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

// Hostile input through both entry points: nothing crashes, every one is refused or answered.
TEST_F(AgentTest, HostileCorpus) {
    // A live session lets the frames below get past the connection lookup and reach the handling
    // of members, streams and rtcs.
    join();
    // Mixes text that is not a JSON object, requests with missing or mistyped fields, and server
    // frames with the same defects. The long bracket runs test nesting depth, and the last entry
    // is longer than the bridge's reply size.
    std::vector<std::string> corpus = {
        "", "{", "null", "[]", "\"op\"", std::string(100000, '['), std::string(100000, '{'),
        R"({"op":1})", R"({"op":null})", R"({"op":"tryTicket"})", R"({"op":"tryTicket","connId":"x","ticket":"{\"url\":1}"})",
        R"({"op":"setLocalSDP","rtcId":7})", R"({"op":"subscribe","connId":"c1","subsrId":[],"streamId":"s1"})",
        R"({"op":"rtcStatis","rtcId":"nope","conntype":"x","rtt":1,"llostratev":1,"llostratea":1,"rlostratev":1,"rlostratea":1})",
        R"({"op":"cameraCtrl","connId":"c1","streamId":"s1","zoom":"max"})", R"({"op":"unpublish","connId":"c1"})",
        R"({"op":1001,"tsxId":{}})", R"({"op":1002,"tsxId":"a","memId":"m1","arg":"{{{"})",
        R"({"op":1002,"tsxId":"a","memId":"m1","arg":"{\"op2\":20}"})", R"({"op":300,"tsxId":"a","mem":{"id":5}})",
        R"({"op":301,"tsxId":"a","memId":[]})", R"({"op":400,"tsxId":"a","streamId":"s1","sver":"x"})",
        R"({"op":107,"tsxId":"a","rtcId":"zz","endReason":21,"useVCodes":[1]})", R"({"op":412,"tsxId":"a","role":"x"})",
        R"({"op":1001,"tsxId":"a","result":0,"mems":[{"id":"x","name":"y","vcodes":[[],{}]}]})",
        std::string(R"({"op":302,"tsxId":"a","pad":")") + std::string(XSIG_BRIDGE_REPLY_BYTES, 'p') + "\"}",
    };
    // Each text is used twice: as a request to a new agent, so that no state carries over, and as
    // a frame on the joined connection, where state does accumulate.
    for (const auto& text : corpus) {
        rapidjson::Document rsp;
        int32_t length = 64;
        char out[64];
        xsignal_client_json_st* agent = xsignal_client_json_create(nullptr, nullptr, nullptr);
        int32_t status = xsignal_client_json_req(agent, text.data(), static_cast<int32_t>(text.size()), out, &length);
        EXPECT_LE(length, 64);
        // A positive status would be neither success nor an error code.
        EXPECT_LE(status, 0) << text.substr(0, 80);
        xsignal_client_json_delete(agent);
        // The result is not compared, since the corpus also holds well-formed frames that may be
        // accepted.
        bridge.recvMessage(text, "c1");
    }
    // The session survived every frame.
    EXPECT_EQ(req(R"({"op":"subscribe","connId":"c1","subsrId":"late","streamId":"s1"})"), 0);
}

}  // namespace
}  // namespace quorvel::xsig::test

namespace quorvel::xsig::test {
namespace {

// A host that deletes its agent from inside the agent's event call-back.
struct DeletingHost {
    static int32_t invoke(xsignal_client_json_st* agent, void* context, const char*, int32_t, char*, int32_t*) {
        auto* host = static_cast<DeletingHost*>(context);
        ++host->events;
        // The flag is cleared before the delete, so a further event raised during it could not
        // delete the agent a second time.
        if (host->deleteOnEvent) {
            host->deleteOnEvent = false;
            xsignal_client_json_delete(agent);
        }
        return 0;
    }
    static int32_t send(xsignal_client_json_st*, void*, const char*, int32_t, const char*, int32_t) { return 0; }
    int events = 0;
    bool deleteOnEvent = true;
};

TEST(AgentLifetime, DeleteFromInsideItsOwnEventIsDeferredUntilTheRequestReturns) {
    // Declared before the agent is created and alive until the test ends, because the call-back
    // reaches it through the context pointer.
    DeletingHost host;
    xsignal_client_json_st* agent = xsignal_client_json_create(&host, &DeletingHost::invoke, &DeletingHost::send);
    ASSERT_NE(agent, nullptr);
    // No network: the ticket request raises an event at once, whose call-back deletes the agent.
    const std::string request = R"({"op":"tryTicket","connId":"c0","ticket":"{}"})";
    char reply[512];
    int32_t replyLength = sizeof reply;
    // The agent must stay usable until this call returns, although its deletion was requested
    // midway: the request still has to deliver its own status, -108, and write the reply.
    const int32_t status =
        xsignal_client_json_req(agent, request.data(), static_cast<int32_t>(request.size()), reply, &replyLength);
    EXPECT_EQ(status, -108);
    EXPECT_EQ(host.events, 1);
    // The agent pointer must not be used or deleted again from here on; the call-back's delete was
    // the one that counts.
    EXPECT_GT(replyLength, 0);
    // The agent is gone now (the sanitizer build reports a leak or a use after free otherwise).
}

}  // namespace
}  // namespace quorvel::xsig::test
