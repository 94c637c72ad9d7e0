#pragma once
// One one-to-one call as the call manager and the call API hold it: a facade over the session's
// logic (qvcallsessionprivate.h).

#include <memory>
#include <string>

#include "src/call/qvcallinterfaces.h"
#include "src/call/qvcalltypes.h"

namespace quorvel {

class QVCallSessionPrivate;
class QVError;

class QVCallSession {
public:
    QVCallSession(const std::string& callId, const std::string& localName, const std::string& remoteName,
                  bool isCaller, qvcall::Type type);
    virtual ~QVCallSession();

    std::string getCallId() const;
    std::string getLocalName() const;
    std::string getRemoteName() const;
    bool getIsCaller() const;
    qvcall::Type getType() const;
    std::string getExt() const;
    // 2 until the media is connected, 3 connected, 4 answered; 0 without a private part.
    int getStatus() const;
    // The media statistics of the latest report; empty before the first.
    std::shared_ptr<QVCallSessionStatistics> getStatistics() const;
    // Pauses or resumes local voice or video; the error is the code of the signalling send.
    void update(qvcall::StreamControlType type, QVError& error);
    void switchCamera();
    void enableQualityChecker(bool on);

    std::shared_ptr<QVCallSessionPrivate> sessionPrivate() const { return mPrivate; }

private:
    const std::string callId;
    const std::string localName;
    const std::string remoteName;
    const bool isCaller;
    const qvcall::Type type;
    std::shared_ptr<QVCallSessionPrivate> mPrivate;
};

}  // namespace quorvel
