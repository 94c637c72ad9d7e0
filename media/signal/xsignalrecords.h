#pragma once
// The records of the signalling client: sessions, peer connections ("rtcs"), members, streams,
// subscriptions and pending transactions.
//
// Sessions and rtcs are held by shared pointer: the client's maps own them, and every piece of
// code that works on one holds its own reference for as long as it does, so a session that
// closes (and leaves the maps) inside a handler, an action or a loop over its rtcs is destroyed
// only when the last of them lets go. Back references (rtc -> session, transaction -> session,
// stream -> owner) are weak.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/signal/xprotomessages.h"
#include "media/signal/xrtcquality.h"
#include "media/signal/xsignalstate.h"

namespace quorvel::xsig {

// Steady milliseconds (scaled by the platform clock's time scale in tests).
int64_t xsig_now_ms();

// (codec name, count)
using xsignal_vcodec_list = std::vector<std::pair<std::string, int32_t>>;

struct xsignal_member {
    std::string id;
    std::string name;
    std::string ext;
    xsignal_vcodec_list vcodes;
    int32_t exitReason = 0;
};

struct xsignal_stream {
    std::string id;
    std::string memId;
    std::string name;
    int32_t type = -1;
    int32_t voff = 0;
    int32_t aoff = 0;
    int32_t sver = 0;
    int64_t csrc = -1;
    std::string ext;
    std::weak_ptr<xsignal_member> owner;
    // Pending point-to-point negotiation.
    std::string p2pCctx;
    std::string p2pSdp;
    std::vector<std::string> p2pCands;
};

// One party a point-to-point rtc or session talks to.
struct xsignal_peer {
    std::string memId;
    bool offerSent = false;
    std::vector<std::string> cands;  // local candidates not yet sent to this peer
};

struct xsignal_subscription {
    std::string subsrId;
    std::string rtcId;
    std::string streamId;
};

// One request that waits for its answer.
struct xsignal_tsx {
    xsignal_tsx(std::string tsxId, const std::shared_ptr<xsignal_session>& session, const char* text, size_t length);
    // The request parsed again (on first use: only an answered request needs it).
    const JsonDocument& requestDoc();
    // The request's "op", or -1 when it has no integer one.
    int32_t requestOp();

    std::string tsxId;
    std::weak_ptr<xsignal_session> session;
    std::string request;
    uint64_t seq = 0;  // send order within the session

private:
    std::unique_ptr<JsonDocument> mRequestDoc;  // made on first use
};

enum rtc_mode_t : int32_t { RTC_MODE_UNSET = 0, RTC_MODE_OFFER = 1, RTC_MODE_ANSWER = 2 };

class xsignal_rtcconn : public std::enable_shared_from_this<xsignal_rtcconn> {
public:
    xsignal_rtcconn(const std::shared_ptr<xsignal_session>& session, std::string id);

    // Empties the local SDP and candidates; clears SDP-sent, configuration-sent, offer-created.
    void cleanLocal();
    const std::string& localSdpText() const { return localSdp.sdp.strValue; }
    std::shared_ptr<xsignal_session> lockSession() const { return session.lock(); }

    std::weak_ptr<xsignal_session> session;
    std::string id;
    int64_t localSdpTime;
    XProtoSetLocalSDP localSdp;
    std::vector<std::string> localCands;
    xstate_info state;
    bool sdpSent = false;
    int32_t openCount = 0;
    std::string cctx = "0";
    bool captureCamera = false;
    bool captureMic = false;
    int32_t voff = 0;
    int32_t aoff = 0;
    // The video-off and audio-off values the server was last given for this publication (in its
    // description or a stream-control update handed to an open socket); -1 before any.
    int32_t toldVoff = -1;
    int32_t toldAoff = -1;
    int32_t pubType = -1;
    bool extVideoSrc = false;
    std::string pubName;
    std::string pubStreamId;
    std::string prefVideoCodec;
    int64_t csrc = -1;
    std::string subStreamId;
    std::string subsrId;
    int32_t streamVer = 0;
    bool subVideo = true;
    bool subAudio = true;
    bool iceConnected = false;
    bool pubSetupNotified = false;
    bool subSetupNotified = false;
    bool useBackCamera = false;
    int32_t vwidth = -1;
    int32_t vheight = -1;
    int32_t maxVKbps = 0;
    int32_t maxAKbps = 0;
    rtc_mode_t mode = RTC_MODE_UNSET;
    bool configSent = false;
    bool offerCreated = false;
    std::string connType;
    std::string streamExt;
    XRtcQualityChecker quality;
    std::map<std::string, xsignal_peer> peers;  // point-to-point: who the offer/answer goes to
};

class xsignal_session : public std::enable_shared_from_this<xsignal_session> {
public:
    // Reads the "tryTicket" request text and its "ticket" text; nullptr (with the schema error
    // on `err`) when either fails.
    static std::shared_ptr<xsignal_session> create(const char* request, std::ostream& err);

    const std::string& connId() const { return tryTicket.connId.strValue; }
    // Id of the publishing rtc made at try-ticket time; empty when none.
    const std::string& publishRtcId() const { return tryTicket.rtcId.strValue; }
    bool isP2P() const { return ticket.type.strValue == "P2P"; }
    std::string makeMainP2PRtcId() const { return "rtc-" + ticket.confrId.strValue; }
    bool isMe(const std::string& name) const { return name == ticket.memName.strValue; }
    // Frees every pending transaction.
    void cleanTsxs() {
        tsxs.clear();
    }
    // Keeps a transaction (replacing one with the same id); beyond MAX_PENDING_TSX_PER_SESSION
    // the oldest is dropped with a log line.
    void addTsx(std::unique_ptr<xsignal_tsx> tsx);

    XProtoTryTicket tryTicket;
    XProtoTicket ticket;
    xsignal_vcodec_list vcodecs;
    int32_t exitReason = 0;
    int32_t joinResult = 0;
    int32_t lastError = 0;
    xstate_info state;
    std::string sessId;
    std::string memId;
    std::map<std::string, std::shared_ptr<xsignal_member>> members;
    std::map<std::string, std::shared_ptr<xsignal_stream>> streams;
    std::map<std::string, std::shared_ptr<xsignal_rtcconn>> rtcs;
    std::map<std::string, xsignal_subscription> subscriptions;
    int32_t cver = -1;
    std::string rtcCfg;
    // Keyed by a view of the transaction's own id (valid while the entry lives).
    std::map<std::string_view, std::unique_ptr<xsignal_tsx>> tsxs;
    uint64_t tsxSeq = 0;
    int64_t lastKeepAlive;
    int32_t p2pRole = 0;  // 0 unknown, 1 caller, 2 callee
    std::map<std::string, xsignal_peer> p2pPeers;
    xsignal_peer selectedPeer;  // empty member id: none
    int32_t role = -1;
    bool closed = false;  // closed and out of the client's map
    // Reopens since the session was lost (reset by a successful re-enter).
    int32_t reconnectAttempts = 0;
    // The user left while the socket was lost: the session re-enters only to send the exit.
    bool exitPending = false;
    // The user left and the session closed without its exit going out: the code its close reports
    // (XSIG_ERR_NOT_CONNECTED, or XSIG_ERR_NO_NET without a network); 0 otherwise.
    int32_t exitNotSent = 0;
    // The user left before the enter was answered: the join ends as cancelled once the exit is
    // answered (or not answered in time), after the exit went out on the open socket.
    bool joinCancelled = false;

private:
    struct Token {};

public:
    explicit xsignal_session(Token);
};

}  // namespace quorvel::xsig
