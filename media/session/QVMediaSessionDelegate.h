#pragma once
// The receiver of a media session's events, and the plug-ins that watch the notices of every
// session. Every callback is optional: an empty default body stands for "does not answer".

#include <cstdint>
#include <memory>
#include <string>

#include "include/lumatrine/export.h"
#include "media/session/QVMediaRecords.h"
#include "platform/dispatch.h"

class QV_EXPORT QVMediaSessionDelegate {
public:
    virtual ~QVMediaSessionDelegate() = default;
    // A member entered the conference.
    virtual void onQMediaSessionJoinMember(const std::shared_ptr<QVMediaSession>&,
                                           const std::shared_ptr<QVMediaMember>&) {}
    // A member left.
    virtual void onQMediaSessionExitMember(const std::shared_ptr<QVMediaSession>&,
                                           const std::shared_ptr<QVMediaMember>&) {}
    // The session's role changed.
    virtual void onQMediaSessionRoleUpdated(const std::shared_ptr<QVMediaSession>&) {}
    // A stream was published.
    virtual void onQMediaSessionAddStream(const std::shared_ptr<QVMediaSession>&,
                                          const std::shared_ptr<QVMediaStream>&) {}
    // A stream ended.
    virtual void onQMediaSessionRemoveStream(const std::shared_ptr<QVMediaSession>&,
                                             const std::shared_ptr<QVMediaStream>&) {}
    // A stream's video, audio or extension changed.
    virtual void onQMediaSessionUpdateStream(const std::shared_ptr<QVMediaSession>&,
                                             const std::shared_ptr<QVMediaStream>&) {}
    // The server ended the session; `reason` is an end reason code (-400 … -411), `desc` its text.
    virtual void onQMediaSessionPassiveCloseReasonDesc(const std::shared_ptr<QVMediaSession>&, int32_t reason,
                                                       const std::string& desc) {
        (void)reason, (void)desc;
    }
    // A notice: its code and three arguments.
    virtual void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>&, int32_t code,
                                                   const QVMediaObject& arg1, const QVMediaObject& arg2,
                                                   const QVMediaObject& arg3) {
        (void)code, (void)arg1, (void)arg2, (void)arg3;
    }
};

// An object registered with the manager by name that sees every notice of every session, before
// the session's delegate, on the thread that raises it (as a rule the manager's work queue: do not
// block it).
class QV_EXPORT QVMediaPlugin {
public:
    virtual ~QVMediaPlugin() = default;
    // Once, at registration: the manager and its work queue (the queue for asynchronous work that
    // touches the manager).
    virtual void onRegsterTo(const std::shared_ptr<QVMediaManager>& manager,
                             const quorvel::platform::DispatchQueuePtr& queue) {
        (void)manager, (void)queue;
    }
    virtual void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>&, int32_t code,
                                                   const QVMediaObject& arg1, const QVMediaObject& arg2,
                                                   const QVMediaObject& arg3) {
        (void)code, (void)arg1, (void)arg2, (void)arg3;
    }
};
