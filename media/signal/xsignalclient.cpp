/*
 * Keeps the client's sessions and rtcs, and turns each change to them into an event that the host
 * answers on the same call stack. An rtc is listed in the client's map and in its session's map,
 * and both entries go together when it closes. Opening raises the open event, then the
 * configuration, then the offer; a reopen gets a new context number by which late remote answers
 * are told apart. Because a host call-back may close things, records leave their maps before
 * events about their end are raised, and openers look again after each answer. The timer check
 * feeds time-outs to the state machines.
 */
#include "media/signal/xsignalclient.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignaltsx.h"

namespace quorvel::xsig {

// Searches in writing order, so the first of two equal keys wins. The pointer leads into this
// event's own vector and is lost when the event dies or an add makes the vector grow.
const xsignal_event::Value* xsignal_event::extra(const std::string& key) const {
    for (const auto& [k, v] : extras) {
        if (k == key) return &v;
    }
    return nullptr;
}

// ---- Events ----------------------------------------------------------------------------------

int32_t xsignal_client_raise_event(xsignal_client_st& client, xsignal_event event) {
    // Without hooks the event is dropped and the caller gets -1, which it handles like a refusal
    // by the host.
    if (!client.hooks) return XSIG_ERR_UNKNOWN;
    return client.hooks->sessionEvent(event);
}

// Members arg2 and arg3 are written even when empty, so the host finds both in each notice raised
// here.
int32_t xsignal_client_notice(xsignal_client_st& client, const xsignal_session& session, int32_t number,
                              const std::string& text, const std::string& arg2, const std::string& arg3) {
    xsignal_event ev;
    ev.id = XSIG_EV_NOTICE;
    ev.connId = session.connId();
    ev.argStr = text;
    ev.argInt = number;
    ev.add("arg2", arg2).add("arg3", arg3);
    return xsignal_client_raise_event(client, std::move(ev));
}

// ---- Sessions --------------------------------------------------------------------------------

std::shared_ptr<xsignal_session> xsignal_client_get_session(const xsignal_client_st& client, const std::string& connId) {
    auto it = client.sessions.find(connId);
    return it == client.sessions.end() ? nullptr : it->second;
}

void xsignal_client_clean_session(xsignal_client_st& client, std::shared_ptr<xsignal_session> session) {
    if (!session) return;
    // The ids are copied because closing an rtc erases it from session->rtcs, which would break a
    // loop over that map. An id the host closes in the meantime is then only logged as not found.
    std::vector<std::string> ids;
    ids.reserve(session->rtcs.size());
    for (const auto& [id, rtc] : session->rtcs) ids.push_back(id);
    for (const auto& id : ids) xsignal_client_close_rtc(client, id);
    session->rtcs.clear();
    session->streams.clear();
    session->members.clear();
}

// The session is taken by value: erasing the map entry may drop the last other reference, and the
// record is still needed for the events below.
void xsignal_client_close_session(xsignal_client_st& client, std::shared_ptr<xsignal_session> session) {
    // The flag is set before the first event, so a close started from a call-back returns here and
    // 1008 is raised once per session.
    if (!session || session->closed) return;
    session->closed = true;
    // Out of the map first: nothing the host does from here on finds it again.
    auto it = client.sessions.find(session->connId());
    // The pointer is compared as well as the id, so a newer session stored under the same connId
    // stays in the map.
    if (it != client.sessions.end() && it->second == session) client.sessions.erase(it);
    xsignal_client_clean_session(client, session);
    // With a cancelled join the host sees the rtc closes first, then 1004 with -106 and "cancel",
    // then 1008.
    if (session->joinCancelled) {
        // Left before the enter was answered: the join ends as cancelled, before the close.
        session->joinCancelled = false;
        xsignal_event cancelled;
        cancelled.id = XSIG_EV_JOIN_RESULT;
        cancelled.connId = session->connId();
        cancelled.argStr = get_error_string(XSIG_ERR_CANCEL);
        cancelled.argInt = XSIG_ERR_CANCEL;
        xsignal_client_raise_event(client, std::move(cancelled));
    }
    xsignal_event ev;
    ev.id = XSIG_EV_SESSION_CLOSED;
    ev.connId = session->connId();
    // A session being left tells whether its exit went out: the server may still list the user.
    ev.argInt = session->exitNotSent;
    xsignal_client_raise_event(client, std::move(ev));
    XSIG_LOGI("closed session [%s]", session->connId().c_str());
    session->cleanTsxs();
}

// Unlike a close, this neither sets closed nor takes the session out of client.sessions, so a
// later xsignal_client_close_session still does its work and raises 1008.
void xsignal_passive_exit(xsignal_client_st& client, std::shared_ptr<xsignal_session> session, int32_t reason) {
    if (!session) return;
    session->lastError = reason;
    // The text comes from a static table and outlives the events. A reason the table lacks gives
    // "unknown-error", while argInt still carries the number itself.
    const char* text = get_error_string(reason);
    XSIG_LOGI("passive exit with reason [%d]-[%s]", reason, text);
    xsignal_client_clean_session(client, session);
    xsignal_event ev;
    ev.id = XSIG_EV_PASSIVE_EXIT;
    ev.connId = session->connId();
    ev.argStr = text;
    ev.argInt = reason;
    xsignal_client_raise_event(client, std::move(ev));
}

// ---- Rtcs ------------------------------------------------------------------------------------

namespace {
// False once the rtc was closed (a host call-back may close it, or its whole session, while the
// client waits for the host's answer to an event about it).
bool rtcAlive(const xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc) {
    auto it = client.rtcs.find(rtc->id);
    // Finding the id is not enough: a call-back may have closed this rtc and made another with the
    // same id, so the pointer must match too.
    if (it != client.rtcs.end() && it->second == rtc) return true;
    XSIG_LOGE("rtc [%s] closed meanwhile", rtc->id.c_str());
    return false;
}
}  // namespace

// The session must not be null when the id is new, as it is entered in the session's map. When the
// id exists, the rtc found keeps its own session and the one passed in is ignored.
std::shared_ptr<xsignal_rtcconn> xsignal_client_new_rtc(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                                        const std::string& rtcId) {
    auto it = client.rtcs.find(rtcId);
    if (it != client.rtcs.end()) {
        XSIG_LOGE("new rtc: exist rtc [%s]", rtcId.c_str());
        return it->second;
    }
    auto rtc = std::make_shared<xsignal_rtcconn>(session, rtcId);
    client.rtcs.emplace(rtcId, rtc);
    session->rtcs.emplace(rtcId, rtc);
    return rtc;
}

std::shared_ptr<xsignal_rtcconn> xsignal_client_get_rtc(xsignal_client_st& client, const std::string& rtcId, bool remove) {
    auto it = client.rtcs.find(rtcId);
    if (it == client.rtcs.end()) return nullptr;
    // This copy keeps the rtc alive after both maps let go of it; close_rtc goes on reading it to
    // build its events.
    auto rtc = it->second;
    if (remove) {
        // The id is read again after this erase, so a caller must not pass the map's own key,
        // which dies with the entry.
        client.rtcs.erase(it);
        if (auto session = rtc->lockSession()) {
            auto sit = session->rtcs.find(rtcId);
            if (sit != session->rtcs.end() && sit->second == rtc) session->rtcs.erase(sit);
        }
    }
    return rtc;
}

// Writes just what differs from the defaults. For example, an offering rtc with prefVideoCodec
// "H264", the microphone off, the camera on without a size and nothing else set gives
// {"prefVC":"H264","capAudio":0}.
std::string xsignal_rtc_open_config(const xsignal_rtcconn& rtc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    int members = 0;
    w.StartObject();
    auto intMember = [&](const char* key, int value) {
        w.Key(key);
        w.Int(value);
        ++members;
    };
    if (!rtc.prefVideoCodec.empty()) {
        w.Key("prefVC");
        w.String(rtc.prefVideoCodec.c_str());
        ++members;
    }
    if (rtc.mode == RTC_MODE_ANSWER) intMember("disablePranswer", 1);
    if (!rtc.captureCamera) intMember("capVideo", 0);
    if (!rtc.captureMic) intMember("capAudio", 0);
    if (rtc.extVideoSrc) intMember("customVideoSrc", 1);
    // Both sides must be positive: 640 by 0 sends no size at all, and neither does an rtc without
    // the camera.
    if (rtc.captureCamera && rtc.vwidth > 0 && rtc.vheight > 0) {
        intMember("width", rtc.vwidth);
        intMember("heigth", rtc.vheight);
    }
    if (rtc.pubType == 1) intMember("capView", 1);
    w.EndObject();
    // Without the count an rtc with nothing to tell would give "{}"; the empty text lets
    // open_rtc_offer leave out the "config" member.
    return members > 0 ? std::string(buffer.GetString(), buffer.GetSize()) : std::string();
}

int32_t xsignal_client_open_rtc_offer(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc, bool offerAllowed) {
    if (!rtc) return XSIG_ERR_UNKNOWN;
    if (rtc->openCount > 0) XSIG_LOGI("reopen rtc [%s]", rtc->id.c_str());
    // Must be raised before the offer step, which uses it as the context: the first open gives
    // "1", a reopen "2".
    ++rtc->openCount;
    rtc->cleanLocal();
    auto session = rtc->lockSession();
    xsignal_event ev;
    ev.id = XSIG_EV_RTC_OPEN;
    ev.connId = session ? session->connId() : std::string();
    ev.argStr = rtc->id;
    ev.add("rtcId", rtc->id).add("pubType", static_cast<int64_t>(rtc->pubType));
    std::string config = xsignal_rtc_open_config(*rtc);
    if (!config.empty()) ev.add("config", std::move(config));
    ev.add("voff", static_cast<int64_t>(rtc->voff))
        .add("aoff", static_cast<int64_t>(rtc->aoff))
        .add("useBackCamera", static_cast<int64_t>(rtc->useBackCamera ? 1 : 0))
        .add("maxVKbps", static_cast<int64_t>(rtc->maxVKbps))
        .add("maxAKbps", static_cast<int64_t>(rtc->maxAKbps));
    int32_t status = xsignal_client_raise_event(client, std::move(ev));
    // A refusal ends the opening before any configuration or offer. The rtc is not taken out of
    // the maps here; the caller gets the host's status.
    if (status != 0) {
        XSIG_LOGE("fail to open rtc [%s]", rtc->id.c_str());
        return status;
    }
    if (!rtcAlive(client, rtc)) return XSIG_ERR_UNKNOWN;
    return xsignal_client_check_set_rtc_config(client, rtc, offerAllowed);
}

int32_t xsignal_client_check_set_rtc_config(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                            bool offerAllowed) {
    if (!rtc) return XSIG_ERR_UNKNOWN;
    // Returns before configSent is touched, so a later call, once the mode is set, still sends the
    // configuration.
    if (rtc->mode == RTC_MODE_UNSET) return 0;
    auto session = rtc->lockSession();
    const std::string connId = session ? session->connId() : std::string();
    int32_t status = 0;
    auto configEvent = [&](const std::string& config) {
        xsignal_event ev;
        ev.id = XSIG_EV_RTC_CONFIG;
        ev.connId = connId;
        ev.argStr = rtc->id;
        ev.add("config", config);
        return xsignal_client_raise_event(client, std::move(ev));
    };
    // Marked before the events go out, so that a nested or later call does not send the
    // configuration a second time.
    if (!rtc->configSent) {
        rtc->configSent = true;
        if (session && !session->rtcCfg.empty()) {
            status = configEvent(session->rtcCfg);
            if (status != 0) {
                XSIG_LOGE("fail to set-cfg rtc [%s]", rtc->id.c_str());
                return status;
            }
            if (!rtcAlive(client, rtc)) return XSIG_ERR_UNKNOWN;
        }
        // Sent after the session's own configuration. An answering rtc skips the offer step below,
        // so this status becomes the result.
        if (rtc->mode == RTC_MODE_ANSWER) {
            status = configEvent(R"({"disablePranswer":1})");
            if (!rtcAlive(client, rtc)) return XSIG_ERR_UNKNOWN;
        }
    }
    // While offerAllowed is false, offerCreated stays false, and a later call with true makes the
    // offer. Once it is set, further calls skip this step.
    if (rtc->mode == RTC_MODE_OFFER && !rtc->offerCreated && offerAllowed) {
        rtc->offerCreated = true;
        rtc->cctx = std::to_string(rtc->openCount);
        xsignal_event ev;
        ev.id = XSIG_EV_CREATE_OFFER;
        ev.connId = connId;
        ev.argStr = rtc->id;
        int32_t offer = xsignal_client_raise_event(client, std::move(ev));
        // The offering state is entered only when the host took the event and the rtc still
        // exists; otherwise its state is left as it was.
        if (offer != 0) {
            XSIG_LOGE("fail to create-offer rtc [%s]", rtc->id.c_str());
        } else if (rtcAlive(client, rtc)) {
            xstate_enter(rtc->state, *get_rtc_state_info(XRTC_STATE_OFFERING));
        }
        return offer;
    }
    return status;
}

int32_t xsignal_client_check_rtc_remote(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                        const std::string* cctx, const std::string& remoteSdp,
                                        std::vector<std::string>& remoteCands, const char* origin) {
    if (!rtc) return XSIG_ERR_UNKNOWN;
    // Drops answers to an earlier opening. After a reopen the rtc's cctx is "2", so an answer
    // carrying "1" returns 0 with remoteCands untouched. A null cctx skips the test.
    if (cctx && *cctx != rtc->cctx) {
        XSIG_LOGI("check_rtc_remote ignore cctx [%s], expect[%s]", cctx->c_str(), rtc->cctx.c_str());
        return 0;
    }
    auto session = rtc->lockSession();
    const std::string connId = session ? session->connId() : std::string();
    int32_t status = 0;
    // The SDP goes before the candidates because a WebRTC peer connection takes remote candidates
    // only once it has a remote description.
    if (!remoteSdp.empty()) {
        xsignal_event ev;
        ev.id = XSIG_EV_REMOTE_SDP;
        ev.connId = connId;
        ev.argStr = remoteSdp;
        ev.argInt = static_cast<int64_t>(remoteSdp.size());
        ev.add("rtcId", rtc->id).add("sdp", remoteSdp);
        status = xsignal_client_raise_event(client, std::move(ev));
        xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_SET_RSDP, origin);
    }
    for (const auto& cand : remoteCands) {
        xsignal_event ev;
        ev.id = XSIG_EV_REMOTE_CAND;
        ev.connId = connId;
        ev.argStr = cand;
        ev.argInt = static_cast<int64_t>(cand.size());
        ev.add("rtcId", rtc->id).add("cand", cand);
        status = xsignal_client_raise_event(client, std::move(ev));
    }
    // The caller's list is emptied so that its next call does not hand the same candidates over
    // again.
    remoteCands.clear();
    return status;
}

void xsig_close_subsr(xsignal_client_st& client, xsignal_session& session, const std::string& subsrId) {
    auto it = session.subscriptions.find(subsrId);
    if (it == session.subscriptions.end()) return;
    // Moved out and erased before the event, so a nested call for the same id finds nothing, and
    // the event is built from the local copy.
    xsignal_subscription subsr = std::move(it->second);
    session.subscriptions.erase(it);
    xsignal_event ev;
    ev.id = XSIG_EV_UNBIND_SUBSR;
    ev.connId = session.connId();
    ev.argStr = subsr.rtcId;
    ev.argInt = -1;
    ev.add("subsrId", subsr.subsrId).add("streamId", subsr.streamId);
    xsignal_client_raise_event(client, std::move(ev));
    // When called from close_rtc the rtc has already left this map and there is normally nothing
    // to clear. On a direct call the clearing keeps a later close_rtc from unbinding again.
    auto rit = client.rtcs.find(subsr.rtcId);
    if (rit != client.rtcs.end()) rit->second->subsrId.clear();
}

void xsignal_client_close_rtc(xsignal_client_st& client, const std::string& rtcId) {
    XSIG_LOGI("close rtc: -> [%s]", rtcId.c_str());
    // Removed before any event, so a second close from a call-back finds no rtc and 1042 is raised
    // once.
    auto rtc = xsignal_client_get_rtc(client, rtcId, true);
    if (!rtc) {
        XSIG_LOGE("close rtc: NOT found rtc [%s]", rtcId.c_str());
        return;
    }
    auto session = rtc->lockSession();
    // The unbind event 1047 comes before 1042, so the host lets go of the subscription before it
    // is told that the rtc closes.
    if (!rtc->subsrId.empty()) {
        XSIG_LOGI("close rtc: close subsr [%s]-[%s]-[%s]", rtc->id.c_str(), rtc->subsrId.c_str(),
                  rtc->subStreamId.c_str());
        if (session) xsig_close_subsr(client, *session, rtc->subsrId);
    }
    xsignal_event ev;
    ev.id = XSIG_EV_RTC_CLOSE;
    ev.connId = session ? session->connId() : std::string();
    ev.argStr = rtc->id;
    xsignal_client_raise_event(client, std::move(ev));
    // The client must not go on naming a closed rtc as its main publisher; closing any other rtc
    // leaves the name alone.
    if (client.mainPubRtcId && *client.mainPubRtcId == rtc->id) client.mainPubRtcId.reset();
    if (rtc->captureMic) client.audioCaptureTaken = 0;
    XSIG_LOGI("close rtc: <- [%s]", rtcId.c_str());
}

// ---- Periodic check --------------------------------------------------------------------------

int32_t xsignal_client_timer_check(xsignal_client_st& client) {
    const int64_t now = xsig_now_ms();
    // Collect first, act afterwards: the events may close what the loops walk.
    std::vector<std::shared_ptr<xsignal_rtcconn>> rtcs;
    for (const auto& [id, rtc] : client.rtcs) {
        // The limit itself does not count as expired: a 10000 ms state fires from 10001 ms on, at
        // the next check.
        if (rtc->state.timeout < now - rtc->state.enteredAt) rtcs.push_back(rtc);
    }
    for (const auto& rtc : rtcs) {
        auto it = client.rtcs.find(rtc->id);
        if (it == client.rtcs.end() || it->second != rtc) continue;  // closed meanwhile
        XSIG_LOGE("timeout rtc [%s]", rtc->id.c_str());
        xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_TIMEOUT, "timer-check");
    }

    std::vector<std::shared_ptr<xsignal_session>> sessions;
    sessions.reserve(client.sessions.size());
    for (const auto& [id, session] : client.sessions) sessions.push_back(session);
    std::vector<std::shared_ptr<xsignal_session>> timedOut;
    for (const auto& session : sessions) {
        if (session->closed) continue;
        if (session->state.id == XSESSION_STATE_ENTERED && now - session->lastKeepAlive > KEEPALIVE_INTERVAL_MS) {
            // Set before sending, so a failed send waits for the next interval instead of being
            // repeated at each check. With a limit of 49999 ms, the send is due from 50000 ms on.
            session->lastKeepAlive = now;
            xsignal_client_send_getc_common(client, session, XSIG_OP_KEEPALIVE);
        }
        // Read after the keep-alive, so a state change made by sending counts. A state entered
        // later than now gives a negative value, which does not expire.
        const int64_t elapsed = now - session->state.enteredAt;
        if (session->state.timeout < elapsed) {
            XSIG_LOGE("timeout conn [%s], state=[%s], timeout=%lld, elapsed=%lld", session->connId().c_str(),
                      session->state.name, static_cast<long long>(session->state.timeout),
                      static_cast<long long>(elapsed));
            timedOut.push_back(session);
        }
    }
    for (const auto& session : timedOut) {
        // An earlier transfer in this loop may have closed this session, hence the second look at
        // closed.
        if (!session->closed) xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_TIMEOUT, "timer-check");
    }
    return 0;
}

}  // namespace quorvel::xsig
