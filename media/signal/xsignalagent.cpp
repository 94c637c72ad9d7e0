/*
 * Puts a C interface with JSON text in front of the signalling client. A request is copied, parsed
 * for its common fields, dispatched by op name to the client, and answered with a JSON reply in
 * the caller's buffer; received frames go straight to the client. In the other direction the
 * client's hooks call the host's send and invoke functions. Two counters in the agent tie the
 * directions together: one marks host code running inside a call-back, where new entry calls are
 * refused, the other marks entry calls in progress, during which a delete is put off.
 */
#include "media/signal/xsignalagent.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "engine/base/xmediaconfig.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignalops.h"
#include "media/signal/xsignaltsx.h"

using namespace quorvel::xsig;

namespace {

// Turns the client's hooks into the host's two call-backs.
class AgentHooks : public xsignal_client_hooks {
public:
    int32_t sendString(const std::string& connId, const char* text, size_t length) override;
    int32_t sessionEvent(const xsignal_event& event) override;
    // Not owned. It is filled in by xsignal_client_json_create once the agent exists; until then
    // both hooks return an error.
    xsignal_client_json_st* agent = nullptr;
};

}  // namespace

// The handle the host holds. It owns the client and the hooks, and carries the host's context
// pointer unchanged into both call-backs.
struct xsignal_client_json_st {
    void* context = nullptr;
    xsignal_json_invoke_func invoke = nullptr;
    xsignal_json_send_func send = nullptr;
    // One buffer lent to the host for its answer to an event. Successive events share it, so
    // nothing in it outlasts the next event.
    char eventReply[XSIG_EVENT_REPLY_BYTES] = {0};
    // Above zero while host code runs in a call-back; refuseReentry tests this counter, not
    // callDepth.
    int callbackDepth = 0;
    // Entry calls (requests, received frames) in progress, and a delete asked for meanwhile.
    int callDepth = 0;
    bool deletePending = false;
    // Declared before client, which is built with its address: members are constructed in this
    // order and destroyed in reverse, so the hooks outlive the client that points to them.
    AgentHooks hooks;
    xsignal_client_st client{&hooks};
};

namespace {

// Counts a host call-back for as long as it runs. The destructor writes to the agent after the
// host has returned, so the agent must survive the call-back; during an entry call the delayed
// delete sees to that.
struct CallbackScope {
    explicit CallbackScope(xsignal_client_json_st& a) : agent(a) { ++agent.callbackDepth; }
    ~CallbackScope() { --agent.callbackDepth; }
    xsignal_client_json_st& agent;
};

int32_t AgentHooks::sendString(const std::string& connId, const char* text, size_t length) {
    // The host may have passed no send function at creation; the client then gets an error instead
    // of a call through null.
    if (!agent || !agent->send) return XSIG_ERR_UNKNOWN;
    CallbackScope scope(*agent);
    // Both strings go out with explicit lengths, and the host's result goes back to the client
    // unchanged.
    return agent->send(agent, agent->context, connId.data(), static_cast<int32_t>(connId.size()), text,
                       static_cast<int32_t>(length));
}

// Writes the event as one flat JSON object and hands it to the host synchronously; the host's
// return value becomes the client's result.
int32_t AgentHooks::sessionEvent(const xsignal_event& event) {
    if (!agent || !agent->invoke) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("op");
    w.String("onEvent");
    w.Key("event");
    w.Int(event.id);
    w.Key("connId");
    w.String(event.connId.data(), static_cast<rapidjson::SizeType>(event.connId.size()));
    // argStr is optional and its key is left out when unset, whereas argInt is written in every
    // event.
    if (event.argStr) {
        w.Key("argStr");
        w.String(event.argStr->data(), static_cast<rapidjson::SizeType>(event.argStr->size()));
    }
    w.Key("argInt");
    w.Int64(event.argInt);
    // Extras become members beside op and connId, not a nested object, so an extra key should
    // differ from the fixed ones. In unpublish, for example, rtcId arrives this way.
    for (const auto& [key, value] : event.extras) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (const auto* s = std::get_if<std::string>(&value)) {
            w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
        } else {
            w.Int64(std::get<int64_t>(value));
        }
    }
    w.EndObject();
    int32_t replyLength = 0;
    // Opened only around the host call. The buffer is declared earlier and so stays valid until
    // invoke has returned.
    CallbackScope scope(*agent);
    return agent->invoke(agent, agent->context, buffer.GetString(), static_cast<int32_t>(buffer.GetSize()),
                         agent->eventReply, &replyLength);
}

// One entry call: a delete asked for from inside it (a call-back) happens when the outermost
// entry call returns, never while the agent's code still runs.
struct EntryScope {
    // Goes on the stack ahead of locals that work with the client, so that they are destroyed
    // before a pending delete can run.
    explicit EntryScope(xsignal_client_json_st* a) : agent(a) { ++agent->callDepth; }
    ~EntryScope() {
        // With one entry call active, the depth drops from 1 to 0 here and a pending delete is
        // carried out. Nothing may touch the agent afterwards; the entry call's result has been
        // computed by then.
        if (--agent->callDepth == 0 && agent->deletePending) delete agent;
    }
    // A copy would lower callDepth a second time and could delete the agent too early.
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
    xsignal_client_json_st* agent;
};

// Keeps the host from starting a request or feeding a frame while the client is still in the
// middle of the work that led to the call-back. The host has to queue such calls until its
// call-back has returned.
bool refuseReentry(const xsignal_client_json_st* agent, const char* what) {
    if (agent->callbackDepth == 0) return false;
    XSIG_LOGE("%s refused: called from inside an agent call-back", what);
    return true;
}

// The text by its length; false when it holds a zero or is too long.
bool takeText(const char* text, int32_t length, std::string& out) {
    // The length is checked before any byte is read, and a negative one is turned away before the
    // cast to an unsigned type.
    if (!text || length < 0 || static_cast<size_t>(length) > MAX_JSON_TEXT_BYTES) return false;
    out.assign(text, static_cast<size_t>(length));
    // The parsers take a plain char pointer and would stop at an inner zero, silently ignoring the
    // rest. An empty text passes here and is left to the parser to judge.
    return std::memchr(out.data(), 0, out.size()) == nullptr;
}

// Extra string members for the reply, written after op and status in the order they were added,
// also when the status is an error.
struct Reply {
    std::vector<std::pair<std::string, std::string>> texts;
};

// A missing rtcId and an id without an rtc both end as null with the same log line; callers turn
// either into XSIG_ERR_UNKNOWN.
std::shared_ptr<xsignal_rtcconn> findRtc(xsignal_client_st& client, const XProtoInvoke& head, const char* what) {
    auto rtc = head.rtcId.missing ? nullptr : xsignal_client_get_rtc(client, head.rtcId.strValue, false);
    if (!rtc) XSIG_LOGE("%s : can't find rtc [%s]", what, head.rtcId.strValue.c_str());
    return rtc;
}

// Makes a publishing rtc for an entered session and returns its id as pubId. A session that is
// unknown or not yet entered is refused before anything is made.
int32_t publish(xsignal_client_st& client, const char* text, std::ostringstream& err, Reply& reply) {
    XProtoPublish req;
    if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = xsignal_client_get_session(client, req.connId.strValue);
    if (!session) {
        XSIG_LOGE("publish: non-exist conn[%s]", req.connId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    if (session->state.id != XSESSION_STATE_ENTERED) {
        XSIG_LOGE("publish: NOT entered conn[%s], state[%d]", req.connId.strValue.c_str(), session->state.id);
        return XSIG_ERR_NOT_CONNECTED;
    }
    std::shared_ptr<xsignal_rtcconn> rtc;
    int32_t status = 0;
    // The first rtc of a P2P session takes the session's main P2P id, and the role picks the side:
    // p2pRole 1 offers, any other value answers. Later rtcs, and those of other sessions, go
    // through the branch below and offer.
    if (session->isP2P() && session->rtcs.empty()) {
        const rtc_mode_t mode = session->p2pRole == 1 ? RTC_MODE_OFFER : RTC_MODE_ANSWER;
        status = xsignal_client_new_my_rtc(client, session, req, rtc, session->makeMainP2PRtcId(), mode, true);
    } else {
        status = xsignal_client_new_my_rtc(client, session, req, rtc, "", RTC_MODE_OFFER, true);
    }
    if (status != 0) return status;
    if (!rtc) {
        // Nothing was made: say so instead of a success without an rtc.
        XSIG_LOGE("publish: no rtc made for conn[%s]", req.connId.strValue.c_str());
        return XSIG_ERR_ALREADY_PUBLISH;
    }
    reply.texts.emplace_back("pubId", rtc->id);
    return 0;
}

// Ends publishing on one rtc. All checks come before the event, so a refused request raises no
// event and leaves the rtc as it was.
int32_t unpublish(xsignal_client_st& client, const char* text, std::ostringstream& err, Reply& reply) {
    XProtoUnpublish req;
    if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
    const std::string& connId = req.connId.strValue;
    auto session = xsignal_client_get_session(client, connId);
    if (!session) {
        XSIG_LOGE("unpublish: non-exist conn[%s]", connId.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    // A copy, so the later lookups and the reply keep using this id even if client.mainPubRtcId
    // changes meanwhile.
    std::string rtcId = req.rtcId.strValue;
    if (rtcId.empty()) {
        if (!client.mainPubRtcId) {
            XSIG_LOGE("unpublish: no publish rtc, conn[%s]", connId.c_str());
            return XSIG_ERR_NONE_EXIST_PUBLISH;
        }
        rtcId = *client.mainPubRtcId;
    }
    auto rtc = xsignal_client_get_rtc(client, rtcId, false);
    if (!rtc) {
        XSIG_LOGE("unpublish: non-exist rtc[%s]", rtcId.c_str());
        return XSIG_ERR_NONE_EXIST_PUBLISH;
    }
    // Stops one connection from unpublishing another's rtc. session is not null here, so an rtc
    // whose own session is gone fails the comparison too.
    if (rtc->lockSession() != session) {
        XSIG_LOGE("unpublish: rtc[%s] is not of conn[%s]", rtcId.c_str(), connId.c_str());
        return XSIG_ERR_NONE_EXIST_PUBLISH;
    }
    if (session->state.id != XSESSION_STATE_ENTERED) {
        XSIG_LOGE("unpublish: NOT entered conn[%s], state[%d]", connId.c_str(), session->state.id);
        return XSIG_ERR_NOT_CONNECTED;
    }
    xsignal_event ev;
    ev.id = XSIG_EV_UNBIND_PUB;
    ev.connId = connId;
    ev.argStr = rtc->id;
    ev.argInt = 1;
    ev.add("rtcId", rtc->id).add("csrc", rtc->csrc);
    if (!rtc->pubStreamId.empty()) ev.add("pubStreamId", rtc->pubStreamId);
    xsignal_client_raise_event(client, std::move(ev));
    // Looks the rtc up again because it may have gone while the event was handled. That counts as
    // success, but the reply then has no pubId.
    if (!xsignal_client_get_rtc(client, rtcId, false)) return 0;
    // An rtc that also carries a subscription has to stay open, so just its publishing side is
    // marked as ended. Without a subscription it is closed, after the termination message that
    // still needs it.
    if (!rtc->subsrId.empty()) {
        if (session->isP2P()) {
            XSIG_LOGI("myrtc: unpub [%s]", rtc->id.c_str());
            xsignal_client_send_pubsub_common(client, session, rtc, XSIG_OP_UNPUB_OR_REFRESH);
        }
        rtc->pubType = -1;
    } else {
        xsignal_client_send_termc(client, session, rtc);
        xsignal_client_close_rtc(client, rtcId);
    }
    reply.texts.emplace_back("pubId", rtcId);
    return 0;
}

// Turns a camera request into a control message for the member whose stream is named; the stream
// must be known to the session, since its entry supplies the memId.
int32_t cameraCtrl(xsignal_client_st& client, const char* text, std::ostringstream& err) {
    XProtoInvokeCameraCtrl req;
    if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = xsignal_client_get_session(client, req.connId.strValue);
    if (!session) {
        XSIG_LOGE("cameractrl: non-exist conn[%s]", req.connId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    auto it = session->streams.find(req.streamId.strValue);
    if (it == session->streams.end()) {
        XSIG_LOGE("cameractrl: non-exist stream [%s]", req.streamId.strValue.c_str());
        return XSIG_ERR_NON_EXIST_STREAM;
    }
    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("op2");
    w.Int(20);
    w.Key("streamId");
    w.String(req.streamId.strValue.c_str(), static_cast<rapidjson::SizeType>(req.streamId.strValue.size()));
    // Absent fields are skipped so that they can be told from a zero. A request with just zoom set
    // to 3 sends op2, streamId and that one field; a zoom of 0 is still sent.
    for (const XProtoField* f : {&req.x, &req.y, &req.focus, &req.expo, &req.zoom}) {
        if (f->missing) continue;
        w.Key(f->name);
        w.Int(f->intValue);
    }
    w.EndObject();
    return xsignal_client_send_member(client, session, XSIG_OP_REMOTE_CTRL, it->second->memId,
                                      std::string(buffer.GetString(), buffer.GetSize()), "", 0);
}

// Handles a media error reported by the host. Codes -22 and -23 become notices if the session
// still exists, -21 drives the rtc's state machine, and any other code is accepted without action.
int32_t rtcError(xsignal_client_st& client, const XProtoInvoke& head, const char* text, std::ostringstream& err) {
    auto rtc = findRtc(client, head, "rtc error");
    if (!rtc) return XSIG_ERR_UNKNOWN;
    XProtoRtcReq req("rtcError");
    if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = rtc->lockSession();
    switch (req.errCode.intValue) {
        case -22:
            if (session) xsignal_client_notice(client, *session, XSIG_NOTICE_CAMERA_FAIL, rtc->id, rtc->pubStreamId, "");
            break;
        case -21:
            XSIG_LOGI("ice-fail, rtc [%s]", rtc->id.c_str());
            xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_ICE_FAIL, "rtc-error");
            break;
        case -23:
            if (session) xsignal_client_notice(client, *session, XSIG_NOTICE_MIC_FAIL, rtc->id, rtc->pubStreamId, "");
            break;
        default:
            break;
    }
    return 0;
}

// Picks the handler by exact op name. head holds just the common fields, so ops with more fields
// parse the same text again with their own type. The return value becomes the reply's status, and
// further reply members go through reply.
int32_t dispatch(xsignal_client_st& client, const XProtoInvoke& head, const char* text, std::ostringstream& err,
                 Reply& reply) {
    const std::string& op = head.op.strValue;
    if (op == "timerCheck") return xsignal_client_timer_check(client);
    if (op == "tryTicket") return xsignal_client_try_ticket(client, text, err);
    if (op == "connOpened") return xsignal_client_conn_opened(client, head.connId.strValue);
    if (op == "connFail") return xsignal_client_conn_failed(client, head.connId.strValue);
    if (op == "connClosed") return xsignal_client_conn_closed(client, head.connId.strValue);
    if (op == "setLocalSDP") {
        if (head.rtcId.missing) {
            XSIG_LOGE("[%s] -> [rtcId] field error", op.c_str());
            return XSIG_ERR_UNKNOWN;
        }
        return xsignal_client_set_local_sdp_json(client, head.rtcId.strValue, text, err);
    }
    if (op == "setLocalCand") {
        XProtoSetLocalCand req;
        if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
        return xsignal_client_set_local_cand_json(client, req.rtcId.strValue, req.cand.strValue);
    }
    // Accepted so that the host gets a success status; neither op changes anything here.
    if (op == "candDone" || op == "rtcClosed") return 0;
    if (op == "rtcSetup" || op == "rtcReconn") {
        auto rtc = findRtc(client, head, op.c_str());
        if (!rtc) return XSIG_ERR_UNKNOWN;
        // Set before the setup check, so that the check already sees the connection as up.
        rtc->iceConnected = true;
        xsignal_client_check_rtc_setup(client, rtc);
        // The setup check may have removed the rtc; the state machine is then not run for it and
        // the request still succeeds.
        if (!xsignal_client_get_rtc(client, rtc->id, false)) return 0;
        XSIG_LOGI("ice-conn, rtc [%s]", rtc->id.c_str());
        return xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_ICE_CONN,
                                                      op == "rtcSetup" ? "rtc-setup" : "rtc-reconn");
    }
    if (op == "rtcDisconn") {
        auto rtc = findRtc(client, head, op.c_str());
        if (!rtc) return XSIG_ERR_UNKNOWN;
        XSIG_LOGI("ice-disconn, rtc [%s]", rtc->id.c_str());
        return xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_ICE_DISCONN, "rtc-disconn");
    }
    if (op == "rtcError") return rtcError(client, head, text, err);
    if (op == "rtcUpd") return xsignal_client_update_rtc(client, text, err);
    if (op == "subscribe") return xsignal_client_subscribe(client, text, err);
    if (op == "unsubscribe") {
        XProtoUnsubscribe req;
        if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
        return xsignal_client_unsubscribe(client, req.connId.strValue, req.subsrId.strValue);
    }
    if (op == "upsubscribe") return xsignal_client_update_subscribe(client, text, err);
    if (op == "exitTicket") {
        XProtoExitTicket req;
        if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
        bool pending = false;
        int32_t status = xsignal_client_exit(client, req.connId.strValue, req.reason.intValue, &pending);
        // The exit waits for the reopened socket: the session's close tells how it went.
        if (status == 0 && pending) reply.texts.emplace_back("exit", "pending");
        return status;
    }
    if (op == "publish") return publish(client, text, err, reply);
    if (op == "unpublish") return unpublish(client, text, err, reply);
    if (op == "cameraCtrl") return cameraCtrl(client, text, err);
    if (op == "netChanged") {
        XProtoInvokeNetChanged req;
        if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
        client.netStatus = req.netStatus.intValue;
        XSIG_LOGI("update netstate: -> [%d]", client.netStatus);
        return 0;
    }
    if (op == "errDesc") {
        // The status is that of the request itself, so it is 0 even though the text describes an
        // error code.
        reply.texts.emplace_back("desc", get_error_string(head.code.intValue));
        return 0;
    }
    if (op == "rtcStatis") {
        XProtoInvokeRtcStati req;
        if (req.parse(text, err) != 0) return XSIG_ERR_UNKNOWN;
        return xsignal_client_rtc_stati(client, req, xsig_now_ms());
    }
    if (op == "sendCustom" || op == "sendRCtrl") return xsignal_client_send_ctrl(client, text, err);
    if (op == "enableXest") {
        XSIG_LOGI("enable xest %d", head.code.intValue);
        xmedia_get_set_enable_send_xbwe(head.code.intValue);
        return 0;
    }
    if (op == "enableXestLog") {
        XSIG_LOGI("enable xest dump %d", head.code.intValue);
        xmedia_get_set_enable_send_xbwe_dump(head.code.intValue);
        return 0;
    }
    if (op == "setDocDir") {
        XSIG_LOGI("set doc dir [%s]", head.rtcId.strValue.c_str());
        // The directory travels in the request's rtcId field; no rtc is involved in this op.
        xmedia_set_doc_dir(head.rtcId.strValue.c_str());
        return 0;
    }
    if (op == "enableSubsrAudioMix") {
        XSIG_LOGI("enable susr mix %d", head.code.intValue);
        client.subsrAudioMix = head.code.intValue;
        return 0;
    }
    XSIG_LOGE("unknown op [%s]", op.c_str());
    reply.texts.emplace_back("errmsg", "unknown op");
    return XSIG_ERR_UNKNOWN;
}

// Writes `text` into the caller's buffer of `capacity` bytes with a terminating zero.
bool copyReply(const char* text, size_t length, char* out, int32_t capacity) {
    // Needs room for the terminating zero as well: a text of 24 bytes fits a capacity of 25 but
    // not 24. On refusal the buffer is left untouched.
    if (!out || capacity <= 0 || length + 1 > static_cast<size_t>(capacity)) return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

}  // namespace

extern "C" {

xsignal_client_json_st* xsignal_client_json_create(void* context, xsignal_json_invoke_func invoke,
                                                   xsignal_json_send_func send) {
    // A failed allocation of the agent is reported as null, so no exception for it crosses the C
    // interface.
    auto* agent = new (std::nothrow) xsignal_client_json_st();
    if (!agent) return nullptr;
    agent->context = context;
    agent->invoke = invoke;
    agent->send = send;
    // Links the hooks to their agent before the handle is given out, so the first request can
    // already reach the host.
    agent->hooks.agent = agent;
    return agent;
}

// Runs one request to its end on the caller's thread. replyLength goes in as the buffer's capacity
// and comes out as the reply's length without the terminating zero, or 0 if nothing could be
// written.
int32_t xsignal_client_json_req(xsignal_client_json_st* agent, const char* request, int32_t requestLength, char* reply,
                                int32_t* replyLength) {
    // Read before the next line clears it, so that every early return leaves a length of 0 unless
    // a reply was written.
    const int32_t capacity = replyLength ? *replyLength : 0;
    if (replyLength) *replyLength = 0;
    if (!agent) return XSIG_ERR_UNKNOWN;
    // Tries to leave a minimal failure reply, so the host can parse an answer in this case too; a
    // buffer too small even for that gets none.
    auto finishFailed = [&]() {
        static const char kFailed[] = R"({"op":"rsp","status":-1})";
        if (replyLength && copyReply(kFailed, sizeof(kFailed) - 1, reply, capacity)) {
            *replyLength = static_cast<int32_t>(sizeof(kFailed) - 1);
        }
        return XSIG_ERR_UNKNOWN;
    };
    // Tested ahead of EntryScope: a refused request never counts as an entry call, yet it gets the
    // failure reply.
    if (refuseReentry(agent, "request")) return finishFailed();
    EntryScope entry(agent);
    std::string text;
    XProtoInvoke head("invoke");
    std::ostringstream err;
    if (!takeText(request, requestLength, text) || head.parse(text.c_str(), err) != 0) {
        // The request may hold the application's text: its size only.
        XSIG_LOGE("error json: request of %lld bytes refused",
                  static_cast<long long>(request && requestLength > 0 ? requestLength : 0));
        return finishFailed();
    }
    // Frames of these two ops are kept out of the log in both directions; their errors are still
    // logged.
    const bool quiet = head.op.strValue == "timerCheck" || head.op.strValue == "rtcStatis";
    if (!quiet) xsig_log_frame("req ==> ", text.data(), text.size());
    Reply extras;
    const int32_t status = dispatch(agent->client, head, text.c_str(), err, extras);
    if (!err.str().empty()) XSIG_LOGE("%s", err.str().c_str());

    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("op");
    w.String("rsp");
    w.Key("status");
    w.Int(status);
    for (const auto& [key, value] : extras.texts) {
        w.Key(key.c_str());
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    const JsonValue& doc = head.document();
    // Returned as received so the host can match reply to request. A tsxId that is not a string,
    // such as the number 7, is left out.
    if (auto it = doc.FindMember("tsxId"); it != doc.MemberEnd() && it->value.IsString()) {
        w.Key("tsxId");
        w.String(it->value.GetString(), it->value.GetStringLength());
    }
    w.EndObject();
    // The op has already run at this point, so a failure here means the reply was lost, not that
    // nothing changed. A null replyLength ends here as well.
    if (!replyLength || !copyReply(buffer.GetString(), buffer.GetSize(), reply, capacity)) {
        XSIG_LOGE("reply of %zu bytes does not fit the buffer of %d", buffer.GetSize(), capacity);
        return finishFailed();
    }
    *replyLength = static_cast<int32_t>(buffer.GetSize());
    if (!quiet) xsig_log_frame("rsp <== ", buffer.GetString(), buffer.GetSize());
    return status;
}

int32_t xsignal_client_json_recv_string(xsignal_client_json_st* agent, const char* connId, int32_t connIdLength,
                                        const char* frame, int32_t frameLength) {
    // Both texts are described by their lengths and need not end in a zero; a length of 0 is let
    // through to the client.
    if (!agent || !connId || !frame || connIdLength < 0 || frameLength < 0) return XSIG_ERR_UNKNOWN;
    if (refuseReentry(agent, "received frame")) return XSIG_ERR_UNKNOWN;
    EntryScope entry(agent);
    return xsignal_client_recv_string(agent->client, connId, static_cast<size_t>(connIdLength), frame,
                                      static_cast<size_t>(frameLength));
}

// Null is ignored. Several deletes during one entry call merely set the same flag, so the agent is
// deleted once; the host must not use the handle after that call has returned.
void xsignal_client_json_delete(xsignal_client_json_st* agent) {
    if (!agent) return;
    if (agent->callDepth > 0) {
        // From inside one of its call-backs: deleted once the entry call returns.
        agent->deletePending = true;
        return;
    }
    delete agent;
}

// Takes no agent, so the function is not tied to one handle. The qualified name is needed because
// the bare one would also find this wrapper.
int xsignal_set_log_func(xsignal_json_log_func func) { return quorvel::xsig::xsignal_set_log_func(func); }

}  // extern "C"
