#include "engine/video/sendratecontrol.h"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {

std::unique_ptr<SendRateControl> makeSendRateControl(int startKbps, int minKbps) {
    return std::make_unique<LossBasedRateControl>(startKbps, minKbps);
}

LossBasedRateControl::LossBasedRateControl(int startKbps, int minKbps)
    : start_(std::max(startKbps, minKbps)), min_(minKbps), target_(start_) {}

void LossBasedRateControl::onReportBlock(int64_t nowMs, const RtcpReportBlock& block) {
    int fraction = block.fractionLost;
    if (fraction > kRateLossHighFraction) {
        if (highReports_++ == 0) highSinceMs_ = nowMs;
        if (highReports_ >= 2 && nowMs - highSinceMs_ >= kRateLossSustainMs) {
            double through = static_cast<double>(target_) * (1.0 - fraction / 256.0) * kRateLossDecreaseMargin;
            target_ = std::max(min_, std::min(target_, static_cast<int>(std::floor(through))));
            highReports_ = 0;
        }
        return;
    }
    highReports_ = 0;
    if (fraction < kRateLossLowFraction && target_ < start_ && (!increased_ || nowMs - lastIncreaseMs_ >= 1000)) {
        increased_ = true;
        lastIncreaseMs_ = nowMs;
        target_ = std::min(start_, std::max(target_ + 1, static_cast<int>(std::ceil(target_ * kRateIncreasePerSecond))));
    }
}

}  // namespace quorvel::engine
