#pragma once
// What a call session needs of its call manager: sending its records, forwarding media actions to
// the RTC proxy, and raising call events. The call manager implements it; tests drive sessions
// with a recording host.

#include <memory>
#include <string>

#include "src/call/qvcalltypes.h"

namespace quorvel {

class QVCallIntermediate;
class QVCallRtcListener;
class QVCallSessionStatistics;
class QVError;
struct QVCallConfigs;

class QVCallSessionHost {
public:
    virtual ~QVCallSessionHost() = default;

    virtual std::shared_ptr<QVCallConfigs> getCallConfigs() = 0;

    // Sends: true / 0 when the item went out.
    virtual bool sendCallInfoMeta(std::shared_ptr<QVCallIntermediate> record) = 0;
    virtual bool sendTerminate(std::shared_ptr<QVCallIntermediate> record) = 0;
    virtual int sendUpdateControlTypeMeta(std::shared_ptr<QVCallIntermediate> record,
                                          qvcall::StreamControlType type) = 0;
    virtual int sendProbePing(std::shared_ptr<QVCallIntermediate> record) = 0;

    // Media, through the RTC proxy.
    virtual bool createCallSessionRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                                      const std::string& remoteName, bool isCaller, qvcall::Type type,
                                      const std::string& rtcConfig,
                                      std::shared_ptr<QVCallSessionStatistics> statistics,
                                      const std::string& rtcConfig2) = 0;
    virtual void setRtcRemoteJson(const std::string& callId, const std::string& json) = 0;
    virtual void createRtcAnswer(const std::string& callId) = 0;
    virtual void updateRtc(const std::string& callId, qvcall::StreamControlType type) = 0;
    virtual void endRtc(const std::string& callId) = 0;
    virtual std::string getReportString(const std::string& callId) = 0;

    // Events of the call with that id (nothing when it is not the current call).
    virtual void broadcastCallEndWithId(const std::string& callId, qvcall::EndReason reason,
                                        std::shared_ptr<QVError> error, bool cancelWaits) = 0;
    virtual void broadcastCallConnectedWithId(const std::string& callId) = 0;
    virtual void broadcastCallAnsweredWithId(const std::string& callId) = 0;
    virtual void broadcastCallRemoteInitiateWithId(const std::string& callId) = 0;
    virtual void broadcastCallNetworkChangedWithId(const std::string& callId, qvcall::NetworkStatus status) = 0;
    virtual void broadcastCallStateChangedWithId(const std::string& callId, qvcall::StreamControlType type) = 0;
};

}  // namespace quorvel
