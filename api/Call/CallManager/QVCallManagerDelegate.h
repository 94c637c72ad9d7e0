#pragma once
// The application's delegates of one-to-one calls.
//
// QVCallManagerDelegate: call events. Every event comes twice, first under its current name and
// then under its older one, each on the queue the delegate was added with (the main queue when
// none was given). Both calls of one event carry the same QVCallSession object.
//   callDidConnect: the call's media link is up. It comes while the call still rings
//   (the callee's provisional answer carries the link): it is not the answer, and a call that
//   has connected may still ring, be rejected or end unanswered.
//   callDidAccept: the callee's user answered (on the caller's side: the peer took the call;
//   on the callee's: answerIncomingCall went through). Media flows from then on.
//   End reasons: 0 hang-up, 1 no response, 2 rejected, 3 busy, 4 failed, 5 unsupported, 6 offline.
//   Network status: 0 normal, 1 poor quality, 2 disconnected.
//   The peer's stream control: 0 voice paused, 1 voice resumed, 2 video paused, 3 video resumed.
//
// QVCallBuilderDelegate: asked to notify a callee who is offline (when the call options ask for
// it), on the main queue.

#include <memory>
#include <string>

#include "api/Call/CallManager/QVCallSession.h"
#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

class QV_EXPORT QVCallManagerDelegate {
public:
    virtual ~QVCallManagerDelegate() = default;

    virtual void callDidReceive(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void callDidConnect(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void callDidAccept(std::shared_ptr<QVCallSession> session) { (void)session; }
    // Not for the call that a logout or the server's end of the login ended. Reason 0 also on a
    // device that lost the ring to another device of the user (README: one-to-one calls).
    virtual void callDidEnd(std::shared_ptr<QVCallSession> session, int reason, std::shared_ptr<QVError> error) {
        (void)session, (void)reason, (void)error;
    }
    virtual void callStateDidChange(std::shared_ptr<QVCallSession> session, int type) { (void)session, (void)type; }
    virtual void callNetworkDidChange(std::shared_ptr<QVCallSession> session, int status) {
        (void)session, (void)status;
    }
    // The media engine activated the audio session with this category.
    virtual void callDidCustomAudioSessionCategoryOptionsWithCategory(std::string category) { (void)category; }

    // Older names of the same events.
    virtual void didReceiveCallIncoming(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void didReceiveCallConnected(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void didReceiveCallAccepted(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void didReceiveCallTerminated(std::shared_ptr<QVCallSession> session, int reason,
                                          std::shared_ptr<QVError> error) {
        (void)session, (void)reason, (void)error;
    }
    virtual void didReceiveCallUpdated(std::shared_ptr<QVCallSession> session, int type) { (void)session, (void)type; }
    virtual void didReceiveCallNetworkChanged(std::shared_ptr<QVCallSession> session, int status) {
        (void)session, (void)status;
    }
};

class QV_EXPORT QVCallBuilderDelegate {
public:
    virtual ~QVCallBuilderDelegate() = default;
    // The callee is offline; the application may notify it by its own means.
    virtual void callRemoteOffline(std::string remoteName) { (void)remoteName; }
};
