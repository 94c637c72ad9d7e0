#pragma once
// Body of a CONFERENCE item (one call-signalling record) and the CONFERENCE item.

#include "conferencebody.pb.h"
#include "protocol/basenode.h"
#include "protocol/jid.h"
#include "protocol/meta.h"

#include <string>

namespace quorvel::protocol {

class ConferenceBody : public BaseNode {
public:
    // Same members and numbers as the wire enums. The call type is passed as a plain int
    // (0 voice, 1 video).
    enum Operation : int {
        JOIN = 0,
        INITIATE = 1,
        ACCEPT_INITIATE = 2,
        ANSWER = 3,
        TERMINATE = 4,
        REMOVE = 5,
        STREAM_CONTROL = 6,
        MEDIA_REQUEST = 7,
    };
    enum Identity : int {
        CALLER = 0,
        CALLEE = 1,
    };
    enum EndReason : int {
        HANGUP = 0,
        NORESPONSE = 1,
        REJECT = 2,
        BUSY = 3,
        FAIL = 4,
        UNSUPPORTED = 5,
        OFFLINE = 6,
    };
    enum StreamControlType : int {
        PAUSE_VOICE = 0,
        RESUME_VOICE = 1,
        PAUSE_VIDEO = 2,
        RESUME_VIDEO = 3,
    };

    // A body whose route_flag is 1 and present; nothing else is set.
    ConferenceBody();
    explicit ConferenceBody(Operation operation);
    ConferenceBody(const ConferenceBody&) = delete;
    ConferenceBody& operator=(const ConferenceBody&) = delete;
    ~ConferenceBody() override;

    const std::string& sessionId() const;
    const std::string& conferenceId() const;
    const std::string& content() const;
    const std::string& network() const;
    const std::string& version() const;
    const std::string& duration() const;
    const std::string& peerName() const;
    std::string routeKey() const;
    // -1 when absent.
    int operation() const;
    // -1 when absent.
    int type() const;
    // 0 when absent.
    Identity identity() const;
    EndReason endReason() const;
    StreamControlType controlType() const;
    // status.error_code; 0 when absent.
    int errorCode() const;
    // true when absent.
    bool isDirect() const;
    // 1 when absent.
    int routeFlag() const;

    void setSessionId(const std::string& value);
    void setConferenceId(const std::string& value);
    void setContent(const std::string& value);
    void setNetwork(const std::string& value);
    void setVersion(const std::string& value);
    void setDuration(const std::string& value);
    void setPeerName(const std::string& value);
    void setRouteKey(const std::string& value);
    // Values outside their enumeration are refused and leave the body unchanged.
    void setOperation(Operation operation);
    void setIdentity(Identity identity);
    void setEndReason(EndReason reason);
    void setControlType(StreamControlType type);
    // Values below 1 are ignored (a voice call leaves the field absent); 1 stores VIDEO; larger
    // values are not call types and are refused.
    void setType(int type);
    void setIsDirect(bool direct);
    void setRouteFlag(int flag);

    // Replaces the whole content, the route_flag set by the constructor included.
    bool parseFromString(const std::string& bytes);
    std::string serialize2String() const;
    // A newly allocated copy of the wire body, owned by the caller.
    [[nodiscard]] quorvel::pb::ConferenceBody* clone() const;
    // The owned wire body; it lives as long as the wrapper.
    const quorvel::pb::ConferenceBody& pb() const { return pb_; }

    std::string toString() const override;

private:
    quorvel::pb::ConferenceBody pb_;
};

class Conference : public Meta {
public:
    // A received item; for namespace CONFERENCE the payload is parsed into a body, which is
    // dropped when the payload does not parse.
    explicit Conference(const quorvel::pb::Meta& meta);
    // A new CONFERENCE item addressed to `to`, owning `body` (may be null).
    Conference(const JID& to, ConferenceBody* body);
    // A copy of the other's wire item whose body is parsed again from the copied payload.
    Conference(const Conference& other);
    Conference& operator=(const Conference&) = delete;
    ~Conference() override;

    ConferenceBody* conferenceBody() const { return body_; }

    // The server's time of the queue read that delivered this received item (the server's clock,
    // like timestamp()); 0 when unknown. Not part of the wire item.
    void setQueueReadTime(unsigned long long serverTimeMs) { queueReadTime_ = serverTimeMs; }
    unsigned long long queueReadTime() const { return queueReadTime_; }

    std::string payloadToString() const override;

private:
    void takeBodyFromPayload();

    ConferenceBody* body_ = nullptr;
    unsigned long long queueReadTime_ = 0;
};

}  // namespace quorvel::protocol
