#pragma once
// QVConferenceManagerDelegate: what the application hears of the joined conference and of
// invitations. Every operation is optional (empty default body) and is called on the queue the
// delegate was added with. The conference in an event is a new record over the event's media
// session, not the joined conference record: it has the call id but no conference id.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/Call/ConferenceManager/Conference/QVCallConference.h"
#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

class QV_EXPORT QVConferenceManagerDelegate {
public:
    virtual ~QVConferenceManagerDelegate() = default;
    virtual void memberDidJoin(std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVCallMember> member) {
        (void)conference, (void)member;
    }
    virtual void memberDidLeave(std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVCallMember> member) {
        (void)conference, (void)member;
    }
    virtual void roleDidChanged(std::shared_ptr<QVCallConference> conference) { (void)conference; }
    virtual void streamDidUpdateAddStream(std::shared_ptr<QVCallConference> conference,
                                          std::shared_ptr<QVCallStream> stream) {
        (void)conference, (void)stream;
    }
    virtual void streamDidUpdateRemoveStream(std::shared_ptr<QVCallConference> conference,
                                             std::shared_ptr<QVCallStream> stream) {
        (void)conference, (void)stream;
    }
    virtual void streamDidUpdateStream(std::shared_ptr<QVCallConference> conference,
                                       std::shared_ptr<QVCallStream> stream) {
        (void)conference, (void)stream;
    }
    // The server ended the conference for this user: 1 no response, 2 rejected, 3 busy, 4 failed,
    // 5 unsupported, 7 entered on another device, 8 the conference was dismissed, 0 otherwise.
    virtual void conferenceDidEnd(std::shared_ptr<QVCallConference> conference, int32_t reason,
                                  std::shared_ptr<QVError> error) {
        (void)conference, (void)reason, (void)error;
    }
    virtual void streamStartTransmitting(std::shared_ptr<QVCallConference> conference, const std::string& streamId) {
        (void)conference, (void)streamId;
    }
    // 0 normal, 1 reconnected, 2 disconnected.
    virtual void conferenceNetworkDidChange(std::shared_ptr<QVCallConference> conference, int32_t status) {
        (void)conference, (void)status;
    }
    virtual void conferenceSpeakerDidChange(std::shared_ptr<QVCallConference> conference,
                                            const std::vector<std::string>& speakingStreamIds) {
        (void)conference, (void)speakingStreamIds;
    }
    virtual void userDidJoin(std::shared_ptr<QVCallConference> conference, const std::string& user) {
        (void)conference, (void)user;
    }
    virtual void userDidLeave(std::shared_ptr<QVCallConference> conference, const std::string& user) {
        (void)conference, (void)user;
    }
    virtual void userDidRecvInvite(const std::string& confId, const std::string& password, const std::string& ext) {
        (void)confId, (void)password, (void)ext;
    }
};
