// Signalling records: the JSON text they write and how they read received items.

#include <gtest/gtest.h>

#include <regex>

#include "conferencebody.pb.h"
#include "protocol/conferencebody.h"
#include "redud.pb.h"
#include "src/call/qvcallintermediate.h"

namespace quorvel {
namespace {

// A received CONFERENCE item with the given body fields, stamped as sent by `from`.
protocol::Conference received(const std::string& content, int operation = 7, const std::string& from = "bob",
                              const std::function<void(pb::ConferenceBody&)>& more = nullptr) {
    pb::ConferenceBody body;
    body.set_operation(static_cast<pb::ConferenceBody::Operation>(operation));
    body.set_content(content);
    // Runs after the defaults, so it can override them, and before the body is serialised: a field
    // set later would not reach the payload. A null function is skipped.
    if (more) more(body);
    pb::Meta meta;
    meta.set_ns(pb::Meta::CONFERENCE);
    meta.mutable_from()->set_app_key("org#app");
    // The sender's name lives in the meta, apart from any peer name in the body; the reader
    // reports the two separately.
    meta.mutable_from()->set_name(from);
    meta.set_payload(body.SerializeAsString());
    return protocol::Conference(meta);
}

// Compares whole strings, so the order of the members and the choice of which are left out are
// fixed along with the values. Changing either in the writer breaks these cases.
TEST(CallRecord, WritesGoldenJsonForTheOpMix) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<QVCallIntermediate>()> build;
        const char* json;
    };
    const Case cases[] = {
        {"ping: only op, version and transaction",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(100);
             r->tsxId = "t1";
             return r;
         },
         R"({"op":100,"callVersion":"2.0.0","tsxId":"t1"})"},
        {"video call request",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(0);
             // Set on purpose, yet absent from the expected text: the call id is not part of the
             // JSON of a call request.
             r->callId = "alice1";
             // In a call request the type is not written as such: 1 becomes "audio":1 and
             // "video":1, while 0 in the next case leaves only "audio":1.
             r->type = 1;
             r->remoteName = "org#app_bob@d";
             r->pushRequested = true;
             r->tsxId = "t2";
             return r;
         },
         R"({"op":0,"callVersion":"2.0.0","tsxId":"t2","audio":1,"video":1,"peer":"org#app_bob@d","push":1})"},
        {"voice call request with an empty peer",
         [] {
             // The peer and the push flag are left untouched here, and both still appear, as an
             // empty string and 0. A call request does not drop them for being empty.
             auto r = std::make_shared<QVCallIntermediate>(0);
             r->type = 0;
             r->tsxId = "t2";
             return r;
         },
         R"({"op":0,"callVersion":"2.0.0","tsxId":"t2","audio":1,"peer":"","push":0})"},
        {"ticket request",
         [] {
             // The second argument lands in confrId and the third in op, as the expected text
             // shows.
             auto r = std::make_shared<QVCallIntermediate>("", "c1", 3);
             r->isCreate = true;
             r->password = "pw";
             r->tsxId = "t3";
             return r;
         },
         R"({"op":3,"callVersion":"2.0.0","confrId":"c1","tsxId":"t3","isCreate":true,"password":"pw"})"},
        {"caller initiate with an empty candidate",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(102);
             r->version = "3.5.1";
             r->sessId = "s1";
             r->rtcId = "r1";
             r->rtFlag = 1;
             r->rtKey = "k";
             // Unlike in a call request, the type is written as a plain member here, and 0 is
             // written too.
             r->type = 0;
             r->sdp = "v=0";
             // The empty candidate is dropped but the list itself stays, so the text carries
             // "cands":[] and not a list with an empty string.
             r->cands = {""};
             r->rtcCfg = "cfg";
             r->tsxId = "t4";
             return r;
         },
         R"({"op":102,"version":"3.5.1","callVersion":"2.0.0","sessId":"s1","rtcId":"r1","tsxId":"t4","rtFlag":1,"rtKey":"k","type":0,"sdp":"v=0","cands":[],"rtcCfg":"cfg"})"},
        {"terminate with its report",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(107);
             r->sessId = "s1";
             // The reason does not show up in the expected JSON; of the call's end, the text
             // carries only the statistics.
             r->endReason = 2;
             r->tsxId = "t5";
             r->statistics = std::make_shared<QVCallSessionMetaStatistics>();
             r->statistics->status = 170;
             r->statistics->length = 42;
             r->statistics->isCaller = 1;
             r->statistics->type = 1;
             r->statistics->netType = "wifi";
             r->statistics->rtcrpt = "rep";
             return r;
         },
         R"({"op":107,"callVersion":"2.0.0","sessId":"s1","tsxId":"t5","statistics":{"status":170,"length":42,"isCaller":1,"type":1,"netType":"wifi","rtcrpt":"rep"}})"},
        {"terminate of a busy call before media: no status, no length",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(107);
             r->tsxId = "t5";
             // Left at its defaults, the report omits status, length, netType and rtcrpt, but
             // still writes isCaller and type as 0.
             r->statistics = std::make_shared<QVCallSessionMetaStatistics>();
             return r;
         },
         R"({"op":107,"callVersion":"2.0.0","tsxId":"t5","statistics":{"isCaller":0,"type":0}})"},
        {"conference invitation",
         [] {
             auto r = std::make_shared<QVCallIntermediate>("", "c9", 202);
             // The password is assigned before ext, yet ext comes first in the text: the order
             // belongs to the writer, not to the assignments.
             r->password = "p";
             r->ext = "e";
             r->tsxId = "t6";
             return r;
         },
         R"({"op":202,"callVersion":"2.0.0","confrId":"c9","tsxId":"t6","ext":"e","password":"p"})"},
        {"no op: no op member and no body",
         [] {
             auto r = std::make_shared<QVCallIntermediate>(-1);
             // The op selects which body members are written. With -1 there is none, so this SDP
             // is dropped and only the version and the transaction id remain.
             r->sdp = "ignored";
             r->tsxId = "t7";
             return r;
         },
         R"({"callVersion":"2.0.0","tsxId":"t7"})"},
    };
    for (const auto& c : cases) {
        auto record = c.build();
        EXPECT_EQ(record->getContent(), c.json) << c.name;
        // A second write is the same text.
        EXPECT_EQ(record->getContent(), c.json) << c.name;
    }
}

TEST(CallRecord, GeneratesOneTransactionIdAndKeepsIt) {
    QVCallIntermediate a(100);
    QVCallIntermediate b(100);
    // The transaction id is still empty here, and writing the record fills it in. The checks on
    // a.tsxId therefore have to come after this call.
    const std::string first = a.getContent();
    EXPECT_TRUE(std::regex_match(a.tsxId, std::regex("[0-9]+-[0-9]+"))) << a.tsxId;
    EXPECT_EQ(a.callVersion, "2.0.0");
    EXPECT_EQ(a.getContent(), first);
    // Called only so that b gets its id; without it the comparison below would pass against an
    // empty string.
    b.getContent();
    EXPECT_NE(a.tsxId, b.tsxId);
}

TEST(CallRecord, ReadsBodyFieldsAndContent) {
    auto item = received(R"({"op":102,"sessId":"s","rtcId":"r","tsxId":"t","version":"9","callVersion":"2.0.0",)"
                         R"("cmode":0,"ans":1,"expr":0,"ctx":"c","ext":"x","rtKey":"k","rtFlag":3,"type":1,)"
                         R"("sdp":"v=0","cands":["a"],"rtcCfg":"cfg"})",
                         7, "Bob", [](pb::ConferenceBody& b) {
                             // The body's session id becomes callId, while "sessId" in the JSON is
                             // a separate value that goes to sessId.
                             b.set_session_id("call1");
                             b.set_peer_name("mallory");
                             // Route data arrives twice with different values to show that they
                             // stay apart: the body's rk and 5 go to routeKey and routeFlag, the
                             // JSON's k and 3 to rtKey and rtFlag.
                             b.set_route_key("rk");
                             b.set_route_flag(5);
                             b.set_type(pb::ConferenceBody::VIDEO);
                         });
    QVCallIntermediate r(item, "org#app");
    EXPECT_EQ(r.operation, 7);
    EXPECT_EQ(r.callId, "call1");
    EXPECT_EQ(r.peerName, "mallory");
    // Taken from the sender in the meta with its capital letter kept, and not from the body's peer
    // name.
    EXPECT_EQ(r.fromUser, "Bob");
    EXPECT_EQ(r.routeKey, "rk");
    EXPECT_EQ(r.routeFlag, 5);
    EXPECT_EQ(r.endReason, 0);  // absent in the body
    EXPECT_EQ(r.op, 102);
    EXPECT_EQ(r.sessId, "s");
    EXPECT_EQ(r.rtcId, "r");
    EXPECT_EQ(r.tsxId, "t");
    EXPECT_EQ(r.version, "9");
    // Here 0 is a value that was read; a cmode that is missing or of the wrong type stays at -1.
    EXPECT_EQ(r.cmode, 0);
    // The JSON holds the integers 1 and 0 for "ans" and "expr", and the reader turns them into
    // true and false.
    EXPECT_TRUE(r.ans);
    EXPECT_FALSE(r.expr);
    EXPECT_EQ(r.ctx, "c");
    EXPECT_EQ(r.ext, "x");
    EXPECT_EQ(r.rtKey, "k");
    EXPECT_EQ(r.rtFlag, 3);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.sdp, "v=0");
    EXPECT_EQ(r.cands, std::vector<std::string>{"a"});
    EXPECT_EQ(r.rtcCfg, "cfg");
}

TEST(CallRecord, ReaderCases) {
    // "result" stops reading: nothing after it, not even "version".
    {
        QVCallIntermediate r(received(R"({"op":106,"result":302,"version":"1","sdp":"x"})"), "");
        EXPECT_EQ(r.op, 106);
        EXPECT_EQ(r.errorCode, 302);
        EXPECT_TRUE(r.version.empty());
        EXPECT_TRUE(r.sdp.empty());
    }
    // A "result" of 0, or one that is not an integer, is passed over.
    for (const char* content : {R"({"op":106,"result":0,"version":"1"})", R"({"op":106,"result":"9","version":"1"})"}) {
        QVCallIntermediate r(received(content), "");
        EXPECT_EQ(r.errorCode, 0) << content;
        EXPECT_EQ(r.version, "1") << content;
    }
    // "sdp" as an object becomes its compact text.
    {
        QVCallIntermediate r(received(R"({"op":104,"sdp":{ "type" : "offer", "n" : [1, 2] }})"), "");
        EXPECT_EQ(r.sdp, R"({"type":"offer","n":[1,2]})");
    }
    // Mixed "cands": strings and objects kept in order, numbers and empty texts passed over.
    {
        // Four of the six elements remain. The empty object is kept as the text "{}", because only
        // an empty string counts as empty.
        QVCallIntermediate r(received(R"({"op":105,"cands":["a",{"c":1},7,"",{},"b"]})"), "");
        EXPECT_EQ(r.cands, (std::vector<std::string>{"a", R"({"c":1})", "{}", "b"}));
    }
    // One string is one candidate.
    {
        QVCallIntermediate r(received(R"({"op":105,"cands":"only"})"), "");
        EXPECT_EQ(r.cands, std::vector<std::string>{"only"});
    }
    // A reply without "op": "online", the top-level route data, and "confr".
    {
        QVCallIntermediate r(
            received(R"({"tsxId":"t","online":2,"rtKey":"top","rtFlag":4,"confr":{"confrId":"c","rtKey":"inner","rtFlag":6,"peer":"p"}})"),
            "");
        EXPECT_EQ(r.op, -1);
        EXPECT_FALSE(r.calleeOnline);
        // Without "op" the top-level rtKey and rtFlag fill the route fields, and the pair inside
        // "confr" fills rtKey and rtFlag. With an "op", as in the test above, the top-level pair
        // goes to rtKey and rtFlag instead.
        EXPECT_EQ(r.routeKey, "top");
        EXPECT_EQ(r.routeFlag, 4);
        EXPECT_EQ(r.confrId, "c");
        EXPECT_EQ(r.rtKey, "inner");
        EXPECT_EQ(r.rtFlag, 6);
        EXPECT_EQ(r.peer, "p");
    }
    // "online" is read only without "op"; 1 is online.
    {
        // The 0 would mean offline, but the "op" makes the reader skip it, so calleeOnline keeps
        // its default of true.
        QVCallIntermediate withOp(received(R"({"op":0,"online":0})"), "");
        EXPECT_TRUE(withOp.calleeOnline);
        QVCallIntermediate online(received(R"({"tsxId":"t","online":1,"push":1})"), "");
        EXPECT_TRUE(online.calleeOnline);
        EXPECT_TRUE(online.pushSent);
    }
    // Members of another type are passed over.
    {
        // Nothing is converted: the string "102" does not become a number, nor the number 5 a
        // string, so each field keeps its default.
        QVCallIntermediate r(received(R"({"op":"102","cmode":"1","sessId":5})"), "");
        EXPECT_EQ(r.op, -1);
        EXPECT_EQ(r.cmode, -1);
        EXPECT_TRUE(r.sessId.empty());
    }
    // Stream control type from the body for op 400.
    {
        QVCallIntermediate r(received(R"({"op":400})", 7, "bob", [](pb::ConferenceBody& b) {
                                 b.set_control_type(pb::ConferenceBody::PAUSE_VIDEO);
                             }),
                             "");
        EXPECT_EQ(r.controlType, 2);
    }
}

TEST(CallRecord, ContentThatIsNotAnObjectLeavesTheBodyFieldsAndDeepObjectsAreNotTaken) {
    // The SDP is valid JSON nested 20,000 objects deep. Reading must drop that one value and go
    // on: the op before it and the candidates after it are still expected.
    std::string deep = R"({"op":102,"sdp":)";
    for (int i = 0; i < 20000; ++i) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 20000; ++i) deep += "}";
    // This candidate is one object around 20 arrays, 21 levels in all, and is already too deep to
    // be taken, whereas the two-level SDP object in the reader cases is accepted. The string
    // beside it still gets through.
    deep += R"(,"cands":[{"b":)" + std::string(20, '[') + "1" + std::string(20, ']') + R"(},"ok"]})";
    {
        QVCallIntermediate r(received(deep), "");
        EXPECT_EQ(r.op, 102);
        EXPECT_TRUE(r.sdp.empty());
        EXPECT_EQ(r.cands, std::vector<std::string>{"ok"});
    }
    // Text that is no JSON, JSON that is not an object, and no text at all are handled alike: the
    // JSON fields keep their defaults, and what the protobuf body holds is still read.
    for (const std::string& content : {std::string("not json"), std::string("[1,2]"), std::string("")}) {
        QVCallIntermediate r(received(content, 6, "bob", [](pb::ConferenceBody& b) {
                                 b.set_session_id("call");
                                 // Read from the body although no op could be read: RESUME_VOICE
                                 // arrives as 1 while op stays at -1.
                                 b.set_control_type(pb::ConferenceBody::RESUME_VOICE);
                             }),
                             "");
        EXPECT_EQ(r.callId, "call");
        EXPECT_EQ(r.op, -1);
        EXPECT_EQ(r.controlType, 1);
        EXPECT_TRUE(r.sdp.empty());
    }
}

TEST(CallRecord, CandidatesPerRecordAreBounded) {
    std::string content = R"({"op":105,"cands":[)";
    // Puts a comma before each element but the first, giving "c0","c1" and so on up to "c999".
    for (int i = 0; i < 1000; ++i) content += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    content += "]}";
    QVCallIntermediate r(received(content), "");
    // Of the 1000 candidates 64 are kept, counted from the front of the list, and the other 936
    // are dropped without rejecting the record.
    EXPECT_EQ(r.cands.size(), 64u);
    EXPECT_EQ(r.cands.front(), "c0");
}

}  // namespace
}  // namespace quorvel
