// Handling of every text frame the server sends: answers to the client's transactions and the
// server's own requests.

#include <cstring>
#include <sstream>

#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignalops.h"
#include "media/signal/xsignaltsx.h"

namespace quorvel::xsig {

namespace {

void logFrame(const char* text, size_t length) { xsig_log_frame("signal msg: <== ", text, length); }

// An absent key and a non-object both give null, while a member holding JSON null is returned as a
// value; textMember is the one that treats that as absent.
const JsonValue* member(const JsonValue& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// A text member; a present member of another type is logged and counts as absent.
const JsonValue* textMember(const JsonValue& object, const char* key) {
    const JsonValue* v = member(object, key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsString()) {
        XSIG_LOGE("field [%s] is not text (type %d), skipped", key, static_cast<int>(v->GetType()));
        return nullptr;
    }
    return v;
}

std::string str(const JsonValue& v) { return std::string(v.GetString(), v.GetStringLength()); }

void bindPubEvent(xsignal_client_st& client, const xsignal_session& session, const xsignal_rtcconn& rtc, int32_t id) {
    xsignal_event ev;
    ev.id = id;
    ev.connId = session.connId();
    ev.argStr = rtc.id;
    ev.argInt = 1;
    ev.add("rtcId", rtc.id).add("csrc", rtc.csrc);
    if (!rtc.pubStreamId.empty()) ev.add("pubStreamId", rtc.pubStreamId);
    xsignal_client_raise_event(client, std::move(ev));
}

// The publish part of an enter or initC answer: the request's rtc takes the stream id and csrc.
void applyPubAnswer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                    const JsonValue& request, const JsonValue& answer, const char* what) {
    // Which rtc was published is read from the stored request, not from the answer; a request
    // without pubS published nothing, so there is nothing to bind.
    if (!member(request, "pubS")) return;
    const JsonValue* rtcId = textMember(request, "rtcId");
    if (!rtcId) return;
    auto it = session->rtcs.find(str(*rtcId));
    if (it == session->rtcs.end()) return;
    // A reference of its own keeps the rtc alive even if the event raised below leads to its
    // removal from the session.
    auto rtc = it->second;
    if (const JsonValue* sid = textMember(answer, "streamId")) {
        XSIG_LOGI("%s rsp pubStreamId: [%s]->[%s]", what, rtc->pubStreamId.c_str(), sid->GetString());
        rtc->pubStreamId = str(*sid);
    }
    if (const JsonValue* csrc = member(answer, "csrc"); csrc && csrc->IsInt64()) {
        XSIG_LOGI("%s rsp csrc: [%s]->[%lld]", what, rtc->id.c_str(), static_cast<long long>(csrc->GetInt64()));
        rtc->csrc = csrc->GetInt64();
    }
    // The event goes out even when the answer gave neither stream id nor csrc; it then carries the
    // values the rtc already had.
    bindPubEvent(client, *session, *rtc, XSIG_EV_BIND_PUB);
}

void endPassively(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, int32_t code) {
    xsignal_passive_exit(client, session, code);
    xsignal_client_close_session(client, session);
}

// Completes a join or a re-enter. Parse errors, a non-zero result and a bad codec list all end in
// the block at the bottom, which fails the state machine with one code. On success the order is:
// ids and role, state change, own rtcs, merge of members and streams, then what the rtcs have to
// send. Events raised on the way may close the session, hence the repeated tests of closed.
void enterAnswer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, xsignal_tsx& tsx,
                 const JsonValue& frame, std::ostringstream& err) {
    if (session->state.id == XSESSION_STATE_CLOSING) {
        // The user left before the answer came: the exit is out, and the conference the answer
        // describes is not mirrored.
        XSIG_LOGI("enter rsp ignored, conn [%s] is closing", session->connId().c_str());
        return;
    }
    XProtoEnterRsp rsp;
    int32_t code = 0;
    if (rsp.parse(frame, err) != 0) {
        code = XSIG_ERR_UNKNOWN;
    } else if (rsp.result.intValue != 0) {
        code = rsp.result.intValue;
        XSIG_LOGE("enter fail !!!, result=%d", code);
    }
    if (code == 0) {
        session->sessId = rsp.sessId.strValue;
        session->memId = rsp.memId.strValue;
        session->role = rsp.role.missing ? -1 : rsp.role.intValue;
        applyPubAnswer(client, session, tsx.requestDoc(), frame, "enter");
        if (!rsp.vcodes.missing && xsignal_client_parse_vcodecs("session", rsp.vcodes.found, session->vcodecs) != 0) {
            err << "enter rsp: bad vcodes";
            // The codec list is checked after ids and role were taken over; a failure here still
            // turns the whole enter into a failed one.
            code = XSIG_ERR_UNKNOWN;
        }
    }
    if (code == 0) {
        XSIG_LOGI("enter rsp OK, conn [%s]", session->connId().c_str());
        // The role is set once, while it is still unknown: an empty member list makes us the
        // caller (1), a list with one member already there makes us the callee (2). A re-enter
        // finds the role set and keeps it.
        if (session->isP2P() && session->p2pRole == 0) {
            const bool caller = !rsp.mems.found || rsp.mems.found->Empty();
            session->p2pRole = caller ? 1 : 2;
            XSIG_LOGI("enter rsp set p2p role [%s]", caller ? "caller" : "callee");
        }
        if (!rsp.rtcCfg.missing && rsp.rtcCfg.found->IsString()) session->rtcCfg = rsp.rtcCfg.strValue;
        xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_ENTER_RSP_OK, "enter-rsp");
        // Re-entered only to send the exit: nothing of the conference is taken in.
        if (session->closed || session->state.id != XSESSION_STATE_ENTERED) return;
        // A copy of the list is walked because a state transfer can remove rtcs from the session;
        // the test against client.rtcs then skips those already closed.
        std::vector<std::shared_ptr<xsignal_rtcconn>> rtcs;
        for (const auto& [id, rtc] : session->rtcs) rtcs.push_back(rtc);
        for (const auto& rtc : rtcs) {
            if (client.rtcs.count(rtc->id)) {
                xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_ENTER_RSP_OK, "enter-rsp");
            }
        }
        if (session->closed) return;
        // What changed of the own publications while the server could not be told (the socket was
        // lost, or the enter was not answered yet) reaches it now.
        xsignal_client_send_changed_rtc_states(client, session);
        if (session->closed) return;
        if (xsignal_client_parse_and_merge(client, session, rsp.mems.found, rsp.streams.found, rsp.cver.intValue, err) ==
                0 &&
            !session->closed && xsignal_client_process_recv_common(client, session, frame, err) == 0) {
            rtcs.clear();
            for (const auto& [id, rtc] : session->rtcs) rtcs.push_back(rtc);
            for (const auto& rtc : rtcs) {
                if (session->closed) break;
                if (client.rtcs.count(rtc->id)) xsignal_client_check_send_rtc(client, rtc, "rsp-enter");
            }
        }
        return;
    }
    const std::string text = err.str();
    if (!text.empty()) XSIG_LOGE("%s", text.c_str());
    // The text was logged just above and is emptied so that finish in xsignal_client_recv_string
    // does not log it a second time.
    err.str("");
    // Stored before the transfer, so that the code is in the session when the failure is
    // processed.
    session->joinResult = code;
    XSIG_LOGI("enter rsp fail, conn [%s]", session->connId().c_str());
    xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_ENTER_RSP_FAIL, "enter-rsp");
}

// The session mirrors the conference only while entered. Once the user asked to leave, the
// session is cleaned at once and waits for the exit answer: a state answer or a member push that
// crossed the exit request on the wire describes a conference the user has left, and merging it
// would announce its members and streams again.
bool mirrorsConference(const xsignal_session& session, const char* what) {
    if (session.state.id == XSESSION_STATE_ENTERED) return true;
    XSIG_LOGI("%s ignored, conn [%s] is %s", what, session.connId().c_str(), session.state.name);
    return false;
}

// Serves keep-alive answers as well as getC answers, so either kind can refresh the mirrored state
// or, with a non-zero result, end the session with that code.
void getcAnswer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, const JsonValue& frame,
                std::ostream& err) {
    if (!mirrorsConference(*session, "state rsp")) return;
    XProtoGetCRsp rsp;
    if (rsp.parse(frame, err) != 0) return;
    if (rsp.result.intValue != 0) {
        XSIG_LOGE("getC fail !!!, result=%d", rsp.result.intValue);
        endPassively(client, session, rsp.result.intValue);
        return;
    }
    xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_UP_STATE, "getc-rsp");
    if (session->closed) return;
    // A merge needs both lists; an answer that lacks one of them leaves members and streams as
    // they are.
    if (!rsp.mems.missing && !rsp.streams.missing) {
        XSIG_LOGI("there is mems and streams in rsp");
        xsignal_client_parse_and_merge(client, session, rsp.mems.found, rsp.streams.found, rsp.cver.intValue, err);
    }
}

// Matches an answer to its request. The answer's own op only says that it is an answer, so the
// kind comes from the stored request; one without an integer op gives -1 and falls to the default.
// Once the transaction is found the status is 0, and trouble further down shows only in the log.
int32_t handleAnswer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                     const std::string& tsxId, const JsonValue& frame, const char* text, size_t length,
                     std::ostringstream& err) {
    auto tsx = xsignal_session_take_tsx(*session, tsxId, err);
    if (!tsx) return XSIG_ERR_UNKNOWN;
    logFrame(text, length);
    switch (tsx->requestOp()) {
        case XSIG_OP_KEEPALIVE:
            // Updated before the result is looked at: an answer that reports an error still shows
            // that the connection carries traffic.
            session->lastKeepAlive = xsig_now_ms();
            getcAnswer(client, session, frame, err);
            break;
        case XSIG_OP_GETC:
            getcAnswer(client, session, frame, err);
            break;
        case XSIG_OP_INITC: {
            XProtoInitCRsp rsp;
            if (rsp.parse(frame, err) != 0) break;
            if (rsp.result.intValue != 0) {
                XSIG_LOGE("rsp initC fail !!!, result=%d", rsp.result.intValue);
                break;
            }
            applyPubAnswer(client, session, tsx->requestDoc(), frame, "initC");
            // The bind event raised by applyPubAnswer can lead to the session being closed, so
            // this is tested before the SDP is applied.
            if (!session->closed) xsignal_client_process_recv_common(client, session, frame, err);
            break;
        }
        case XSIG_OP_REMOTE_SDP:
        case XSIG_OP_TRICKLE:
        case XSIG_OP_REMOTE_SDP2:
            xsignal_client_process_recv_common(client, session, frame, err);
            break;
        case XSIG_OP_ENTER:
            enterAnswer(client, session, *tsx, frame, err);
            break;
        case XSIG_OP_EXITC:
            XSIG_LOGI("exitC rsp, conn [%s]", session->connId().c_str());
            xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_EXIT_RSP, "exit-rsp");
            XSIG_LOGI("exitC done");
            break;
        default:
            break;
    }
    return 0;
}

// The rtc is not ended here: the one accepted endReason, 21, asks for a change of codec. The first
// entry of useVCodes becomes the preferred codec and the rtc is opened for a new offer; from a
// list of H264 and VP8 it takes H264 and does not look at VP8. Other reasons are refused with an
// error.
int32_t onTermC(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, const JsonValue& frame,
                std::ostream& err) {
    XProtoOnTermC msg;
    if (msg.parse(frame, err) != 0) return XSIG_ERR_UNKNOWN;
    auto it = session->rtcs.find(msg.rtcId.strValue);
    if (it == session->rtcs.end()) {
        err << "ontermc: non-exist rtc [" << msg.rtcId.strValue << "]";
        return XSIG_ERR_UNKNOWN;
    }
    if (msg.endReason.intValue != 21) {
        err << "ontermc: unknown endReason " << msg.endReason.intValue;
        return XSIG_ERR_UNKNOWN;
    }
    if (msg.useVCodes.missing) {
        err << "ontermc: change codec but no useVCodes field";
        return XSIG_ERR_UNKNOWN;
    }
    const JsonValue& codes = *msg.useVCodes.found;
    if (codes.Empty()) {
        err << "ontermc: change codec but empty useVCodes";
        return XSIG_ERR_UNKNOWN;
    }
    if (!codes[0].IsString()) {
        err << "ontermc: useVCodes holds no text";
        return XSIG_ERR_UNKNOWN;
    }
    auto rtc = it->second;
    rtc->prefVideoCodec = str(codes[0]);
    XSIG_LOGI("ontermc: change codec, rtc=[%s], codec=[%s]", rtc->id.c_str(), rtc->prefVideoCodec.c_str());
    xsignal_client_open_rtc_offer(client, rtc, true);
    return 0;
}

// Maps a published stream id back to the rtc that publishes it and raises one event with the
// control values for the host.
int32_t cameraCtrl(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, const std::string& arg,
                   std::ostream& err) {
    XProtoOnCameraCtrl ctrl;
    if (ctrl.parse(arg.c_str(), err) != 0) return XSIG_ERR_UNKNOWN;
    std::shared_ptr<xsignal_rtcconn> rtc;
    for (const auto& [id, candidate] : session->rtcs) {
        // An rtc that was given no stream id yet holds an empty one; skipping it keeps an empty
        // streamId in the command from matching it.
        if (!candidate->pubStreamId.empty() && candidate->pubStreamId == ctrl.streamId.strValue) {
            rtc = candidate;
            break;
        }
    }
    if (!rtc) {
        err << "onremotectrl: non-exist rtc of pub stream[" << ctrl.streamId.strValue << "]";
        return XSIG_ERR_UNKNOWN;
    }
    const XProtoField* values[] = {&ctrl.focus, &ctrl.expo, &ctrl.zoom, &ctrl.pic, &ctrl.frz, &ctrl.tor};
    bool any = false;
    // At least one of these six has to be 0 or more. A zoom of 2 with the rest at -1 passes; x and
    // y alone do not count, as they are not among the six.
    for (const auto* v : values) any = any || v->intValue >= 0;
    if (!any) {
        XSIG_LOGE("unsupported camera ctrl");
        return XSIG_ERR_UNSUPPORTED;
    }
    xsignal_event ev;
    ev.id = XSIG_EV_CAMERA_CTRL;
    ev.connId = session->connId();
    ev.argStr = rtc->id;
    ev.argInt = static_cast<int64_t>(rtc->id.size());
    ev.add("rtcId", rtc->id);
    // Negative values go into the event too, so the host sees the command as it was parsed.
    const XProtoField* all[] = {&ctrl.x, &ctrl.y, &ctrl.focus, &ctrl.expo, &ctrl.zoom, &ctrl.pic, &ctrl.frz, &ctrl.tor};
    for (const auto* v : all) ev.add(v->name, static_cast<int64_t>(v->intValue));
    return xsignal_client_raise_event(client, std::move(ev));
}

// Relayed control (1002) and custom message (1003). `answerAlways` is set for the cases that
// are answered whatever the result.
int32_t onRemote(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, int32_t op,
                 const JsonValue& frame, std::ostream& err, bool& answerAlways) {
    // Every path that ends inside this client sets answerAlways. The two notice paths leave it
    // unset, so with a result of 0 the request stays unanswered here, and the host gets the tsxId
    // along with the notice.
    XProtoOnRemoteCtrl msg;
    if (msg.parse(frame, err) != 0) {
        answerAlways = true;
        return XSIG_ERR_UNKNOWN;
    }
    // The sender must be a member of this session before anything of it reaches the host.
    if (!session->members.count(msg.memId.strValue)) {
        err << "onremote: sender [" << msg.memId.strValue << "] is no member of conn [" << session->connId() << "]";
        answerAlways = true;
        return XSIG_ERR_UNKNOWN;
    }
    if (op == XSIG_OP_REMOTE_CUSTOM) {
        return xsignal_client_notice(client, *session, XSIG_NOTICE_CUSTOM_MSG, msg.arg.strValue, msg.memId.strValue,
                                     msg.tsxId.strValue);
    }
    XProtoOP2 op2("op2");
    // Only op2 is read here, to sort out camera controls (20); other controls reach the host with
    // their text unchanged.
    if (op2.parse(msg.arg.strValue.c_str(), err) != 0) {
        answerAlways = true;
        return XSIG_ERR_UNKNOWN;
    }
    if (op2.op2.intValue == 20) {
        answerAlways = true;
        return cameraCtrl(client, session, msg.arg.strValue, err);
    }
    return xsignal_client_notice(client, *session, XSIG_NOTICE_CTRL_MSG, msg.arg.strValue, msg.memId.strValue,
                                 msg.tsxId.strValue);
}

// Pushes about members entering or leaving, like the refresh ops, end in a getC: rather than
// patching its mirror from the push alone, the client asks for the state and merges the answer.
int32_t handleRequest(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session, int32_t op,
                      const JsonValue& frame, std::ostream& err, bool& answerAlways) {
    switch (op) {
        case XSIG_OP_REMOTE_SDP:
        case XSIG_OP_REMOTE_SDP2:
            return xsignal_client_process_recv_common(client, session, frame, err);
        case XSIG_OP_TERMC:
            return onTermC(client, session, frame, err);
        case XSIG_OP_ON_ENTER: {
            XProtoOnEnter msg;
            if (msg.parse(frame, err) != 0) return XSIG_ERR_UNKNOWN;
            if (!mirrorsConference(*session, "member enter")) return 0;
            auto mem = xsignal_client_parse_mem(*msg.mem.found, err);
            if (mem && xsignal_client_check_add_member(client, *session, mem)) {
                xsignal_client_p2p_add_member(client, session, *mem);
            }
            // Dealing with the new peer can send messages and raise events that close the session;
            // then no state is asked for.
            if (session->closed) return 0;
            return xsignal_client_send_getc_common(client, session, XSIG_OP_GETC);
        }
        case XSIG_OP_ON_EXIT: {
            XProtoOnExit msg;
            if (msg.parse(frame, err) != 0) return XSIG_ERR_UNKNOWN;
            // Reasons are moved below XSIG_ERR_REASON_BASE: missing or 0 gives 0, reason 5 gives
            // the base minus 5.
            const int32_t code = (msg.reason.missing || msg.reason.intValue == 0) ? 0
                                                                                  : XSIG_ERR_REASON_BASE - msg.reason.intValue;
            if (msg.memId.strValue == session->memId) {
                endPassively(client, session, code);
                return 0;
            }
            auto it = session->members.find(msg.memId.strValue);
            if (it == session->members.end()) return 0;
            // The member is not erased here. It stays in the map with its reason noted, and the
            // state requested next settles who is left.
            it->second->exitReason = code;
            return xsignal_client_send_getc_common(client, session, XSIG_OP_GETC);
        }
        case XSIG_OP_REFRESH:
        case XSIG_OP_UNPUB_OR_REFRESH:
            return xsignal_client_send_getc_common(client, session, XSIG_OP_GETC);
        case XSIG_OP_STREAM_CTRL:
            return xsignal_process_onstreamctrl(client, session, frame, err);
        case XSIG_OP_ON_UPDATE_ROLE: {
            XProtoOnUpdateRole msg;
            if (msg.parse(frame, err) != 0) return XSIG_ERR_UNKNOWN;
            session->role = msg.role.missing ? -1 : msg.role.intValue;
            xsignal_event ev;
            ev.id = XSIG_EV_ROLE_CHANGED;
            ev.connId = session->connId();
            ev.add("role", static_cast<int64_t>(session->role));
            return xsignal_client_raise_event(client, std::move(ev));
        }
        case XSIG_OP_REMOTE_CTRL:
        case XSIG_OP_REMOTE_CUSTOM:
            return onRemote(client, session, op, frame, err, answerAlways);
        case XSIG_OP_REMOTE_P2P:
            return xsignal_process_p2p_msg(client, session, frame, err);
        default:
            err << "unknown op " << op;
            answerAlways = true;
            return XSIG_ERR_UNSUPPORTED;
    }
}

}  // namespace

// Applies SDP and candidates from the server to one rtc. A message without a textual rtcId is no
// error and returns 0 with nothing done; an rtcId unknown to this session is one, even if another
// session has it.
int32_t xsignal_client_process_recv_common(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                           const JsonValue& message, std::ostream& err) {
    const JsonValue* rtcIdValue = textMember(message, "rtcId");
    if (!rtcIdValue) return 0;
    const std::string rtcId = str(*rtcIdValue);
    // Only an rtc of the session the frame came on.
    auto it = session->rtcs.find(rtcId);
    if (it == session->rtcs.end()) {
        err << "recv_rtc: non-exist rtc [" << rtcId << "] in conn [" << session->connId() << "]";
        return XSIG_ERR_UNKNOWN;
    }
    auto rtc = it->second;
    if (const JsonValue* cctx = textMember(message, "cctx")) {
        // A cctx other than the rtc's marks a message of another negotiation round: with the rtc
        // at 3, a late SDP of 2 is dropped and 0 returned. A message without cctx is let through.
        if (str(*cctx) != rtc->cctx) {
            XSIG_LOGI("recv_rtc ignore cctx [%s], expect[%s]", cctx->GetString(), rtc->cctx.c_str());
            return 0;
        }
    }
    std::string sdp;
    if (const JsonValue* sdpValue = textMember(message, "sdp")) {
        sdp = str(*sdpValue);
        XSIG_LOGI("set-rsdp rtc[%s]", rtc->id.c_str());
    }
    std::vector<std::string> cands;
    if (const JsonValue* list = member(message, "cands"); list && list->IsArray()) {
        for (const auto& c : list->GetArray()) {
            if (!c.IsString()) {
                XSIG_LOGE("recv_rtc: cand of type %d skipped, rtc[%s]", static_cast<int>(c.GetType()), rtc->id.c_str());
                continue;
            }
            XSIG_LOGI("set-rcand rtc[%s], cand[%.*s]", rtc->id.c_str(), static_cast<int>(c.GetStringLength()),
                      c.GetString());
            cands.push_back(str(c));
        }
    }
    xsignal_client_check_rtc_remote(client, rtc, nullptr, sdp, cands, "recv-common");
    return 0;
}

// Entry point for a text frame. It checks the text, finds the session, then reads tsxId and op; a
// frame that fails one of these gets a status and no answer. Answers to our own requests go to
// handleAnswer and are not answered in turn, the rest go to handleRequest.
int32_t xsignal_client_recv_string(xsignal_client_st& client, const char* connIdText, size_t connIdLength,
                                   const char* frameText, size_t frameLength) {
    std::ostringstream err;
    auto finish = [&](int32_t status) {
        const std::string text = err.str();
        if (!text.empty()) XSIG_LOGE("%s", text.c_str());
        return status;
    };
    if (!frameText || !connIdText) return XSIG_ERR_UNKNOWN;
    const std::string connId(connIdText, connIdLength);
    const std::string frameCopy(frameText, frameLength);
    JsonDocument doc;
    std::string refused;
    // The parser is given zero-terminated text, so a frame with a zero byte inside would be judged
    // by its first part only; such frames are refused whole.
    const bool embeddedZero = std::memchr(frameCopy.data(), 0, frameCopy.size()) != nullptr ||
                              std::memchr(connId.data(), 0, connId.size()) != nullptr;
    if (embeddedZero || !xsig_parse_json(doc, frameCopy.c_str(), &refused) || !doc.IsObject()) {
        err << "msg is NOT Object";
        logFrame(frameText, frameLength);
        return finish(XSIG_ERR_UNKNOWN);
    }
    // This reference keeps the session alive to the end of the function, even when a handler
    // closes it and it leaves the client's map.
    auto session = xsignal_client_get_session(client, connId);
    if (!session) {
        err << "non-exist conn [" << connId << "]";
        logFrame(frameText, frameLength);
        return finish(XSIG_ERR_UNKNOWN);
    }
    const JsonValue* tsx = member(doc, "tsxId");
    if (!tsx || !tsx->IsString()) {
        err << "get field tsxId error";
        logFrame(frameText, frameLength);
        return finish(XSIG_ERR_UNKNOWN);
    }
    const JsonValue* opValue = member(doc, "op");
    if (!opValue || !opValue->IsInt()) {
        err << "get field op error";
        logFrame(frameText, frameLength);
        return finish(XSIG_ERR_UNKNOWN);
    }
    const std::string tsxId = str(*tsx);
    const int32_t op = opValue->GetInt();
    if (op == XSIG_OP_RSP) return finish(handleAnswer(client, session, tsxId, doc, frameText, frameLength, err));

    logFrame(frameText, frameLength);
    bool answerAlways = false;
    const int32_t result = handleRequest(client, session, op, doc, err, answerAlways);
    // Silence means success: a result of 0 is answered only when answerAlways was set, as for a
    // camera control. An error is answered with its code, unless the session was closed meanwhile.
    if ((result != 0 || answerAlways) && !session->closed) xsignal_client_send_rsp(client, session, result, tsxId);
    return finish(result);
}

}  // namespace quorvel::xsig
