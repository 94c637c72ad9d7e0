// The peer-connection extensions: audio-level notices, send bandwidth maxima, contributing
// sources, the default audio receive stream, and the same through the scripted engine (with the
// factory's playout recording).

#include "engine/api/pcextensions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/base/xmediaconfig.h"
#include "engine/scripted/scriptedengine.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

// A notifier whose turns the test runs by hand; it records what was scheduled and notified.
struct ManualNotifier {
    std::vector<int64_t> scheduled;
    std::vector<std::pair<AudioLevels, int32_t>> notices;
    bool closed = false;
    bool hasAudio = true;
    AudioLevels sources;
    int32_t level = 0;
    AudioLevelNotifier notifier{AudioLevelNotifier::Hooks{
        [this] { return closed; },
        [this](AudioLevels* l, int32_t* lv, int32_t* out) {
            if (!hasAudio) return false;
            for (const auto& e : sources) l->emplace(e);
            *lv = level;
            *out = -1;
            return true;
        },
        [this](const AudioLevels& l, int32_t lv) { notices.emplace_back(l, lv); },
        [this](int64_t delay) { scheduled.push_back(delay); },
    }};
    // Runs the pending turn (the last scheduled one).
    void turn() { notifier.runTurn(); }
};

TEST(AudioLevelNotices, NoticeOnlyWhenTheSourcesOrTheIncomingLevelChange) {
    ManualNotifier n;
    EXPECT_TRUE(n.notifier.configure({{"other", "5"}}));
    EXPECT_TRUE(n.scheduled.empty());
    EXPECT_TRUE(n.notifier.configure({{"audioLevelNoticeInterval", "500"}}));
    EXPECT_EQ(n.scheduled, (std::vector<int64_t>{0}));  // the first turn at once
    n.sources = {{7, -1}, {9, -1}};
    n.level = 1000;
    n.turn();
    ASSERT_EQ(n.notices.size(), 1u);
    EXPECT_EQ(n.notices[0].first, n.sources);
    EXPECT_EQ(n.notices[0].second, 1000);
    EXPECT_EQ(n.scheduled.back(), 500);

    struct Step {
        const char* what;
        AudioLevels sources;
        int32_t level;
        bool notice;
    };
    const Step steps[] = {
        {"unchanged", {{7, -1}, {9, -1}}, 1000, false},
        {"only the levels per source differ", {{7, 300}, {9, 12}}, 1000, false},
        {"incoming level changes", {{7, 300}, {9, 12}}, 1001, true},
        {"a source joins", {{7, 0}, {9, 0}, {11, 0}}, 1001, true},
        {"same count, another source", {{7, 0}, {9, 0}, {12, 0}}, 1001, true},
        {"a source leaves", {{7, 0}, {12, 0}}, 1001, true},
        {"all leave", {}, 1001, true},
        {"still none", {}, 1001, false},
    };
    for (const auto& s : steps) {
        size_t before = n.notices.size();
        n.sources = s.sources;
        n.level = s.level;
        n.turn();
        EXPECT_EQ(n.notices.size() - before, s.notice ? 1u : 0u) << s.what;
        EXPECT_EQ(n.scheduled.back(), 500) << s.what;
    }

    // "0" means 300 ms; a running chain is not started twice.
    size_t scheduledBefore = n.scheduled.size();
    n.notifier.configure({{"audioLevelNoticeInterval", "0"}});
    EXPECT_EQ(n.scheduled.size(), scheduledBefore);
    n.turn();
    EXPECT_EQ(n.scheduled.back(), 300);

    // Without an audio channel: no notice, the turns go on.
    n.hasAudio = false;
    n.sources = {{1, 1}};
    n.turn();
    EXPECT_EQ(n.notices.back().first, AudioLevels{});
    EXPECT_EQ(n.scheduled.back(), 300);
}

TEST(AudioLevelNotices, StopRestartAndClose) {
    ManualNotifier n;
    n.notifier.configure({{"audioLevelNoticeInterval", "200"}});
    n.turn();
    ASSERT_EQ(n.scheduled, (std::vector<int64_t>{0, 200}));
    // A negative value stops the chain at its next turn.
    n.notifier.configure({{"audioLevelNoticeInterval", "-1"}});
    EXPECT_EQ(n.notifier.interval(), -1);
    n.turn();
    EXPECT_EQ(n.scheduled.size(), 2u);
    EXPECT_FALSE(n.notifier.running());
    // A later value starts it again; leading digits count as atoi reads them.
    n.notifier.configure({{"audioLevelNoticeInterval", "150ms"}});
    EXPECT_EQ(n.scheduled.back(), 0);
    EXPECT_EQ(n.notifier.interval(), 150);
    n.turn();
    EXPECT_EQ(n.scheduled.back(), 150);

    // Stopped and restarted before the pending turn ran: that turn carries on, and no second
    // chain starts (two chains would notice twice as often).
    size_t before = n.scheduled.size();
    n.notifier.configure({{"audioLevelNoticeInterval", "-1"}});
    n.notifier.configure({{"audioLevelNoticeInterval", "400"}});
    EXPECT_EQ(n.scheduled.size(), before);
    n.turn();
    EXPECT_EQ(n.scheduled.size(), before + 1);
    EXPECT_EQ(n.scheduled.back(), 400);

    // Closed: the chain ends, nothing is noticed, the interval is -1.
    size_t notices = n.notices.size();
    n.closed = true;
    n.sources = {{5, 5}};
    n.turn();
    EXPECT_EQ(n.notices.size(), notices);
    EXPECT_EQ(n.scheduled.size(), before + 1);
    EXPECT_EQ(n.notifier.interval(), -1);
    EXPECT_FALSE(n.notifier.running());
}

TEST(SendBandwidth, MaximumPerKindUntilARemoteDescriptionBringsItsOwn) {
    SendBandwidthLimits b;
    EXPECT_FALSE(b.set(false, 64000, false));  // no audio channel
    EXPECT_FALSE(b.maximum(false));
    EXPECT_TRUE(b.set(true, 500000, true));
    EXPECT_EQ(b.maximum(true), 500000);
    EXPECT_FALSE(b.maximum(false));
    EXPECT_EQ(b.limit(true, 900000), 500000);
    EXPECT_EQ(b.limit(true, 300000), 300000);
    EXPECT_EQ(b.limit(false, 900000), 900000);
    b.applyRemoteBandwidth(true, std::nullopt);  // the description has none
    EXPECT_EQ(b.maximum(true), 500000);
    b.applyRemoteBandwidth(true, 850000);
    EXPECT_EQ(b.maximum(true), 850000);
    EXPECT_TRUE(b.set(true, 0, true));  // none
    EXPECT_FALSE(b.maximum(true));
}

TEST(ContributingSourceTable, SourcesOfRecentPacketsWithUnknownLevels) {
    ContributingSources t;
    const uint32_t first[] = {10, 20};
    t.onPacket(first, 2, 1000);
    AudioLevels levels{{20, 77}, {-1u, 5}};
    t.addTo(&levels, 1000);
    EXPECT_EQ(levels, (AudioLevels{{10, -1}, {20, 77}, {-1u, 5}}));  // entries already there stay

    const uint32_t second[] = {20};
    const int32_t secondLevels[] = {4000};
    t.onPacket(second, 1, 1900, secondLevels);
    AudioLevels now;
    t.addTo(&now, 2001);  // 10 was last heard 1001 ms ago
    EXPECT_EQ(now, (AudioLevels{{20, 4000}}));
    t.addTo(nullptr, 3000);
    EXPECT_EQ(t.size(), 0u);

    // At most 15 sources from one packet, and the table is capped (the one heard longest ago
    // leaves first).
    std::vector<uint32_t> many(40);
    for (uint32_t i = 0; i < many.size(); ++i) many[i] = 1000 + i;
    t.onPacket(many.data(), many.size(), 5000);
    EXPECT_EQ(t.size(), 15u);
    for (uint32_t round = 0; round < 10; ++round) {
        std::vector<uint32_t> batch(15);
        for (uint32_t i = 0; i < 15; ++i) batch[i] = 2000 + round * 15 + i;
        t.onPacket(batch.data(), batch.size(), 5001 + round);
    }
    EXPECT_EQ(t.size(), kMaxContributingSources);
    AudioLevels kept;
    t.addTo(&kept, 5010);
    EXPECT_EQ(kept.count(1000), 0u);         // oldest gone
    EXPECT_EQ(kept.count(2000 + 9 * 15), 1u);  // newest kept
}

TEST(DefaultAudioReceiveStream, DescribedStreamsOnlyLeaveTheirSyncLabel) {
    DefaultAudioReceive d;
    EXPECT_FALSE(d.setRemoteStreams({{"s1", "a1", {111}, "s1"}}, ContentAction::Other));
    EXPECT_EQ(d.syncLabel(), "");
    EXPECT_TRUE(d.setRemoteStreams({{"s1", "a1", {111}, "s1"}}, ContentAction::Offer));
    EXPECT_EQ(d.syncLabel(), "s1");
    // The answer describes the same SSRC under another label: known, the label stays.
    EXPECT_TRUE(d.setRemoteStreams({{"s1", "a1", {111}, "other"}}, ContentAction::Answer));
    EXPECT_EQ(d.syncLabel(), "s1");
    // An update: a new stream with SSRCs passes its label; one without SSRCs does not.
    EXPECT_TRUE(d.setRemoteStreams({{"s3", "a3", {}, "s3"}}, ContentAction::Update));
    EXPECT_EQ(d.syncLabel(), "s1");
    EXPECT_TRUE(d.setRemoteStreams({{"s2", "a2", {222}, "s2"}}, ContentAction::Update));
    EXPECT_EQ(d.syncLabel(), "s2");
    EXPECT_TRUE(d.setRemoteStreams({{"s2", "a2", {223}, "again"}}, ContentAction::Update));
    EXPECT_EQ(d.syncLabel(), "s2");  // known by group and id

    // The first unknown SSRC makes the default stream with the label; later ones make none.
    EXPECT_FALSE(d.defaultSsrc());
    EXPECT_EQ(d.onUnknownSsrc(9999), "s2");
    EXPECT_EQ(d.onUnknownSsrc(8888), std::nullopt);
    EXPECT_EQ(d.defaultSsrc(), 9999u);
}

// Observer of the scripted connection's notices; tests wait for the notice they need.
class LevelObserver : public PeerConnectionObserver {
public:
    void onAudioLevelChange(const AudioLevels& levels, int32_t level) override {
        std::lock_guard<std::mutex> lock(m_);
        notices_.emplace_back(levels, level);
        cv_.notify_all();
    }
    bool waitNotices(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return notices_.size() >= n; });
    }
    std::vector<std::pair<AudioLevels, int32_t>> notices() {
        std::lock_guard<std::mutex> lock(m_);
        return notices_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<AudioLevels, int32_t>> notices_;
};

std::string setDescription(PeerConnection& pc, const SessionDescription& d, bool local) {
    std::promise<std::string> p;
    auto cb = [&p](std::string e) { p.set_value(std::move(e)); };
    if (local) {
        pc.setLocalDescription(d, cb);
    } else {
        pc.setRemoteDescription(d, cb);
    }
    return p.get_future().get();
}

SessionDescription offerOf(PeerConnection& pc) {
    std::promise<SessionDescription> p;
    pc.createOffer({}, [&p](std::optional<SessionDescription> d, std::string) { p.set_value(d.value_or(SessionDescription{})); });
    return p.get_future().get();
}

// Waits (without a fixed sleep) until `done` holds, checking after each short pause.
bool waitUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ScriptedExtensions, NoticesBandwidthAndSources) {
    auto factory = scripted::ScriptedEngineFactory::create();
    auto obs = std::make_shared<LevelObserver>();
    auto pc = std::dynamic_pointer_cast<scripted::ScriptedPeerConnection>(factory->createPeerConnection({}, {}, obs));
    int32_t level = 5, outgoing = 5;
    EXPECT_FALSE(pc->getIncomingCSRCs(nullptr, &level, &outgoing));  // no audio channel yet
    EXPECT_FALSE(pc->setMaxSendBandwidth(true, 300000));
    EXPECT_FALSE(pc->maxSendBandwidth(true));

    SessionDescription offer = offerOf(*pc);
    ASSERT_EQ(setDescription(*pc, offer, true), "");
    EXPECT_TRUE(pc->setMaxSendBandwidth(true, 300000));
    EXPECT_EQ(pc->maxSendBandwidth(true), 300000);
    pc->setIncomingAudio({{1234, -1}}, 2500, 900);
    AudioLevels levels{{1, 1}};
    EXPECT_TRUE(pc->getIncomingCSRCs(&levels, &level, &outgoing));
    EXPECT_EQ(levels, (AudioLevels{{1, 1}, {1234, -1}}));
    EXPECT_EQ(level, 2500);
    EXPECT_EQ(outgoing, 900);
    EXPECT_TRUE(pc->getIncomingCSRCs(nullptr, &level, &outgoing));  // no map: levels still given

    // A remote answer with its own video bandwidth replaces the maximum.
    SessionDescription answer{"answer", offer.sdp};
    size_t video = answer.sdp.find("m=video");
    ASSERT_NE(video, std::string::npos);
    size_t lineEnd = answer.sdp.find('\n', video);
    answer.sdp.insert(lineEnd + 1, "b=AS:850\r\n");
    ASSERT_EQ(setDescription(*pc, answer, false), "");
    EXPECT_EQ(pc->maxSendBandwidth(true), 850000);

    // Notices every 5 ms: one for the first levels, none while they stay, one for the change.
    EXPECT_TRUE(pc->configurePC({{"audioLevelNoticeInterval", "5"}}));
    ASSERT_TRUE(obs->waitNotices(1));
    uint64_t turns = pc->audioLevelTurns();
    ASSERT_TRUE(waitUntil([&] { return pc->audioLevelTurns() >= turns + 5; }));
    ASSERT_EQ(obs->notices().size(), 1u);
    EXPECT_EQ(obs->notices()[0], (std::pair<AudioLevels, int32_t>{{{1234, -1}}, 2500}));
    pc->setIncomingAudio({{1234, -1}, {77, -1}}, 2500, 900);
    ASSERT_TRUE(obs->waitNotices(2));
    EXPECT_EQ(obs->notices()[1].first.size(), 2u);

    // Closed: the chain ends by itself at its next turn.
    pc->close();
    turns = pc->audioLevelTurns();
    ASSERT_TRUE(waitUntil([&] { return pc->audioLevelTurns() > turns; }));
    pc->setIncomingAudio({}, 0, 0);
    std::promise<void> drained;
    factory->whenIdle([&] { drained.set_value(); });
    drained.get_future().get();
    EXPECT_EQ(obs->notices().size(), 2u);
    EXPECT_FALSE(pc->getIncomingCSRCs(nullptr, &level, &outgoing));
}

TEST(ScriptedExtensions, FactoryRecordsPlayoutIntoTheMediaFolder) {
    resetMediaConfigForTests();
    auto factory = scripted::ScriptedEngineFactory::create();
    EXPECT_FALSE(factory->startRecordPlayout());  // no "Doc-Dir"
    EXPECT_EQ(factory->stopRecordPlayout(), "");
    test::TempDir dir;
    xmedia_set_doc_dir(dir.path().c_str());
    ASSERT_TRUE(factory->startRecordPlayout());
    EXPECT_FALSE(factory->startRecordPlayout());
    std::vector<int16_t> silence(160);
    EXPECT_TRUE(factory->playoutRecorder().onPlayout(silence.data(), silence.size(), 16000, 1));
    std::string path = factory->stopRecordPlayout();
    EXPECT_EQ(path.rfind(dir.path() + "/voe_", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 320u);
    resetMediaConfigForTests();
}

}  // namespace
}  // namespace quorvel::engine
