// Point-to-point sessions: the server only relays; offers, answers, candidates, ends and stream
// controls travel between the two parties as member messages (op 1004).

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignalops.h"
#include "media/signal/xsignaltsx.h"

namespace quorvel::xsig {

namespace {

// The length goes in explicitly, so a zero byte inside the value is written out instead of ending
// it early.
void writeString(JsonWriter& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Wraps one JSON text as the argument of a member message. The payload has an op of its own, which
// xsignal_process_p2p_msg reads apart from the op of the frame around it.
int32_t sendPayload(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, const std::string& memId,
                    const JsonBuffer& payload) {
    return xsignal_client_send_member(client, session, XSIG_OP_REMOTE_P2P, memId,
                                      std::string(payload.GetString(), payload.GetSize()), "", 0);
}

// Compares names rather than ids: two devices of one user are two members with different ids but
// the same name as in the ticket.
bool isOwnDevice(const xsignal_session& session, const std::string& name) { return session.isMe(name); }

}  // namespace

// Sends memId alone a termC with reason -410, telling it that the call was taken by another. It
// changes nothing in the session; xsignal_client_p2p_sel_peer erases the peer itself.
int32_t xsignal_client_p2p_send_other_device(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                             const std::string& memId) {
    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("op");
    w.Int(XSIG_OP_TERMC);
    w.Key("reason");
    w.Int(-410);
    w.EndObject();
    return sendPayload(client, session, memId, buffer);
}

// Makes memId the session's one peer. With p2pPeers holding a, b and c and memId b, a and c are
// each sent the termC and erased, while b stays and is copied into selectedPeer. From then on a
// non-empty selectedPeer.memId tells the other functions that the choice was made.
void xsignal_client_p2p_sel_peer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                 const std::string& memId) {
    std::vector<std::string> others;
    for (const auto& [id, peer] : session->p2pPeers) {
        if (id != memId) others.push_back(id);
    }
    for (const auto& id : others) {
        xsignal_client_p2p_send_other_device(client, session, id);
        session->p2pPeers.erase(id);
    }
    // The entry is created when memId was not pending, so selecting it works too; selectedPeer is
    // a copy and does not follow later changes of the entry.
    auto& entry = session->p2pPeers[memId];
    entry.memId = memId;
    session->selectedPeer = entry;
}

// Decides what a newly added member means for the call. Once a peer is selected, the caller turns
// the newcomer away and a callee only logs it. Before that, the caller keeps foreign members
// pending, since several may be offered the call, while a callee selects the first one at once.
// Role 0 takes the callee branches.
void xsignal_client_p2p_add_member(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                   const xsignal_member& member) {
    if (!session->isP2P()) return;
    if (!session->selectedPeer.memId.empty()) {
        if (session->p2pRole == 1) {
            xsignal_client_p2p_send_other_device(client, session, member.id);
        } else {
            XSIG_LOGI("callee ignore member [%s]-[%s]", member.id.c_str(), member.name.c_str());
        }
        return;
    }
    if (session->p2pRole == 1) {
        // Another device of our own user is never offered the call.
        if (isOwnDevice(*session, member.name)) return;
        XSIG_LOGI("caller pending peer [%s]-[%s]", member.id.c_str(), member.name.c_str());
        session->p2pPeers[member.id] = xsignal_peer{member.id, false, {}};
    } else {
        if (isOwnDevice(*session, member.name)) return;
        XSIG_LOGI("callee add/select peer [%s]-[%s]", member.id.c_str(), member.name.c_str());
        session->p2pPeers[member.id] = xsignal_peer{member.id, false, {}};
        xsignal_client_p2p_sel_peer(client, session, member.id);
    }
    // An existing publishing rtc is checked right away, so that the new peer can get its
    // description without waiting for the next local event.
    if (client.mainPubRtcId) {
        auto it = session->rtcs.find(*client.mainPubRtcId);
        if (it != session->rtcs.end()) xsignal_client_p2p_check_rtc(client, it->second);
    }
}

// Brings one peer up to date with the rtc: first the local description, once, then whatever
// candidates are still listed for the peer. While the session is not entered, or when the rtc does
// not know the peer, it returns 0 and sends nothing, and queued candidates wait for a later call.
int32_t xsignal_client_p2p_check_peer(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                      const std::string& memId) {
    auto session = rtc->lockSession();
    if (!session || session->state.id != XSESSION_STATE_ENTERED) return 0;
    auto pit = rtc->peers.find(memId);
    if (pit == rtc->peers.end()) return 0;
    int32_t status = 0;
    if (!rtc->localSdpText().empty() && !pit->second.offerSent) {
        JsonBuffer buffer;
        JsonWriter w(buffer);
        w.StartObject();
        w.Key("op");
        w.Int(rtc->mode == RTC_MODE_OFFER ? XSIG_OP_INITC : XSIG_OP_REMOTE_SDP2);
        xsignal_client_write_sdp_field(client, rtc, w);
        // The sent-sdp event may have closed the rtc: look the peer up again.
        pit = rtc->peers.find(memId);
        if (pit == rtc->peers.end()) return XSIG_ERR_UNKNOWN;
        xsignal_client_write_cands_field(pit->second.cands, w);
        writeString(w, "cctx", rtc->cctx);
        w.EndObject();
        // Set before the send, so that a nested check of the same peer during it does not send the
        // description twice.
        pit->second.offerSent = true;
        status = sendPayload(client, session, memId, buffer);
        pit = rtc->peers.find(memId);
        if (pit == rtc->peers.end()) return status;
    }
    if (!pit->second.cands.empty()) {
        JsonBuffer buffer;
        JsonWriter w(buffer);
        w.StartObject();
        w.Key("op");
        w.Int(XSIG_OP_TRICKLE);
        writeString(w, "rtcId", rtc->id);
        xsignal_client_write_cands_field(pit->second.cands, w);
        w.EndObject();
        status = sendPayload(client, session, memId, buffer);
    }
    return status;
}

// Works in two passes: members that may be talked to are first entered in rtc->peers, then the
// peers are checked for something to send. Results of single peers are not passed up; 0 means only
// that the session was there.
int32_t xsignal_client_p2p_check_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc) {
    auto session = rtc->lockSession();
    if (!session) return XSIG_ERR_UNKNOWN;
    for (const auto& [id, member] : session->members) {
        // Peers already listed are skipped, since a fresh entry would reset offerSent and send
        // them the description again.
        if (isOwnDevice(*session, member->name) || rtc->peers.count(id)) continue;
        // Before a selection only pending peers; after it only the selected one.
        if (!session->selectedPeer.memId.empty() ? id != session->selectedPeer.memId : !session->p2pPeers.count(id)) {
            continue;
        }
        // A late peer starts with a copy of the candidates gathered so far, so it misses none
        // found before it joined.
        rtc->peers[id] = xsignal_peer{id, false, rtc->localCands};
    }
    std::vector<std::string> ids;
    for (const auto& [id, peer] : rtc->peers) ids.push_back(id);
    for (const auto& id : ids) {
        // An event raised by the previous check may have closed the rtc; the copied ids keep the
        // loop valid and this test ends it.
        if (!client.rtcs.count(rtc->id)) break;
        xsignal_client_p2p_check_peer(client, rtc, id);
    }
    return 0;
}

int32_t xsignal_client_p2p_send_to_peers(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                         const std::string& payload) {
    auto session = rtc->lockSession();
    if (!session) return XSIG_ERR_UNKNOWN;
    std::vector<std::string> ids;
    for (const auto& [id, peer] : rtc->peers) ids.push_back(id);
    if (ids.empty()) return XSIG_ERR_UNKNOWN;
    int32_t status = 0;
    for (const auto& id : ids) {
        // The check comes first so that a peer gets the description and queued candidates before
        // the payload.
        xsignal_client_p2p_check_peer(client, rtc, id);
        status = xsignal_client_send_member(client, session, XSIG_OP_REMOTE_P2P, id, payload, "", 0);
    }
    return status;
}

namespace {

// Returns the stream a payload describes, or null when it has no pubS or the new stream is
// refused. A known stream is updated in place; a new one is filled first and registered
// afterwards, so the check sees its name and type. When pubS cannot be parsed, a known stream is
// returned with its old fields and a new one is kept out of session->streams.
std::shared_ptr<xsignal_stream> checkAddStream(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                               const XProtoRtcCall& payload, const std::string& streamId,
                                               const std::string& senderId, std::ostream& err, const char* origin,
                                               std::shared_ptr<xsignal_stream>& scratch) {
    if (payload.pubS.missing) return nullptr;
    std::shared_ptr<xsignal_stream> stream;
    bool fresh = false;
    auto it = session->streams.find(streamId);
    if (it != session->streams.end()) {
        XSIG_LOGI("[%s] check exist stream [%s]", origin, streamId.c_str());
        stream = it->second;
        ++stream->sver;
    } else {
        XSIG_LOGI("[%s] add remote p2p stream [%s]", origin, streamId.c_str());
        stream = std::make_shared<xsignal_stream>();
        stream->id = streamId;
        stream->memId = senderId;
        fresh = true;
    }
    XProtoPubS pubS;
    if (pubS.parse(*payload.pubS.found, err) == 0) {
        stream->name = pubS.name.strValue;
        stream->type = pubS.type.intValue;
        stream->voff = pubS.voff.intValue;
        stream->aoff = pubS.aoff.intValue;
        stream->ext = pubS.ext.strValue;
        if (fresh && !xsignal_client_check_add_stream(client, session, stream)) {
            err << "[" << origin << "] p2p fail to add stream [" << streamId << "]";
            return nullptr;
        }
        return stream;
    }
    if (fresh) scratch = stream;  // serves this payload only
    return stream;
}

void recvCommon(xsignal_client_st& client, const XProtoRtcCall& payload, const std::shared_ptr<xsignal_stream>& stream,
                const std::shared_ptr<xsignal_rtcconn>& rtc) {
    std::vector<std::string> cands;
    if (!payload.cands.missing) {
        for (const auto& c : payload.cands.found->GetArray()) {
            if (!c.IsString()) {
                XSIG_LOGE("p2p_recv: cand of type %d skipped", static_cast<int>(c.GetType()));
                continue;
            }
            XSIG_LOGI("cand=[%s], len=%d", c.GetString(), static_cast<int>(c.GetStringLength()));
            cands.emplace_back(c.GetString(), c.GetStringLength());
        }
    }
    if (rtc) {
        const std::string* cctx = payload.cctx.missing ? nullptr : &payload.cctx.strValue;
        xsignal_client_check_rtc_remote(client, rtc, cctx, payload.sdp.missing ? std::string() : payload.sdp.strValue,
                                        cands, "recv-p2p");
        return;
    }
    if (!stream) {
        XSIG_LOGE("p2p_recv something wrong for null of stream and rtc");
        return;
    }
    // A new description starts a new round, so candidates collected for the previous one are
    // dropped.
    if (!payload.sdp.missing) {
        stream->p2pCctx = payload.cctx.strValue;
        stream->p2pSdp = payload.sdp.strValue;
        stream->p2pCands.clear();
    }
    if (payload.cands.missing) return;
    // Candidates must belong to the parked description: with cctx 2 stored, a trickle of cctx 1 is
    // ignored. Candidates that came along with an SDP match, as cctx was set just above.
    if (payload.cctx.strValue == stream->p2pCctx) {
        for (auto& c : cands) {
            if (stream->p2pCands.size() >= MAX_LOCAL_CANDS_PER_RTC) break;
            stream->p2pCands.push_back(std::move(c));
        }
    } else {
        XSIG_LOGI("p2p_recv pending ignore cctx [%s], expect[%s]", payload.cctx.strValue.c_str(), stream->p2pCctx.c_str());
    }
}

}  // namespace

// The gates come before any effect on streams or rtcs: the session is point-to-point, the sender
// is a member, and it is either the selected peer or, before a selection, a pending one. A
// non-zero result makes xsignal_client_recv_string answer the server with it.
int32_t xsignal_process_p2p_msg(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                const JsonValue& frame, std::ostream& err) {
    if (!session->isP2P()) {
        err << "got unexpect p2p msg";
        return XSIG_ERR_UNKNOWN;
    }
    XProtoOnRemoteP2P msg;
    if (msg.parse(frame, err) != 0) return XSIG_ERR_UNKNOWN;
    const std::string& senderId = msg.memId.strValue;
    auto mit = session->members.find(senderId);
    if (mit == session->members.end()) {
        err << "got p2p msg from non-exist mem[" << senderId << "]";
        return XSIG_ERR_UNKNOWN;
    }
    const bool selected = !session->selectedPeer.memId.empty();
    if (selected && senderId != session->selectedPeer.memId) {
        xsignal_client_p2p_send_other_device(client, session, senderId);
        return 0;
    }
    XProtoRtcCall payload;
    {
        JsonDocument doc;
        if (!xsig_parse_json(doc, msg.arg.strValue.c_str()) || !doc.IsObject()) {
            err << "p2p msg is NOT Object";
            return XSIG_ERR_UNKNOWN;
        }
    }
    if (payload.parse(msg.arg.strValue.c_str(), err) != 0) return XSIG_ERR_UNKNOWN;
    const int32_t op = payload.op.intValue;
    // Before a selection only a member the call was offered to (or that chose us) may speak.
    if (!selected && !session->p2pPeers.count(senderId)) {
        err << "p2p msg from [" << senderId << "] who is no peer of conn [" << session->connId() << "]";
        return XSIG_ERR_UNKNOWN;
    }
    std::shared_ptr<xsignal_rtcconn> rtc;
    std::string streamId;
    if (!payload.rtcId.missing) {
        auto rit = session->rtcs.find(payload.rtcId.strValue);  // this session's rtcs only
        if (rit != session->rtcs.end()) rtc = rit->second;
        // The stream id is derived from the rtc id: rtc-7 gives rtc-7-s. It is set even when this
        // session has no such rtc.
        streamId = payload.rtcId.strValue + "-s";
    }
    std::shared_ptr<xsignal_stream> scratch;
    switch (op) {
        case XSIG_OP_INITC: {
            if (rtc && rtc->mode == RTC_MODE_OFFER) {
                err << "p2p got initc , but exist offer rtc [" << rtc->id << "]";
                return XSIG_ERR_UNKNOWN;
            }
            if (rtc) {
                // The rtc takes over the offer's cctx first, so that the SDP and candidates handed
                // on below carry the value it now holds.
                rtc->cctx = payload.cctx.strValue;
                if (rtc->state.id != XRTC_STATE_OPENED) {
                    XSIG_LOGI("p2p got initc of exist answer rtc [%s], re-nego", rtc->id.c_str());
                    xsignal_client_open_rtc_offer(client, rtc, false);
                }
            }
            if (payload.rtcId.missing) return 0;
            auto stream = checkAddStream(client, session, payload, streamId, senderId, err, "got-initC", scratch);
            // Reopening may have closed the rtc; then the offer is parked on the stream instead.
            if (stream) recvCommon(client, payload, stream, rtc && client.rtcs.count(rtc->id) ? rtc : nullptr);
            return 0;
        }
        case XSIG_OP_TERMC: {
            XSIG_LOGI("got p2p termC, rtcId=[%s], reason=%d", payload.rtcId.strValue.c_str(), payload.reason.intValue);
            if (rtc) {
                xsignal_client_remove_stream(client, *session, streamId);
                xsignal_client_close_rtc(client, rtc->id);
            }
            return 0;
        }
        default:
            break;
    }
    // The first answer decides: if a and b were offered the call and b answers, b is selected and
    // a is sent the termC. Other ops, such as a trickle, select nobody.
    if ((op == XSIG_OP_REMOTE_SDP || op == XSIG_OP_REMOTE_SDP2) && session->p2pRole == 1 && !selected) {
        XSIG_LOGI("caller select peer [%s]-[%s]", senderId.c_str(), mit->second->name.c_str());
        xsignal_client_p2p_sel_peer(client, session, senderId);
        // The rtc's other peers were told the call was taken: they get nothing more from it.
        for (const auto& [id, r] : session->rtcs) {
            for (auto it = r->peers.begin(); it != r->peers.end();) {
                it = it->first == senderId ? std::next(it) : r->peers.erase(it);
            }
        }
    }
    std::shared_ptr<xsignal_stream> stream;
    int32_t result = 0;
    if (op == XSIG_OP_STREAM_CTRL) {
        JsonDocument doc;
        xsig_parse_json(doc, msg.arg.strValue.c_str());
        result = xsignal_process_onstreamctrl(client, session, doc, err);
    } else if (op == XSIG_OP_REMOTE_SDP2) {
        stream = checkAddStream(client, session, payload, streamId, senderId, err, "got-ansC", scratch);
    } else if (!streamId.empty()) {
        // The remaining ops only look for a known stream and do not create one.
        auto sit = session->streams.find(streamId);
        if (sit != session->streams.end()) stream = sit->second;
    }
    if (op != XSIG_OP_STREAM_CTRL && !session->closed) {
        recvCommon(client, payload, stream, rtc && client.rtcs.count(rtc->id) ? rtc : nullptr);
    }
    return result;
}

}  // namespace quorvel::xsig
