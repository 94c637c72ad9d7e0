// Real media through the local server's conference endpoint: a client made of engine peer
// connections and a small WebSocket speaks the endpoint's protocol; the endpoint's media side
// answers with peer connections of its own. Publishing reaches the server's receiving peer,
// subscribing brings a virtual member's pattern and tone (or a real publisher's pictures, encoded
// again), and the test hooks are seen where the client receives them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/audio/fakeaudiodevice.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/impairmenttesting.h"
#include "tests/media/conference/conference_env.h"
#include "tests/support/http_test_server.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/media/confenginemedia.h"

namespace quorvel::localserver {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Waits are real milliseconds: long enough for a busy machine, never reached when things work.
constexpr int64_t kMediaWaitMs = 30000;
constexpr const char* kClientDescription =
    R"({"type":"ios","ver":"1.0.1","ops":[100201,100202,100203,100204,100205,100206,100230,1003]})";

std::string jsonQuoted(const std::string& s) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return std::string(b.GetString(), b.GetSize());
}

std::string field(const rapidjson::Value& v, const char* key) {
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : std::string();
}

int intField(const rapidjson::Value& v, const char* key, int fallback = -9999) {
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : fallback;
}

// One WebSocket to the endpoint (over TLS with `Tls`): frames received are kept; sends go through
// the io thread.
template <bool Tls>
class WireClientOf {
public:
    using Next = std::conditional_t<Tls, ssl::stream<tcp::socket>, tcp::socket>;

    WireClientOf(int port, const std::string& confrId) : WireClientOf(port, confrId, nullptr, nullptr) {}
    // TLS: the server's certificate chain is verified against `caFile` (none: an empty store) and
    // its name against 127.0.0.1; a failure leaves `error` set and the client unusable.
    WireClientOf(int port, const std::string& confrId, const char* caFile, std::string* error)
        : mSsl(ssl::context::tls_client), mWs(makeNext()) {
        try {
            tcp::resolver resolver(mIo);
            auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
            net::connect(beast::get_lowest_layer(mWs), endpoints);
            if constexpr (Tls) {
                if (caFile) mSsl.load_verify_file(caFile);
                mWs.next_layer().set_verify_mode(ssl::verify_peer);
                mWs.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
                mWs.next_layer().handshake(ssl::stream_base::client);
            }
            mWs.handshake("127.0.0.1", "/media/" + confrId);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            mFailed = true;
            return;
        }
        mWs.text(true);
        read();
        mThread = std::thread([this] { mIo.run(); });
    }
    ~WireClientOf() {
        if (mFailed) return;
        net::post(mIo, [this] {
            beast::error_code ec;
            beast::get_lowest_layer(mWs).shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(mWs).close(ec);
        });
        mThread.join();
    }

    void send(std::string text) {
        net::post(mIo, [this, text = std::move(text)]() mutable {
            mOut.push_back(std::move(text));
            if (mOut.size() == 1) write();
        });
    }
    // The first frame (from index `from` on) for which `match` holds, as text.
    std::optional<std::string> waitFrame(const std::function<bool(const rapidjson::Document&)>& match,
                                         size_t from = 0) {
        std::unique_lock<std::mutex> lock(mMutex);
        std::optional<std::string> found;
        mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] {
            for (size_t i = from; i < mFrames.size(); ++i) {
                rapidjson::Document d;
                d.Parse(mFrames[i].c_str());
                if (!d.HasParseError() && d.IsObject() && match(d)) {
                    found = mFrames[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<std::string> waitAnswer(const std::string& tsxId) {
        return waitFrame([&](const rapidjson::Document& d) { return intField(d, "op") == 1001 && field(d, "tsxId") == tsxId; });
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames.size();
    }
    // The close code the server sent (nullopt while the socket is open or it ended without one).
    std::optional<int> waitClosed() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return mEnded; });
        return mCloseCode;
    }

private:
    void read() {
        mWs.async_read(mBuffer, [this](beast::error_code ec, size_t) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (ec) {
                mEnded = true;
                if (ec == websocket::error::closed) mCloseCode = static_cast<int>(mWs.reason().code);
                mCv.notify_all();
                return;
            }
            mFrames.push_back(beast::buffers_to_string(mBuffer.data()));
            mBuffer.consume(mBuffer.size());
            mCv.notify_all();
            read();
        });
    }
    void write() {
        mWs.async_write(net::buffer(mOut.front()), [this](beast::error_code ec, size_t) {
            if (ec) return;
            mOut.pop_front();
            if (!mOut.empty()) write();
        });
    }

    Next makeNext() {
        if constexpr (Tls) {
            return Next(mIo, mSsl);
        } else {
            return Next(mIo);
        }
    }

    net::io_context mIo;
    ssl::context mSsl;
    bool mFailed = false;
    websocket::stream<Next> mWs;
    beast::flat_buffer mBuffer;
    std::deque<std::string> mOut;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mFrames;
    bool mEnded = false;
    std::optional<int> mCloseCode;
};

using WireClient = WireClientOf<false>;

// Counts the pictures a client's remote track renders, by the counter they carry.
class ClientFrames : public engine::VideoRenderer {
public:
    void renderFrame(const engine::VideoFrame& frame) override {
        if (!frame.buffer) return;
        const int counter = readFrameCounter(*frame.buffer);
        std::lock_guard<std::mutex> lock(mMutex);
        mCounters.insert(counter);
        mLast = std::max(mLast, counter);
        mCv.notify_all();
    }
    bool waitUntil(const std::function<bool(const std::set<int>&, int last)>& condition) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return condition(mCounters, mLast); });
    }
    std::set<int> counters() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounters;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::set<int> mCounters;
    int mLast = -1;
};

// A client peer connection: records candidates and states, renders remote video into `frames`.
class ClientPeer : public engine::PeerConnectionObserver {
public:
    void onIceCandidate(const engine::IceCandidate& c) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCandidates.push_back(c);
    }
    void onIceGatheringChanged(engine::IceGatheringState s) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (s == engine::IceGatheringState::Complete) mGathered = true;
        mCv.notify_all();
    }
    void onIceConnectionChanged(engine::IceConnectionState s) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (s == engine::IceConnectionState::Connected || s == engine::IceConnectionState::Completed) mConnected = true;
        mCv.notify_all();
    }
    void onAddedStream(std::shared_ptr<engine::MediaStream> stream) override {
        for (const auto& t : stream->videoTracks()) t->addRenderer(frames);
    }
    bool waitGathered() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return mGathered; });
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return mConnected; });
    }
    // The candidate records.
    std::vector<std::string> candidateRecords() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (const auto& c : mCandidates) {
            out.push_back(R"({"type":"candidate","mlineindex":)" + std::to_string(c.sdpMLineIndex) + R"(,"candidate":)" +
                          jsonQuoted(c.sdp) + R"(,"mid":)" + jsonQuoted(c.sdpMid) + R"(,"seq":0})");
        }
        return out;
    }
    // The candidates as a JSON array of candidate record texts.
    std::string candidateArray() {
        std::string out = "[";
        for (const auto& record : candidateRecords()) {
            if (out.size() > 1) out += ",";
            out += jsonQuoted(record);
        }
        return out + "]";
    }

    std::shared_ptr<ClientFrames> frames = std::make_shared<ClientFrames>();

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<engine::IceCandidate> mCandidates;
    bool mGathered = false;
    bool mConnected = false;
};

// Completion of one engine call.
template <class T>
struct Done {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    void set(T v) {
        std::lock_guard<std::mutex> lock(m);
        value = std::move(v);
        cv.notify_all();
    }
    T get() {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return value.has_value(); }));
        return value.value_or(T{});
    }
};

// One client connection to the endpoint: its own factory (with a tone device when publishing), its
// ICE on loopback unless `addresses` says otherwise (empty: every interface, an application's
// default).
struct Client {
    std::shared_ptr<engine::FakeAudioDevice> device;
    std::shared_ptr<engine::EnginePeerConnectionFactory> factory;
    std::shared_ptr<ClientPeer> peer = std::make_shared<ClientPeer>();
    std::shared_ptr<engine::PeerConnection> pc;
    std::shared_ptr<engine::VideoSource> camera = std::make_shared<engine::VideoSource>();
    std::thread feeder;
    std::atomic<bool> feeding{false};

    explicit Client(double toneHz, std::vector<std::string> addresses = {"127.0.0.1"}) {
        engine::FakeAudioDeviceSettings settings;
        settings.toneHz = toneHz;
        settings.activateSession = false;
        device = std::make_shared<engine::FakeAudioDevice>(settings);
        factory = engine::EnginePeerConnectionFactory::create({std::move(addresses), [] { return false; }, device, true});
        pc = factory->createPeerConnection({}, {}, peer);
    }
    ~Client() {
        stopFeeding();
        if (pc) pc->close();
        pc.reset();
        factory.reset();
    }
    void publishTracks() {
        auto stream = engine::MediaStream::create("pub");
        stream->addAudioTrack(engine::AudioTrack::create("puba0"));
        stream->addVideoTrack(engine::VideoTrack::create(camera, "pubv0"));
        pc->addStream(stream);
    }
    // Pattern pictures at 15 fps from a thread of its own, counters from `first` on.
    void startFeeding(int first) {
        feeding = true;
        feeder = std::thread([this, first] {
            auto due = std::chrono::steady_clock::now();
            for (int i = first; feeding; ++i) {
                engine::VideoFrame f;
                f.buffer = makePatternFrame(320, 240, i % 4096);
                f.timestampNs = static_cast<int64_t>(i) * 66666667LL;
                camera->deliverFrame(f);
                due += std::chrono::microseconds(66667);
                std::this_thread::sleep_until(due);  // a camera's pace, not a wait for an event
            }
        });
    }
    void stopFeeding() {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    }
    // The offer record after gathering (as a JSON string), and the candidate records (an array).
    std::pair<std::string, std::string> offer() {
        const std::string record = offerRecord();
        return {jsonQuoted(record), peer->candidateArray()};
    }
    // The offer record itself, once gathering completed.
    std::string offerRecord() {
        Done<std::optional<engine::SessionDescription>> made;
        pc->createOffer({}, [&](std::optional<engine::SessionDescription> d, std::string) { made.set(std::move(d)); });
        auto description = made.get();
        EXPECT_TRUE(description.has_value());
        if (!description) return {};
        Done<std::string> set;
        pc->setLocalDescription(*description, [&](std::string e) { set.set(e.empty() ? "ok" : e); });
        EXPECT_EQ(set.get(), "ok");
        EXPECT_TRUE(peer->waitGathered());
        return R"({"type":"offer","sdp":)" + jsonQuoted(description->sdp) + R"(,"seq":0})";
    }
    // Takes the server's answer record and candidate records as the signalling client gave them.
    void applyRecords(const std::string& answerRecord, const std::vector<std::string>& candidates) {
        rapidjson::Document record;
        record.Parse(answerRecord.c_str());
        ASSERT_FALSE(record.HasParseError()) << answerRecord;
        ASSERT_EQ(field(record, "type"), "answer");
        Done<std::string> set;
        pc->setRemoteDescription({"answer", field(record, "sdp")}, [&](std::string e) { set.set(e.empty() ? "ok" : e); });
        ASSERT_EQ(set.get(), "ok");
        for (const auto& c : candidates) {
            rapidjson::Document cd;
            cd.Parse(c.c_str());
            ASSERT_FALSE(cd.HasParseError()) << c;
            EXPECT_TRUE(pc->addIceCandidate({field(cd, "mid"), intField(cd, "mlineindex", 0), field(cd, "candidate")}));
        }
    }
    // Applies the server's answer frame: its description record and candidate records.
    void apply(const std::string& answerFrame) {
        rapidjson::Document d;
        d.Parse(answerFrame.c_str());
        ASSERT_FALSE(d.HasParseError());
        rapidjson::Document record;
        const std::string recordText = field(d, "sdp");
        record.Parse(recordText.c_str());
        ASSERT_FALSE(record.HasParseError()) << recordText;
        ASSERT_EQ(field(record, "type"), "answer");
        Done<std::string> set;
        pc->setRemoteDescription({"answer", field(record, "sdp")}, [&](std::string e) { set.set(e.empty() ? "ok" : e); });
        ASSERT_EQ(set.get(), "ok");
        const rapidjson::Value& frame = d;
        auto cands = frame.FindMember("cands");
        ASSERT_TRUE(cands != frame.MemberEnd() && cands->value.IsArray() && !cands->value.Empty()) << answerFrame;
        for (const auto& c : cands->value.GetArray()) {
            rapidjson::Document cd;
            cd.Parse(c.GetString());
            ASSERT_FALSE(cd.HasParseError());
            EXPECT_TRUE(pc->addIceCandidate({field(cd, "mid"), intField(cd, "mlineindex", 0), field(cd, "candidate")}));
        }
    }
    engine::MediaTransport& transport() { return dynamic_cast<engine::MediaTransport&>(*pc); }
    int32_t incomingLevel() {
        int32_t level = -1, outgoing = -1;
        return pc->getIncomingCSRCs(nullptr, &level, &outgoing) ? level : -1;
    }
};

class ConfMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        media = ConfEngineMedia::create(mediaOptions(), &error);
        ASSERT_TRUE(media) << error;
        ASSERT_TRUE(server->conf().cannedAnswers()) << "canned answers are the default of the endpoint";
        server->conf().setMedia(media);
        ASSERT_FALSE(server->conf().cannedAnswers());
        ASSERT_TRUE(server->start(&error)) << error;
    }
    void TearDown() override {
        server->stop();
        media->shutdown();
        media.reset();
        server.reset();
        // Network threads may end on their own just after their last connection: wait for them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMediaWaitMs);
        while (engine::NetworkThread::running() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls the thread count
        }
        EXPECT_EQ(engine::NetworkThread::running(), 0);
    }
    virtual ConfEngineMediaOptions mediaOptions() const { return {}; }
    ConfService& conf() { return server->conf(); }

    // Enters `confrId` as `user` on `wire`; with an offer, publishing on rtc "pub1". Gives the
    // enter's answer frame.
    template <class Wire>
    std::string enter(Wire& wire, const std::string& confrId, const std::string& user,
                      std::optional<std::pair<std::string, std::string>> offer = std::nullopt) {
        std::string frame = R"({"op":200,"tsxId":"enter-1","tkt":)" + jsonQuoted(conf().issueTicket(confrId, user)) +
                            R"(,"res":)" + kClientDescription;
        if (offer) {
            frame += R"(,"rtcId":"pub1","sdp":)" + offer->first + R"(,"cands":)" + offer->second +
                     R"(,"pubS":{"name":"iOSNormal","type":0,"voff":0,"aoff":0})";
        }
        wire.send(frame + "}");
        auto answer = wire.waitAnswer("enter-1");
        EXPECT_TRUE(answer.has_value());
        return answer.value_or("{}");
    }
    // Subscribes to `streamId` on rtc `rtcId` with `client`'s offer; gives the answer frame.
    std::string subscribe(WireClient& wire, Client& client, const std::string& rtcId, const std::string& streamId) {
        auto offer = client.offer();
        const std::string tsx = "sub-" + rtcId;
        wire.send(R"({"op":102,"tsxId":")" + tsx + R"(","rtcId":")" + rtcId + R"(","sdp":)" + offer.first +
                  R"(,"cands":)" + offer.second + R"(,"subSId":")" + streamId + R"("})");
        auto answer = wire.waitAnswer(tsx);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or("{}");
    }

    std::unique_ptr<LocalServer> server;
    std::shared_ptr<ConfEngineMedia> media;
};

// Publishing: the endpoint's real answer and candidates, ICE, and the server's receiving peer
// counts our pattern's frames and hears our tone. Then RTCP from the server's side, each seen
// where the client's send stream takes it, and the impairment shim on the server's connection.
TEST_F(ConfMediaTest, PublishedMediaReachTheReceivingPeerAndServerFeedbackReachesTheClient) {
    Client client(1000);
    client.publishTracks();
    WireClient wire(conf().port(), "cm-pub");
    const std::string answer = enter(wire, "cm-pub", "alice", client.offer());
    rapidjson::Document d;
    d.Parse(answer.c_str());
    ASSERT_EQ(intField(d, "result"), 0) << answer;
    const std::string streamId = field(d, "streamId");
    ASSERT_FALSE(streamId.empty()) << answer;
    ASSERT_NO_FATAL_FAILURE(client.apply(answer));
    ASSERT_TRUE(client.peer->waitConnected());
    client.startFeeding(0);

    const std::string key = conf().rtcOfStream(streamId);
    ASSERT_EQ(key, "cm-pub|pub1");
    ASSERT_TRUE(media->waitReceived(
        key, [](const ConfReceived& r) { return r.connected && r.distinctCounters >= 30 && r.audioLevel > 800; },
        kMediaWaitMs))
        << "frames " << media->received(key).frames << ", level " << media->received(key).audioLevel;
    const ConfReceived got = media->received(key);
    EXPECT_EQ(got.width, 320);
    EXPECT_EQ(got.height, 240);
    EXPECT_NE(media->remoteVideoSsrc(key), 0u);

    auto sendStats = [&] { return client.transport().videoSendStats().value_or(engine::VideoSendStats{}); };
    auto eventually = [&](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMediaWaitMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the client's counters
        }
        return true;
    };
    // Each row: a hook and the client's counter it must move.
    struct Row {
        const char* name;
        std::function<bool()> inject;
        std::function<bool(const engine::VideoSendStats& before, const engine::VideoSendStats& now)> seen;
    };
    const Row rows[] = {
        {"PLI", [&] { return media->sendPli(key); },
         [](const auto& b, const auto& n) { return n.keyFrameRequests > b.keyFrameRequests; }},
        {"NACK", [&] { return media->sendNack(key, {1, 2, 3}); },
         [](const auto& b, const auto& n) { return n.nacksReceived > b.nacksReceived; }},
        {"REMB", [&] { return media->sendRemb(key, 150000); },
         [](const auto&, const auto& n) { return n.remoteLimitBps == 150000; }},
        {"ESMB", [&] { return media->sendEsmb(key, 120000); },
         [](const auto&, const auto& n) { return n.remoteLimitBps == 120000; }},
    };
    for (const auto& row : rows) {
        const auto before = sendStats();
        ASSERT_TRUE(row.inject()) << row.name;
        EXPECT_TRUE(eventually([&] { return row.seen(before, sendStats()); })) << row.name;
    }
    // An ESMB item of 19 bytes is cut short: the client ignores it. The PLI sent after it on the
    // same path is the marker that it was read.
    const auto before = sendStats();
    ASSERT_TRUE(media->sendEsmb(key, 90000, 19));
    ASSERT_TRUE(media->sendPli(key));
    ASSERT_TRUE(eventually([&] { return sendStats().keyFrameRequests > before.keyFrameRequests; }));
    EXPECT_EQ(sendStats().remoteLimitBps, 120000u);

    // The impairment shim on the server's connection: everything it sends is lost.
    auto pc = media->connection(key);
    ASSERT_TRUE(pc);
    engine::ImpairmentConfig lossy;
    lossy.loss = 1.0;
    ASSERT_TRUE(engine::impairment_testing::setImpairment(pc, engine::ImpairmentDirection::Outgoing, lossy));
    ASSERT_TRUE(media->sendPli(key));
    EXPECT_TRUE(eventually([&] {
        return engine::impairment_testing::impairmentCounters(pc, engine::ImpairmentDirection::Outgoing).randomLost > 0;
    }));
    ASSERT_TRUE(engine::impairment_testing::setImpairment(pc, engine::ImpairmentDirection::Outgoing, std::nullopt));

    // The member leaves: its receiving connection goes.
    wire.send(R"({"op":201,"tsxId":"exit-1"})");
    ASSERT_TRUE(wire.waitAnswer("exit-1"));
    EXPECT_TRUE(media->waitConnectionCount(0, kMediaWaitMs));
    EXPECT_FALSE(media->received(key).known);
}

// A member the administration ends (kick) or whose conference is disbanded loses its server-side
// connections with it, as when it leaves by itself.
TEST_F(ConfMediaTest, EndedMembersLoseTheirServerConnections) {
    struct Row {
        const char* confrId;
        std::function<bool(const std::string& confrId)> end;
    };
    const Row rows[] = {
        {"cm-kick", [&](const std::string& id) { return conf().endMember(id, "alice", 4); }},
        {"cm-disband", [&](const std::string& id) { return conf().endConference(id, 11) == 1; }},
    };
    for (const auto& row : rows) {
        Client client(1000);
        client.publishTracks();
        WireClient wire(conf().port(), row.confrId);
        const std::string answer = enter(wire, row.confrId, "alice", client.offer());
        rapidjson::Document d;
        d.Parse(answer.c_str());
        ASSERT_EQ(intField(d, "result"), 0) << row.confrId << ": " << answer;
        ASSERT_NO_FATAL_FAILURE(client.apply(answer));
        const std::string key = conf().rtcOfStream(field(d, "streamId"));
        ASSERT_TRUE(media->waitConnectionCount(1, kMediaWaitMs)) << row.confrId;
        ASSERT_TRUE(row.end(row.confrId)) << row.confrId;
        EXPECT_TRUE(media->waitConnectionCount(0, kMediaWaitMs)) << row.confrId;
        EXPECT_FALSE(media->received(key).known) << row.confrId;
    }
}

// The signalling client (through the small host) publishes with a real offer of our engine: the
// endpoint's real answer comes back as event 1053 and its candidates as 1054, ICE connects,
// "rtcSetup" (with the first statistics) gives notice 123, and the server's receiving peer counts
// our pattern.
TEST_F(ConfMediaTest, SignallingClientPublishesWithTheEndpointsRealAnswer) {
    xsig::XClientBridger::setLoggerDelegate(nullptr);
    xsig::host::HostOptions options;
    options.name = "alice";
    options.timerIntervalMs = 0;
    options.answerOffers = false;
    xsig::host::SignalHost host(options);
    Client client(1000);
    client.publishTracks();
    ASSERT_EQ(host.request(conftest::tryTicket("c1", conf().issueTicket("cm-sig", "alice"), 0)), 0);
    ASSERT_TRUE(host.waitForEvent(1050, "c1", 1, kMediaWaitMs));
    const auto events = host.events();
    const std::string rtcId = xsig::host::field(events.front().text, "rtcId");
    ASSERT_EQ(events.front().id, 1040);
    ASSERT_FALSE(rtcId.empty());

    const std::string offer = client.offerRecord();
    ASSERT_EQ(host.request(R"({"op":"setLocalSDP","rtcId":")" + rtcId + R"(","sdp":)" + jsonQuoted(offer) + "}"), 0);
    for (const auto& cand : client.peer->candidateRecords()) {
        ASSERT_EQ(host.request(R"({"op":"setLocalCand","rtcId":")" + rtcId + R"(","cand":)" + jsonQuoted(cand) + "}"), 0);
    }
    ASSERT_TRUE(host.waitForEvent(1053, "c1", 1, kMediaWaitMs));
    ASSERT_TRUE(host.waitForEvent(1054, "c1", 1, kMediaWaitMs));
    std::string answer;
    std::vector<std::string> cands;
    for (const auto& e : host.events()) {
        if (e.id == 1053) answer = xsig::host::field(e.text, "sdp");
        if (e.id == 1054) cands.push_back(xsig::host::field(e.text, "cand"));
    }
    ASSERT_NE(answer.find("a=fingerprint"), std::string::npos) << "a real answer, not the canned text: " << answer;
    ASSERT_NO_FATAL_FAILURE(client.applyRecords(answer, cands));
    ASSERT_TRUE(client.peer->waitConnected());
    ASSERT_EQ(host.request(R"({"op":"rtcSetup","rtcId":")" + rtcId + R"("})"), 0);
    // The first statistics name the connection type, which the publish notice carries.
    ASSERT_EQ(host.request(R"({"op":"rtcStatis","rtcId":")" + rtcId +
                           R"(","conntype":"host","rtt":1,"llostratev":0,"llostratea":0,"rlostratev":0,"rlostratea":0})"),
              0);
    EXPECT_TRUE(host.waitFor(
        [](const std::vector<xsig::host::HostRecord>& records) {
            for (const auto& r : records) {
                if (r.kind == xsig::host::HostRecord::Kind::Event && r.id == 1058 &&
                    xsig::host::field(r.text, "argInt") == "123") {
                    return true;
                }
            }
            return false;
        },
        kMediaWaitMs));

    client.startFeeding(0);
    ASSERT_TRUE(host.waitForEvent(1048, "c1", 1, kMediaWaitMs));
    std::string streamId;
    for (const auto& e : host.events()) {
        if (e.id == 1048) streamId = xsig::host::field(e.text, "pubStreamId");
    }
    const std::string key = conf().rtcOfStream(streamId);
    ASSERT_EQ(key, "cm-sig|" + rtcId);
    EXPECT_TRUE(media->waitReceived(key, [](const ConfReceived& r) { return r.distinctCounters >= 20; }, kMediaWaitMs))
        << media->received(key).frames;
}

// Subscribing to a virtual member: its pattern arrives in order with at most a tenth of its
// frames missing, its tone gives a speech level above 800 and silence ends it; ending the
// subscription (107) closes the server's sending connection.
TEST_F(ConfMediaTest, SubscriberGetsTheVirtualMembersPatternAndTone) {
    std::string streamId;
    const std::string vm = conf().addVirtualMember("cm-sub", "robot", &streamId);
    ASSERT_FALSE(vm.empty());
    const std::string vkey = conf().rtcOfStream(streamId);
    Client client(0);
    WireClient wire(conf().port(), "cm-sub");
    const std::string entered = enter(wire, "cm-sub", "bob");
    ASSERT_NE(entered.find(streamId), std::string::npos) << "the virtual member's stream is listed: " << entered;
    ASSERT_NE(entered.find("robot"), std::string::npos) << entered;

    const std::string answer = subscribe(wire, client, "sub1", streamId);
    rapidjson::Document a;
    a.Parse(answer.c_str());
    ASSERT_EQ(intField(a, "result"), 0) << answer;
    ASSERT_NO_FATAL_FAILURE(client.apply(answer));
    ASSERT_TRUE(client.peer->waitConnected());
    ASSERT_EQ(conf().subscriptionsOf(conf().memberNamed("cm-sub", "bob").memId), std::vector<std::string>{"cm-sub|sub1"});

    // Five seconds of the source (75 frames at 15 fps) from the first frame that arrived.
    ASSERT_TRUE(client.peer->frames->waitUntil([](const std::set<int>& c, int) { return !c.empty(); }));
    const int first = client.peer->frames->counters().empty() ? 0 : *client.peer->frames->counters().rbegin();
    const int end = first + 75;
    ASSERT_TRUE(client.peer->frames->waitUntil([&](const std::set<int>&, int last) { return last >= end; }))
        << "source sent " << media->virtualFramesSent(vkey);
    const auto counters = client.peer->frames->counters();
    const auto inWindow = std::distance(counters.lower_bound(first), counters.lower_bound(end));
    EXPECT_GE(inWindow, 68) << "of 75 frames";

    const auto waitLevel = [&](const std::function<bool(int32_t)>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMediaWaitMs);
        while (!condition(client.incomingLevel())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the level
        }
        return true;
    };
    EXPECT_TRUE(waitLevel([](int32_t l) { return l > 800; })) << client.incomingLevel();
    ASSERT_TRUE(media->setVirtualTone(vkey, false));
    EXPECT_TRUE(waitLevel([](int32_t l) { return l >= 0 && l < 100; })) << client.incomingLevel();

    const size_t before = media->connectionCount();
    wire.send(R"({"op":107,"tsxId":"term-1","rtcId":"sub1"})");
    ASSERT_TRUE(wire.waitAnswer("term-1"));
    EXPECT_TRUE(media->waitConnectionCount(before - 1, kMediaWaitMs));
    EXPECT_TRUE(conf().subscriptionsOf(conf().memberNamed("cm-sub", "bob").memId).empty());
}

// The media side as the server program sets it up on loopback, and a client engine with its default
// addresses (every interface, loopback left out while another is up), as an application has it.
class ConfMediaDefaultEngineTest : public ConfMediaTest {
protected:
    ConfEngineMediaOptions mediaOptions() const override {
        ConfEngineMediaOptions options;
        options.localAddresses = confMediaAddressesFor("127.0.0.1");
        return options;
    }
};

TEST_F(ConfMediaDefaultEngineTest, DefaultClientEngineReachesALoopbackServersMediaSide) {
    EXPECT_EQ(confMediaAddressesFor("127.0.0.1").front(), "127.0.0.1");
    EXPECT_EQ(confMediaAddressesFor("localhost").front(), "127.0.0.1");
    EXPECT_EQ(confMediaAddressesFor("192.0.2.7"), std::vector<std::string>{"192.0.2.7"}) << "a routable host as it is";

    std::string streamId;
    ASSERT_FALSE(conf().addVirtualMember("cm-default", "robot", &streamId).empty());
    Client client(0, {});
    WireClient wire(conf().port(), "cm-default");
    const std::string entered = enter(wire, "cm-default", "bob");
    ASSERT_NE(entered.find(streamId), std::string::npos) << entered;
    const std::string answer = subscribe(wire, client, "sub1", streamId);
    ASSERT_NO_FATAL_FAILURE(client.apply(answer));
    ASSERT_TRUE(client.peer->waitConnected());
    EXPECT_TRUE(client.peer->frames->waitUntil([](const std::set<int>& c, int) { return c.size() >= 15; }))
        << "a second of the virtual member's pattern";
}

// A real publisher's pictures reach a subscriber encoded again by the server: the counters the
// subscriber renders are the publisher's.
TEST_F(ConfMediaTest, SubscriberToARealPublisherGetsItsPicturesEncodedAgain) {
    Client alice(0);
    alice.publishTracks();
    WireClient aliceWire(conf().port(), "cm-fwd");
    const std::string published = enter(aliceWire, "cm-fwd", "alice", alice.offer());
    rapidjson::Document d;
    d.Parse(published.c_str());
    const std::string streamId = field(d, "streamId");
    ASSERT_FALSE(streamId.empty()) << published;
    ASSERT_NO_FATAL_FAILURE(alice.apply(published));
    ASSERT_TRUE(alice.peer->waitConnected());
    alice.startFeeding(1000);

    Client bob(0);
    WireClient bobWire(conf().port(), "cm-fwd");
    enter(bobWire, "cm-fwd", "bob");
    const std::string answer = subscribe(bobWire, bob, "sub1", streamId);
    ASSERT_NO_FATAL_FAILURE(bob.apply(answer));
    ASSERT_TRUE(bob.peer->waitConnected());
    ASSERT_TRUE(bob.peer->frames->waitUntil([](const std::set<int>& c, int) { return c.size() >= 20; }));
    const auto counters = bob.peer->frames->counters();
    // Alice's counters start at 1000; a picture read wrongly would fall outside her range.
    EXPECT_GE(*counters.begin(), 1000);
    EXPECT_LT(*counters.rbegin(), 4096);
}

// Hooks on a member's socket, each seen by the client: a relayed camera control from the
// virtual member, an answer to a transaction already answered, and a close with a chosen code.
TEST_F(ConfMediaTest, SocketHooksAreSeenOnTheWire) {
    std::string streamId;
    const std::string vm = conf().addVirtualMember("cm-hooks", "robot", &streamId);
    ASSERT_FALSE(vm.empty());
    WireClient wire(conf().port(), "cm-hooks");
    enter(wire, "cm-hooks", "carol");
    const std::string me = conf().memberNamed("cm-hooks", "carol").memId;
    ASSERT_FALSE(me.empty());

    // Relayed records: a camera control (op 1002, op2 20) and a custom message (op 1003).
    const struct {
        int op;
        std::string arg;
    } relays[] = {
        {1002, R"({"op2":20,"streamId":")" + streamId + R"(","zoom":3})"},
        {1003, R"({"note":"hello"})"},
    };
    rapidjson::Document r;
    for (const auto& relay : relays) {
        const size_t from = wire.frameCount();
        ASSERT_TRUE(conf().relayFrom(vm, me, relay.op, relay.arg));
        auto relayed =
            wire.waitFrame([&](const rapidjson::Document& f) { return intField(f, "op") == relay.op; }, from);
        ASSERT_TRUE(relayed) << relay.op;
        r.Parse(relayed->c_str());
        EXPECT_EQ(field(r, "memId"), vm) << relay.op;
        EXPECT_EQ(field(r, "arg"), relay.arg) << relay.op;
        EXPECT_FALSE(field(r, "tsxId").empty()) << relay.op;
    }
    EXPECT_FALSE(conf().relayFrom(vm, "nobody", 1002, "{}"));

    const size_t mark = wire.frameCount();
    ASSERT_TRUE(conf().answerStale(me));
    auto stale = wire.waitFrame([](const rapidjson::Document& f) { return intField(f, "op") == 1001; }, mark);
    ASSERT_TRUE(stale);
    r.Parse(stale->c_str());
    EXPECT_EQ(field(r, "tsxId"), "enter-1") << "the last request answered on the socket";

    ASSERT_TRUE(conf().closeSocketWithCode(me, 4003, "test"));
    EXPECT_EQ(wire.waitClosed(), std::optional<int>(4003));
    EXPECT_FALSE(conf().closeSocketWithCode("nobody", 4003));
}

// TLS on the endpoint with a certificate of the test CA: a client that trusts the CA enters over
// wss (the ticket names the TLS port); one that trusts nothing fails the handshake.
TEST(ConfMediaTls, EnterOverWssWithTheTestCa) {
    const auto& pki = test::TestPki::get();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    LocalServer server(options);
    std::string error;
    ASSERT_TRUE(server.conf().enableTls(pki.serverCert, pki.serverKey, 0, &error)) << error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_NE(server.conf().tlsPort(), 0);
    const std::string ticket = server.conf().issueTicket("cm-tls", "dave");
    EXPECT_NE(ticket.find("wss://127.0.0.1:" + std::to_string(server.conf().tlsPort()) + "/media/cm-tls"),
              std::string::npos)
        << ticket;
    {
        WireClientOf<true> wire(server.conf().tlsPort(), "cm-tls", pki.caFile.c_str(), &error);
        ASSERT_TRUE(error.empty()) << error;
        wire.send(R"({"op":200,"tsxId":"enter-1","tkt":)" + jsonQuoted(ticket) + R"(,"res":)" + kClientDescription + "}");
        auto answer = wire.waitAnswer("enter-1");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("\"result\":0"), std::string::npos) << *answer;
        EXPECT_EQ(server.conf().memberNamed("cm-tls", "dave").connection != 0, true);
    }
    {
        std::string refused;
        WireClientOf<true> wire(server.conf().tlsPort(), "cm-tls", nullptr, &refused);
        EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
    }
    EXPECT_FALSE(server.conf().enableTls(pki.serverCert, pki.serverKey)) << "only before start";
    server.stop();
}

// A media side whose answers wait for the test: shows what the endpoint does meanwhile.
class GatedMedia : public ConfMedia {
public:
    Answer answer(const Offer& offer) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.push_back("answer " + offer.rtcId);
        mCv.notify_all();
        mCv.wait(lock, [&] { return mOpen; });
        Answer a;
        a.ok = true;
        a.description = R"({"type":"answer","sdp":"v=0\r\n","seq":0})";
        return a;
    }
    void addCandidates(const std::string& rtcId, const std::vector<std::string>& candidates) override {
        note("cands " + rtcId + " " + std::to_string(candidates.size()));
    }
    void close(const std::string& rtcId) override { note("close " + rtcId); }
    bool startVirtual(const std::string&) override { return true; }

    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCv.notify_all();
    }
    bool waitCalls(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::milliseconds(kMediaWaitMs), [&] { return mCalls.size() >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
        mCv.notify_all();
    }
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mOpen = false;
    std::vector<std::string> mCalls;
};

// While the media side works on one socket's offer, other sockets are served; that socket's
// later frames wait and are handled in order once the answer is out, and its rtc is closed when
// its member leaves.
TEST(ConfMediaOrder, AnOfferInTheWorksHoldsOnlyItsOwnSocket) {
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    LocalServer server(options);
    auto gated = std::make_shared<GatedMedia>();
    server.conf().setMedia(gated);
    // A failed check must not leave an answer waiting for ever: the server's stop waits for it.
    struct OpenOnExit {
        GatedMedia& gate;
        ~OpenOnExit() { gate.open(); }
    } openOnExit{*gated};
    ASSERT_TRUE(server.start());
    WireClient alice(server.conf().port(), "cm-order");
    WireClient bob(server.conf().port(), "cm-order");
    alice.send(R"({"op":200,"tsxId":"enter-a","tkt":)" + jsonQuoted(server.conf().issueTicket("cm-order", "alice")) +
               R"(,"res":)" + kClientDescription +
               R"(,"rtcId":"pub1","sdp":"{\"type\":\"offer\",\"sdp\":\"v=0\"}","pubS":{"name":"iOSNormal","type":0}})");
    ASSERT_TRUE(gated->waitCalls(1));
    alice.send(R"({"op":105,"tsxId":"trickle-a","rtcId":"pub1","cands":["{}"]})");

    bob.send(R"({"op":200,"tsxId":"enter-b","tkt":)" + jsonQuoted(server.conf().issueTicket("cm-order", "bob")) +
             R"(,"res":)" + kClientDescription + "}");
    EXPECT_TRUE(bob.waitAnswer("enter-b")) << "another socket is served while an answer is pending";
    EXPECT_EQ(alice.frameCount(), 0u);
    EXPECT_TRUE(server.conf().waitForReceived(105, "", kMediaWaitMs)) << "the trickle arrived and waits";

    gated->open();
    auto entered = alice.waitAnswer("enter-a");
    ASSERT_TRUE(entered);
    EXPECT_NE(entered->find(R"("sdp":"{\"type\":\"answer\")"), std::string::npos) << *entered;
    ASSERT_TRUE(alice.waitAnswer("trickle-a"));
    ASSERT_TRUE(gated->waitCalls(2));

    // Bob names alice's rtc: his offer is refused and his candidates do not reach her connection.
    bob.send(R"({"op":102,"tsxId":"steal-b","rtcId":"pub1","sdp":"{\"type\":\"offer\",\"sdp\":\"v=0\"}",)"
             R"("pubS":{"name":"iOSNormal","type":0}})");
    auto stolen = bob.waitAnswer("steal-b");
    ASSERT_TRUE(stolen);
    rapidjson::Document st;
    st.Parse(stolen->c_str());
    EXPECT_EQ(intField(st, "result"), -1) << *stolen;
    bob.send(R"({"op":105,"tsxId":"trickle-b","rtcId":"pub1","cands":["{}"]})");
    ASSERT_TRUE(bob.waitAnswer("trickle-b"));

    alice.send(R"({"op":201,"tsxId":"exit-a"})");
    ASSERT_TRUE(alice.waitAnswer("exit-a"));
    ASSERT_TRUE(gated->waitCalls(3));
    EXPECT_EQ(gated->calls(), (std::vector<std::string>{"answer cm-order|pub1", "cands cm-order|pub1 1",
                                                        "close cm-order|pub1"}));
    server.stop();
}

// Without a media side there is no virtual member, and answers stay canned.
TEST(ConfMediaCanned, NoVirtualMemberWithoutMedia) {
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    LocalServer server(options);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.conf().addVirtualMember("c", "robot").empty());
    EXPECT_TRUE(server.conf().members("c").empty());
    server.stop();
}

}  // namespace
}  // namespace quorvel::localserver
