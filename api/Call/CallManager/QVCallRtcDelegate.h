#pragma once
// qvsdk::QVCallRtcDelegate: carries the events of a call's media connection back to the core's
// call session (its media listener), and turns the connection's statistics into the core's
// statistics record. The RTC proxy makes one per connection and keeps it until the next call, so
// the connection's late events (its close after the hang-up) still reach the call.
//
// The connection calls it on its work queue, one event at a time; it keeps no state but the
// listener and takes no lock.

#include <memory>
#include <string>

#include "media/rtc/QVRtcConnection.h"
#include "src/call/qvcallinterfaces.h"

namespace qvsdk {

class QVCallRtcDelegate : public quorvel::media::QVRtcConnectionDelegate {
public:
    explicit QVCallRtcDelegate(std::shared_ptr<quorvel::QVCallRtcListener> listener) : listener_(std::move(listener)) {}
    static std::shared_ptr<QVCallRtcDelegate> initWithListener(std::shared_ptr<quorvel::QVCallRtcListener> listener) {
        return std::make_shared<QVCallRtcDelegate>(std::move(listener));
    }

    // The core's record of a connection report: thirteen numbers cut to 32 bits, and the
    // connection type when there is one.
    static std::shared_ptr<quorvel::QVCallSessionStatistics> convertStatistics(
        const quorvel::media::QVRtcStatistics& stats);

    bool responds(Op op) const override;
    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                     const std::string& json) override;
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                           const std::string& json) override;
    void rtcConnectionDidLocalCandidateComplete(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                                const std::string&) override;
    void rtcConnectionDidError(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                               const quorvel::media::RtcErrorPtr&) override;
    void rtcConnectionDidGetStats(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                  const quorvel::media::QVRtcStatistics& stats) override;
    void rtcConnectionDidSetup(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                               const std::string& text) override;
    void rtcConnectionDidClose(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                               const std::string& text) override;
    void rtcConnectionDidReconnect(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                   const std::string&) override;
    void rtcConnectionDidDisconnect(const std::shared_ptr<quorvel::media::QVRtcConnection>&,
                                    const std::string&) override;

private:
    const std::shared_ptr<quorvel::QVCallRtcListener> listener_;
};

}  // namespace qvsdk
