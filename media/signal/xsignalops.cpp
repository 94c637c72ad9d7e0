// The operations behind the host's requests.

#include "media/signal/xsignalops.h"

#include <atomic>
#include <cstdio>

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignaltsx.h"

namespace quorvel::xsig {

namespace {

// Carries out the host's requests: joining and leaving, publishing, subscribing, and passing in
// connection changes, local descriptions, candidates and statistics. Stream-control frames from
// the other side are applied here too. Requests find their session by connId or their rtc by
// rtcId; local descriptions and candidates then run through xsignal_client_check_send_rtc, which
// decides what can go out now. State transfers, events and notices can close an rtc or a session
// midway, so the methods hold shared pointers and ask alive() or session->closed before they go
// on.
std::atomic<long long> gRtcCounter{0};

void writeString(JsonWriter& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Looks in this session alone, while client.rtcs spans the sessions. xsignal_client_subscribe uses
// the difference to spot an id that belongs to another session.
std::shared_ptr<xsignal_rtcconn> sessionRtc(const xsignal_session& session, const std::string& rtcId) {
    auto it = session.rtcs.find(rtcId);
    return it == session.rtcs.end() ? nullptr : it->second;
}

// The pointer is compared as well as the id, because ids can come from the host or the peer: an
// rtc closed and made again under the same id is a different one.
bool alive(const xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc) {
    auto it = client.rtcs.find(rtc->id);
    return it != client.rtcs.end() && it->second == rtc;
}

// Passes on the result of the event. For the main publication a nonzero result makes the caller
// close the rtc; for the microphone event it is ignored.
int32_t rtcEvent(xsignal_client_st& client, const xsignal_session& session, int32_t id, const std::string& rtcId,
                 int64_t argInt) {
    xsignal_event ev;
    ev.id = id;
    ev.connId = session.connId();
    ev.argStr = rtcId;
    ev.argInt = argInt;
    return xsignal_client_raise_event(client, std::move(ev));
}

}  // namespace

std::string xsig_new_rtc_id() {
    // The first id gets 1. Relaxed order is enough, as the counter orders no other data and each
    // call still gets its own number.
    const long long counter = gRtcCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    char buffer[64];
    int c1 = generate_random_char();
    int c2 = generate_random_char();
    int c3 = generate_random_char();
    // The first id looks like "rtc-1-" followed by three random characters. Even a 19-digit
    // counter needs just 3+1+19+1+3 = 27 characters of the 64.
    int n = std::snprintf(buffer, sizeof(buffer), "%.*s-%lld-%c%c%c", 3, "rtc", counter, c1, c2, c3);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Starts a join. Once the connId is known, a refusal is both returned and raised as a join-result
// event. 0 means that the join was started, not that it succeeded, since the result of the state
// transfer is dropped.
int32_t xsignal_client_try_ticket(xsignal_client_st& client, const char* request, std::ostream& err) {
    XProtoInvoke head("tryTicket");
    // Reads the head first, to have a connId for the failure events. When even this fails there is
    // none to report under, so the code is just returned.
    if (head.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    const std::string connId = head.connId.strValue;
    // Returns the code it was given, whatever the event gives back.
    auto fail = [&](int32_t code) {
        xsignal_event ev;
        ev.id = XSIG_EV_JOIN_RESULT;
        ev.connId = connId;
        ev.argStr = get_error_string(code);
        ev.argInt = code;
        xsignal_client_raise_event(client, std::move(ev));
        return code;
    };
    if (client.netStatus == 0) {
        XSIG_LOGE("no-net when try conn[%s]", connId.c_str());
        return fail(XSIG_ERR_NO_NET);
    }
    // The connId is the key of the session table, so a second join under it is refused as long as
    // the first session is there.
    if (client.sessions.count(connId)) {
        XSIG_LOGE("already exist conn[%s]", connId.c_str());
        return fail(XSIG_ERR_ALREADY_JOIN);
    }
    auto session = xsignal_session::create(request, err);
    if (!session) return fail(XSIG_ERR_INVALID_TICKET);
    XSIG_LOGI("new session [%s]", connId.c_str());
    client.sessions.emplace(connId, session);
    // A negative pubtype joins without publishing.
    if (session->tryTicket.pubtype.intValue >= 0) {
        std::shared_ptr<xsignal_rtcconn> rtc;
        const int32_t status = xsignal_client_new_my_rtc(client, session, session->tryTicket, rtc,
                                                         session->isP2P() ? session->makeMainP2PRtcId() : "",
                                                         RTC_MODE_UNSET, false);
        if (status != 0) {
            // The publication the join asks for cannot be made (another session publishes, or its
            // connection did not open): the join fails with that code and leaves no session.
            XSIG_LOGE("join of conn[%s] refused: its publication failed with %d", connId.c_str(), status);
            fail(status);
            xsignal_client_close_session(client, session);
            return status;
        }
        // rtc is null when xsignal_client_new_my_rtc gave 0 without making one; the join then goes
        // on without a publication.
        if (rtc && alive(client, rtc)) session->tryTicket.rtcId.strValue = rtc->id;
    }
    // An event raised while publishing may have closed the session, and then there is no state
    // left to move.
    if (session->closed) return 0;
    xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_TRYTKT, "try-ticket");
    return 0;
}

// Creates and opens a publishing rtc. A result of 0 does not promise one: out stays null when the
// main publication exists in name but no longer publishes, so callers must test it. After a
// failure out is null too.
int32_t xsignal_client_new_my_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                  const XProtoRtcBase& fields, std::shared_ptr<xsignal_rtcconn>& out,
                                  const std::string& rtcId, rtc_mode_t mode, bool offerAllowed) {
    out.reset();
    const int32_t pubType = fields.pubtype.intValue;
    // Applies to pubType 0 alone. If the main rtc is gone or has a negative pubType, the call ends
    // with 0 and makes nothing; if it still publishes, in whichever session, the request is
    // refused. Types 1 and 2 pass.
    if (client.mainPubRtcId && pubType == 0) {
        auto it = client.rtcs.find(*client.mainPubRtcId);
        if (it == client.rtcs.end()) return 0;
        if (it->second->pubType < 0) {
            XSIG_LOGI("main pub rtc [%s] unpublished, no new rtc", it->first.c_str());
            return 0;
        }
        XSIG_LOGE("already publish but req by conn[%s]", session->connId().c_str());
        return XSIG_ERR_ALREADY_PUBLISH;
    }
    const std::string id = rtcId.empty() ? xsig_new_rtc_id() : rtcId;
    XSIG_LOGI("opened pub rtc [%s]", id.c_str());
    auto rtc = xsignal_client_new_rtc(client, session, id);
    rtc->pubType = pubType;
    rtc->pubName = fields.pubname.strValue;
    rtc->streamExt = fields.streamExt.strValue;
    rtc->useBackCamera = fields.useBackCamera.intValue != 0;
    rtc->vwidth = fields.vwidth.intValue;
    rtc->vheight = fields.vheight.intValue;
    rtc->extVideoSrc = fields.extVideoSrc.intValue != 0;
    rtc->maxVKbps = fields.maxVKbps.intValue;
    rtc->maxAKbps = fields.maxAKbps.intValue;
    rtc->mode = mode;
    // In a point-to-point session the stream id is derived from the rtc id, "abc" giving "abc-s";
    // xsignal_client_subscribe cuts the ending off again to find the rtc.
    if (session->isP2P()) rtc->pubStreamId = id + "-s";
    bool captureMic = false;
    // voff and aoff are "off" flags, so 0 and 1 mean video on and audio off. This type takes its
    // video from an external source and uses neither camera nor microphone, whatever the request
    // says.
    if (pubType == 1) {
        rtc->voff = 0;
        rtc->aoff = 1;
        rtc->extVideoSrc = true;
        rtc->captureCamera = false;
    } else {
        rtc->voff = fields.voff.intValue;
        rtc->aoff = fields.aoff.intValue;
        rtc->captureCamera = !rtc->extVideoSrc;
        captureMic = true;
    }
    // The client captures the microphone for one rtc at a time. A later one still opens, but with
    // its audio off.
    if (captureMic && client.audioCaptureTaken) {
        captureMic = false;
        rtc->aoff = 1;
    }
    rtc->captureMic = captureMic;
    if (captureMic) client.audioCaptureTaken = 1;

    const std::pair<std::string, int32_t>* best = nullptr;
    for (const auto& entry : session->vcodecs) {
        // The strict comparison lets the earlier entry win a tie. With VP8 at 2 and H264 at 2, VP8
        // stays best and no preference is set; with VP8 at 1 and H264 at 3, H264 is preferred. An
        // empty table leaves best null.
        if (!best || entry.second > best->second) best = &entry;
    }
    if (best && best->first != "VP8") rtc->prefVideoCodec = best->first;

    int32_t status = xsignal_client_open_rtc_offer(client, rtc, offerAllowed);
    if (status != 0) {
        xsignal_client_close_rtc(client, id);
        return status;
    }
    // The offer can succeed and the rtc still be closed by something it set off, so success is not
    // reported for a dead rtc.
    if (!alive(client, rtc)) return XSIG_ERR_UNKNOWN;
    // The events carry the pubtype of the session's ticket, which can differ from the pubType of
    // this rtc.
    const int64_t ticketPubType = session->tryTicket.pubtype.intValue;
    // The first rtc of type 0 or 2 becomes the client's main publication; type 1 does not. The id
    // is set before the event, so code run by the event already sees it.
    if (!client.mainPubRtcId && (pubType == 0 || pubType == 2)) {
        client.mainPubRtcId = id;
        status = rtcEvent(client, *session, XSIG_EV_RTC_MAIN_PUB, id, ticketPubType);
        if (status != 0) {
            XSIG_LOGE("fail to set my rtc [%s]", id.c_str());
            xsignal_client_close_rtc(client, id);
            return status;
        }
        if (!alive(client, rtc)) return XSIG_ERR_UNKNOWN;
    }
    if (rtc->captureMic) rtcEvent(client, *session, XSIG_EV_RTC_CAPTURE_MIC, id, ticketPubType);
    if (!alive(client, rtc)) return XSIG_ERR_UNKNOWN;
    // Set at the very end, so a caller gets no rtc that failed or was closed on the way.
    out = rtc;
    return 0;
}

// Ties the ids together in both directions: the subscription names its rtc and stream, and the rtc
// names its stream and subscription. A known subsrId gives back the old entry and leaves the rtc
// as it was. The reference points into session.subscriptions and ends with that entry.
xsignal_subscription& xsignal_client_new_subsr(xsignal_client_st&, xsignal_rtcconn& rtc, xsignal_session& session,
                                               const std::string& streamId, const std::string& subsrId) {
    auto it = session.subscriptions.find(subsrId);
    if (it != session.subscriptions.end()) {
        XSIG_LOGE("new subsr: exist subsr [%s]", subsrId.c_str());
        return it->second;
    }
    auto& subsr = session.subscriptions[subsrId];
    subsr.subsrId = subsrId;
    subsr.rtcId = rtc.id;
    subsr.streamId = streamId;
    // The rtc has room for one subscription, so binding another overwrites these two fields.
    rtc.subStreamId = streamId;
    rtc.subsrId = subsrId;
    return subsr;
}

// Binds a stream to an rtc. Outside point-to-point the subscription gets a new rtc named after
// subsrId. In a point-to-point session the rtc id comes from the stream id, and an rtc that
// already exists is shared. Whatever fails after the checks is undone at the end.
int32_t xsignal_client_subscribe(xsignal_client_st& client, const char* request, std::ostream& err) {
    XProtoSubscribe req;
    if (req.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = xsignal_client_get_session(client, req.connId.strValue);
    if (!session) {
        XSIG_LOGE("non-exist conn [%s]", req.connId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    const std::string& streamId = req.streamId.strValue;
    auto sit = session->streams.find(streamId);
    if (req.streamId.missing || sit == session->streams.end()) {
        XSIG_LOGE("non-exist stream [%s]", streamId.c_str());
        return XSIG_ERR_NON_EXIST_STREAM;
    }
    const std::string& subsrId = req.subsrId.strValue;
    auto existing = session->subscriptions.find(subsrId);
    // An id in use is refused even when it is bound to the very same stream.
    if (existing != session->subscriptions.end()) {
        XSIG_LOGE("already subsr, [%s] -> [%s], req by stream[%s]", subsrId.c_str(), existing->second.streamId.c_str(),
                  streamId.c_str());
        return XSIG_ERR_ALREADY_SUBSCRIBE;
    }
    // Holds the stream through the calls below, which may take it out of the session's table.
    auto stream = sit->second;
    std::string rtcId = subsrId;
    if (session->isP2P()) {
        // The peer's stream is its rtc id followed by "-s".
        if (streamId.size() <= 2 || streamId.compare(streamId.size() - 2, 2, "-s") != 0) {
            XSIG_LOGE("non-exist stream [%s]", streamId.c_str());
            return XSIG_ERR_NON_EXIST_STREAM;
        }
        rtcId = streamId.substr(0, streamId.size() - 2);
    }
    auto rtc = sessionRtc(*session, rtcId);
    bool created = false;
    if (!rtc && client.rtcs.count(rtcId)) {
        // The id names an rtc of another session: never bind a subscription across sessions.
        XSIG_LOGE("subsr id [%s] names an rtc of another conn", rtcId.c_str());
        return XSIG_ERR_ALREADY_SUBSCRIBE;
    }
    int32_t status = 0;
    if (rtc) {
        // An existing rtc is already open, so it is just bound and no new offer is made.
        xsignal_client_new_subsr(client, *rtc, *session, streamId, subsrId);
    } else {
        rtc = xsignal_client_new_rtc(client, session, rtcId);
        created = true;
        rtc->subStreamId = streamId;
        rtc->streamVer = stream->sver;
        // Both flags are 1 because this rtc was made to receive and sends no media of its own.
        rtc->voff = 1;
        rtc->aoff = 1;
        rtc->subVideo = req.subSVideo.intValue != 0;
        // Audio is left out in one case: a stream of type 2 while client.subsrAudioMix is 0.
        rtc->subAudio = !(stream->type == 2 && client.subsrAudioMix == 0);
        rtc->subSetupNotified = false;
        xsignal_client_new_subsr(client, *rtc, *session, streamId, subsrId);
        // Between peers the publisher has made the offer, so this side answers; towards the server
        // this side offers.
        rtc->mode = session->isP2P() ? RTC_MODE_ANSWER : RTC_MODE_OFFER;
        status = xsignal_client_open_rtc_offer(client, rtc, !session->isP2P());
        if (status == 0 && session->isP2P() && alive(client, rtc)) {
            rtc->cctx = stream->p2pCctx;
            // The candidates kept on the stream are moved out, so a later subscription does not
            // apply them again. They can be used just now, after the rtc has been opened.
            std::vector<std::string> cands = std::move(stream->p2pCands);
            stream->p2pCands.clear();
            xsignal_client_check_rtc_remote(client, rtc, nullptr, stream->p2pSdp, cands, "subscribe-answer");
        }
    }
    if (status == 0 && alive(client, rtc)) {
        xsignal_event ev;
        ev.id = XSIG_EV_BIND_SUBSR;
        ev.connId = session->connId();
        ev.argStr = rtc->id;
        ev.argInt = -1;
        ev.add("subsrId", subsrId).add("streamId", streamId);
        // The host can refuse the binding with a nonzero result, which leads to the undo below.
        status = xsignal_client_raise_event(client, std::move(ev));
        if (status != 0) XSIG_LOGE("fail to event subsr, rtc[%s], subsrId[%s]", rtc->id.c_str(), subsrId.c_str());
    } else if (status == 0) {
        status = XSIG_ERR_UNKNOWN;
    }
    if (status != 0) {
        xsig_close_subsr(client, *session, subsrId);
        // Closes the rtc just when this call made it. One that was there before may carry the
        // user's own publication and has to stay.
        if (created && alive(client, rtc)) xsignal_client_close_rtc(client, rtc->id);
    }
    return status;
}

// Ends a subscription. An rtc that does not publish has no use left and is terminated and closed;
// one that also publishes stays open, and the server is told with XSIG_OP_SUBSR_END that the
// receiving part is over.
int32_t xsignal_client_unsubscribe(xsignal_client_st& client, const std::string& connId, const std::string& subsrId) {
    auto session = xsignal_client_get_session(client, connId);
    if (!session) {
        XSIG_LOGE("non-exist conn [%s]", connId.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    auto it = session->subscriptions.find(subsrId);
    if (it == session->subscriptions.end()) {
        XSIG_LOGE("no subsr [%s], req by conn[%s]", subsrId.c_str(), connId.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    // Copied, because xsig_close_subsr below ends the entry the iterator points to.
    const std::string rtcId = it->second.rtcId;
    auto cit = client.rtcs.find(rtcId);
    if (cit == client.rtcs.end()) {
        XSIG_LOGE("non-exist rtc [%s]", rtcId.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    auto rtc = cit->second;
    if (rtc->subStreamId.empty()) {
        XSIG_LOGE("non-subcr rtc [%s]", rtcId.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    // The rtc was found in the client-wide table, so it must be shown to belong to the session
    // that asks.
    if (rtc->lockSession() != session) {
        XSIG_LOGE("non-subcr rtc [%s] for conn[%s]", rtcId.c_str(), connId.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    if (session->isP2P() && rtc->pubType >= 0) {
        // The shared rtc also publishes: nothing to cancel on its own, nothing changes.
        XSIG_LOGE("unsubscribe: p2p rtc [%s] publishes, refused", rtcId.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    xsig_close_subsr(client, *session, subsrId);
    // Closing the subscription may already have ended the rtc; then there is nothing left to tell.
    if (!alive(client, rtc)) return 0;
    if (rtc->pubType < 0) {
        // Sent before the close, while the rtc and its peers are still in place. The rtc is closed
        // whatever the send gives, and the caller gets the status of the send.
        int32_t status = xsignal_client_send_termc(client, session, rtc);
        xsignal_client_close_rtc(client, rtcId);
        return status;
    }
    XSIG_LOGI("myrtc: unsubsr [%s] -> [%s] -> [%s]", subsrId.c_str(), rtcId.c_str(), rtc->subStreamId.c_str());
    return xsignal_client_send_pubsub_common(client, session, rtc, XSIG_OP_SUBSR_END);
}

// Changes whether the subscription takes video. It creates neither an rtc nor a subscription, so
// both must exist already.
int32_t xsignal_client_update_subscribe(xsignal_client_st& client, const char* request, std::ostream& err) {
    XProtoSubscribe req;
    if (req.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = xsignal_client_get_session(client, req.connId.strValue);
    if (!session) {
        XSIG_LOGE("non-exist conn [%s]", req.connId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    if (req.streamId.missing || !session->streams.count(req.streamId.strValue)) {
        XSIG_LOGE("non-exist stream [%s]", req.streamId.strValue.c_str());
        return XSIG_ERR_NON_EXIST_STREAM;
    }
    auto it = session->subscriptions.find(req.subsrId.strValue);
    if (it == session->subscriptions.end()) {
        XSIG_LOGE("no subsr, subsrId[%s] -> streamId[%s]", req.subsrId.strValue.c_str(), req.streamId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    auto rtc = sessionRtc(*session, it->second.rtcId);
    if (!rtc) {
        XSIG_LOGE("no subsr rtc, subsrId[%s], rtcId[%s]", req.subsrId.strValue.c_str(), it->second.rtcId.c_str());
        return XSIG_ERR_NONE_EXIST_SUBSCRIBE;
    }
    rtc->subVideo = req.subSVideo.intValue != 0;
    // While the description has not gone out there is nothing to change on the server. The new
    // wish goes with the description, which it may even release: an rtc that wanted no media can
    // now be sent.
    if (!rtc->sdpSent) {
        xsignal_client_check_send_rtc(client, rtc, "upd-subsr");
        return 0;
    }
    if (rtc->subStreamId.empty()) return XSIG_ERR_UNKNOWN;
    return xsignal_client_send_pubsub_common(client, session, rtc, XSIG_OP_SUBSR_CHANGE);
}

// Starts leaving a session. *pending tells the caller that the exit is still under way; it is
// false on an error and when the session is already closed or closing.
int32_t xsignal_client_exit(xsignal_client_st& client, const std::string& connId, int32_t reason, bool* pending) {
    if (pending) *pending = false;
    auto session = xsignal_client_get_session(client, connId);
    if (!session) {
        XSIG_LOGE("exit: non-exist conn [%s]", connId.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    XSIG_LOGI("user exit, conn [%s], reason [%d]", connId.c_str(), reason);
    // A nonzero reason is turned into a code below the base: reason 5 becomes XSIG_ERR_REASON_BASE
    // - 5. Stored before the transfer, so the states it runs through can read it.
    session->exitReason = reason == 0 ? 0 : XSIG_ERR_REASON_BASE - reason;
    xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_USER_EXIT, "exit");
    // When the transfer closed the session at once, exitNotSent is the result.
    if (session->closed) return session->exitNotSent;
    if (pending) *pending = session->exitPending && session->state.id != XSESSION_STATE_CLOSING;
    return 0;
}

namespace {

// A copy to loop over, because a state transfer can close rtcs and change session.rtcs. Loops over
// it ask alive() before they use an element.
std::vector<std::shared_ptr<xsignal_rtcconn>> rtcsOf(const xsignal_session& session) {
    std::vector<std::shared_ptr<xsignal_rtcconn>> out;
    out.reserve(session.rtcs.size());
    for (const auto& [id, rtc] : session.rtcs) out.push_back(rtc);
    return out;
}

// Common path of a failed and a closed connection, which differ just in the origin text. The rtcs
// are moved first and the session last; if an rtc's transfer closes the session, the result is 0.
int32_t connDown(xsignal_client_st& client, const std::string& connId, const char* origin) {
    auto session = xsignal_client_get_session(client, connId);
    if (!session) {
        XSIG_LOGE("[%s]: non-exist session[%s]", origin, connId.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    XSIG_LOGI("[%s] -> [%s]", origin, connId.c_str());
    for (const auto& rtc : rtcsOf(*session)) {
        if (alive(client, rtc)) xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_CONN_DOWN, origin);
    }
    if (session->closed) return 0;
    return xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_CONN_DOWN, origin);
}

}  // namespace

// Counterpart of connDown in the same order: rtcs first, then the session. An rtc that an earlier
// transfer closed is skipped.
int32_t xsignal_client_conn_opened(xsignal_client_st& client, const std::string& connId) {
    auto session = xsignal_client_get_session(client, connId);
    if (!session) return XSIG_ERR_UNKNOWN;
    XSIG_LOGI("conn up [%s]", connId.c_str());
    for (const auto& rtc : rtcsOf(*session)) {
        if (alive(client, rtc)) xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_CONN_UP, "conn-opened");
    }
    if (session->closed) return 0;
    return xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_CONN_UP, "conn-opened");
}

int32_t xsignal_client_conn_failed(xsignal_client_st& client, const std::string& connId) {
    return connDown(client, connId, "conn-failed");
}

int32_t xsignal_client_conn_closed(xsignal_client_st& client, const std::string& connId) {
    return connDown(client, connId, "conn-closed");
}

// Stores the local description and lets xsignal_client_check_send_rtc decide whether it can go
// out. It may have to wait for the session to enter or, when subscribing, for a stream with media
// to receive.
int32_t xsignal_client_set_local_sdp_json(xsignal_client_st& client, const std::string& rtcId, const char* request,
                                          std::ostream& err) {
    auto rtc = xsignal_client_get_rtc(client, rtcId, false);
    if (!rtc) {
        XSIG_LOGE("set local sdp : can't find rtc [%s]", rtcId.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    if (rtc->localSdp.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    rtc->localSdpTime = xsig_now_ms();
    return xsignal_client_check_send_rtc(client, rtc, "set-local-sdp");
}

// Queues one local candidate and tries to send it. At the limit the new candidate is refused and
// those already waiting are kept.
int32_t xsignal_client_set_local_cand_json(xsignal_client_st& client, const std::string& rtcId,
                                           const std::string& cand) {
    auto rtc = xsignal_client_get_rtc(client, rtcId, false);
    if (!rtc) {
        XSIG_LOGE("set local cand : can't find rtc [%s]", rtcId.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    if (rtc->localCands.size() >= MAX_LOCAL_CANDS_PER_RTC) {
        XSIG_LOGE("set local cand : rtc [%s] holds %zu unsent candidates, refused", rtcId.c_str(),
                  rtc->localCands.size());
        return XSIG_ERR_UNKNOWN;
    }
    rtc->localCands.push_back(cand);
    auto session = rtc->lockSession();
    if (session && session->isP2P()) {
        std::vector<std::string> ids;
        // In a point-to-point session each known peer gets its own copy in its own queue, as peers
        // can be at different stages. The ids are gathered first because checking a peer may
        // change rtc->peers.
        for (auto& [id, peer] : rtc->peers) {
            peer.cands.push_back(cand);
            ids.push_back(id);
        }
        for (const auto& id : ids) {
            if (alive(client, rtc)) xsignal_client_p2p_check_peer(client, rtc, id);
        }
        return 0;
    }
    return xsignal_client_check_send_rtc(client, rtc, "set-local-cand");
}

// Sends whatever of an rtc is ready: first its description, once, as XSIG_OP_INITC, then waiting
// candidates as XSIG_OP_TRICKLE. Callers use it after a change that might have removed an
// obstacle; if something is still lacking it sends nothing and gives 0, and a later call tries
// again.
int32_t xsignal_client_check_send_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                      const char* origin) {
    auto session = rtc ? rtc->lockSession() : nullptr;
    if (!session || session->closed) return XSIG_ERR_UNKNOWN;
    if (!rtc->localSdpText().empty() && !rtc->sdpSent) {
        XSIG_LOGI("min info rtc [%s]", rtc->id.c_str());
        // The session hears that a description is ready and may change its state in response, so
        // the state is read after this call.
        int32_t status = xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_MIN_INFO, "check-rtc");
        if (status != 0) return status;
        if (!alive(client, rtc) || session->closed) return XSIG_ERR_UNKNOWN;
        bool send = session->state.id == XSESSION_STATE_ENTERED && !session->isP2P();
        if (send && !rtc->subStreamId.empty()) {
            auto sit = session->streams.find(rtc->subStreamId);
            if (sit == session->streams.end()) {
                send = false;
            } else {
                rtc->streamVer = sit->second->sver;
                // A subscribing rtc goes out if it wants audio, or wants video that the stream is
                // now sending. With subAudio false, subVideo true and voff 1 it is held; once voff
                // turns 0, the stream update calls this method again.
                send = rtc->subAudio || (rtc->subVideo && sit->second->voff == 0);
                if (send) {
                    XSIG_LOGI("check rtc sub with YES, origin=[%s], subsrSVer=[%d]", origin, rtc->streamVer);
                }
            }
        }
        if (send) {
            XSIG_LOGI("send initc origin=[%s], rtc=[%s]", origin, rtc->id.c_str());
            JsonBuffer buffer;
            JsonWriter writer(buffer);
            writer.StartObject();
            writer.Key("op");
            writer.Int(XSIG_OP_INITC);
            xsignal_client_write_rtc_field(client, rtc, writer);
            // Set before the send, so a call of this method from within the send does not write a
            // second INITC.
            rtc->sdpSent = true;
            status = xsignal_client_send_tsx(client, session, writer, buffer, true);
            if (status != 0) return status;
        }
    }
    if (!alive(client, rtc)) return XSIG_ERR_UNKNOWN;
    if (session->isP2P()) return xsignal_client_p2p_check_rtc(client, rtc);
    // Candidates wait until the description has been sent, as they refer to an rtc the server must
    // know. Both can go out in one call, since sdpSent may just have been set above.
    if (!rtc->localCands.empty() && session->state.id == XSESSION_STATE_ENTERED && rtc->sdpSent) {
        XSIG_LOGI("send tcklc origin=[%s], rtc=[%s]", origin, rtc->id.c_str());
        // Without a session id the candidates stay in localCands and the result is still 0.
        if (!session->sessId.empty()) {
            JsonBuffer buffer;
            JsonWriter writer(buffer);
            writer.StartObject();
            writer.Key("op");
            writer.Int(XSIG_OP_TRICKLE);
            writeString(writer, "rtcId", rtc->id);
            xsignal_client_write_cands_field(rtc->localCands, writer);
            return xsignal_client_send_tsx(client, session, writer, buffer, true);
        }
    }
    return 0;
}

// Tells the other side that the rtc ends. It does not close the rtc; xsignal_client_unsubscribe
// does that after this call.
int32_t xsignal_client_send_termc(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                  const std::shared_ptr<xsignal_rtcconn>& rtc) {
    if (!session || !rtc) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(XSIG_OP_TERMC);
    writeString(writer, "rtcId", rtc->id);
    if (session->isP2P()) {
        // The object is closed here because the peers get the finished text.
        // xsignal_client_send_tsx is handed the writer with the object still open.
        writer.EndObject();
        return xsignal_client_p2p_send_to_peers(client, rtc, std::string(buffer.GetString(), buffer.GetSize()));
    }
    return xsignal_client_send_tsx(client, session, writer, buffer, true);
}

// Builds the frame for both XSIG_OP_SUBSR_CHANGE and XSIG_OP_SUBSR_END.
int32_t xsignal_client_send_pubsub_common(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                          const std::shared_ptr<xsignal_rtcconn>& rtc, int32_t op) {
    if (!session || !rtc) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(op);
    writeString(writer, "rtcId", rtc->id);
    if (!rtc->subStreamId.empty()) {
        writeString(writer, "subSId", rtc->subStreamId);
        // The two flags are written just when off: a subscription without video carries
        // "subSVideo": false and no "subSAudio".
        if (!rtc->subVideo) {
            writer.Key("subSVideo");
            writer.Bool(false);
        }
        if (!rtc->subAudio) {
            writer.Key("subSAudio");
            writer.Bool(false);
        }
    }
    return xsignal_client_send_tsx(client, session, writer, buffer, true);
}

namespace {

// The stream-control update of an rtc with its current values: to every peer in a point-to-point
// session (0 whatever those sends give), else as a transaction; a send the host took records the
// values as told, a refused one gives XSIG_ERR_NOT_CONNECTED.
int32_t sendRtcState(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                     const std::shared_ptr<xsignal_rtcconn>& rtc) {
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(XSIG_OP_STREAM_CTRL);
    writeString(writer, "rtcId", rtc->id);
    writer.Key("voff");
    writer.Int(rtc->voff);
    writer.Key("aoff");
    writer.Int(rtc->aoff);
    if (session->isP2P()) {
        writeString(writer, "streamId", rtc->pubStreamId);
        writer.EndObject();
        xsignal_client_p2p_send_to_peers(client, rtc, std::string(buffer.GetString(), buffer.GetSize()));
        return 0;
    }
    // Copied before the send, which may lead to code that changes the rtc. What is recorded as
    // told must be what the frame said.
    const int32_t voff = rtc->voff;
    const int32_t aoff = rtc->aoff;
    int32_t status = xsignal_client_send_tsx(client, session, writer, buffer, true);
    if (status != 0) {
        XSIG_LOGE("rtc update not sent (%d), rtc [%s]: told once the session has re-entered", status, rtc->id.c_str());
        // toldVoff and toldAoff keep their old values, so xsignal_client_send_changed_rtc_states
        // still sees the difference.
        return XSIG_ERR_NOT_CONNECTED;
    }
    rtc->toldVoff = voff;
    rtc->toldAoff = aoff;
    return 0;
}

}  // namespace

// Stores the new flags first and sends them after. XSIG_ERR_NOT_CONNECTED therefore does not mean
// that the change is lost: the rtc keeps the values. A field missing from the request leaves its
// flag alone.
int32_t xsignal_client_update_rtc(xsignal_client_st& client, const char* request, std::ostream& err) {
    XProtoRtcReq req("rtcupd");
    if (req.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    auto rtc = xsignal_client_get_rtc(client, req.rtcId.strValue, false);
    if (!rtc) {
        XSIG_LOGE("rtc update: non-exist rtc [%s]", req.rtcId.strValue.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    if (!req.voff.missing) rtc->voff = req.voff.intValue;
    if (!req.aoff.missing) rtc->aoff = req.aoff.intValue;
    auto session = rtc->lockSession();
    if (!session) return 0;
    if (!session->isP2P() && session->state.id != XSESSION_STATE_ENTERED) {
        // No socket the server listens on: the session tells it once it has re-entered.
        XSIG_LOGI("rtc update held, rtc [%s], conn [%s] is %s", rtc->id.c_str(), session->connId().c_str(),
                  session->state.name);
        return XSIG_ERR_NOT_CONNECTED;
    }
    return sendRtcState(client, session, rtc);
}

// Catches up on flags that changed while they could not be sent. Just the end result counts: told
// voff 0, set to 1 and back to 0 meanwhile, sends nothing. Point-to-point sessions are left out
// because sendRtcState records no told values for them.
void xsignal_client_send_changed_rtc_states(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session) {
    if (!session || session->isP2P()) return;
    std::vector<std::shared_ptr<xsignal_rtcconn>> changed;
    for (const auto& [id, rtc] : session->rtcs) {
        // An rtc whose description has not gone out yet gives its values with it.
        if (rtc->pubType < 0 || !rtc->sdpSent) continue;
        if (rtc->voff != rtc->toldVoff || rtc->aoff != rtc->toldAoff) changed.push_back(rtc);
    }
    for (const auto& rtc : changed) {
        // Asked again for each rtc, since the send before may have cost the session its entered
        // state. The rtcs left over still differ from their told values and are found by the next
        // call.
        if (session->closed || session->state.id != XSESSION_STATE_ENTERED) return;
        if (!alive(client, rtc)) continue;
        XSIG_LOGI("re-entered: rtc [%s] tells its state voff=%d aoff=%d", rtc->id.c_str(), rtc->voff, rtc->aoff);
        sendRtcState(client, session, rtc);
    }
}

// Applies a stream-control frame to the mirrored stream, brings the subscribing rtcs up to its
// version, asks the server for the conference state if something was missed, and raises the update
// event last. A field missing from the frame keeps its old value.
int32_t xsignal_process_onstreamctrl(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                     const JsonValue& message, std::ostream& err) {
    XProtoStreamCtrl msg;
    if (msg.parse(message, err) != 0) return XSIG_ERR_UNKNOWN;
    auto sit = session->streams.find(msg.streamId.strValue);
    if (sit == session->streams.end()) {
        std::string text = "onstreamctrl: non-exist stream[" + msg.streamId.strValue + "]";
        XSIG_LOGE("%s", text.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    auto stream = sit->second;
    if (!msg.voff.missing) stream->voff = msg.voff.intValue;
    if (!msg.aoff.missing) stream->aoff = msg.aoff.intValue;
    if (!msg.sver.missing) stream->sver = msg.sver.intValue;
    bool outOfStep = false;
    std::vector<std::string> rtcIds;
    for (const auto& [id, subsr] : session->subscriptions) {
        if (subsr.streamId == stream->id) rtcIds.push_back(subsr.rtcId);
    }
    for (const auto& rtcId : rtcIds) {
        auto rtc = sessionRtc(*session, rtcId);
        if (!rtc) continue;
        // A stream that starts sending may release a held rtc. That path also sets rtc->streamVer
        // to the current version, so the difference below is then 0.
        xsignal_client_check_send_rtc(client, rtc, "on-stream-ctrl");
        // A step of 0 or 1 is in sequence. From version 4, a frame with 5 is taken; 7 gives 3 and
        // 3 gives -1, both out of step. The 64-bit difference cannot overflow for two 32-bit
        // versions.
        const int64_t diff = static_cast<int64_t>(stream->sver) - rtc->streamVer;
        if (diff == 0 || diff == 1) {
            rtc->streamVer = stream->sver;
        } else {
            outOfStep = true;
        }
    }
    if (session->closed) return XSIG_ERR_UNKNOWN;
    // A frame without cver counts as -1, which leads to a request unless the session's own number
    // is -1 as well.
    const int32_t cver = msg.cver.missing ? -1 : msg.cver.intValue;
    if (outOfStep || cver != session->cver) xsignal_client_send_getc_common(client, session, XSIG_OP_GETC);
    return xsignal_client_stream_event(client, *session, XSIG_EV_STREAM_UPDATE, *stream);
}

// Gives the notices that publishing or subscribing is set up, once each, as soon as the connection
// type is known. One rtc can do both, so the two parts are tested separately.
void xsignal_client_check_rtc_setup(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc) {
    auto session = rtc ? rtc->lockSession() : nullptr;
    if (!session || session->closed) return;
    if (rtc->pubType >= 0 && !rtc->pubSetupNotified && !rtc->connType.empty()) {
        // Set before the notice, so a call from within it does not give the notice twice.
        rtc->pubSetupNotified = true;
        xsignal_client_notice(client, *session, XSIG_NOTICE_PUB_SETUP, rtc->id, rtc->pubStreamId, rtc->connType);
        if (session->closed || !alive(client, rtc)) return;
        if (session->ticket.type.strValue == "live" && rtc->pubType == 2) {
            std::string streamId;
            // Looks for a subscribed stream of type 2, which a live session drops once the user's
            // own type 2 publication is up. The id is copied and the loop left before
            // unsubscribing, because that erases from the map being walked.
            for (const auto& [id, subsr] : session->subscriptions) {
                auto sit = session->streams.find(subsr.streamId);
                if (sit != session->streams.end() && sit->second->type == 2) {
                    streamId = sit->first;
                    break;
                }
            }
            // The automatic subscription of a live session uses the stream id as its id.
            if (!streamId.empty()) xsignal_client_unsubscribe(client, session->connId(), streamId);
            if (session->closed || !alive(client, rtc)) return;
        }
    }
    if (!rtc->subsrId.empty() && !rtc->subSetupNotified && !rtc->connType.empty()) {
        rtc->subSetupNotified = true;
        xsignal_client_notice(client, *session, XSIG_NOTICE_SUB_SETUP, rtc->subStreamId, rtc->subsrId, rtc->connType);
    }
}

// Takes in one statistics report. The first one with a connection type after ICE has connected
// completes the setup; each report that gets past the setup also feeds the quality check, which
// may lead to a notice.
int32_t xsignal_client_rtc_stati(xsignal_client_st& client, const XProtoInvokeRtcStati& report, int64_t now) {
    auto rtc = xsignal_client_get_rtc(client, report.rtcId.strValue, false);
    if (!rtc) {
        XSIG_LOGE("rtc_stati : can't find rtc [%s]", report.rtcId.strValue.c_str());
        return XSIG_ERR_UNKNOWN;
    }
    if (rtc->iceConnected && rtc->connType.empty()) {
        // If the report has no type yet, connType stays empty and the next report tries again.
        rtc->connType = report.conntype.strValue;
        xsignal_client_check_rtc_setup(client, rtc);
        if (!alive(client, rtc)) return 0;
    }
    auto session = rtc->lockSession();
    if (!session || session->closed) return 0;
    auto& q = rtc->quality;
    // Loss is judged just for media that should be flowing: the local side needs a published
    // stream with the flag at 0, the remote side a subscribed stream that is still in the table
    // and not switched off.
    const bool publishes = !rtc->pubStreamId.empty();
    q.checkLocalVideo = publishes && rtc->voff == 0;
    q.checkLocalAudio = publishes && rtc->aoff == 0;
    q.checkRemoteVideo = q.checkRemoteAudio = false;
    if (!rtc->subsrId.empty()) {
        auto sit = session->streams.find(rtc->subStreamId);
        if (sit != session->streams.end()) {
            q.checkRemoteVideo = sit->second->voff == 0;
            q.checkRemoteAudio = sit->second->aoff == 0;
        }
    }
    // A null result means that no notice is due; otherwise the text is handed on as the last part
    // of the notice.
    const char* due = q.update(now, report.rtt.intValue, report.llostratev.intValue, report.llostratea.intValue,
                               report.rlostratev.intValue, report.rlostratea.intValue);
    if (due) xsignal_client_notice(client, *session, XSIG_NOTICE_POOR_QUALITY, "poor-quality", due);
    return 0;
}

}  // namespace quorvel::xsig
