/*
 * Builds and resets the signalling records and bounds each session's table of unanswered requests.
 * A session comes from create, which parses the request text and then the ticket text nested in
 * it; it starts in state NONE, while an rtc starts OPENED. A request is kept as raw text and
 * parsed again only when its answer needs it.
 */
#include "media/signal/xsignalrecords.h"

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignallog.h"
#include "platform/clock.h"

namespace quorvel::xsig {

int64_t xsig_now_ms() { return platform::Clock::nowMs(); }

xsignal_tsx::xsignal_tsx(std::string tsxId, const std::shared_ptr<xsignal_session>& session, const char* text,
                         size_t length)
    : tsxId(std::move(tsxId)), session(session), request(text, length) {}

const JsonDocument& xsignal_tsx::requestDoc() {
    // A text that fails to parse is not tried again; requestOp then finds no object and gives -1.
    if (!mRequestDoc) {
        mRequestDoc = std::make_unique<JsonDocument>();
        xsig_parse_json(*mRequestDoc, request.c_str());
    }
    return *mRequestDoc;
}

int32_t xsignal_tsx::requestOp() {
    const JsonDocument& doc = requestDoc();
    if (!doc.IsObject()) return -1;
    auto it = doc.FindMember("op");
    if (it == doc.MemberEnd() || !it->value.IsInt()) return -1;
    return it->value.GetInt();
}

void xsignal_session::addTsx(std::unique_ptr<xsignal_tsx> tsx) {
    tsx->seq = ++tsxSeq;
    // A transaction of the same id is replaced: its entry (keyed by its own id) goes first.
    tsxs.erase(std::string_view(tsx->tsxId));
    // The key views the id inside the heap object. Moving the pointer leaves that object in place,
    // so the view stays valid until the entry is erased.
    const std::string_view key(tsx->tsxId);
    tsxs.emplace(key, std::move(tsx));
    // Beyond the cap the oldest (lowest send order) goes; the table is searched only then.
    while (tsxs.size() > MAX_PENDING_TSX_PER_SESSION) {
        auto oldest = tsxs.begin();
        for (auto candidate = tsxs.begin(); candidate != tsxs.end(); ++candidate) {
            // The map is ordered by id text, so send order has to be searched: of seq 7, 3 and 9,
            // the one with 3 goes.
            if (candidate->second->seq < oldest->second->seq) oldest = candidate;
        }
        XSIG_LOGE("drop unanswered tsx [%s] of conn [%s]: more than %zu pending", oldest->second->tsxId.c_str(),
                  connId().c_str(), MAX_PENDING_TSX_PER_SESSION);
        tsxs.erase(oldest);
    }
}

xsignal_rtcconn::xsignal_rtcconn(const std::shared_ptr<xsignal_session>& owner, std::string rtcId)
    : session(owner), id(std::move(rtcId)), localSdpTime(xsig_now_ms()), quality(localSdpTime) {
    xstate_enter(state, *get_rtc_state_info(XRTC_STATE_OPENED));
}

void xsignal_rtcconn::cleanLocal() {
    localSdp.sdp.strValue.clear();
    localCands.clear();
    sdpSent = false;
    configSent = false;
    offerCreated = false;
}

xsignal_session::xsignal_session(Token) : lastKeepAlive(xsig_now_ms()) {
    state = *get_session_state_info(XSESSION_STATE_NONE);
}

std::shared_ptr<xsignal_session> xsignal_session::create(const char* request, std::ostream& err) {
    auto session = std::make_shared<xsignal_session>(Token{});
    if (session->tryTicket.parse(request, err) != 0) return nullptr;
    if (session->ticket.parse(session->tryTicket.ticket.strValue.c_str(), err) != 0) return nullptr;
    return session;
}

}  // namespace quorvel::xsig
