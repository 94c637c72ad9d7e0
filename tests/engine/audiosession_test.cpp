// The audio session's activation: the notification goes out synchronously before any change, an
// option its observer sets survives with allow-Bluetooth added, voice chat and play-and-record
// end up set with rates for the processor count, a failing step fails the activation, and the fake
// device activates the session at set-up and deactivates it when it goes.

#include <gtest/gtest.h>

#include "engine/audio/audiosession.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/base/xmediaconfig.h"
#include "platform/notificationcenter.h"

namespace quorvel::engine {
namespace {

using platform::Notification;
using platform::NotificationCenter;

// The session model and the notification centre are shared by the whole process, so the fixture
// resets the model on both sides of a test; otherwise a category, option or logged change would
// carry over into the next one.
class AudioSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioSessionModel::shared().reset();
        resetMediaConfigForTests();
    }
    void TearDown() override {
        // The observers capture locals of the test body by reference, so they must be gone before
        // another test activates the session and posts to them.
        for (auto t : tokens_) NotificationCenter::defaultCenter().removeObserver(t);
        AudioSessionModel::shared().reset();
    }
    void observe(std::function<void(const Notification&)> f) {
        tokens_.push_back(
            NotificationCenter::defaultCenter().addObserver(kCustomAudioSessionCategoryOptionsNotification, nullptr, f));
    }
    std::vector<NotificationCenter::Token> tokens_;
};

TEST_F(AudioSessionTest, NotificationComesFirstAndTheObserversOptionSurvives) {
    auto& session = AudioSessionModel::shared();
    std::thread::id poster;
    int calls = 0;
    std::string value;
    // 99 is a value the observer has to overwrite: the later check for 0 then proves both that it
    // ran and that nothing had been changed by then.
    size_t changesSeen = 99;
    observe([&](const Notification& n) {
        ++calls;
        poster = std::this_thread::get_id();
        value = n.userInfo.isText() ? n.userInfo.text() : "";
        // Counted before the observer's own setCategory below, which is itself logged as a change.
        changesSeen = session.changes().size();
        // The host mixes with other audio.
        session.setCategory(session.category(), session.categoryOptions() | kAudioSessionOptionMixWithOthers);
    });
    ASSERT_TRUE(activateAudioSession(session, true, 4));
    EXPECT_EQ(calls, 1);
    // The same thread id, together with the call already counted on return, shows that the post is
    // synchronous.
    EXPECT_EQ(poster, std::this_thread::get_id());
    EXPECT_EQ(value, kAudioSessionCategoryPlayAndRecord);
    EXPECT_EQ(changesSeen, 0u);
    EXPECT_EQ(session.category(), kAudioSessionCategoryPlayAndRecord);
    EXPECT_EQ(session.categoryOptions(), kAudioSessionOptionMixWithOthers | kAudioSessionOptionAllowBluetooth);
    EXPECT_EQ(session.mode(), kAudioSessionModeVoiceChat);
    EXPECT_TRUE(session.isActive());
    // The whole log is compared, so order matters as well as content. The first entry is the
    // observer's own call with option 1; activation then adds allow-Bluetooth, 1 | 4 = 5, and sets
    // the category again after the mode. Four processors give 48000 and 10 ms.
    std::vector<std::string> expected = {"category SoloAmbient 1", "category PlayAndRecord 5", "mode VoiceChat",
                                         "category PlayAndRecord 5", "rate 48000", "iobuffer 10ms",
                                         "active 1", "inputs 1", "outputs 1"};
    EXPECT_EQ(session.changes(), expected);
    ASSERT_TRUE(activateAudioSession(session, false));
    EXPECT_FALSE(session.isActive());
}

TEST_F(AudioSessionTest, AlreadyPlayAndRecordKeepsItsOptionsAndOneCoreGetsSlowerRates) {
    auto& session = AudioSessionModel::shared();
    // With play-and-record already set, activation leaves the options alone: default-to-speaker
    // stays the only one, and allow-Bluetooth is not added as it was in the test above.
    session.setCategory(kAudioSessionCategoryPlayAndRecord, kAudioSessionOptionDefaultToSpeaker);
    session.setMode(kAudioSessionModeVoiceChat);
    ASSERT_TRUE(activateAudioSession(session, true, 1));
    EXPECT_EQ(session.categoryOptions(), kAudioSessionOptionDefaultToSpeaker);
    EXPECT_DOUBLE_EQ(session.preferredSampleRate(), 16000.0);
    // The duration is in seconds: 60 ms on one processor, against the 10 ms logged for four.
    EXPECT_DOUBLE_EQ(session.preferredIoBufferDuration(), 0.06);
}

TEST_F(AudioSessionTest, AFailingStepFailsTheActivation) {
    for (const char* step : {"category", "mode", "rate", "active", "inputs"}) {
        SCOPED_TRACE(step);
        auto& session = AudioSessionModel::shared();
        // Each step starts from a fresh model, so the failure set next is met by a full activation
        // and not by what the previous round left.
        session.reset();
        session.failNext(step);
        EXPECT_FALSE(activateAudioSession(session, true, 4));
        // Only the "active" step is held to an inactive session. "inputs" comes after "active 1"
        // in the log, so a failure there can find the session already active.
        EXPECT_FALSE(session.isActive() && std::string(step) == "active");
    }
}

TEST_F(AudioSessionTest, FakeDeviceActivatesTheSessionAtSetUp) {
    int calls = 0;
    observe([&](const Notification&) { ++calls; });
    {
        // The inner scope destroys the device before the last check, which is what shows the
        // deactivation.
        FakeAudioDevice device;
        ASSERT_TRUE(device.init());
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(AudioSessionModel::shared().isActive());
        EXPECT_EQ(AudioSessionModel::shared().category(), kAudioSessionCategoryPlayAndRecord);
        ASSERT_TRUE(device.init());
        EXPECT_EQ(calls, 1) << "activated once";
    }
    EXPECT_FALSE(AudioSessionModel::shared().isActive());
}

}  // namespace
}  // namespace quorvel::engine
