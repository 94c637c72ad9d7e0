/*
 * Passes the facade's getters and actions on to the session logic object, which the constructor
 * builds from the same five values. The remote name and the role come from the facade's own
 * constants, since they do not change during a call. The other getters ask the logic object and
 * fall back to those constants, or to an empty value, when there is none.
 */
#include "src/call/qvcallsession.h"

#include "src/call/qvcallsessionprivate.h"
#include "src/runtime/qverror.h"

namespace quorvel {

QVCallSession::QVCallSession(const std::string& callIdValue, const std::string& localNameValue,
                             const std::string& remoteNameValue, bool isCallerValue, qvcall::Type typeValue)
    : callId(callIdValue),
      localName(localNameValue),
      remoteName(remoteNameValue),
      isCaller(isCallerValue),
      type(typeValue),
      mPrivate(std::make_shared<QVCallSessionPrivate>(callIdValue, localNameValue, remoteNameValue, isCallerValue,
                                                      typeValue)) {}

QVCallSession::~QVCallSession() = default;

std::string QVCallSession::getCallId() const { return mPrivate ? mPrivate->getCallId() : callId; }
std::string QVCallSession::getLocalName() const { return mPrivate ? mPrivate->getLocalName() : localName; }
std::string QVCallSession::getRemoteName() const { return remoteName; }
bool QVCallSession::getIsCaller() const { return isCaller; }
qvcall::Type QVCallSession::getType() const { return mPrivate ? mPrivate->getType() : type; }
std::string QVCallSession::getExt() const { return mPrivate ? mPrivate->getExt() : std::string(); }
int QVCallSession::getStatus() const { return mPrivate ? mPrivate->getStatus() : 0; }

std::shared_ptr<QVCallSessionStatistics> QVCallSession::getStatistics() const {
    return mPrivate ? mPrivate->getCallStatistics() : nullptr;
}

void QVCallSession::update(qvcall::StreamControlType controlType, QVError& error) {
    // Cleared first, so that an old code in the caller's object is not read as the result; without
    // a private part the update reports 0.
    error.setErrorCode(0);
    if (mPrivate) error.setErrorCode(mPrivate->updateStreamControlType(controlType));
}

void QVCallSession::switchCamera() {
    if (mPrivate) mPrivate->switchCamera();
}

void QVCallSession::enableQualityChecker(bool on) {
    if (mPrivate) mPrivate->enableQualityChecker(on);
}

}  // namespace quorvel
