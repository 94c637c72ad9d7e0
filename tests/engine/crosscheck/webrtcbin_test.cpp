// Cross-check with an independent peer: GStreamer's webrtcbin in a Python process
// (webrtcbin_peer.py, signalling over its standard input and output). Our offer answered by it
// and its offer answered by us: ICE and DTLS connected on both sides, webrtcbin's fingerprint
// verified by us. Its fingerprint with one hex pair changed, whoever offers, fails on both sides.
// Skipped only when python3 with GStreamer's webrtcbin, libnice elements and DTLS/SRTP elements
// is absent.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include "tests/engine/crosscheck/crosscheck_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

constexpr const char* kProbe =
    "import gi\n"
    "gi.require_version('Gst', '1.0'); gi.require_version('GstWebRTC', '1.0'); gi.require_version('GstSdp', '1.0')\n"
    "from gi.repository import Gst, GstWebRTC, GstSdp\n"
    "Gst.init(None)\n"
    "missing = [e for e in ('webrtcbin', 'nicesrc', 'nicesink', 'dtlssrtpenc', 'srtpenc', 'rtpbin')"
    " if Gst.ElementFactory.find(e) is None]\n"
    "raise SystemExit(1 if missing else 0)\n";

// A python3 that has what the peer needs, or empty.
std::string pythonWithWebrtcbin() {
    std::vector<std::string> candidates;
    if (access("/usr/bin/python3", X_OK) == 0) candidates.push_back("/usr/bin/python3");
    std::string onPath = findTool("python3");
    if (!onPath.empty() && onPath != "/usr/bin/python3") candidates.push_back(onPath);
    for (const auto& python : candidates) {
        int status = -1;
        runTool({python, "-c", kProbe}, status);
        if (status == 0) return python;
    }
    return {};
}

std::string toJson(const std::vector<std::pair<std::string, std::string>>& fields, int index = -1) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    for (const auto& [k, v] : fields) {
        w.Key(k.c_str());
        w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    }
    if (index >= 0) {
        w.Key("index");
        w.Int(index);
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// The Python peer as a child process; what it says is kept and waited for.
class WebrtcbinPeer {
public:
    std::function<void(const IceCandidate&)> onCandidate;  // set before start()

    bool start(const std::string& python) {
        int in[2];
        int out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> args = {python, LUMATRINE_WEBRTCBIN_PEER};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        if (rc != 0) {
            pid_ = 0;
            return false;
        }
        reader_ = std::thread([this] { readLoop(); });
        return waitFor([&] { return ready_; });
    }
    ~WebrtcbinPeer() {
        if (toPeer_ >= 0) close(toPeer_);  // the peer ends when its input ends
        if (pid_ > 0) {
            int status = 0;
            // A peer stuck in its main loop is ended after the wait a test would allow.
            bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        if (fromPeer_ >= 0) close(fromPeer_);
    }

    void send(const std::string& line) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = write(toPeer_, line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void sendCandidate(const IceCandidate& c) {
        std::string line = c.sdp.rfind("a=", 0) == 0 ? c.sdp.substr(2) : c.sdp;
        send(toJson({{"type", "candidate"}, {"candidate", line}}, c.sdpMLineIndex));
    }

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, condition);
    }
    // Waits for a description of `type` ("offer", "answer") from the peer.
    std::optional<std::string> description(const std::string& type) {
        std::string sdp;
        bool got = waitFor([&] {
            auto it = descriptions_.find(type);
            if (it == descriptions_.end()) return false;
            sdp = it->second;
            return true;
        });
        return got ? std::optional<std::string>(sdp) : std::nullopt;
    }
    bool waitIce(std::initializer_list<const char*> states) { return waitState(ice_, states); }
    bool waitDtls(std::initializer_list<const char*> states) { return waitState(dtls_, states); }
    std::vector<std::string> dtlsStates() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dtls_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    bool waitState(const std::vector<std::string>& seen, std::initializer_list<const char*> states) {
        return waitFor([&] {
            for (const auto& s : seen)
                for (const char* want : states)
                    if (s == want) return true;
            return false;
        });
    }
    void readLoop() {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fromPeer_, buf, sizeof(buf));
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                handle(line);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    void handle(const std::string& line) {
        rapidjson::Document d;
        d.Parse(line.c_str(), line.size());
        if (d.HasParseError() || !d.IsObject() || !d.HasMember("type") || !d["type"].IsString()) return;
        std::string type = d["type"].GetString();
        auto text = [&](const char* key) {
            return d.HasMember(key) && d[key].IsString() ? std::string(d[key].GetString(), d[key].GetStringLength())
                                                         : std::string();
        };
        if (type == "candidate") {
            IceCandidate c{text("mid"), d.HasMember("index") && d["index"].IsInt() ? d["index"].GetInt() : 0,
                           text("candidate")};
            if (onCandidate && !c.sdp.empty()) onCandidate(c);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == "ready") ready_ = true;
        else if (type == "offer" || type == "answer") descriptions_[type] = text("sdp");
        else if (type == "ice") ice_.push_back(text("state"));
        else if (type == "dtls") dtls_.push_back(text("state"));
        else if (type == "error") errors_.push_back(text("text"));
        cv_.notify_all();
    }

    pid_t pid_ = 0;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::thread reader_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool ended_ = false;
    std::map<std::string, std::string> descriptions_;
    std::vector<std::string> ice_;
    std::vector<std::string> dtls_;
    std::vector<std::string> errors_;
};

// Our side's observer: records like the in-process tests and trickles to the Python peer, once
// our description went there (webrtcbin drops candidates that come before it).
class ToPeer : public Recorder {
public:
    std::atomic<WebrtcbinPeer*> target{nullptr};
    void onIceCandidate(const IceCandidate& candidate) override {
        Recorder::onIceCandidate(candidate);
        std::lock_guard<std::mutex> lock(holdMutex_);
        if (!open_) {
            held_.push_back(candidate);
            return;
        }
        if (auto* t = target.load()) t->sendCandidate(candidate);
    }
    // Our description was sent: candidates held so far go, later ones go at once.
    void release() {
        std::lock_guard<std::mutex> lock(holdMutex_);
        open_ = true;
        if (auto* t = target.load())
            for (const auto& c : held_) t->sendCandidate(c);
        held_.clear();
    }

private:
    std::mutex holdMutex_;
    bool open_ = false;
    std::vector<IceCandidate> held_;
};

// One hex pair of every a=fingerprint line changed.
std::string tamperFingerprint(std::string sdp) {
    size_t pos = 0;
    int changed = 0;
    while ((pos = sdp.find("a=fingerprint:", pos)) != std::string::npos) {
        size_t colon = sdp.find(':', sdp.find(' ', pos));
        if (colon == std::string::npos || colon < 2) break;
        char& c = sdp[colon - 1];
        c = c == '0' ? '1' : '0';
        ++changed;
        pos = colon;
    }
    EXPECT_GT(changed, 0) << "no fingerprint to change";
    return sdp;
}

enum class Tamper { None, Ours, Theirs };

struct Session {
    // Every local address, not 127.0.0.1 alone: webrtcbin's agent binds each socket to its
    // interface (IP_UNICAST_IF), so from a non-loopback address it cannot reach 127.0.0.1.
    std::shared_ptr<EnginePeerConnectionFactory> factory =
        EnginePeerConnectionFactory::create({{}, [] { return false; }});
    std::shared_ptr<ToPeer> observer = std::make_shared<ToPeer>();
    WebrtcbinPeer peer;
    std::shared_ptr<PeerConnection> pc;

    bool start(const std::string& python) {
        peer.onCandidate = [this](const IceCandidate& c) {
            std::shared_ptr<PeerConnection> p;
            {
                std::lock_guard<std::mutex> lock(handleMutex);
                p = pcHandle;
            }
            if (p) p->addIceCandidate(c);
        };
        if (!peer.start(python)) return false;
        observer->target = &peer;
        pc = factory->createPeerConnection({}, {}, observer);
        if (!pc) return false;
        auto stream = MediaStream::create("ARDAMS");
        stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
        stream->addVideoTrack(VideoTrack::create(std::make_shared<VideoSource>(), "ARDAMSv0"));
        pc->addStream(stream);
        std::lock_guard<std::mutex> lock(handleMutex);
        pcHandle = pc;
        return true;
    }
    ~Session() {
        {
            std::lock_guard<std::mutex> lock(handleMutex);
            pcHandle.reset();
        }
        if (pc) pc->close();
        pc.reset();
        observer->target = nullptr;
        factory.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }
    MediaTransport& transport() { return dynamic_cast<MediaTransport&>(*pc); }

    std::mutex handleMutex;
    std::shared_ptr<PeerConnection> pcHandle;  // what the peer's reader thread hands candidates to
};

std::string skipReason() { return "python3 with GStreamer webrtcbin, nice and DTLS-SRTP elements is not installed"; }

// Our offer, its answer.
void offerFromUs(Session& s, Tamper tamper) {
    auto [offer, e1] = await([&](auto cb) { s.pc->createOffer({}, cb); });
    ASSERT_TRUE(offer) << e1;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(*offer, cb); }), "");
    std::string sent = tamper == Tamper::Ours ? tamperFingerprint(offer->sdp) : offer->sdp;
    s.peer.send(toJson({{"type", "offer"}, {"sdp", sent}}));
    s.observer->release();
    auto answer = s.peer.description("answer");
    ASSERT_TRUE(answer) << "webrtcbin gave no answer";
    std::string received = tamper == Tamper::Theirs ? tamperFingerprint(*answer) : *answer;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"answer", received}, cb); }), "");
}

// Its offer, our answer.
void offerFromThem(Session& s, Tamper tamper) {
    s.peer.send(toJson({{"type", "create-offer"}}));
    auto offer = s.peer.description("offer");
    ASSERT_TRUE(offer) << "webrtcbin gave no offer";
    std::string received = tamper == Tamper::Theirs ? tamperFingerprint(*offer) : *offer;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"offer", received}, cb); }), "");
    auto [answer, e1] = await([&](auto cb) { s.pc->createAnswer({}, cb); });
    ASSERT_TRUE(answer) << e1;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(*answer, cb); }), "");
    std::string sent = tamper == Tamper::Ours ? tamperFingerprint(answer->sdp) : answer->sdp;
    s.peer.send(toJson({{"type", "answer"}, {"sdp", sent}}));
    s.observer->release();
}

void expectConnected(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Connected));
    EXPECT_TRUE(eventually([&] { return s.transport().srtpReady(); })) << "our DTLS did not complete";
    EXPECT_TRUE(s.peer.waitIce({"connected", "completed"})) << "webrtcbin's ICE did not connect";
    EXPECT_TRUE(s.peer.waitDtls({"connected"})) << "webrtcbin's DTLS did not connect";
    for (const auto& e : s.peer.errors()) ADD_FAILURE() << "webrtcbin: " << e;
}

void expectFailed(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Failed)) << "our side did not fail";
    EXPECT_FALSE(s.transport().srtpReady());
    EXPECT_TRUE(s.peer.waitDtls({"failed"})) << "webrtcbin's DTLS did not fail";
    for (const auto& st : s.peer.dtlsStates()) EXPECT_NE(st, "connected") << "webrtcbin's DTLS connected";
}

class WebrtcbinCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = pythonWithWebrtcbin();
        if (python_.empty()) GTEST_SKIP() << skipReason();
    }
    std::string python_;
};

TEST_F(WebrtcbinCrossCheck, OurOfferAnsweredByWebrtcbinConnects) {
    Session s;
    ASSERT_TRUE(s.start(python_));
    ASSERT_NO_FATAL_FAILURE(offerFromUs(s, Tamper::None));
    expectConnected(s);
}

TEST_F(WebrtcbinCrossCheck, WebrtcbinOfferAnsweredByUsConnects) {
    Session s;
    ASSERT_TRUE(s.start(python_));
    ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
    expectConnected(s);
}

TEST_F(WebrtcbinCrossCheck, TamperedFingerprintFailsOnBothSides) {
    struct Row {
        const char* name;
        bool weOffer;
        Tamper tamper;
    };
    // Only webrtcbin's fingerprint is changed (we verify it, refuse the handshake, and webrtcbin
    // then fails too). Our own fingerprint changed as webrtcbin sees it is not a row: webrtcbin
    // (GStreamer 1.22) does not compare the peer's certificate with a=fingerprint and connects.
    for (const Row& row : {Row{"our offer, its fingerprint changed", true, Tamper::Theirs},
                           Row{"its offer, its fingerprint changed", false, Tamper::Theirs}}) {
        SCOPED_TRACE(row.name);
        Session s;
        ASSERT_TRUE(s.start(python_));
        if (row.weOffer) ASSERT_NO_FATAL_FAILURE(offerFromUs(s, row.tamper));
        else ASSERT_NO_FATAL_FAILURE(offerFromThem(s, row.tamper));
        expectFailed(s);
    }
}

}  // namespace
}  // namespace quorvel::engine
