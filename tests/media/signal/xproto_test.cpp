// Schemas, the message catalogue and the error table.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "media/signal/xprotomessages.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"

namespace quorvel::xsig {
namespace {

// One row of the schema table: a JSON text, the schema that reads it and the expected outcome. The
// row holds a factory, not an object, so each test starts from a fresh schema with default values.
// A null `check` means that the return code and error text say enough.
struct SchemaCase {
    const char* name;
    std::function<std::unique_ptr<XProtoBase>()> make;
    const char* json;
    int rc;
    const char* error;  // the whole error text ("" when none)
    std::function<void(XProtoBase&)> check;
};

// Names the case in test listings.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<std::unique_ptr<XProtoBase>()> make() {
    return [] { return std::make_unique<T>(); };
}

template <class T>
T& as(XProtoBase& b) {
    // The reference form of dynamic_cast throws std::bad_cast on a mismatch, so a row whose check
    // names another schema than its factory fails instead of reading the wrong object.
    return dynamic_cast<T&>(b);
}

// Rows that fail pin the whole error text, which has the form [schema]->[field]. Where several
// required fields could be absent, the one named is the first in the schema's reading order, so
// reordering fields can change the expected text.
const SchemaCase kSchemaCases[] = {
    {"publish without voff names proto-pub", make<XProtoPublish>(), R"({"connId":"c","aoff":0,"pubtype":0})", -1,
     "non-exist field [proto-pub]->[voff]", nullptr},
    {"publish reads its group and own fields", make<XProtoPublish>(),
     R"({"connId":"c","voff":true,"aoff":false,"pubtype":2,"pubname":"cam","vwidth":640})", 0, "",
     [](XProtoBase& b) {
         auto& p = as<XProtoPublish>(b);
         EXPECT_EQ(p.connId.strValue, "c");
         // Booleans land in intValue as 1 and 0, and plain numbers are taken as they are, so voff
         // true reads 1 and pubtype 2 stays 2.
         EXPECT_EQ(p.voff.intValue, 1);
         EXPECT_EQ(p.aoff.intValue, 0);
         EXPECT_EQ(p.pubtype.intValue, 2);
         EXPECT_EQ(p.pubname.strValue, "cam");
         EXPECT_EQ(p.vwidth.intValue, 640);
         // An absent optional field does not fail the read. It keeps its default, here -1, and
         // `missing` tells that apart from a -1 that was really sent.
         EXPECT_EQ(p.vheight.intValue, -1);
         EXPECT_TRUE(p.vheight.missing);
         EXPECT_TRUE(p.rtcId.missing);
     }},
    {"unpublish without rtcId passes", make<XProtoUnpublish>(), R"({"connId":"c"})", 0, "", nullptr},
    {"ticket with a number url", make<XProtoTicket>(), R"({"url":5,"type":"P2P","memName":"m","confrId":"c"})", -1,
     "unexpectd field type [tkt]->[url]: [kNumberType]", nullptr},
    {"ticket as an array", make<XProtoTicket>(), "[1,2]", -1, "json is NOT object [tkt]", nullptr},
    {"ticket as a number", make<XProtoTicket>(), "42", -1, "json is NOT object [tkt]", nullptr},
    {"malformed ticket", make<XProtoTicket>(), R"({"url":"x",)", -1, "json is NOT object [tkt]", nullptr},
    {"ticket reads every field", make<XProtoTicket>(),
     R"({"url":"wss://h/p","type":"live","memName":"m","confrId":"c9","caller":"bob"})", 0, "",
     [](XProtoBase& b) {
         auto& t = as<XProtoTicket>(b);
         EXPECT_EQ(t.url.strValue, "wss://h/p");
         EXPECT_EQ(t.type.strValue, "live");
         EXPECT_EQ(t.confrId.strValue, "c9");
         EXPECT_EQ(t.caller.strValue, "bob");
     }},
    {"null under a required key reads as absent", make<XProtoInvoke>(), R"({"op":null})", -1,
     "non-exist field [invoke]->[op]", nullptr},
    {"null under an optional key reads as absent", make<XProtoInvoke>(), R"({"op":"errDesc","code":null})", 0, "",
     [](XProtoBase& b) {
         auto& i = as<XProtoInvoke>(b);
         EXPECT_EQ(i.op.strValue, "errDesc");
         // The key is there but holds null, which counts as not given: `missing` stays true and
         // the default -1 survives. The row above has the same null under a required key, where it
         // fails the read.
         EXPECT_TRUE(i.code.missing);
         EXPECT_EQ(i.code.intValue, -1);
     }},
    {"3.0 under a number keeps the default", make<XProtoStream>(), R"({"id":"s","memId":"m","voff":3.0})", 0, "",
     [](XProtoBase& b) {
         auto& s = as<XProtoStream>(b);
         // rapidjson stores 3.0 as a double, not an int, so intValue keeps its default 0. The
         // field still counts as present, and the raw value remains reachable through `found`.
         EXPECT_FALSE(s.voff.missing);
         EXPECT_EQ(s.voff.intValue, 0);
         ASSERT_NE(s.voff.found, nullptr);
         EXPECT_DOUBLE_EQ(s.voff.found->GetDouble(), 3.0);
     }},
    {"4294967296 under a number keeps the default", make<XProtoStream>(),
     R"({"id":"s","memId":"m","csrc":4294967296})", 0, "",
     [](XProtoBase& b) {
         auto& s = as<XProtoStream>(b);
         // 4294967296 is 2^32 and does not fit an int32, so intValue keeps -1 while the field is
         // not missing. A caller that needs the wide value has to ask int64Or(), since intValue
         // alone looks like an absent csrc.
         EXPECT_FALSE(s.csrc.missing);
         EXPECT_EQ(s.csrc.intValue, -1);
         EXPECT_EQ(s.csrc.int64Or(-1), 4294967296LL);
     }},
    {"stream defaults", make<XProtoStream>(), R"({"id":"s","memId":"m"})", 0, "",
     [](XProtoBase& b) {
         auto& s = as<XProtoStream>(b);
         // Defaults belong to the field, not to the type: csrc starts at -1 while voff, sver and
         // type start at 0.
         EXPECT_EQ(s.csrc.intValue, -1);
         EXPECT_EQ(s.voff.intValue, 0);
         EXPECT_EQ(s.sver.intValue, 0);
         EXPECT_EQ(s.type.intValue, 0);
     }},
    {"bool mask reads true as 1", make<XProtoSubscribe>(),
     R"({"streamId":"s","connId":"c","subsrId":"u","subSVideo":true})", 0, "",
     [](XProtoBase& b) { EXPECT_EQ(as<XProtoSubscribe>(b).subSVideo.intValue, 1); }},
    {"bool mask reads false as 0", make<XProtoSubscribe>(),
     R"({"streamId":"s","connId":"c","subsrId":"u","subSVideo":false})", 0, "",
     [](XProtoBase& b) { EXPECT_EQ(as<XProtoSubscribe>(b).subSVideo.intValue, 0); }},
    {"bool mask reads 7 as 7", make<XProtoSubscribe>(), R"({"streamId":"s","connId":"c","subsrId":"u","subSVideo":7})",
     0, "", [](XProtoBase& b) { EXPECT_EQ(as<XProtoSubscribe>(b).subSVideo.intValue, 7); }},
    {"bool mask refuses a string", make<XProtoSubscribe>(),
     R"({"streamId":"s","connId":"c","subsrId":"u","subSVideo":"1"})", -1,
     "unexpectd field type [subscribe]->[subSVideo]: [kStringType]", nullptr},
    {"subscribe without subSVideo wants video", make<XProtoSubscribe>(), R"({"streamId":"s","connId":"c","subsrId":"u"})",
     0, "", [](XProtoBase& b) { EXPECT_EQ(as<XProtoSubscribe>(b).subSVideo.intValue, 1); }},
    {"subscribe needs its stream id", make<XProtoSubscribe>(), R"({"connId":"c","subsrId":"u"})", -1,
     "non-exist field [subscribe]->[streamId]", nullptr},
    {"a wrong type in an optional field fails the read", make<XProtoExitTicket>(), R"({"connId":"c","reason":"x"})", -1,
     "unexpectd field type [exitTicket]->[reason]: [kStringType]", nullptr},
    {"fields after the first failure are not read", make<XProtoStream>(), R"({"memId":"m"})", -1,
     "non-exist field [stream]->[id]", [](XProtoBase& b) { EXPECT_TRUE(as<XProtoStream>(b).memId.missing); }},
    {"set-local-sdp needs its sdp", make<XProtoSetLocalSDP>(), R"({"rtcId":"r"})", -1,
     "non-exist field [setLocalSDP]->[sdp]", nullptr},
    {"rtc request needs its rtc id", make<XProtoRtcReq>(), R"({})", -1, "non-exist field [rtc]->[rtcId]", nullptr},
    {"failed answer stops at its result", make<XProtoEnterRsp>(), R"({"result":-500})", 0, "",
     [](XProtoBase& b) {
         auto& r = as<XProtoEnterRsp>(b);
         // A failed result ends the read early with return code 0, although the required sessId is
         // absent. The caller therefore has to look at `result` before using other fields. In the
         // next row the result is 0, the read goes on, and the missing sessId fails it.
         EXPECT_EQ(r.result.intValue, -500);
         EXPECT_TRUE(r.sessId.missing);
     }},
    {"good answer needs its required keys", make<XProtoEnterRsp>(), R"({"result":0,"memId":"m"})", -1,
     "non-exist field [rsp-enter]->[sessId]", nullptr},
    {"answer without result", make<XProtoGetCRsp>(), R"({"sessId":"s","cver":1})", -1,
     "non-exist field [rsp-getC]->[result]", nullptr},
    {"enter answer with an object sdp parses", make<XProtoEnterRsp>(),
     R"({"result":0,"sessId":"S","memId":"M","mems":[],"streams":[],"cver":3,"sdp":{"x":1},"rtcCfg":"cfg","role":2})",
     0, "",
     [](XProtoBase& b) {
         auto& r = as<XProtoEnterRsp>(b);
         EXPECT_EQ(r.sessId.strValue, "S");
         EXPECT_EQ(r.cver.intValue, 3);
         // This field accepts an object as well as a string. With an object strValue stays empty,
         // so the content has to be taken from `found`; an empty strValue does not mean that sdp
         // was absent.
         EXPECT_FALSE(r.sdp.missing);
         EXPECT_EQ(r.sdp.strValue, "");
         ASSERT_NE(r.sdp.found, nullptr);
         EXPECT_TRUE(r.sdp.found->IsObject());
         EXPECT_EQ(r.rtcCfg.strValue, "cfg");
         EXPECT_EQ(r.role.intValue, 2);
         EXPECT_EQ(r.csrc.intValue, -1);
     }},
    {"onexit without reason reads the default", make<XProtoOnExit>(), R"({"memId":"m"})", 0, "",
     [](XProtoBase& b) {
         // Both are checked because -1 is also a value a sender could write; `missing` settles
         // which case it is.
         EXPECT_TRUE(as<XProtoOnExit>(b).reason.missing);
         EXPECT_EQ(as<XProtoOnExit>(b).reason.intValue, -1);
     }},
    {"relayed control needs its tsx id", make<XProtoOnRemoteCtrl>(), R"({"memId":"m","arg":"{}"})", -1,
     "non-exist field [onRemoteCtrl]->[tsxId]", nullptr},
    {"camera control relayed needs its stream", make<XProtoOnCameraCtrl>(), R"({"op2":20,"x":3})", -1,
     "non-exist field [onCameraCtrl]->[streamId]", nullptr},
    {"host camera control needs its connection", make<XProtoInvokeCameraCtrl>(), R"({"streamId":"s"})", -1,
     "non-exist field [invokeCameraCtrl]->[connId]", nullptr},
    {"host member message needs ctrlOP", make<XProtoInvokeSendMember>(), R"({"connId":"c","msg":"hi"})", -1,
     "non-exist field [invokeSendMember]->[ctrlOP]", nullptr},
    {"statistics need every number", make<XProtoInvokeRtcStati>(),
     R"({"rtcId":"r","conntype":"relay","rtt":1,"llostratev":0,"llostratea":0,"rlostratev":0})", -1,
     "non-exist field [invokeRtcStati]->[rlostratea]", nullptr},
    {"try-ticket reads its rtc fields", make<XProtoTryTicket>(),
     R"({"connId":"c","ticket":"{}","pubtype":0,"extVideoSrc":true,"maxVKbps":800})", 0, "",
     [](XProtoBase& b) {
         auto& t = as<XProtoTryTicket>(b);
         // A sent 0 is a real value here, while extVideoSrc arrives as a boolean and becomes 1.
         // The absent `ext` is reported through `missing`, not as an error.
         EXPECT_EQ(t.pubtype.intValue, 0);
         EXPECT_EQ(t.extVideoSrc.intValue, 1);
         EXPECT_EQ(t.maxVKbps.intValue, 800);
         EXPECT_TRUE(t.ext.missing);
     }},
    {"initC answer reads its stream and csrc", make<XProtoInitCRsp>(),
     R"({"result":0,"sessId":"S","streamId":"st1","csrc":77})", 0, "",
     [](XProtoBase& b) {
         auto& r = as<XProtoInitCRsp>(b);
         EXPECT_EQ(r.streamId.strValue, "st1");
         EXPECT_EQ(r.csrc.intValue, 77);
     }},
    {"initC answer needs its session id", make<XProtoInitCRsp>(), R"({"result":0})", -1,
     "non-exist field [rsp-inic]->[sessId]", nullptr},
    {"member needs its name", make<XProtoMember>(), R"({"id":"m1","vcodes":["VP8"]})", -1,
     "non-exist field [mem]->[name]", nullptr},
    {"member codecs must be an array", make<XProtoMember>(), R"({"id":"m1","name":"n","vcodes":"VP8"})", -1,
     "unexpectd field type [mem]->[vcodes]: [kStringType]", nullptr},
    {"onenter needs a member object", make<XProtoOnEnter>(), R"({"mem":"m1"})", -1,
     "unexpectd field type [onenter]->[mem]: [kStringType]", nullptr},
    {"stream control defaults to -1", make<XProtoStreamCtrl>(), R"({"streamId":"s","voff":1})", 0, "",
     [](XProtoBase& b) {
         auto& c = as<XProtoStreamCtrl>(b);
         // Stream control uses -1 for what was not sent, unlike XProtoStream, where voff defaults
         // to 0. A change message can so tell "leave as it is" from an explicit 0.
         EXPECT_EQ(c.voff.intValue, 1);
         EXPECT_EQ(c.aoff.intValue, -1);
         EXPECT_EQ(c.sver.intValue, -1);
         EXPECT_EQ(c.cver.intValue, -1);
     }},
    {"role change without role", make<XProtoOnUpdateRole>(), R"({"op":412})", 0, "",
     [](XProtoBase& b) { EXPECT_EQ(as<XProtoOnUpdateRole>(b).role.intValue, -1); }},
    {"terminate reads its reason and codecs", make<XProtoOnTermC>(), R"({"rtcId":"r","endReason":21,"useVCodes":["H264"]})",
     0, "",
     [](XProtoBase& b) {
         auto& t = as<XProtoOnTermC>(b);
         EXPECT_EQ(t.endReason.intValue, 21);
         // Array fields are not converted; the elements are read from the raw value behind
         // `found`, which must be checked for null before it is followed.
         ASSERT_NE(t.useVCodes.found, nullptr);
         EXPECT_STREQ((*t.useVCodes.found)[0].GetString(), "H264");
     }},
    {"terminate needs its rtc", make<XProtoOnTermC>(), R"({"endReason":21})", -1, "non-exist field [onTermC]->[rtcId]",
     nullptr},
    {"relayed custom message needs its payload", make<XProtoOnRemoteCustom>(), R"({"memId":"m","tsxId":"t"})", -1,
     "non-exist field [onRemoteCustom]->[arg]", nullptr},
    {"relayed p2p message names its sender", make<XProtoOnRemoteP2P>(), R"({"arg":"{}","tsxId":"t"})", -1,
     "non-exist field [onRemoteP2P]->[memId]", nullptr},
    {"op2 without op2", make<XProtoOP2>(), R"({"x":1})", 0, "",
     [](XProtoBase& b) { EXPECT_EQ(as<XProtoOP2>(b).op2.intValue, -1); }},
    {"set-local-cand needs its candidate", make<XProtoSetLocalCand>(), R"({"rtcId":"r","sdp":"v=0"})", -1,
     "non-exist field [setLocalCand]->[cand]", nullptr},
    {"unsubscribe needs its subscription", make<XProtoUnsubscribe>(), R"({"connId":"c"})", -1,
     "non-exist field [unsubscribe]->[subsrId]", nullptr},
    {"net change without status", make<XProtoInvokeNetChanged>(), R"({"op":"netChanged"})", 0, "",
     [](XProtoBase& b) { EXPECT_EQ(as<XProtoInvokeNetChanged>(b).netStatus.intValue, -1); }},
    {"p2p call payload with its pubS", make<XProtoRtcCall>(), R"({"op":102,"rtcId":"r","pubS":{"type":0}})", 0, "",
     [](XProtoBase& b) {
         // The nested object is read in two steps: the outer schema only finds pubS, and a second
         // schema then parses that value directly instead of a text. The outer schema stays alive
         // meanwhile because `found` points to a value it read.
         auto& c = as<XProtoRtcCall>(b);
         ASSERT_NE(c.pubS.found, nullptr);
         XProtoPubS pubs;
         std::ostringstream err;
         EXPECT_EQ(pubs.parse(*c.pubS.found, err), 0);
         EXPECT_EQ(pubs.type.intValue, 0);
         // pubS carries only "type" here, so voff shows its default 0.
         EXPECT_EQ(pubs.voff.intValue, 0);
     }},
};

class SchemaTable : public ::testing::TestWithParam<SchemaCase> {};

// Runs one row: builds a fresh schema, parses, then compares code and text.
TEST_P(SchemaTable, ReadsAsTheCatalogueSays) {
    const SchemaCase& c = GetParam();
    auto schema = c.make();
    std::ostringstream err;
    EXPECT_EQ(schema->parse(c.json, err), c.rc) << c.json;
    EXPECT_EQ(err.str(), c.error) << c.json;
    // Runs after failed reads too. The row about fields after the first failure relies on this to
    // see that memId, though present in the text, was never read.
    if (c.check) c.check(*schema);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SchemaTable, ::testing::ValuesIn(kSchemaCases),
                         [](const ::testing::TestParamInfo<SchemaCase>& info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_': "3.0 under a number" turns into
                             // "3_0_under_a_number". Names must stay unique after this, so two
                             // rows may not differ in punctuation alone.
                             for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

// Reads two texts into the same object. The second lacks pubname, so strValue still holds "cam"
// from the first while `missing` turns true again. Code that reuses a schema must therefore go by
// `missing` and not by the stored value.
TEST(Schema, ValuesFromAnEarlierReadStayButMissingIsSetAgain) {
    XProtoSetLocalSDP sdp;
    std::ostringstream err;
    ASSERT_EQ(sdp.parse(R"({"rtcId":"r","sdp":"v=0","pubname":"cam"})", err), 0);
    ASSERT_EQ(sdp.parse(R"({"rtcId":"r","sdp":"v=1"})", err), 0);
    EXPECT_EQ(sdp.sdp.strValue, "v=1");
    EXPECT_EQ(sdp.pubname.strValue, "cam");
    EXPECT_TRUE(sdp.pubname.missing);
}

// Captures the refusal log lines of the readers.
std::vector<std::string> gLines;
// The sink takes no context argument, hence the global vector. The length is kept as given, so a
// trailing '\0' counted in it becomes part of the stored line.
void captureLine(const char* text, int len) { gLines.emplace_back(text, static_cast<size_t>(len)); }

TEST(Schema, DeepNestingIsRefusedWithoutRecursion) {
    gLines.clear();
    xsignal_set_log_func(&captureLine);
    // Far beyond the cap, so a reader that recursed once per level would use stack in proportion
    // to the input. Arrays and objects are tried separately because each opens a level in its own
    // way.
    const int depth = 10000;
    std::string arrays(depth, '[');
    arrays += std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    // The innermost object needs a value, so a 1 goes in before the closing braces; the text is
    // well-formed and only its depth can be the reason for the refusal.
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) {
        XProtoTicket ticket;
        std::ostringstream err;
        EXPECT_EQ(ticket.parse(text.c_str(), err), -1);
        EXPECT_EQ(err.str(), "json refused [tkt]: json nested deeper than " + std::to_string(MAX_JSON_DEPTH));
        // A refused text leaves no half-built document behind.
        EXPECT_TRUE(ticket.document().IsNull());
    }
    // The cap itself is accepted; one more level is not.
    auto nested = [](unsigned levels) {
        // The innermost {} is itself a level, so the loop starts at 1: nested(3) gives
        // {"a":{"a":{}}}. `levels` must be at least 1, because levels - 1 is unsigned and would
        // wrap at 0.
        std::string t;
        for (unsigned i = 1; i < levels; ++i) t += "{\"a\":";
        return t + "{}" + std::string(levels - 1, '}');
    };
    JsonDocument doc;
    std::string why;
    EXPECT_TRUE(xsig_parse_json(doc, nested(MAX_JSON_DEPTH).c_str(), &why)) << why;
    // Exactly one level above the accepted text, which pins the limit from both sides.
    EXPECT_FALSE(xsig_parse_json(doc, nested(MAX_JSON_DEPTH + 1).c_str(), &why));
    // The sink is taken out before the comparison, so captureLine is not left installed for later
    // tests.
    xsignal_set_log_func(nullptr);
    // The logger hands over its terminator as part of the length, so the expected line ends in a
    // newline and a '\0'. Adding the character to a std::string appends it; inside a literal it
    // would be cut off.
    const std::string line = "<xsig>[E] refused json: nested deeper than " + std::to_string(MAX_JSON_DEPTH) + "\n" + '\0';
    // Three refusals were logged: the arrays, the objects and the text one level too deep. The
    // accepted text logs nothing.
    EXPECT_EQ(gLines, (std::vector<std::string>{line, line, line}));
}

TEST(Schema, OversizedTextAndTooManyValuesAreRefused) {
    gLines.clear();
    xsignal_set_log_func(&captureLine);
    // The url value alone fills the whole byte limit, and the ten characters around it, {"url":"
    // and "}, push the text over. It is valid JSON otherwise, so only the size can refuse it.
    std::string big = R"({"url":")" + std::string(MAX_JSON_TEXT_BYTES, 'x') + R"("})";
    XProtoTicket ticket;
    std::ostringstream err;
    EXPECT_EQ(ticket.parse(big.c_str(), err), -1);
    EXPECT_EQ(err.str(), "json refused [tkt]: json text longer than " + std::to_string(MAX_JSON_TEXT_BYTES) + " bytes");

    std::string many = "[0";
    many.reserve(2 * MAX_JSON_VALUES + 8);
    // Starting from one 0, this adds MAX_JSON_VALUES more, so the elements alone are one over the
    // limit whether or not the array itself is counted.
    for (size_t i = 0; i < MAX_JSON_VALUES; ++i) many += ",0";
    many += "]";
    // Guards the test's own premise: if the text also exceeded the byte limit, the refusal would
    // come from there and the value count would go untested.
    ASSERT_LE(many.size(), MAX_JSON_TEXT_BYTES);
    JsonDocument doc;
    std::string why;
    EXPECT_FALSE(xsig_parse_json(doc, many.c_str(), &why));
    EXPECT_EQ(why, "json holds more than " + std::to_string(MAX_JSON_VALUES) + " values");
    // Elements read before the limit was hit are dropped as well.
    EXPECT_TRUE(doc.IsNull());
    xsignal_set_log_func(nullptr);
    // An ASSERT, because the lines below index into the vector and must not run when a line is
    // absent.
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0], "<xsig>[E] refused json: longer than " + std::to_string(MAX_JSON_TEXT_BYTES) + " bytes\n" + '\0');
    EXPECT_EQ(gLines[1], "<xsig>[E] refused json: more than " + std::to_string(MAX_JSON_VALUES) + " values\n" + '\0');
}

TEST(Schema, TextWithoutJsonGivesNoRefusalText) {
    JsonDocument doc;
    // Filled beforehand to show that the call clears it. An empty reason after a failure means the
    // text is not JSON at all, while a filled one means that a limit refused it; this is why the
    // malformed ticket in the table reads "json is NOT object" and not "json refused".
    std::string why = "stale";
    EXPECT_FALSE(xsig_parse_json(doc, "{nope", &why));
    EXPECT_EQ(why, "");
    // A null text is an ordinary failure and is not dereferenced.
    EXPECT_FALSE(xsig_parse_json(doc, nullptr, &why));
}

// The table's own promises: each code once, with a text of its own, found by its code; every
// status the client names has an entry; the terminator last. (That a code reaches the
// application with its text is checked on the way there, in the agent's tests.)
TEST(ErrorCodes, EveryCodeIsFoundWithItsOwnText) {
    int count = 0;
    const IntStringPair* table = error_table(&count);
    // The count includes the terminator. Anything above 1 makes table[count - 1] valid and leaves
    // at least one real entry for the loop.
    ASSERT_GT(count, 1);
    EXPECT_EQ(table[count - 1].code, XSIG_ERR_TABLE_END);
    EXPECT_STREQ(table[count - 1].text, "");
    std::set<int32_t> codes;
    std::set<std::string> texts;
    // Stops one short of the count, because the terminator has an empty text and would fail the
    // checks below.
    for (int i = 0; i + 1 < count; ++i) {
        SCOPED_TRACE(table[i].code);
        // insert() reports false in `second` when the value was already there, which is how a
        // duplicate shows up.
        EXPECT_TRUE(codes.insert(table[i].code).second) << "code listed twice";
        EXPECT_TRUE(texts.insert(table[i].text).second) << "text shared with another code";
        EXPECT_STRNE(table[i].text, "");
        // Compares addresses, not contents: the lookup has to return the table's own entry, so a
        // second entry with the same code would be hidden behind the first and fail here.
        EXPECT_EQ(get_error_pair(table[i].code), &table[i]);
        EXPECT_STREQ(get_error_string(table[i].code), table[i].text);
    }
    for (const int32_t status :
         {XSIG_OK, XSIG_ERR_UNKNOWN, XSIG_ERR_INVALID_ARG, XSIG_ERR_CANCEL, XSIG_ERR_NO_NET, XSIG_ERR_NOT_CONNECTED,
          XSIG_ERR_CONNECT_TIMEOUT, XSIG_ERR_JOIN_TIMEOUT, XSIG_ERR_ALREADY_JOIN, XSIG_ERR_ALREADY_PUBLISH,
          XSIG_ERR_ALREADY_SUBSCRIBE, XSIG_ERR_NONE_EXIST_SESSION, XSIG_ERR_NONE_EXIST_PUBLISH,
          XSIG_ERR_NONE_EXIST_SUBSCRIBE, XSIG_ERR_NON_EXIST_STREAM, XSIG_ERR_REASON_BASE, XSIG_ERR_INVALID_TICKET,
          XSIG_ERR_EXPIRED_TICKET, XSIG_ERR_EXPIRED_SESSION, XSIG_ERR_NON_EXIST_CONFERENCE, XSIG_ERR_UNSUPPORTED}) {
        // Without an entry the status would reach a reader only as "unknown-error", so a status
        // added to the client needs a line in the table as well.
        EXPECT_NE(get_error_pair(status), nullptr) << status;
    }
}

TEST(ErrorCodes, UnknownCodesReadAsUnknownError) {
    // A known code as the counterpart, showing that the lookup does not answer "unknown-error" for
    // everything.
    EXPECT_STREQ(get_error_string(-145), "non-exist-stream");
    EXPECT_STREQ(get_error_string(7), "unknown-error");
    EXPECT_STREQ(get_error_string(-99999), "unknown-error");
    // The two lookups differ on an unknown code: the pair is null and needs a check, while the
    // string falls back to a printable text.
    EXPECT_EQ(get_error_pair(-99999), nullptr);
    EXPECT_EQ(get_error_pair(7), nullptr);
}

}  // namespace
}  // namespace quorvel::xsig
