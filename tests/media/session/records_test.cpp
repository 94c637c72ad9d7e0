// The media records and the manager's pure helpers: publish configurations, sessions made from
// tickets, the publish keys, remote camera controls as read from events, network status, how a
// ticket is logged, candidate addresses, and the event reader on hostile input.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "media/session/QMediaManager.h"
#include "media/session/qvmediaevent.h"
#include "media/session/qvmediamanagerimpl.h"
#include "tests/media/rtc/pattern_view.h"

namespace quorvel::mstest {
namespace {

using mediasession::MediaEvent;

TEST(MediaRecords, PublishConfigurations) {
    struct Row {
        const char* what;
        std::shared_ptr<QVMediaPubConfig> config;
        int32_t type;
        const char* name;
        bool mute, videoOff, window;
    };
    auto view = std::make_shared<media::PatternCapturableView>(16, 16);
    const std::vector<Row> rows = {
        {"init", QVMediaPubConfig::init(), 0, "video", false, false, false},
        {"normal", QVMediaPubConfig::normalConfiguration(), 0, "iOSNormal", false, false, false},
        {"window", QVMediaPubConfig::windowConfiguration(view), 1, "iOSWin", true, false, true},
        {"audio mix", QMediaPublishConfiguration::audioMixConfiguration(), 2, "iOSAudioMix", false, true, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.config->pubType, r.type) << r.what;
        EXPECT_EQ(r.config->name, r.name) << r.what;
        EXPECT_EQ(r.config->mute, r.mute) << r.what;
        EXPECT_EQ(r.config->videoOff, r.videoOff) << r.what;
        EXPECT_EQ(r.config->pubWindow != nullptr, r.window) << r.what;
        EXPECT_EQ(r.config->extension, "") << r.what;
        EXPECT_EQ(r.config->maxVideoKbps + r.config->videoWidth + r.config->videoHeight, 0) << r.what;
    }
}

// The session is made without a manager and from a dictionary with just two keys, so the remaining
// getters show what a session holds when its ticket says nothing.
TEST(MediaRecords, SessionFromTicketAndPublishKeys) {
    platform::QVValue dict;
    ASSERT_TRUE(platform::QVValue::fromJson(R"({"tktId":"t1","type":"normal"})", dict));
    auto session = QVMediaSession::initWithManager(nullptr, "text", dict, "ext");
    // tktId becomes the instance id and type the conference type. The dictionary gives no name, so
    // myName stays empty, and -1 stands where no volume interval was given.
    EXPECT_EQ(session->instanceId(), "t1");
    EXPECT_EQ(session->myName(), "");
    EXPECT_EQ(session->confrType(), "normal");
    EXPECT_EQ(session->audioVolumeInterval(), -1);
    EXPECT_FALSE(session->enableStati());
    EXPECT_EQ(session->role(), 0);

    mediasession::SignalRequest request("publish");
    // With a null configuration the request must still carry each key checked below, set to false,
    // 0 or an empty string. Only pubname has content, and it is the same "video" that init()
    // gives.
    QVMediaManager::Impl::makePubArg(0, nullptr, request);
    const auto& doc = request.document();
    for (const char* key : {"voff", "aoff", "useBackCamera", "extVideoSrc"}) {
        // This has to be an ASSERT: RapidJSON's operator[] may not be used for a member that is
        // absent.
        ASSERT_TRUE(doc.HasMember(key)) << key;
        EXPECT_TRUE(doc[key].IsBool() && !doc[key].GetBool()) << key;
    }
    for (const char* key : {"pubtype", "vwidth", "vheight", "maxVKbps", "maxAKbps"}) {
        ASSERT_TRUE(doc.HasMember(key)) << key;
        EXPECT_EQ(doc[key].GetInt64(), 0) << key;
    }
    EXPECT_STREQ(doc["streamExt"].GetString(), "");
    EXPECT_STREQ(doc["pubname"].GetString(), "video");

    // Null in gives null out, so a result without an error can be passed through unchecked.
    EXPECT_EQ(QVMediaManager::convertError(nullptr), nullptr);
    auto converted = QVMediaManager::convertError(QVMediaError::newError(-142, "none-exist-session"));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->code(), -142);
    EXPECT_EQ(converted->errorDescription(), "none-exist-session");
}

// Parses one event for the tests below. A failed read is recorded but does not stop the test, and
// the event is returned as it stands. The document dies on return, so later checks rely on the
// event not pointing into it.
MediaEvent cameraEvent(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    MediaEvent event;
    EXPECT_TRUE(mediasession::readMediaEvent(doc, event)) << json;
    return event;
}

// Remote camera controls come from another member: coordinates and zoom are kept in range, and
// the negative parts are not asked for.
TEST(MediaRecords, CameraControlIsClamped) {
    struct Row {
        const char* json;
        bool interest;
        double x, y;
        // No value means the event asked for no zoom change, which differs from a request brought
        // into range, such as 0 giving 1.0.
        std::optional<double> zoom;
        bool picture;
        std::optional<bool> torch;
    };
    // Coordinates are in ten-thousandths: 2500 gives 0.25, -7 is raised to 0.0 and 99999999 is cut
    // to 1.0. One of focus and expo at 0 or above is enough for interest; with both at -1 there is
    // none. Zoom has the same scale, so 20000 gives 2.0, kept between 1.0 and 8.0 even for the
    // largest signed and unsigned 64-bit integers. A fractional zoom or a pic sent as a string is
    // ignored, and tor 0 is a real request for torch off.
    const std::vector<Row> rows = {
        {R"({"x":2500,"y":5000,"focus":1,"expo":-1})", true, 0.25, 0.5, std::nullopt, false, std::nullopt},
        {R"({"x":-7,"y":99999999,"focus":-1,"expo":0})", true, 0.0, 1.0, std::nullopt, false, std::nullopt},
        {R"({"x":5000,"y":5000,"focus":-1,"expo":-1,"zoom":-1})", false, 0, 0, std::nullopt, false, std::nullopt},
        {R"({"zoom":20000})", false, 0, 0, 2.0, false, std::nullopt},
        {R"({"zoom":0})", false, 0, 0, 1.0, false, std::nullopt},
        {R"({"zoom":9223372036854775807})", false, 0, 0, 8.0, false, std::nullopt},
        {R"({"zoom":18446744073709551615})", false, 0, 0, 8.0, false, std::nullopt},
        {R"({"zoom":2.5,"pic":"1"})", false, 0, 0, std::nullopt, false, std::nullopt},
        {R"({"pic":1,"tor":0})", false, 0, 0, std::nullopt, true, false},
    };
    for (const auto& r : rows) {
        auto c = mediasession::readCameraControl(cameraEvent(r.json));
        EXPECT_EQ(c.interest, r.interest) << r.json;
        // Without interest the point has no meaning, so the zeros in those rows are fillers and
        // are not compared.
        if (r.interest) {
            EXPECT_DOUBLE_EQ(c.x, r.x) << r.json;
            EXPECT_DOUBLE_EQ(c.y, r.y) << r.json;
        }
        EXPECT_EQ(c.zoom, r.zoom) << r.json;
        EXPECT_EQ(c.picture, r.picture) << r.json;
        EXPECT_EQ(c.torch, r.torch) << r.json;
    }
}

TEST(MediaRecords, EventReaderTakesOnlyTypedKeys) {
    // Several keys carry the wrong JSON type on purpose. The number in connId and the array in
    // memName leave those strings empty, and the negative csrc counts as absent. The boolean voff
    // is accepted as 1, and a numeric arg3 fills arg3Number while arg3Text stays unset.
    auto e = cameraEvent(R"({"op":"onEvent","event":1030,"connId":7,"argStr":"s1","csrc":-3,"voff":true,)"
                         R"("memName":["x"],"arg3":181})");
    EXPECT_TRUE(e.isEvent);
    EXPECT_EQ(e.event, 1030);
    EXPECT_EQ(e.connId, "");
    EXPECT_EQ(e.argStr, "s1");
    EXPECT_FALSE(e.csrc);
    EXPECT_EQ(e.voff, 1);
    EXPECT_EQ(e.memName, "");
    EXPECT_FALSE(e.arg3Text);
    EXPECT_EQ(e.arg3Number, 181);
    // Valid JSON is not enough: a root that is an array instead of an object is refused.
    rapidjson::Document array;
    array.Parse("[1,2]");
    MediaEvent out;
    EXPECT_FALSE(mediasession::readMediaEvent(array, out));
}

TEST(MediaRecords, NetworkStatusFromFlags) {
    using namespace platform;
    struct Row {
        bool readable;
        uint32_t flags;
        bool onlyLoopback;
        int32_t status;
    };
    // Reachable gives 1, and the WWAN bit added to it gives 2. Flags that could not be read count
    // as no network, even with the reachable bit set. The loopback case comes before both, so it
    // gives 1 with no flags and with unreadable ones.
    const std::vector<Row> rows = {
        {true, kReachabilityReachable, false, 1},
        {true, kReachabilityReachable | kReachabilityIsWWAN, false, 2},
        {true, 0, false, 0},
        {false, kReachabilityReachable, false, 0},
        // A host with nothing but loopback reaches its local servers.
        {true, 0, true, 1},
        {false, 0, true, 1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mediasession::netStatusFromFlags(r.readable, r.flags, r.onlyLoopback), r.status)
            << r.flags << " " << r.readable << " " << r.onlyLoopback;
    }
}

TEST(MediaRecords, TicketsAreLoggedByLengthAndDigestOnly) {
    const std::string ticket = R"({"token":"abcdef-secret"})";
    const std::string shown = mediasession::ticketForLog(ticket);
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(shown.rfind("<ticket len=" + std::to_string(ticket.size()) + " sha256=", 0), 0u) << shown;
    // The sample has the same shape as the real text: a two-digit length, 25 for this ticket, and
    // eight digest characters. A longer piece of the digest would fail here.
    EXPECT_EQ(shown.size(), std::string("<ticket len=25 sha256=01234567>").size());
    EXPECT_NE(mediasession::ticketForLog(ticket + " "), shown);
}

TEST(MediaRecords, CandidateAddressesAreReplaced) {
    const std::string cand =
        R"({"candidate":"candidate:1 1 udp 1 10.0.0.5 5000 typ srflx raddr 192.168.1.20 rport 6000"})";
    // Both the candidate's own address and the one after raddr are replaced, while ports 5000 and
    // 6000 and the JSON around them stay byte for byte the same.
    EXPECT_EQ(mediasession::replaceCandidateAddresses(cand, "203.0.113.9"),
              R"({"candidate":"candidate:1 1 udp 1 203.0.113.9 5000 typ srflx raddr 203.0.113.9 rport 6000"})");
}

}  // namespace
}  // namespace quorvel::mstest
