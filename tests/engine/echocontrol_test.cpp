// Echo control: the mobile echo control's configuration results and suppression table (with the
// suppression shift clamped where the 16-bit parameters would overflow), the option step's
// enable/type/routing-mode table against the echo-control state, the device's voice-processing
// bypass and delays from the store, and a far-end tone looped back into the recording that the
// canceller takes down by at least 10 dB while a near-end tone passes.

#include <gtest/gtest.h>

#include "engine/audio/echocontrol.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/audio/voiceengine.h"
#include "engine/base/xmediaconfig.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

class EchoControlTest : public ::testing::Test {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

AecmSuppression params(int16_t gain, int16_t a, int16_t d, int16_t ab, int16_t bd) {
    return AecmSuppression{gain, gain, a, d, ab, bd};
}

TEST_F(EchoControlTest, SetConfigResults) {
    LogCollector log;
    EXPECT_EQ(WebRtcAecm_set_config(nullptr, AecmConfig{0, 3}), -1);
    AecmInstance inst;
    EXPECT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{0, 3}), AECM_UNINITIALIZED_ERROR);
    inst.init();
    // A bad comfort-noise flag stores nothing.
    EXPECT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{2, 1}), AECM_BAD_PARAMETER_ERROR);
    EXPECT_EQ(inst.config().cngMode, 0);
    EXPECT_EQ(inst.config().echoMode, 3);
    // A bad routing mode comes after the flag was stored.
    EXPECT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{1, 5}), AECM_BAD_PARAMETER_ERROR);
    EXPECT_EQ(inst.config().cngMode, 1);
    EXPECT_EQ(inst.config().echoMode, 3);
    EXPECT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{0, -1}), AECM_BAD_PARAMETER_ERROR);
    EXPECT_FALSE(log.contains("echoMode ="));
    EXPECT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{0, 1}), 0);
    EXPECT_EQ(inst.config().echoMode, 1);
    char expected[64];
    snprintf(expected, sizeof(expected), "<aecmc>[I]|%p| echoMode = 1", static_cast<void*>(&inst));
    EXPECT_TRUE(log.contains(expected));
}

TEST_F(EchoControlTest, SuppressionParametersPerRoutingMode) {
    struct Row {
        int mode;
        AecmSuppression expected;
    };
    // Mode 4 with the shift at its start value 1.
    const Row rows[] = {{0, params(32, 384, 32, 192, 160)},     {1, params(64, 768, 64, 384, 320)},
                        {2, params(128, 1536, 128, 768, 640)},  {3, params(256, 3072, 256, 1536, 1280)},
                        {4, params(512, 6144, 512, 3072, 2560)}};
    AecmInstance inst;
    inst.init();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{0, static_cast<int16_t>(row.mode)}), 0);
        EXPECT_EQ(inst.suppression(), row.expected);
    }
}

// A stored shift above 3 would overflow parameter A (above 6 all of them): the shift used is 3,
// the stored value stays.
TEST_F(EchoControlTest, ShiftAboveThreeIsClampedAndTheStoredValueKept) {
    const AecmSuppression atThree = params(2048, 24576, 2048, 12288, 10240);
    for (int stored : {3, 4, 7, 10}) {
        SCOPED_TRACE(stored);
        LogCollector log;
        ASSERT_EQ(xmedia_set_int_config("AEC-AECM-Suppress-Shift", stored), 0);
        xmedia_get_aec_config_flush("test");
        AecmInstance inst;
        inst.init();
        ASSERT_EQ(WebRtcAecm_set_config(&inst, AecmConfig{0, 4}), 0);
        EXPECT_EQ(inst.suppression(), atThree);
        EXPECT_GT(inst.suppression().errA, 0);
        EXPECT_EQ(inst.effectiveShift(), 3);
        EXPECT_EQ(xmedia_get_int_config("AEC-AECM-Suppress-Shift"), stored);
        EXPECT_EQ(currentAecConfig().shift, stored);
        EXPECT_EQ(log.contains("suppression shift"), stored > 3);
    }
}

struct OptionRow {
    const char* name;
    int enable;
    int type;
    int aecmMode;
    // Expected state.
    bool enabled;
    EcMode mode;
    bool running;
    int16_t echoMode;  // routing mode of the mobile echo control afterwards
    int suppressDb;    // only compared while running
    bool agcOff;       // gain control switched off by the step
};

TEST_F(EchoControlTest, OptionStepTableAgainstEchoControlState) {
    const OptionRow rows[] = {
        {"disabled: built-in processing, conference mode", 0, 4, 3, false, EcMode::Conference, false, 3, 0, true},
        {"disabled whatever the type", 0, 3, 1, false, EcMode::Conference, false, 3, 0, true},
        {"mobile, speakerphone", 1, 4, 3, true, EcMode::Aecm, true, 3, -50, false},
        {"mobile, loud speakerphone", 1, 4, 4, true, EcMode::Aecm, true, 4, -60, false},
        {"mobile, quiet earpiece", 1, 4, 0, true, EcMode::Aecm, true, 0, -20, false},
        {"full canceller", 1, 3, 3, true, EcMode::Aec, true, 3, -40, false},
        {"conference", 1, 2, 3, true, EcMode::Conference, true, 3, -60, false},
        {"unchanged keeps the mode", 1, 0, 3, true, EcMode::Default, true, 3, -40, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetMediaConfigForTests();
        LogCollector log;
        ASSERT_EQ(xmedia_set_int_config("AEC-Enable", row.enable), 0);
        ASSERT_EQ(xmedia_set_int_config("AEC-Type", row.type), 0);
        ASSERT_EQ(xmedia_set_int_config("AEC-AECM-Mode", row.aecmMode), 0);
        VoiceEngine engine;
        engine.init();
        EXPECT_TRUE(engine.applyOptions({}));
        EchoControlState s = engine.echoControlState();
        EXPECT_EQ(s.enabled, row.enabled);
        EXPECT_EQ(s.mode, row.mode);
        EXPECT_EQ(s.cancellerRunning, row.running);
        EXPECT_EQ(s.aecm.echoMode, row.echoMode);
        if (row.running) {
            EXPECT_EQ(s.suppressDb, row.suppressDb);
        }
        AudioOptions o = engine.options();
        ASSERT_TRUE(o.echoCancellation.has_value());
        EXPECT_EQ(*o.echoCancellation, row.enabled);
        EXPECT_EQ(o.autoGainControl.has_value() && !*o.autoGainControl, row.agcOff);
        EXPECT_EQ(o.typingDetection, std::optional<bool>(false));
        EXPECT_EQ(o.extendedFilter, std::optional<bool>(false));
        EXPECT_EQ(log.contains("comfort_noise = 0"), row.mode == EcMode::Aecm);
        EXPECT_EQ(s.metricsEnabled, row.mode != EcMode::Aecm && row.enabled);
        EXPECT_TRUE(log.contains("<mc>[I] xmedia_get_aec_config_flush origin=[ApplyOptions]"));
    }
}

TEST_F(EchoControlTest, OptionStepLogsChangesOnlyAndNeedsAReadableStatus) {
    LogCollector log;
    ASSERT_EQ(xmedia_set_int_config("AEC-Enable", 1), 0);
    VoiceEngine engine;
    // Status unreadable and no option given: the echo-control block is skipped.
    EXPECT_TRUE(engine.applyOptions({}));
    EXPECT_FALSE(engine.echoControlState().enabled);
    EXPECT_FALSE(log.contains("change ecmode"));
    engine.init();
    EXPECT_TRUE(engine.applyOptions({}));
    EXPECT_TRUE(log.contains("change ecmode: enabled=[0]->[1], mode=[1]->[4]"));
    EXPECT_EQ(engine.echoControlState().mode, EcMode::Aecm);
    // Already right: nothing changes, no line.
    log.clear();
    EXPECT_TRUE(engine.applyOptions({}));
    EXPECT_FALSE(log.contains("change ecmode"));
    // Disabled again: off, conference.
    ASSERT_EQ(xmedia_set_int_config("AEC-Enable", 0), 0);
    EXPECT_TRUE(engine.applyOptions({}));
    EXPECT_TRUE(log.contains("change ecmode: enabled=[1]->[0], mode=[4]->[2]"));
    EXPECT_FALSE(engine.echoControlState().cancellerRunning);
}

TEST_F(EchoControlTest, DeviceBypassAndDelaysFollowTheStore) {
    struct Row {
        const char* name;
        int enable;
        bool bypassFails;
        bool initOk;
        bool bypassed;
    };
    const Row rows[] = {{"disabled: voice processing stays", 0, false, true, false},
                        {"enabled: voice processing bypassed", 1, false, true, true},
                        {"enabled, bypass refused: set-up fails", 1, true, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetMediaConfigForTests();
        LogCollector log;
        ASSERT_EQ(xmedia_set_int_config("AEC-Enable", row.enable), 0);
        xmedia_get_aec_config_flush("test");
        FakeAudioDeviceSettings settings;
        settings.activateSession = false;
        settings.bypassFails = row.bypassFails;
        FakeAudioDevice device(settings);
        EXPECT_EQ(device.init(), row.initOk);
        EXPECT_EQ(device.voiceProcessingBypassed(), row.bypassed);
        EXPECT_EQ(log.contains("Failed to set kAUVoiceIOProperty_BypassVoiceProcessing: "), row.bypassFails);
        EXPECT_EQ(device.playoutDelayMs(), 30);
        EXPECT_EQ(device.recordingDelayMs(), 30);
    }
    // A new record delay counts from the next option step on; every chunk carries the delays.
    struct DelayProbe : AudioTransport {
        int playout = -1, record = -1;
        void recordedDataIsAvailable(const int16_t*, size_t, int p, int r) override {
            playout = p;
            record = r;
        }
        void needMorePlayData(int16_t*, size_t) override {}
    } probe;
    FakeAudioDeviceSettings settings;
    settings.activateSession = false;
    FakeAudioDevice device(settings);
    device.registerAudioCallback(&probe);
    VoiceEngine engine;
    engine.init();
    ASSERT_EQ(xmedia_set_int_config("AEC-Record-Delay", 80), 0);
    device.processChunk();
    EXPECT_EQ(probe.record, 30);
    EXPECT_EQ(device.recordingDelayMs(), 30);
    engine.applyOptions({});
    device.processChunk();
    EXPECT_EQ(probe.record, 80);
    EXPECT_EQ(probe.playout, 30);
    EXPECT_EQ(device.recordingDelayMs(), 80);
}

// Far end: a 1 kHz tone played out and heard again by the microphone 80 ms later at half
// amplitude (the store's delays say 60 ms). Near end: a 440 Hz tone. Measured over the last second
// of three, in what the transmit mixer gets.
struct EchoRun {
    double farDb = 0;
    double nearDb = 0;
};

EchoRun runEcho(int enable) {
    resetMediaConfigForTests();
    xmedia_set_int_config("AEC-Enable", enable);
    VoiceEngine engine;
    engine.init();
    engine.applyOptions({});
    engine.outputMixer().addSource(std::make_shared<ToneSource>(1000, 0.3));
    FakeAudioDeviceSettings settings;
    settings.activateSession = false;
    settings.toneHz = 440;
    settings.toneAmplitude = 0.1;
    settings.loopbackDelayMs = 80;
    settings.loopbackGain = 0.5;
    FakeAudioDevice device(settings);
    device.registerAudioCallback(&engine);
    std::vector<int16_t> sent;
    engine.transmitMixer().setProcessedTap([&](const int16_t* s, size_t n) { sent.insert(sent.end(), s, s + n); });
    for (int i = 0; i < 300; ++i) device.processChunk();
    std::vector<int16_t> tail(sent.end() - kAudioSampleRate, sent.end());
    return {toDb(toneAmplitude(tail, 1000)), toDb(toneAmplitude(tail, 440))};
}

TEST_F(EchoControlTest, LoopedBackFarEndToneDropsByTenDbWithEchoControlOn) {
    EchoRun off = runEcho(0);
    EchoRun on = runEcho(1);
    // Off: the echo arrives as sent (0.3 * 0.5).
    EXPECT_NEAR(off.farDb, toDb(0.15), 1.0);
    EXPECT_NEAR(off.nearDb, toDb(0.1), 1.0);
    EXPECT_LE(on.farDb, off.farDb - 10.0) << "far end off " << off.farDb << " dB, on " << on.farDb << " dB";
    // The near end still gets through.
    EXPECT_GE(on.nearDb, off.nearDb - 6.0) << "near end off " << off.nearDb << " dB, on " << on.nearDb << " dB";
    std::printf("far-end tone: off %.1f dB, on %.1f dB; near-end tone: off %.1f dB, on %.1f dB\n", off.farDb,
                on.farDb, off.nearDb, on.nearDb);
}

}  // namespace
}  // namespace quorvel::engine
