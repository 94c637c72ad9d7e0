/*
 * Implements the conference, member and stream records as thin layers over media records. Values
 * of the media side are read from the wrapped record at each call and become empty, 0 or false
 * without one. Values the manager supplies, such as the conference id, role token and application
 * key, live in the record itself behind its lock. The application key has to be set before user
 * names are read, since they are cut out of member names with it.
 */
#include "api/Call/ConferenceManager/Conference/QVCallConference.h"

#include "media/session/QVMediaRecords.h"
#include "src/core/qvjidutil.h"

namespace {

// The user name inside a member name with the application key the manager gave the record.
std::string conferenceUserName(const std::string& memberName, const std::string& appkey) {
    return quorvel::QVJidUtil::userIdFromjid(memberName, appkey);
}

}  // namespace

QVCallConference::QVCallConference(std::shared_ptr<QVMediaSession> session) : _session(std::move(session)) {}

std::string QVCallConference::callId() const { return _session ? _session->instanceId() : std::string(); }

std::string QVCallConference::confId() const {
    std::lock_guard<std::mutex> g(_lock);
    return _confId;
}

void QVCallConference::setConferenceId(const std::string& confId) {
    std::lock_guard<std::mutex> g(_lock);
    _confId = confId;
}

// Copies the key under the lock and lets go before it calls the session, so the record's lock is
// not held during outside calls.
std::string QVCallConference::localName() const {
    if (!_session) return std::string();
    std::string appkey;
    {
        std::lock_guard<std::mutex> g(_lock);
        appkey = _nameAppkey;
    }
    return conferenceUserName(_session->myName(), appkey);
}

void QVCallConference::setNameAppkey(const std::string& appkey) {
    std::lock_guard<std::mutex> g(_lock);
    _nameAppkey = appkey;
}

int64_t QVCallConference::role() const { return _session ? _session->role() : 0; }

void QVCallConference::setRole(int64_t role) {
    std::lock_guard<std::mutex> g(_lock);
    _role = role;
}

int64_t QVCallConference::type() const {
    std::lock_guard<std::mutex> g(_lock);
    return _type;
}

void QVCallConference::setType(int64_t type) {
    std::lock_guard<std::mutex> g(_lock);
    _type = type;
}

// The list is returned as a copy, so a later setAdminIds does not change what a caller already
// holds.
std::vector<std::string> QVCallConference::adminIds() const {
    std::lock_guard<std::mutex> g(_lock);
    return _adminIds;
}

void QVCallConference::setAdminIds(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> g(_lock);
    _adminIds = std::move(ids);
}

std::vector<std::string> QVCallConference::speakerIds() const {
    std::lock_guard<std::mutex> g(_lock);
    return _speakerIds;
}

void QVCallConference::setSpeakerIds(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> g(_lock);
    _speakerIds = std::move(ids);
}

int64_t QVCallConference::memberCount() const {
    std::lock_guard<std::mutex> g(_lock);
    return _memberCount;
}

void QVCallConference::setMemberCount(int64_t count) {
    std::lock_guard<std::mutex> g(_lock);
    _memberCount = count;
}

std::string QVCallConference::roleToken() const {
    std::lock_guard<std::mutex> g(_lock);
    return _roleToken;
}

void QVCallConference::setRoleToken(const std::string& token) {
    std::lock_guard<std::mutex> g(_lock);
    _roleToken = token;
}

std::string QVCallMember::memberId() const { return _member ? _member->memberId() : std::string(); }
std::string QVCallMember::memberName() const { return _member ? _member->memberName() : std::string(); }
std::string QVCallMember::ext() const { return _member ? _member->extension() : std::string(); }

// Gives null for a null stream, so callers have to check the result before they use it.
std::shared_ptr<QVCallStream> QVCallStream::initWithMediaStream(std::shared_ptr<QVMediaStream> stream) {
    if (!stream) return nullptr;
    return std::make_shared<QVCallStream>(std::move(stream));
}

std::string QVCallStream::streamId() const { return _stream ? _stream->streamId() : std::string(); }
std::string QVCallStream::streamName() const { return _stream ? _stream->streamName() : std::string(); }
std::string QVCallStream::memberName() const { return _stream ? _stream->memberName() : std::string(); }

// Once a non-empty name is stored, a later setNameAppkey no longer changes it; an empty result is
// worked out again at the next read. memberName() takes no lock, which is why it can be called
// while this non-recursive one is held.
std::string QVCallStream::userName() const {
    std::lock_guard<std::mutex> g(_lock);
    if (_userName.empty()) _userName = conferenceUserName(memberName(), _nameAppkey);
    return _userName;
}

void QVCallStream::setNameAppkey(const std::string& appkey) {
    std::lock_guard<std::mutex> g(_lock);
    _nameAppkey = appkey;
}

// Not the plain opposite of audioOff: without a stream both this and enableVideo are false.
bool QVCallStream::enableVoice() const { return _stream && !_stream->audioOff(); }
bool QVCallStream::enableVideo() const { return _stream && !_stream->videoOff(); }
std::string QVCallStream::ext() const { return _stream ? _stream->extension() : std::string(); }
// Stream type 1 is passed on as 1; other values, and a missing stream, are folded into 0.
int32_t QVCallStream::type() const { return _stream && _stream->streamType() == 1 ? 1 : 0; }

void QVCallStream::setType(int32_t type) {
    std::lock_guard<std::mutex> g(_lock);
    _assignedType = type;
}

// Sets the name and the audio limit only; the remaining fields keep their defaults from the
// declaration, so video stays off.
std::shared_ptr<QVStreamParam> QVStreamParam::initWithStreamName(const std::string& streamName) {
    auto param = std::make_shared<QVStreamParam>();
    param->streamName = streamName;
    param->maxAudioKbps = 32;
    return param;
}
