/*
 * Builds the publish presets and fills the stream and session records that the media manager works
 * with. A preset starts from the default configuration and changes only what sets its kind apart.
 * A session takes its id, member name and conference type from the parsed ticket once, at
 * construction. Streams and sessions each carry a mutex for the fields that can change, and their
 * getters return copies made under it. A session refers to its delegate weakly but to its manager
 * strongly, so it keeps that manager alive until setOwnMgr clears the reference.
 */
#include "media/session/QVMediaRecords.h"

#include <utility>

std::shared_ptr<QVMediaPubConfig> QVMediaPubConfig::normalConfiguration() {
    auto config = init();
    config->pubType = 0;
    config->name = "iOSNormal";
    return config;
}

std::shared_ptr<QVMediaPubConfig> QVMediaPubConfig::windowConfiguration(
    std::shared_ptr<quorvel::media::CapturableView> view) {
    auto config = init();
    config->pubType = 1;
    config->name = "iOSWin";
    config->pubWindow = std::move(view);
    config->mute = true;
    config->videoOff = false;
    return config;
}

std::shared_ptr<QVMediaPubConfig> QVMediaPubConfig::audioMixConfiguration() {
    auto config = init();
    config->pubType = 2;
    config->name = "iOSAudioMix";
    config->mute = false;
    config->videoOff = true;
    return config;
}

// Only the session and the csrc have setters, so only these two are read under the lock. The other
// fields are fixed here and can be read without it; giving one of them a setter would mean
// guarding its getter too.
QVMediaStream::QVMediaStream(std::shared_ptr<QVMediaSession> session, std::string streamId, std::string memberName,
                             int32_t streamType, std::string streamName, bool videoOff, bool audioOff,
                             std::string extension, std::optional<int64_t> csrc)
    : session_(std::move(session)),
      streamId_(std::move(streamId)),
      memberName_(std::move(memberName)),
      streamType_(streamType),
      streamName_(std::move(streamName)),
      videoOff_(videoOff),
      audioOff_(audioOff),
      extension_(std::move(extension)),
      csrc_(csrc) {}

std::shared_ptr<QVMediaStream> QVMediaStream::initWithSession(std::shared_ptr<QVMediaSession> session,
                                                              const std::string& streamId,
                                                              const std::string& memberName, int32_t streamType,
                                                              const std::string& streamName, bool videoOff,
                                                              bool audioOff, const std::string& extension,
                                                              std::optional<int64_t> csrc) {
    return std::make_shared<QVMediaStream>(std::move(session), streamId, memberName, streamType, streamName, videoOff,
                                           audioOff, extension, csrc);
}

std::shared_ptr<QVMediaSession> QVMediaStream::session() const {
    // The copy made under the lock keeps the session alive for the caller, even if setSession
    // replaces it straight afterwards.
    std::lock_guard<std::mutex> guard(lock_);
    return session_;
}
void QVMediaStream::setSession(std::shared_ptr<QVMediaSession> session) {
    std::lock_guard<std::mutex> guard(lock_);
    session_ = std::move(session);
}
std::optional<int64_t> QVMediaStream::csrc() const {
    std::lock_guard<std::mutex> guard(lock_);
    return csrc_;
}
void QVMediaStream::setCsrc(std::optional<int64_t> csrc) {
    std::lock_guard<std::mutex> guard(lock_);
    csrc_ = csrc;
}

namespace {
// Gives an empty string when the value is not a dictionary, the key is missing or the entry is not
// text. Nothing is converted: a ticket with the number 42 under "tktId" yields an empty id.
std::string recordTextOf(const quorvel::platform::QVValue& dict, const char* key) {
    const quorvel::platform::QVValue* value = dict.isDictionary() ? dict.find(key) : nullptr;
    return value != nullptr && value->isText() ? value->text() : std::string();
}
}  // namespace

// Members are initialised in the order the header declares them, so the three ticket texts are
// read before ticketDict is moved into its field. Declaring ticketDict_ ahead of them would make
// them read a moved-from value.
QVMediaSession::QVMediaSession(std::shared_ptr<QVMediaManager> manager, std::string ticket,
                               quorvel::platform::QVValue ticketDict, std::string extension)
    : instanceId_(recordTextOf(ticketDict, "tktId")),
      myName_(recordTextOf(ticketDict, "memName")),
      extension_(std::move(extension)),
      confrType_(recordTextOf(ticketDict, "type")),
      ticket_(std::move(ticket)),
      ticketDict_(std::move(ticketDict)),
      ownMgr_(std::move(manager)) {}

std::shared_ptr<QVMediaSession> QVMediaSession::initWithManager(std::shared_ptr<QVMediaManager> manager,
                                                                const std::string& ticket,
                                                                const quorvel::platform::QVValue& ticketDict,
                                                                const std::string& extension) {
    return std::make_shared<QVMediaSession>(std::move(manager), ticket, ticketDict, extension);
}

// Each access locks only for its own field. Two getters called in a row may therefore see values
// from before and after another thread's change, and reading a value and then setting it is not
// one atomic step.
#define QV_SESSION_FIELD(Type, getter, setter, field)        \
    Type QVMediaSession::getter() const {                    \
        std::lock_guard<std::mutex> guard(lock_);            \
        return field;                                        \
    }                                                        \
    void QVMediaSession::setter(Type value) {                \
        std::lock_guard<std::mutex> guard(lock_);            \
        field = std::move(value);                            \
    }

// The conference type starts from the ticket but is independent afterwards: setTicket and
// setTicketDict do not derive it, the id or the member name again.
QV_SESSION_FIELD(std::string, confrType, setConfrType, confrType_)
QV_SESSION_FIELD(std::string, ticket, setTicket, ticket_)
QV_SESSION_FIELD(quorvel::platform::QVValue, ticketDict, setTicketDict, ticketDict_)
QV_SESSION_FIELD(std::string, nickName, setNickName, nickName_)
QV_SESSION_FIELD(int32_t, role, setRole, role_)
QV_SESSION_FIELD(quorvel::platform::DispatchQueuePtr, delegateQueue, setDelegateQueue, delegateQueue_)
QV_SESSION_FIELD(std::shared_ptr<QVMediaManager>, ownMgr, setOwnMgr, ownMgr_)
QV_SESSION_FIELD(bool, enableStati, setEnableStati, enableStati_)
QV_SESSION_FIELD(int64_t, audioVolumeInterval, setAudioVolumeInterval, audioVolumeInterval_)
QV_SESSION_FIELD(std::shared_ptr<SRWebSocketExt>, websocket, setWebsocket, websocket_)
QV_SESSION_FIELD(QVMediaDone, joinBlock, setJoinBlock, joinBlock_)
#undef QV_SESSION_FIELD

std::shared_ptr<QVMediaSessionDelegate> QVMediaSession::delegate() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a strong reference, so the delegate cannot vanish while the caller uses it, or null
    // once its owner has released it.
    return delegate_.lock();
}
void QVMediaSession::setDelegate(std::weak_ptr<QVMediaSessionDelegate> delegate) {
    std::lock_guard<std::mutex> guard(lock_);
    delegate_ = std::move(delegate);
}
