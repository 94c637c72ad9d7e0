#include "media/signal/xsignalrecords.h"

#include "platform/clock.h"

namespace quorvel::xsig {

int64_t xsig_now_ms() { return platform::Clock::nowMs(); }

xsignal_tsx::xsignal_tsx(std::string tsxId, const std::shared_ptr<xsignal_session>& session, const char* text,
                         size_t length, uint64_t seq)
    : tsxId(std::move(tsxId)), session(session), request(text, length), seq(seq) {
    xsig_parse_json(requestDoc, request.c_str());
}

int32_t xsignal_tsx::requestOp() const {
    if (!requestDoc.IsObject()) return -1;
    auto it = requestDoc.FindMember("op");
    if (it == requestDoc.MemberEnd() || !it->value.IsInt()) return -1;
    return it->value.GetInt();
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
