/*
 * Pins how ConferenceBody maps to its protobuf bytes and how Conference carries it as the payload
 * of a Meta item. The tests build bodies through the setters or parse handwritten wire bytes, then
 * compare getters, serialized bytes, protobuf text and the toString dump. A built body starts with
 * route_flag 1, while a parsed one holds just what arrived and its getters supply defaults for the
 * rest. Conference serializes the body when it is constructed, so later changes to that body do
 * not reach the payload.
 */
#include "protocol/conferencebody.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/protocol/item_test_util.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

using quorvel::protocol::testing::receivedMeta;

// A failed parse is recorded but does not stop the test, so the caller still gets a body to read.
std::unique_ptr<ConferenceBody> parsed(const std::string& bytes) {
    auto body = std::make_unique<ConferenceBody>();
    EXPECT_TRUE(body->parseFromString(bytes));
    return body;
}

TEST(ConferenceBodyTest, DefaultBodyIsRouteFlagOne) {
    // A tag byte is the field number times 8 plus the wire type: 0x78 is 15 * 8 + 0, route_flag as
    // a varint, and 0x10 is field 2, operation. The explicit string lengths matter where a value
    // byte is zero, because a plain literal would end at the NUL.
    EXPECT_EQ(ConferenceBody().serialize2String(), std::string("\x78\x01", 2));
    EXPECT_EQ(ConferenceBody(ConferenceBody::INITIATE).serialize2String(), std::string("\x10\x01\x78\x01", 4));
    ConferenceBody flag0;
    // Zero has to be written out and not dropped, since an absent flag reads back as 1.
    flag0.setRouteFlag(0);
    EXPECT_EQ(flag0.serialize2String(), std::string("\x78\x00", 2));
    ConferenceBody negative;
    negative.setRouteFlag(-1);
    EXPECT_EQ(negative.serialize2String().size(), 11u);  // an int32 -1 is a ten-byte varint
    EXPECT_EQ(negative.routeFlag(), -1);
}

TEST(ConferenceBodyTest, EveryFieldRoundTrip) {
    // is_direct false, identity CALLEE and route_flag 2 all differ from what the getters return
    // for an absent field, so losing one of them would show. The body is handed to Conference as a
    // raw pointer and is not deleted here.
    auto* body = new ConferenceBody(ConferenceBody::TERMINATE);
    body->setSessionId("s-1");
    body->setConferenceId("c-9");
    body->setType(1);
    body->setContent("{\"op\":4}");
    body->setNetwork("wifi");
    // An empty string still counts as set, which is why the decoded text below contains a version
    // line.
    body->setVersion("");
    body->setIdentity(ConferenceBody::CALLEE);
    body->setDuration("61");
    body->setPeerName("bob");
    body->setEndReason(ConferenceBody::BUSY);
    body->setIsDirect(false);
    body->setControlType(ConferenceBody::RESUME_VIDEO);
    body->setRouteFlag(2);
    body->setRouteKey("rk");
    Conference sent(JID("bob", "org#app", "chat.example", ""), body);
    EXPECT_EQ(sent.nameSpace(), Meta::CONFERENCE);
    EXPECT_EQ(sent.to().full(), "org#app_bob@chat.example");
    EXPECT_EQ(protocDecode("quorvel.pb.ConferenceBody", sent.payload()),
              "session_id: \"s-1\"\noperation: TERMINATE\nconference_id: \"c-9\"\ntype: VIDEO\n"
              "content: \"{\\\"op\\\":4}\"\nnetwork: \"wifi\"\nversion: \"\"\nidentity: CALLEE\nduration: \"61\"\n"
              "peer_name: \"bob\"\nend_reason: BUSY\nis_direct: false\ncontrol_type: RESUME_VIDEO\n"
              "route_flag: 2\nroute_key: \"rk\"\n");

    // Takes the item through a whole serialized Meta, so the getters below read what came off the
    // wire and not the object built above.
    quorvel::pb::Meta wire;
    ASSERT_TRUE(wire.ParseFromString(sent.serialize2String()));
    Conference received(wire);
    const ConferenceBody* got = received.conferenceBody();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sessionId(), "s-1");
    EXPECT_EQ(got->operation(), ConferenceBody::TERMINATE);
    EXPECT_EQ(got->conferenceId(), "c-9");
    EXPECT_EQ(got->type(), 1);
    EXPECT_EQ(got->content(), "{\"op\":4}");
    EXPECT_EQ(got->network(), "wifi");
    EXPECT_EQ(got->version(), "");
    EXPECT_EQ(got->identity(), ConferenceBody::CALLEE);
    EXPECT_EQ(got->duration(), "61");
    EXPECT_EQ(got->peerName(), "bob");
    EXPECT_EQ(got->endReason(), ConferenceBody::BUSY);
    EXPECT_FALSE(got->isDirect());
    EXPECT_EQ(got->controlType(), ConferenceBody::RESUME_VIDEO);
    EXPECT_EQ(got->routeFlag(), 2);
    EXPECT_EQ(got->routeKey(), "rk");
    // No status was set above, so the error code falls back to 0.
    EXPECT_EQ(got->errorCode(), 0);
    // The caller owns the message that clone returns.
    std::unique_ptr<quorvel::pb::ConferenceBody> cloned(got->clone());
    EXPECT_EQ(cloned->SerializeAsString(), sent.payload());
}

// Absent fields read in two ways: operation and type give -1, while identity, end reason and
// control type give an ordinary named value. Code that must tell an absent field from a sent one
// has to ask the has_ methods of pb().
TEST(ConferenceBodyTest, ReaderDefaultsOfAReceivedBody) {
    auto none = parsed("");
    EXPECT_EQ(none->routeFlag(), 1);  // the parse replaced the constructor's flag; absent reads 1
    EXPECT_FALSE(none->pb().has_route_flag());
    EXPECT_TRUE(none->isDirect());
    EXPECT_EQ(none->errorCode(), 0);
    EXPECT_EQ(none->identity(), ConferenceBody::CALLER);
    EXPECT_EQ(none->endReason(), ConferenceBody::HANGUP);
    EXPECT_EQ(none->controlType(), ConferenceBody::PAUSE_VOICE);
    EXPECT_EQ(none->operation(), -1);
    EXPECT_EQ(none->type(), -1);
    EXPECT_EQ(none->sessionId(), "");
    EXPECT_EQ(none->routeKey(), "");

    // 0x68 is field 13, is_direct, and 0x62 is field 12, status, as a length-delimited message. In
    // the last case its length 0x0b counts the inner tag 0x08 and ten varint bytes.
    EXPECT_EQ(parsed(std::string("\x78\x00", 2))->routeFlag(), 0);
    EXPECT_FALSE(parsed(std::string("\x68\x00", 2))->isDirect());
    EXPECT_EQ(parsed(std::string("\x62\x00", 2))->errorCode(), 0);  // status without code
    // status.error_code -3, as a ten-byte varint.
    EXPECT_EQ(parsed(std::string("\x62\x0b\x08\xfd\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13))->errorCode(), -3);
}

TEST(ConferenceBodyTest, CallTypeWriter) {
    ConferenceBody voice;
    voice.setType(0);
    EXPECT_FALSE(voice.pb().has_type());
    EXPECT_EQ(parsed(voice.serialize2String())->type(), -1);  // a voice call is sent without type

    ConferenceBody video;
    video.setType(1);
    EXPECT_EQ(parsed(video.serialize2String())->type(), 1);
    // A refused value does not clear the field: the 1 set before stays.
    for (int bad : {2, 100, -5}) {
        video.setType(bad);
        EXPECT_EQ(video.type(), 1) << bad;
    }
}

TEST(ConferenceBodyTest, OutOfRangeEnumValues) {
    // operation 8, type 2, identity 2, end_reason 7, control_type 4.
    const std::string received("\x10\x08\x20\x02\x40\x02\x58\x07\x70\x04", 10);
    // Parsing succeeds although the enums do not know these numbers. Protobuf keeps them as
    // unknown fields, so each getter answers as it does for an absent field.
    auto body = parsed(received);
    EXPECT_EQ(body->operation(), -1);
    EXPECT_EQ(body->type(), -1);
    EXPECT_EQ(body->identity(), 0);
    EXPECT_EQ(body->endReason(), 0);
    EXPECT_EQ(body->controlType(), 0);
    // Unknown fields are written back unchanged, so the five values survive a parse and serialize.
    // The decoded text shows them by field number because they match no enum name.
    EXPECT_EQ(body->serialize2String(), received);
    EXPECT_EQ(protocDecode("quorvel.pb.ConferenceBody", body->serialize2String()), "2: 8\n4: 2\n8: 2\n11: 7\n14: 4\n");

    ConferenceBody built;
    // The setters ignore out-of-range values, so just the route_flag from the constructor reaches
    // the bytes.
    built.setOperation(static_cast<ConferenceBody::Operation>(8));
    built.setIdentity(static_cast<ConferenceBody::Identity>(2));
    built.setEndReason(static_cast<ConferenceBody::EndReason>(-1));
    built.setControlType(static_cast<ConferenceBody::StreamControlType>(4));
    EXPECT_EQ(built.serialize2String(), std::string("\x78\x01", 2));
}

TEST(ConferenceBodyTest, Items) {
    // conferenceBody is null for an item of another namespace, and also for a payload that does
    // not parse: in the second case field 1 announces 5 bytes and one follows.
    EXPECT_EQ(Conference(receivedMeta(Meta::CHAT, "")).conferenceBody(), nullptr);
    EXPECT_EQ(Conference(receivedMeta(Meta::CONFERENCE, std::string("\x0a\x05s", 3))).conferenceBody(), nullptr);
    // The final 0x0c is an end-group tag, 1 * 8 + 4, with no group open. It ends the parse without
    // failing it, and the session_id read before it is kept.
    Conference ended(receivedMeta(Meta::CONFERENCE, std::string("\x0a\x01s\x0c", 4)));
    ASSERT_NE(ended.conferenceBody(), nullptr);
    EXPECT_EQ(ended.conferenceBody()->sessionId(), "s");

    // A null body is accepted and gives an item with no payload at all, not an empty one.
    Conference noBody(JID("bob"), nullptr);
    EXPECT_FALSE(noBody.pb().has_payload());
    EXPECT_EQ(noBody.payloadToString(), "");

    auto* body = new ConferenceBody(ConferenceBody::ANSWER);
    Conference original(JID("bob"), body);
    // This comes after the payload was made, so the body object and the bytes of original now
    // disagree, and the copy shows which of the two it is built from.
    body->setPeerName("changed later");
    Conference copy(original);
    ASSERT_NE(copy.conferenceBody(), nullptr);
    EXPECT_NE(copy.conferenceBody(), original.conferenceBody());
    EXPECT_EQ(copy.conferenceBody()->operation(), ConferenceBody::ANSWER);
    EXPECT_EQ(copy.conferenceBody()->peerName(), "");  // the copy reflects the payload
    EXPECT_EQ(copy.metaId(), original.metaId());
    EXPECT_EQ(copy.serialize2String(), original.serialize2String());
}

TEST(ConferenceBodyTest, DumpOrderDiffersFromFieldNumbers) {
    ConferenceBody body(ConferenceBody::INITIATE);
    // The escapes here are real CR and LF characters, one byte each, so the size is 8 + 3 + 2 + 2
    // = 15.
    body.setContent("{\"sdp\":\"v=0\r\n\"}");
    body.setPeerName("bob");
    body.setSessionId("s1");
    EXPECT_EQ(body.toString(),
              "{ session_id : s1, operation : INITIATE, peer_name : bob, route_flag : 1, content : (15 bytes) }");

    // Filled through the generated message so that status can be set as well. In the expected dump
    // route_flag, field 15, stands before end_reason, field 11, so walking the fields by number
    // would not give this order.
    quorvel::pb::ConferenceBody wire;
    wire.set_session_id("s");
    wire.set_operation(quorvel::pb::ConferenceBody::MEDIA_REQUEST);
    wire.set_conference_id("c");
    wire.set_type(quorvel::pb::ConferenceBody::VIDEO);
    wire.set_content("x");
    wire.set_network("n");
    wire.set_version("v");
    wire.set_identity(quorvel::pb::ConferenceBody::CALLEE);
    wire.set_duration("d");
    wire.set_peer_name("p");
    wire.set_end_reason(quorvel::pb::ConferenceBody::OFFLINE);
    wire.mutable_status()->set_error_code(9);
    wire.set_is_direct(true);
    wire.set_control_type(quorvel::pb::ConferenceBody::PAUSE_VIDEO);
    wire.set_route_flag(5);
    wire.set_route_key("k");
    auto all = parsed(wire.SerializeAsString());
    EXPECT_EQ(all->toString(),
              "{ session_id : s, operation : MEDIA_REQUEST, conference_id : c, type : VIDEO, peer_name : p, "
              "network : n, version : v, route_flag : 5, route_key : k, identity : CALLEE, duration : d, "
              "content : (1 bytes), end_reason : OFFLINE, status : { error_code : 9 }, is_direct : true, "
              "control_type : PAUSE_VIDEO }");

    // A status that is present but empty is still printed, with nothing between its inner braces.
    Conference item(receivedMeta(Meta::CONFERENCE, std::string("\x62\x00", 2)));
    EXPECT_EQ(item.payloadToString(), "{ status : {  } }");
}

}  // namespace
TEST(ConferenceBodyTest, DumpShowsOnlyTheSizeOfTheContent) {
    // Whatever key a secret of the content sits under (the SDP's ICE password, relay credentials,
    // tickets, tokens), the dump never holds the content: only its size.
    struct Case {
        const char* content;
        // Must match the content exactly as written, JSON escapes included. Otherwise the search
        // in the dump would find nothing even if the content had leaked.
        const char* secret;
    };
    const Case cases[] = {
        {R"({"op":3,"isCreate":true,"password":"pw1"})", "pw1"},
        {R"({"ticket" : "t\"x","confrId":"c"})", "t\\\"x"},
        {R"({"confr":{"admtok":"a1","token":"b2"},"rtcCfg":"{\"credential\":\"zz\"}"})", "zz"},
        {R"({"op":102,"sdp":"v=0\r\na=ice-ufrag:Ab12\r\na=ice-pwd:Zq9LmW4pT7xVb2Rk8sHd3Nc\r\n"})", "Zq9LmW4pT7xVb2Rk8sHd3Nc"},
        {R"({"op":103,"candidate":"candidate:1 1 udp 2122260223 192.0.2.7 51000 typ host"})", "192.0.2.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        ConferenceBody body(ConferenceBody::MEDIA_REQUEST);
        body.setContent(c.content);
        const std::string dump = body.toString();
        EXPECT_EQ(dump.find(c.secret), std::string::npos) << dump;
        // The contents hold no NUL, so the length of the C string equals the number of bytes
        // stored.
        EXPECT_NE(dump.find("content : (" + std::to_string(std::string(c.content).size()) + " bytes)"),
                  std::string::npos)
            << dump;
        // The body itself keeps the content in full; leaving it out affects just the dump.
        EXPECT_EQ(body.content(), c.content);
    }
}

}  // namespace quorvel::protocol
