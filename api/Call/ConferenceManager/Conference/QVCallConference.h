#pragma once
// The records of the conference interface: the conference, a member, a stream and the parameters
// of a stream to publish. The first three are views over the media session manager's records: they
// keep the media record and read most values from it on each access, so they show its current
// state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

class QVMediaSession;
class QVMediaMember;
class QVMediaStream;
class QVMediaPubConfig;
namespace quorvel::media {
class QVCallLocalView;
class CapturableView;
}  // namespace quorvel::media

// One conference. Made by the conference manager over a media session, or without one by the
// conference query.
class QV_EXPORT QVCallConference {
public:
    QVCallConference() = default;
    explicit QVCallConference(std::shared_ptr<QVMediaSession> session);
    static std::shared_ptr<QVCallConference> init() { return std::make_shared<QVCallConference>(); }
    static std::shared_ptr<QVCallConference> initWithMediaSession(std::shared_ptr<QVMediaSession> session) {
        return std::make_shared<QVCallConference>(std::move(session));
    }

    // The media session's instance id; empty without a session.
    std::string callId() const;
    // The conference id the manager set; empty otherwise.
    std::string confId() const;
    // The user name inside the session's member name; empty without a session.
    std::string localName() const;
    // The media session's role; 0 without a session. An assigned value is stored but never read.
    int64_t role() const;
    void setRole(int64_t role);
    // Set by the conference query; 0 otherwise.
    int64_t type() const;
    void setType(int64_t type);
    std::vector<std::string> adminIds() const;
    void setAdminIds(std::vector<std::string> ids);
    // A plain stored value: nothing fills it.
    std::vector<std::string> speakerIds() const;
    void setSpeakerIds(std::vector<std::string> ids);
    int64_t memberCount() const;
    void setMemberCount(int64_t count);

    // Used by the conference manager.
    std::shared_ptr<QVMediaSession> getMediaSession() const { return _session; }
    void setConferenceId(const std::string& confId);
    // The token of the conference's administration requests; only a conference this user created
    // has one. Kept in memory only and never logged.
    std::string roleToken() const;
    void setRoleToken(const std::string& token);
    // The application key that user names are taken out of member names with; empty: the one of
    // the client's options.
    void setNameAppkey(const std::string& appkey);

private:
    const std::shared_ptr<QVMediaSession> _session;
    mutable std::mutex _lock;
    std::string _nameAppkey;
    std::string _confId;
    int64_t _role = 0;
    int64_t _type = 0;
    std::vector<std::string> _adminIds;
    std::vector<std::string> _speakerIds;
    int64_t _memberCount = 0;
    std::string _roleToken;
};

// One conference member.
class QV_EXPORT QVCallMember {
public:
    explicit QVCallMember(std::shared_ptr<QVMediaMember> member) : _member(std::move(member)) {}
    static std::shared_ptr<QVCallMember> initWithMediaMember(std::shared_ptr<QVMediaMember> member) {
        return std::make_shared<QVCallMember>(std::move(member));
    }
    std::string memberId() const;
    std::string memberName() const;
    std::string ext() const;

private:
    const std::shared_ptr<QVMediaMember> _member;
};

// One stream of a conference.
class QV_EXPORT QVCallStream {
public:
    explicit QVCallStream(std::shared_ptr<QVMediaStream> stream) : _stream(std::move(stream)) {}
    // None for a missing stream.
    static std::shared_ptr<QVCallStream> initWithMediaStream(std::shared_ptr<QVMediaStream> stream);
    // A record needs a stream: plain creation gives none.
    static std::shared_ptr<QVCallStream> init() { return nullptr; }

    std::string streamId() const;
    std::string streamName() const;
    std::string memberName() const;
    // The user name inside the member name, worked out on the first read and kept once not empty.
    std::string userName() const;
    bool enableVoice() const;
    bool enableVideo() const;
    std::string ext() const;
    // 1 for a stream of a shared view, otherwise 0. An assigned value is stored but never read.
    int32_t type() const;
    void setType(int32_t type);
    // As for the conference record.
    void setNameAppkey(const std::string& appkey);

private:
    const std::shared_ptr<QVMediaStream> _stream;
    mutable std::mutex _lock;
    std::string _nameAppkey;
    mutable std::string _userName;
    int32_t _assignedType = 0;
};

// What to publish, filled by the application.
class QV_EXPORT QVStreamParam {
public:
    QVStreamParam() = default;
    // Every field 0, NO or none, the audio bitrate included.
    static std::shared_ptr<QVStreamParam> init() { return std::make_shared<QVStreamParam>(); }
    // A camera stream of that name with audio at most 32 kbit/s and no video.
    static std::shared_ptr<QVStreamParam> initWithStreamName(const std::string& streamName);

    std::string streamName;
    // 0 camera stream, 1 the content of `desktopView`.
    int32_t type = 0;
    bool enableVideo = false;
    bool isMute = false;
    std::string ext;
    // The application supplies the video frames instead of the camera.
    bool enableCustomizeVideoData = false;
    bool isBackCamera = false;
    // Process-wide: every connection made afterwards keeps the capture resolution fixed.
    bool isFixedVideoResolution = false;
    int32_t maxVideoKbps = 0;
    // Process-wide: the minimum video bitrate of every connection made afterwards.
    int32_t minVideoKbps = 0;
    int32_t maxAudioKbps = 0;
    // 1 352x288, 2 640x480, 3 1280x720; any other value leaves the publish configuration's size.
    int32_t videoResolution = 0;
    std::shared_ptr<quorvel::media::QVCallLocalView> localView;
    std::shared_ptr<quorvel::media::CapturableView> desktopView;
};
