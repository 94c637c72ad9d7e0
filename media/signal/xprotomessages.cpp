/*
 * Builds the field lists of the schemas. The constructors store addresses of the object's own
 * members, in the order in which parse later reads them, so that order also decides which
 * violation is reported first. Because the list holds pointers, a derived constructor can still
 * change a field's required flag after its base has registered it. Apart from result in XProtoRsp,
 * a field that is declared but not added is not read by parse.
 */
#include "media/signal/xprotomessages.h"

namespace quorvel::xsig {

namespace {
// An empty name, the default argument in the header, gives the fallback, so error texts still name
// the schema.
std::string orDefault(std::string name, const char* fallback) { return name.empty() ? fallback : name; }
}  // namespace

XProtoEnterRsp::XProtoEnterRsp() : XProtoRsp("rsp-enter") {
    // The required fields stand first, so an answer of {"result":0} fails at sessId.
    add({&sessId, &memId, &mems, &streams, &cver, &rtcId, &sdp, &cands, &streamId, &vcodes, &rtcCfg, &csrc, &role});
}

XProtoGetCRsp::XProtoGetCRsp() : XProtoRsp("rsp-getC") { add({&sessId, &mems, &streams, &cver}); }

XProtoInitCRsp::XProtoInitCRsp() : XProtoRsp("rsp-inic") { add({&sessId, &streamId, &csrc}); }

XProtoMember::XProtoMember() : XProtoBase("mem") { add({&id, &name, &ext, &vcodes}); }

XProtoStream::XProtoStream() : XProtoBase("stream") {
    add({&id, &name, &voff, &aoff, &type, &memId, &sver, &ext, &csrc});
}

XProtoOnEnter::XProtoOnEnter() : XProtoBase("onenter") { add(mem); }

XProtoOnExit::XProtoOnExit() : XProtoBase("onexit") { add({&memId, &reason}); }

XProtoStreamCtrl::XProtoStreamCtrl() : XProtoBase("streamctrl") { add({&streamId, &voff, &aoff, &sver, &cver}); }

XProtoOnUpdateRole::XProtoOnUpdateRole() : XProtoBase("onupdaterole") { add(role); }

XProtoOnTermC::XProtoOnTermC() : XProtoBase("onTermC") { add({&rtcId, &endReason, &useVCodes}); }

XProtoOnRemoteBase::XProtoOnRemoteBase(std::string name) : XProtoBase(std::move(name)) { add({&memId, &arg, &tsxId}); }

XProtoOP2::XProtoOP2(std::string name) : XProtoBase(orDefault(std::move(name), "op2")) { add(op2); }

XProtoCameraCtrlBase::XProtoCameraCtrlBase(std::string name) : XProtoBase(orDefault(std::move(name), "cameractrl")) {
    add({&connId, &streamId, &x, &y, &focus, &expo, &zoom, &pic, &frz, &tor});
}

// The base has already added streamId; the flag is looked at only when a read happens.
XProtoOnCameraCtrl::XProtoOnCameraCtrl() : XProtoCameraCtrlBase("onCameraCtrl") { streamId.required = true; }

XProtoPubS::XProtoPubS() : XProtoBase("onPubS") { add({&name, &voff, &aoff, &type, &ext}); }

XProtoRtcCall::XProtoRtcCall() : XProtoBase("RtcCall") { add({&op, &rtcId, &sdp, &cands, &pubS, &reason, &cctx}); }

XProtoInvoke::XProtoInvoke(std::string name) : XProtoBase(orDefault(std::move(name), "invoke")) {
    add({&op, &connId, &rtcId, &code});
}

// Appends pointers to this object's members, so the list must not outlive it.
void XProtoRtcBase::addFields(std::vector<XProtoField*>& list) {
    list.insert(list.end(), {&rtcId, &pubname, &voff, &aoff, &pubtype, &sdp, &cand, &streamId, &streamExt,
                             &useBackCamera, &vwidth, &vheight, &errCode, &extVideoSrc, &maxVKbps, &maxAKbps});
}

XProtoRtcReq::XProtoRtcReq(std::string name) : XProtoBase(orDefault(std::move(name), "rtc")) {
    // Both bases are complete by now, so the group's members exist before their addresses go into
    // mFields.
    addFields(mFields);
    rtcId.required = true;
}

XProtoSetLocalSDP::XProtoSetLocalSDP() : XProtoRtcReq("setLocalSDP") { sdp.required = true; }

XProtoSetLocalCand::XProtoSetLocalCand() : XProtoRtcReq("setLocalCand") { cand.required = true; }

XProtoSubscribe::XProtoSubscribe() : XProtoRtcReq("subscribe") {
    // Undoes the flag XProtoRtcReq set. As the group is read before connId, a request lacking both
    // streamId and connId is reported for streamId.
    rtcId.required = false;
    streamId.required = true;
    add({&connId, &subsrId, &subSVideo});
}

XProtoUnsubscribe::XProtoUnsubscribe() : XProtoRtcReq("unsubscribe") {
    rtcId.required = false;
    add({&connId, &subsrId});
}

XProtoPublish::XProtoPublish() : XProtoRtcReq("proto-pub") {
    rtcId.required = false;
    // These three must be given, although the group has defaults for them; false is a valid voff
    // or aoff.
    voff.required = true;
    aoff.required = true;
    pubtype.required = true;
    add(connId);
}

XProtoUnpublish::XProtoUnpublish() : XProtoRtcReq("proto-unpub") {
    rtcId.required = false;
    add(connId);
}

XProtoTryTicket::XProtoTryTicket(std::string name) : XProtoBase(orDefault(std::move(name), "trytkt")) {
    // Own fields come before the group here, unlike in XProtoRtcReq, so a missing connId is
    // reported before a wrong type in the group.
    add({&connId, &ticket, &ext, &nickName});
    addFields(mFields);
}

XProtoExitTicket::XProtoExitTicket(std::string name) : XProtoBase(orDefault(std::move(name), "exitTicket")) {
    add({&connId, &reason});
}

XProtoInvokeNetChanged::XProtoInvokeNetChanged(std::string name)
    : XProtoBase(orDefault(std::move(name), "invokeNetChanged")) {
    add(netStatus);
}

XProtoInvokeRtcStati::XProtoInvokeRtcStati(std::string name)
    : XProtoBase(orDefault(std::move(name), "invokeRtcStati")) {
    add({&rtcId, &conntype, &rtt, &llostratev, &llostratea, &rlostratev, &rlostratea});
}

XProtoSendMemberBase::XProtoSendMemberBase(std::string name) : XProtoBase(orDefault(std::move(name), "SendMember")) {
    add({&connId, &memId, &streamId, &msg, &context, &ctrlOP});
}

XProtoInvokeSendMember::XProtoInvokeSendMember() : XProtoSendMemberBase("invokeSendMember") {
    // The base leaves all six fields optional; here a request without one of these three is
    // refused.
    connId.required = true;
    msg.required = true;
    ctrlOP.required = true;
}

XProtoInvokeCameraCtrl::XProtoInvokeCameraCtrl() : XProtoCameraCtrlBase("invokeCameraCtrl") {
    connId.required = true;
    streamId.required = true;
}

XProtoTicket::XProtoTicket(std::string name) : XProtoBase(orDefault(std::move(name), "tkt")) {
    add({&url, &type, &memName, &confrId, &caller});
}

}  // namespace quorvel::xsig
