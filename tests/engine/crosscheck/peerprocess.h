#pragma once
// A peer in another process for the cross-checks (webrtcbin in Python, Chromium behind a node
// server): started with pipes, signalled with one JSON object a line, with one engine peer
// connection of ours on the other side.

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "tests/engine/crosscheck/crosscheck_util.h"
#include "tests/engine/enginepc_test_util.h"
#include "tests/engine/impairedrelay_test_util.h"

namespace quorvel::engine::testing {

inline std::string toJson(const std::vector<std::pair<std::string, std::string>>& fields, int index = -1) {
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

// A peer in a child process speaking one JSON object a line on its standard input and output
// (see webrtcbin_peer.py for the messages); what it says is kept and waited for.
class PeerProcess {
public:
    std::function<void(const IceCandidate&)> onCandidate;  // set before start()
    // Every message the peer says, with its type and whole line (set before start()).
    std::function<void(const std::string& type, const std::string& line)> onMessage;

    // `args[0]` is a full path. True once the peer said "ready"; false when it could not be
    // started, ended or reported an error first, or said nothing within kLaunchWait.
    bool start(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& s : copy) argv.push_back(s.data());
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
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kLaunchWait, [&] { return ready_ || ended_ || !errors_.empty(); });
        if (!ready_)
            ADD_FAILURE() << (!errors_.empty() ? "the peer reported before it was ready: " + errors_.front()
                              : ended_         ? std::string("the peer ended before it was ready")
                                               : std::string("the peer was not ready within the launch wait"));
        return ready_;
    }
    ~PeerProcess() {
        if (toPeer_ >= 0) close(toPeer_);  // the peer ends when its input ends
        if (pid_ > 0) {
            int status = 0;
            // A peer stuck in its main loop is ended after the wait its launch had (a browser
            // shutting down on a busy machine takes its time).
            auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
            bool ended = false;
            {
                // Its output ends when it does (or closes it just before).
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_until(lock, deadline, [&] { return ended_; });
            }
            while (!(ended = waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
        send(toJson({{"type", "candidate"}, {"mid", c.sdpMid}, {"candidate", line}}, c.sdpMLineIndex));
    }

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, condition);
    }
    // Waits for a description of `type` ("offer", "answer") from the peer. Its first description
    // still belongs to the peer's start (a pipeline linking its elements, a browser making its
    // certificate), which on a busy machine takes far longer than a protocol step: the wait is
    // the launch's, and it ends early when the peer ends. (Not on an error it reports: a refused
    // candidate may come before a description that still follows.)
    std::optional<std::string> description(const std::string& type) {
        std::string sdp;
        bool got = false;
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kLaunchWait, [&] {
            auto it = descriptions_.find(type);
            if (it != descriptions_.end()) {
                sdp = it->second;
                got = true;
            }
            return got || ended_;
        });
        return got ? std::optional<std::string>(sdp) : std::nullopt;
    }
    // Waits until the peer reported one of `states` for `kind` ("ice", "dtls", "connection";
    // "added" reports each candidate of ours the peer took, with the candidate as the state).
    bool waitState(const std::string& kind, std::initializer_list<const char*> states) {
        return waitFor([&] {
            for (const auto& s : states_[kind])
                for (const char* want : states)
                    if (s == want) return true;
            return false;
        });
    }
    std::vector<std::string> states(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_[kind];
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    // The "frame" texts of the "decoded" reports, in order.
    std::vector<std::string> decodedFrames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    void readLoop() {
        std::string pending;
        size_t scanned = 0;  // bytes of `pending` known to hold no line end (lines may be long)
        char buf[65536];
        for (;;) {
            ssize_t n = read(fromPeer_, buf, sizeof(buf));
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n', scanned)) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                scanned = 0;
                handle(line);
            }
            scanned = pending.size();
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
        if (onMessage) onMessage(type, line);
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
        else if (type == "ice" || type == "dtls" || type == "connection" || type == "decoded" || type == "audio" ||
                 type == "sent" || type == "added") {
            states_[type].push_back(text("state"));
            if (type == "decoded") frames_.push_back(text("frame"));
        } else if (type == "error") {
            errors_.push_back(text("text"));
        }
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
    std::map<std::string, std::vector<std::string>> states_;
    std::vector<std::string> errors_;
    std::vector<std::string> frames_;
};

// Our side's observer: records like the in-process tests and trickles to the peer process, once
// our description went there (webrtcbin drops candidates that come before it).
class ToPeer : public Recorder {
public:
    std::atomic<PeerProcess*> target{nullptr};
    // When set (before negotiating), each candidate goes to the peer as it leaves it, and not at
    // all when it returns false (a path through a relay).
    std::function<bool(IceCandidate&)> route;
    void onIceCandidate(const IceCandidate& candidate) override {
        Recorder::onIceCandidate(candidate);
        IceCandidate forPeer = candidate;
        if (route && !route(forPeer)) return;
        std::lock_guard<std::mutex> lock(holdMutex_);
        if (!open_) {
            held_.push_back(forPeer);
            return;
        }
        if (auto* t = target.load()) t->sendCandidate(forPeer);
    }
    // No candidate goes to the peer after this returns (it waits for one being sent).
    void detach() {
        std::lock_guard<std::mutex> lock(holdMutex_);
        target = nullptr;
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

// A candidate on its way through `relay`: only UDP candidates on 127.0.0.1 pass, with the
// relay's address in place of their own (any other would let the two sides meet around it).
inline bool throughRelay(ImpairedUdpRelay& relay, IceCandidate& candidate, bool fromA) {
    const std::string before = candidate.sdp;
    relay.rewrite(candidate, fromA);
    return candidate.sdp != before;
}

// One hex pair of every a=fingerprint line changed.
inline std::string tamperFingerprint(std::string sdp) {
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
    // `localAddresses` empty for every local address. A peer whose agent binds each socket to its
    // interface (libnice sets IP_UNICAST_IF) cannot reach 127.0.0.1 from a non-loopback address,
    // so 127.0.0.1 alone does not do for it. Sessions of the transport checks carry no audio.
    explicit Session(std::vector<std::string> localAddresses)
        : factory(EnginePeerConnectionFactory::create(
              {std::move(localAddresses), [] { return false; }, nullptr, false})) {}
    // A media session on 127.0.0.1: audio through `device`, H.264 offered when `h264` says.
    Session(std::shared_ptr<FakeAudioDevice> device, std::function<bool()> h264)
        : factory(EnginePeerConnectionFactory::create({{"127.0.0.1"}, std::move(h264), std::move(device), true})) {}
    // A media session: H.264 offered and answered or not; audio with `audioDevice`, none without.
    Session(std::vector<std::string> localAddresses, bool h264, std::shared_ptr<FakeAudioDevice> audioDevice)
        : factory(EnginePeerConnectionFactory::create(
              {std::move(localAddresses), [h264] { return h264; }, audioDevice, audioDevice != nullptr})) {}

    std::shared_ptr<EnginePeerConnectionFactory> factory;
    std::shared_ptr<ToPeer> observer = std::make_shared<ToPeer>();
    // What the peer's reader thread hands candidates to; declared before the peer so that both
    // outlive its reader thread.
    std::mutex handleMutex;
    std::shared_ptr<PeerConnection> pcHandle;
    PeerProcess peer;
    std::shared_ptr<PeerConnection> pc;
    // The source of our video track (frames given to it are sent once media flows).
    std::shared_ptr<VideoSource> camera = std::make_shared<VideoSource>();
    // The configuration our connection is made with (set before start()).
    RtcConfiguration config;
    // When set (before start()), each candidate of the peer reaches us as it leaves it, and not
    // at all when it returns false (a path through a relay).
    std::function<bool(IceCandidate&)> routeTheirs;

    bool start(const std::vector<std::string>& args) {
        peer.onCandidate = [this](const IceCandidate& c) {
            std::shared_ptr<PeerConnection> p;
            {
                std::lock_guard<std::mutex> lock(handleMutex);
                p = pcHandle;
            }
            IceCandidate forUs = c;
            if (routeTheirs && !routeTheirs(forUs)) return;
            if (p) p->addIceCandidate(forUs);
        };
        if (!peer.start(args)) return false;
        observer->target = &peer;
        pc = factory->createPeerConnection(config, {}, observer);
        if (!pc) return false;
        auto stream = MediaStream::create("ARDAMS");
        stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
        stream->addVideoTrack(VideoTrack::create(camera, "ARDAMSv0"));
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
        observer->detach();
        factory.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }
    MediaTransport& transport() { return dynamic_cast<MediaTransport&>(*pc); }
};

// Our offer, its answer (`editAnswer`, when given, edits the answer's text before we apply it).
inline void offerFromUs(Session& s, Tamper tamper, const std::function<void(std::string&)>& editAnswer = nullptr) {
    auto created = await([&](auto cb) { s.pc->createOffer({}, cb); });
    auto& offer = created.first;
    ASSERT_TRUE(offer) << created.second;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(*offer, cb); }), "");
    std::string sent = tamper == Tamper::Ours ? tamperFingerprint(offer->sdp) : offer->sdp;
    s.peer.send(toJson({{"type", "offer"}, {"sdp", sent}}));
    s.observer->release();
    auto answer = s.peer.description("answer");
    ASSERT_TRUE(answer) << "the peer gave no answer";
    std::string received = tamper == Tamper::Theirs ? tamperFingerprint(*answer) : *answer;
    if (editAnswer) editAnswer(received);
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"answer", received}, cb); }), "");
}

// Its offer, our answer.
inline void offerFromThem(Session& s, Tamper tamper) {
    s.peer.send(toJson({{"type", "create-offer"}}));
    auto offer = s.peer.description("offer");
    ASSERT_TRUE(offer) << "the peer gave no offer";
    std::string received = tamper == Tamper::Theirs ? tamperFingerprint(*offer) : *offer;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"offer", received}, cb); }), "");
    auto created = await([&](auto cb) { s.pc->createAnswer({}, cb); });
    auto& answer = created.first;
    ASSERT_TRUE(answer) << created.second;
    ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(*answer, cb); }), "");
    std::string sent = tamper == Tamper::Ours ? tamperFingerprint(answer->sdp) : answer->sdp;
    s.peer.send(toJson({{"type", "answer"}, {"sdp", sent}}));
    s.observer->release();
}

}  // namespace quorvel::engine::testing
