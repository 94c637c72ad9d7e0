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
    tsxOrder.emplace_back(tsx->seq, tsx->tsxId);
    std::string id = tsx->tsxId;
    tsxs[id] = std::move(tsx);
    auto live = [this](const std::pair<uint64_t, std::string>& entry) {
        auto it = tsxs.find(entry.second);
        return it != tsxs.end() && it->second->seq == entry.first;
    };
    while (tsxs.size() > MAX_PENDING_TSX_PER_SESSION && !tsxOrder.empty()) {
        auto entry = std::move(tsxOrder.front());
        tsxOrder.pop_front();
        if (!live(entry)) continue;  // answered or replaced since
        XSIG_LOGE("drop unanswered tsx [%s] of conn [%s]: more than %zu pending", entry.second.c_str(),
                  connId().c_str(), MAX_PENDING_TSX_PER_SESSION);
        tsxs.erase(entry.second);
    }
    // Answered transactions leave stale entries behind; drop them once they pile up.
    if (tsxOrder.size() > 2 * MAX_PENDING_TSX_PER_SESSION + 16) {
        std::deque<std::pair<uint64_t, std::string>> kept;
        for (auto& entry : tsxOrder) {
            if (live(entry)) kept.push_back(std::move(entry));
        }
        tsxOrder.swap(kept);
    }
}

xsignal_rtcconn::xsignal_rtcconn(const std::shared_ptr<xsignal_session>& owner, std::string rtcId)
    : session(owner), id(std::move(rtcId)), localSdpTime(xsig_now_ms()) {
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
