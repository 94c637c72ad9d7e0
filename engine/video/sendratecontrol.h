#pragma once
// What sets a video send stream's target bitrate from the receiver reports about its SSRC. The
// stream asks for the target before each frame and holds it under its local maximum and the
// peer's limit (REMB, ESMB); this part only judges the path by what the peer reports.
//
// `makeSendRateControl` is the one place that chooses the rule: the send-side bandwidth estimator
// (SendSideBandwidthEstimation, the default), which takes the whole receiver reports with their
// round-trip time, REMB, ESMB, a periodic step and the encoder's bitrates from the statistics
// fetches; or the older loss rule below.
//
// The loss rule (used while no bandwidth estimate is there): the target starts at the start
// bitrate. Loss is sustained when the fraction lost was above kRateLossHighFraction in at least two
// reports in a row that span kRateLossSustainMs or more (two regular reports are a second apart;
// the feedback compounds some peers send with every NACK carry reports far more often): the target
// then drops to what got through, the target times (1 - the last fraction lost), less a tenth
// (kRateLossDecreaseMargin: headers and resends ride on top of it), never below the minimum, and the next decrease needs a new run of two
// such reports (the first report after a decrease still covers time at the old rate). A report
// below kRateLossLowFraction raises the target by kRateIncreasePerSecond, at most once a second,
// up to the start bitrate (the rate the stream runs at without feedback). Loss in between holds it.
//
// Thread-safety: none; the send stream calls it under its lock.

#include <cstdint>
#include <memory>

#include <vector>

#include "engine/bwe/sendsidebwe.h"
#include "engine/rtcp/rtcppacket.h"

namespace quorvel::engine {

// Fractions lost in 1/256 (the report block's unit): above 10 % is high, below 2 % is low.
inline constexpr int kRateLossHighFraction = 26;  // 10.2 %
inline constexpr int kRateLossLowFraction = 5;    // 2.0 %
inline constexpr int64_t kRateLossSustainMs = 500;
inline constexpr double kRateLossDecreaseMargin = 0.9;
inline constexpr double kRateIncreasePerSecond = 1.08;

class SendRateControl {
public:
    virtual ~SendRateControl() = default;
    // One report block about the stream's own SSRC, as it arrived (`nowMs`: the media clock).
    virtual void onReportBlock(int64_t nowMs, const RtcpReportBlock& block) = 0;
    // The target (kbps) before the stream's caps.
    virtual int targetKbps() const = 0;
    // The whole receiver report: the blocks about the stream's own SSRC and the round-trip time.
    virtual void onReceiverReport(int64_t, const std::vector<RtcpReportBlock>&, int64_t) {}
    // REMB and ESMB (bits per second).
    virtual void onRemoteEstimate(int64_t, uint32_t) {}
    virtual void onSuggestedMax(int64_t, uint32_t) {}
    // The periodic step; the stream calls it before it reads the target.
    virtual void onTick(int64_t) {}
    // A statistics fetch: the target (bps) and the payload bytes sent so far.
    virtual void onStatisticsFetch(int64_t, int, uint64_t) {}
};

enum class SendRateRule : uint8_t { Loss, Estimator };

// The send-rate rule of a stream that starts at `startKbps`, never goes below `minKbps` and, when
// `maxKbps` is above 0, never above `maxKbps` (the most its encoder is given).
std::unique_ptr<SendRateControl> makeSendRateControl(int startKbps, int minKbps,
                                                     SendRateRule rule = SendRateRule::Estimator, int maxKbps = 0);

// The send-side bandwidth estimator behind the seam. Its periodic step runs at most every
// kEstimatorTickMs, from onTick; the encoder's bitrates reach it at most every
// kEncodeBitrateIntervalMs, from statistics fetches only.
inline constexpr int64_t kEstimatorTickMs = 25;

class EstimatorRateControl : public SendRateControl {
public:
    // `maxKbps` 0: no maximum but the estimator's own. With one, the estimate stays under it, so
    // that loss after a long clean stretch lowers what the encoder is given at once (an estimate
    // left to climb far above the encoder's maximum must fall all that way first).
    EstimatorRateControl(int startKbps, int minKbps, int64_t nowMs, int maxKbps = 0);
    void onReportBlock(int64_t, const RtcpReportBlock&) override {}
    int targetKbps() const override;
    void onReceiverReport(int64_t nowMs, const std::vector<RtcpReportBlock>& blocks, int64_t rttMs) override;
    void onRemoteEstimate(int64_t nowMs, uint32_t bps) override;
    void onSuggestedMax(int64_t nowMs, uint32_t bps) override;
    void onTick(int64_t nowMs) override;
    void onStatisticsFetch(int64_t nowMs, int targetBps, uint64_t bytesSent) override;

    const SendSideBandwidthEstimation& estimation() const { return bwe_; }

private:
    SendSideBandwidthEstimation bwe_;
    EncodeBitrateGate encodeGate_;
    int64_t lastTickMs_;
    bool haveSequence_ = false;
    uint32_t lastHighestSequence_ = 0;
    uint64_t lastBytesSent_ = 0;
    int64_t lastFetchMs_;
};

class LossBasedRateControl : public SendRateControl {
public:
    LossBasedRateControl(int startKbps, int minKbps);
    void onReportBlock(int64_t nowMs, const RtcpReportBlock& block) override;
    int targetKbps() const override { return target_; }

private:
    int start_;
    int min_;
    int target_;
    int highReports_ = 0;       // reports in a row with high loss
    int64_t highSinceMs_ = 0;   // arrival of the first of them
    bool increased_ = false;
    int64_t lastIncreaseMs_ = 0;
};

}  // namespace quorvel::engine
