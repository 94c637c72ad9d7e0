#pragma once
// The records of the multi-party media API: the error, the member, the talker, the publish
// configuration, the stream and the session, and the shape of every completion.
//
// The records carry no logic beyond construction and defaults. The manager fills and reads them on
// its work queue "QVMediaManager.WorkQ"; the session's changing fields are guarded, so an
// application may read them on any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "include/lumatrine/export.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

namespace quorvel::media {
class QVCallLocalView;
class QVCallRemoteView;
class CapturableView;
struct SampleBuffer;
class QVRtcStatistics;
}  // namespace quorvel::media
namespace quorvel::engine {
struct PixelBuffer;
}

class QVMediaManager;
class QVMediaSession;
class QVMediaTalker;
class QVMediaSessionDelegate;
class SRWebSocketExt;

// The error handed to completions: a negative code, never 0 in a delivered error.
class QV_EXPORT QVMediaError {
public:
    QVMediaError(int32_t code, std::string description) : code_(code), errorDescription_(std::move(description)) {}
    static std::shared_ptr<QVMediaError> newError(int32_t code, const std::string& desc) {
        return std::make_shared<QVMediaError>(code, desc);
    }
    int32_t code() const { return code_; }
    void setCode(int32_t code) { code_ = code; }
    const std::string& errorDescription() const { return errorDescription_; }
    void setErrorDescription(std::string text) { errorDescription_ = std::move(text); }

private:
    int32_t code_;
    std::string errorDescription_;
};

// The id of a talker notice entry → the talker.
using QVMediaTalkerDictionary = std::map<std::string, std::shared_ptr<QVMediaTalker>>;

// A result value of a completion, or an argument of a notice: none, a text (publish, subscription
// or stream id, file path), a number, a boolean, a session, a talker dictionary or a connection's
// statistics record.
using QVMediaObject = std::variant<std::monostate, std::string, int64_t, bool, std::shared_ptr<QVMediaSession>,
                                   QVMediaTalkerDictionary, std::shared_ptr<const quorvel::media::QVRtcStatistics>>;

// Every completion of the media API: (result value, error or none on success). Called at most
// once, on the session's delegate queue when it has one.
using QVMediaDone = std::function<void(const QVMediaObject& result, const std::shared_ptr<QVMediaError>& error)>;

// One conference member.
class QV_EXPORT QVMediaMember {
public:
    QVMediaMember(std::string memberName, std::string memberId, std::string extension)
        : memberName_(std::move(memberName)), memberId_(std::move(memberId)), extension_(std::move(extension)) {}
    static std::shared_ptr<QVMediaMember> initWithMemberName(const std::string& memberName, const std::string& memberId,
                                                             const std::string& extension) {
        return std::make_shared<QVMediaMember>(memberName, memberId, extension);
    }
    const std::string& memberName() const { return memberName_; }
    const std::string& memberId() const { return memberId_; }
    const std::string& extension() const { return extension_; }

private:
    std::string memberName_;
    std::string memberId_;
    std::string extension_;
};

// One entry of a talker notice: a remote stream's id, or the own publishing connection's name.
class QV_EXPORT QVMediaTalker {
public:
    explicit QVMediaTalker(std::string uId) : uId_(std::move(uId)) {}
    static std::shared_ptr<QVMediaTalker> initWithId(const std::string& uId) {
        return std::make_shared<QVMediaTalker>(uId);
    }
    const std::string& uId() const { return uId_; }

private:
    std::string uId_;
};

// How a stream is published. The publish names are protocol values the server reads.
class QV_EXPORT QVMediaPubConfig {
public:
    QVMediaPubConfig() = default;
    static std::shared_ptr<QVMediaPubConfig> init() { return std::make_shared<QVMediaPubConfig>(); }
    // Camera and microphone, "iOSNormal".
    static std::shared_ptr<QVMediaPubConfig> normalConfiguration();
    // A view captured as video, "iOSWin", microphone off.
    static std::shared_ptr<QVMediaPubConfig> windowConfiguration(std::shared_ptr<quorvel::media::CapturableView> view);
    // Audio for mixing, "iOSAudioMix", video off.
    static std::shared_ptr<QVMediaPubConfig> audioMixConfiguration();

    // 0 camera and microphone, 1 a shared view, 2 audio for mixing.
    int32_t pubType = 0;
    std::string name = "video";
    bool videoOff = false;
    bool mute = false;
    std::string extension;
    std::shared_ptr<quorvel::media::QVCallLocalView> previewView;
    bool useBackCamera = false;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
    bool externalVideoSource = false;
    int32_t maxVideoKbps = 0;
    int32_t maxAudioKbps = 0;
    std::shared_ptr<quorvel::media::CapturableView> pubWindow;
};
using QVMediaPublishConfig = QVMediaPubConfig;

// One published stream of the conference, remote or own.
class QV_EXPORT QVMediaStream {
public:
    QVMediaStream(std::shared_ptr<QVMediaSession> session, std::string streamId, std::string memberName,
                  int32_t streamType, std::string streamName, bool videoOff, bool audioOff, std::string extension,
                  std::optional<int64_t> csrc);
    static std::shared_ptr<QVMediaStream> initWithSession(std::shared_ptr<QVMediaSession> session,
                                                          const std::string& streamId, const std::string& memberName,
                                                          int32_t streamType, const std::string& streamName,
                                                          bool videoOff, bool audioOff, const std::string& extension,
                                                          std::optional<int64_t> csrc);
    std::shared_ptr<QVMediaSession> session() const;
    void setSession(std::shared_ptr<QVMediaSession> session);
    const std::string& streamId() const { return streamId_; }
    const std::string& memberName() const { return memberName_; }
    int32_t streamType() const { return streamType_; }
    const std::string& streamName() const { return streamName_; }
    bool videoOff() const { return videoOff_; }
    bool audioOff() const { return audioOff_; }
    const std::string& extension() const { return extension_; }
    std::optional<int64_t> csrc() const;
    void setCsrc(std::optional<int64_t> csrc);

private:
    mutable std::mutex lock_;
    std::shared_ptr<QVMediaSession> session_;
    std::string streamId_;
    std::string memberName_;
    int32_t streamType_;
    std::string streamName_;
    bool videoOff_;
    bool audioOff_;
    std::string extension_;
    std::optional<int64_t> csrc_;
};

// One conference taking part in the media manager, made from a conference ticket.
class QV_EXPORT QVMediaSession : public std::enable_shared_from_this<QVMediaSession> {
public:
    // Reads "tktId", "memName" and "type" of the parsed ticket; a missing key leaves the field empty.
    QVMediaSession(std::shared_ptr<QVMediaManager> manager, std::string ticket, quorvel::platform::QVValue ticketDict,
                   std::string extension);
    static std::shared_ptr<QVMediaSession> initWithManager(std::shared_ptr<QVMediaManager> manager,
                                                           const std::string& ticket,
                                                           const quorvel::platform::QVValue& ticketDict,
                                                           const std::string& extension);

    const std::string& instanceId() const { return instanceId_; }
    const std::string& myName() const { return myName_; }
    const std::string& extension() const { return extension_; }

    std::string confrType() const;
    void setConfrType(std::string type);
    // The ticket text exactly as received. Never log it: it is a credential.
    std::string ticket() const;
    void setTicket(std::string ticket);
    quorvel::platform::QVValue ticketDict() const;
    void setTicketDict(quorvel::platform::QVValue dict);
    std::string nickName() const;
    void setNickName(std::string nickName);
    int32_t role() const;
    void setRole(int32_t role);
    std::shared_ptr<QVMediaSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVMediaSessionDelegate> delegate);
    quorvel::platform::DispatchQueuePtr delegateQueue() const;
    void setDelegateQueue(quorvel::platform::DispatchQueuePtr queue);
    std::shared_ptr<QVMediaManager> ownMgr() const;
    void setOwnMgr(std::shared_ptr<QVMediaManager> manager);
    bool enableStati() const;
    void setEnableStati(bool on);
    // Talker-notice interval in milliseconds; negative: off.
    int64_t audioVolumeInterval() const;
    void setAudioVolumeInterval(int64_t interval);
    std::shared_ptr<SRWebSocketExt> websocket() const;
    void setWebsocket(std::shared_ptr<SRWebSocketExt> socket);
    QVMediaDone joinBlock() const;
    void setJoinBlock(QVMediaDone block);

private:
    mutable std::mutex lock_;
    std::string instanceId_;
    std::string myName_;
    std::string extension_;
    std::string confrType_;
    std::string ticket_;
    quorvel::platform::QVValue ticketDict_;
    std::string nickName_;
    int32_t role_ = 0;
    std::weak_ptr<QVMediaSessionDelegate> delegate_;
    quorvel::platform::DispatchQueuePtr delegateQueue_;
    std::shared_ptr<QVMediaManager> ownMgr_;
    bool enableStati_ = false;
    int64_t audioVolumeInterval_ = -1;
    std::shared_ptr<SRWebSocketExt> websocket_;
    QVMediaDone joinBlock_;
};
