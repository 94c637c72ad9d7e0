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
#include <deque>
#include <set>
#include <memory>
#include <utility>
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

// The path guard: what every send-rate rule's target is held under, from what arrives whatever
// the peer supports (receiver reports and the NACKs we hear; no REMB needed).
// - Loss: a loss value is formed at most every kGuardLossIntervalMs over the media packets sent
//   since the last one up to a round trip + kGuardNackWaitMs ago (the NACKs about later ones may
//   still be on their way), at least kGuardLossMinPackets of them. It is the larger of the
//   fraction the receiver reported meanwhile and the share of NACKed packets (each number
//   once): a receiver that counts repaired packets as received reports far less than the path
//   loses, what it asks to be resent does not. A NACK counts whenever it comes, as long as its
//   packet is among those of the last kGuardSentHistoryMs: after one about a packet of a value
//   already formed, the next value reaches back to that packet (behind a full queue NACKs come
//   seconds late, and a peer that sends almost no reports gives no round trip to wait for). The
//   round trip used here is the last one reported, raised to the time the first asks took from
//   their packets' sending when that is longer. A peer that never NACKed forms no value without
//   a report (a stretch without one is no news). Above kGuardHighLossFraction the ceiling drops
//   to what got through: the rate those packets were sent at (the payload bytes the stream sent
//   meanwhile, resends included; without them, its targets) times (1 - loss), less a tenth (or,
//   when lower, that rate times the packets the reports of the last second or more say arrived
//   against those sent meanwhile: a full queue passes the path's rate while the loss reported
//   still covers packets sent before it filled). The rate they were sent at, not the target
//   now: a target the rule has brought under that since (a REMB that followed the cap) is left
//   alone, the same loss must not cut it again. A decrease comes at most once per round trip +
//   kGuardDecreaseExtraMs, only for packets sent after the last one (a value that began before
//   it is judged by the NACKs of those sent since), and once per standing queue: after one taken
//   while a queue stands the next waits until a report or the NACKs show the queue gone (what
//   comes through the queue meanwhile tells of the same overflow), and then judges only packets
//   sent after that (the loss of those sent while it drained, told late, is of the same
//   overflow), unless no report came for two loss intervals and the asks show that queue no
//   shorter by a quarter after a further delay of its own and kGuardDecreaseExtraMs of draining
//   (the drained rate is still over the path's, and a peer whose reports stopped would never
//   show the queue gone). A report's round trip without the delay the asks showed since is
//   older news than they are and does not end their drain. Below kGuardLowLossFraction it rises
//   by kGuardIncreasePerSecond a second and is lifted once it is above the rule's own target.
//   Loss with no standing queue (random loss) lowers it no further than
//   kGuardRandomLossFloorKbps: sending less does not make such loss smaller.
// - Standing queue: the round-trip time against the smallest of the last kGuardMinRttWindowMs.
//   More than kGuardQueueDelayMs above it (the path holds a queue our rate built) and the rate
//   is kGuardDrainShare of the target until a report shows the queue gone (or none came for
//   kGuardDrainHoldMs): sending just under the path's rate would leave the queue standing, and
//   every frame waiting in it. A round trip that stays up through kGuardDrainMaxMs of draining,
//   and twice the standing delay beyond that (half the rate empties a queue of that delay in about
//   twice its time, and the reports that show it gone lag by it), is the path's own (a longer
//   route) and becomes the base. The NACKs show a queue too (towards a
//   peer whose reports stopped, the only sign of one): the shortest wait of the first asks of the
//   last kGuardLossIntervalMs (two asks at least) more than kGuardQueueDelayMs above the
//   smallest round trip reported drains the rate for twice the delay shown (half the rate
//   empties it in that time), or until an ask comes back without it. A REMB under
//   kGuardRembFallShare of what the stream sent over the last kGuardLossIntervalMs shows one as
//   well, a report interval or more before the reports can: the receiver measured the path
//   passing far less than we send, so a queue has been building since the rate went over it. That
//   drain lasts kGuardRembDrainHoldMs at least (the reports that come meanwhile measure sender
//   reports of ours that went before it, or through the queue it drains), and then as long as
//   the reports show the queue; the rule follows the REMB down, and that fall is the overflow's
//   one decrease.
inline constexpr int64_t kGuardLossIntervalMs = 1000;
inline constexpr int64_t kGuardNackWaitMs = 200;
inline constexpr int kGuardLossMinPackets = 20;
inline constexpr int kGuardHighLossFraction = 26;  // 10.2 %
inline constexpr int kGuardLowLossFraction = 5;    // 2.0 %
inline constexpr double kGuardDecreaseMargin = 0.9;
inline constexpr int64_t kGuardDecreaseExtraMs = 300;
inline constexpr double kGuardIncreasePerSecond = 1.08;
inline constexpr int kGuardRandomLossFloorKbps = 150;
inline constexpr int64_t kGuardSentHistoryMs = 10000;  // how far back NACKs are matched to packets
inline constexpr size_t kGuardNackWaitsKept = 256;      // NACK messages of the last second looked at
inline constexpr int64_t kGuardMinRttWindowMs = 30000;
inline constexpr int64_t kGuardQueueDelayMs = 200;
inline constexpr double kGuardDrainShare = 0.5;
inline constexpr int64_t kGuardDrainHoldMs = 7500;  // a five-second report interval, randomised up to 1.5 times
inline constexpr int64_t kGuardDrainMaxMs = 4000;
inline constexpr int64_t kGuardAskRttHoldMs = 2000;
inline constexpr double kGuardRembFallShare = 0.5;
inline constexpr int64_t kGuardRembDrainHoldMs = 2000;

class PathGuard {
public:
    // A receiver report about the stream: its fraction lost (1/256), the packets it covers and
    // the round-trip time (below 0: none measured).
    void onReport(int64_t nowMs, int fraction, int packets, int64_t rttMs);
    // The receiver's estimate of the path (REMB, kbps).
    void onRemoteEstimate(int64_t nowMs, int kbps);
    // Media sequence numbers the peer asked to be resent.
    void onNack(int64_t nowMs, const std::vector<uint16_t>& sequenceNumbers);
    // The sequence number the stream's next media packet gets, the rule's target now (kbps) and
    // the payload bytes the stream sent so far, resends included (below 0: not known); forms a
    // loss value when one is due.
    void onTick(int64_t nowMs, uint16_t nextSequence, int ruleKbps, int64_t bytesSent = -1);
    // The rule's target held under the ceiling and, while a queue stands, drained.
    int apply(int ruleKbps) const;

    int ceilingKbps() const { return ceiling_; }  // 0: none
    bool draining() const { return draining_; }
    int lastLossFraction() const { return lastLoss_; }
    int64_t standingDelayMs() const { return standingMs_; }
    // The round trip at `nowMs`: the last one reported, or the time the first asks for lost
    // packets of the last kGuardAskRttHoldMs took from their sending when that is longer (the
    // reports tell of a queue's delay a report interval late). Below 0: none yet.
    int64_t roundTripMs(int64_t nowMs) const;

private:
    // A report or the NACKs show the standing queue gone.
    void queueGone();
    // Forms a loss value when one is due and acts on it.
    void lossValue(int64_t nowMs, int ruleKbps);
    // The rate (kbps) the packets from `first` to before `end` were sent at: the bytes sent
    // meanwhile when known, else the targets over time (0: unknown).
    double sentKbps(int64_t first, int64_t end) const;
    // A loss above the high line over the packets from `first` to before `end`: the ceiling goes
    // to what got through, `current` being the target under it now.
    void decrease(int64_t nowMs, int64_t first, int64_t end, int loss, int current);

    int ceiling_ = 0;
    bool draining_ = false;
    int64_t drainSeenMs_ = 0;
    int64_t drainStartMs_ = 0;
    int64_t standingMs_ = 0;
    int lastLoss_ = 0;
    // Media packets by unwrapped sequence number: the next one, and where the next loss value starts.
    bool started_ = false;
    bool nacksHeard_ = false;
    uint16_t lastSequence_ = 0;
    int64_t next_ = 0;
    int64_t rangeStart_ = 0;
    int64_t lastValueMs_ = 0;
    // At each tick that saw new packets: its time, the next unwrapped number then, the rate (kbps,
    // the rule's target under the ceiling) the packets counted at the next one were asked to go
    // at, and the bytes sent by then.
    struct Sent {
        int64_t ms;
        int64_t next;
        int kbps;
        int64_t bytes;  // the payload bytes sent by then (below 0: not known)
    };
    std::deque<Sent> sentAt_;
    std::set<int64_t> nacked_;  // unwrapped numbers NACKed, of the packets still in sentAt_
    int64_t lateFrom_ = INT64_MAX;  // the oldest number NACKed first after its value was formed, since the last value
    std::deque<std::pair<int64_t, int64_t>> nackWaits_;  // (arrival, the shortest wait of a batch of first asks)
    int64_t askRttMs_ = -1;    // the shortest wait of the first asks, when last formed
    int64_t askRttAtMs_ = -1;  // when that was
    int64_t askStandingMs_ = 0;     // the queue delay those asks showed, against the smallest round trip reported
    int64_t askStandingAtMs_ = -1;  // when that was (-1: never)
    int64_t nackDrainUntilMs_ = -1;  // a drain the NACKs or a REMB showed lasts until then (-1: none)
    bool rembHeard_ = false;
    bool overflowCut_ = false;  // a decrease was taken while a queue stood, and no report has shown it gone since
    int64_t reportLostQ8_ = 0;
    int64_t reportPackets_ = 0;
    int64_t lastDecreaseMs_ = -1;
    int64_t decreasedAt_ = 0;  // the first packet sent after the last decrease
    int64_t lastIncreaseMs_ = -1;
    int64_t rttMs_ = -1;
    int64_t lastReportMs_ = -1;    // the last report's arrival
    double throughShare_ = 1.0;    // the packets received against ours sent over a second or more of reports
    int64_t throughShareMs_ = -1;  // when it was formed
    int64_t shareFromMs_ = -1;     // where the span being summed for the next one begins (-1: none yet)
    double shareReceived_ = 0;     // the packets the reports since then say were received
    std::deque<std::pair<int64_t, int64_t>> rtts_;  // (time, rtt), rtt increasing: the window's minimum first
};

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
    // NACKed sequence numbers of the stream.
    virtual void onNack(int64_t, const std::vector<uint16_t>&) {}
    // The sequence number of the stream's next media packet and the payload bytes it sent so far
    // (resends included); the stream gives them before onTick.
    virtual void onMediaSequence(uint16_t, uint64_t) {}
    // The path guard's view, when the rule has one.
    virtual const PathGuard* guard() const { return nullptr; }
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
    void onNack(int64_t nowMs, const std::vector<uint16_t>& sequenceNumbers) override;
    void onMediaSequence(uint16_t next, uint64_t bytesSent) override {
        nextSequence_ = next;
        bytesSent_ = bytesSent;
    }
    const PathGuard* guard() const override { return &guard_; }

    const SendSideBandwidthEstimation& estimation() const { return bwe_; }

private:
    int estimateKbps() const;

    SendSideBandwidthEstimation bwe_;
    PathGuard guard_;
    uint16_t nextSequence_ = 0;
    uint64_t bytesSent_ = 0;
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
