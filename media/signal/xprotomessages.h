/*
 * Declares the fields through which JSON objects are checked and read: each gives its key, whether
 * it must be present, the accepted types and the value it holds until something is read. A schema
 * is made, given an object or text through parse, and then asked for strValue, intValue or, for
 * objects, arrays and large numbers, found. Classes that share fields take them from a common base
 * and differ in name or in what they require. One schema object can serve several reads, but
 * optional fields keep old values unless resetValues comes between them.
 */
#pragma once
// The message catalogue: one schema per kind of JSON object the signalling client reads
// (server answers and requests, payloads relayed between members, host requests, the ticket),
// and the operation numbers of the conference signalling protocol.

#include <cstdint>

#include "media/signal/xproto.h"

namespace quorvel::xsig {

// Operation numbers ("op") of the conference signalling protocol.
enum XSignalOp : int32_t {
    // These numbers travel in messages, so they cannot be renumbered on one side alone. int32_t is
    // also the type of XProtoField::intValue, so an op read as a number compares directly with
    // them.
    XSIG_OP_KEEPALIVE = 100,
    XSIG_OP_INITC = 102,
    XSIG_OP_REMOTE_SDP = 104,
    XSIG_OP_TRICKLE = 105,
    XSIG_OP_REMOTE_SDP2 = 106,
    XSIG_OP_TERMC = 107,
    XSIG_OP_ENTER = 200,
    XSIG_OP_EXITC = 201,
    XSIG_OP_SUBSR_CHANGE = 205,
    XSIG_OP_SUBSR_END = 206,
    XSIG_OP_ON_ENTER = 300,
    XSIG_OP_ON_EXIT = 301,
    XSIG_OP_REFRESH = 302,
    XSIG_OP_UNPUB_OR_REFRESH = 303,
    XSIG_OP_STREAM_CTRL = 400,
    XSIG_OP_ON_UPDATE_ROLE = 412,
    XSIG_OP_GETC = 1000,
    XSIG_OP_RSP = 1001,
    XSIG_OP_REMOTE_CTRL = 1002,
    XSIG_OP_REMOTE_CUSTOM = 1003,
    XSIG_OP_REMOTE_P2P = 1004,
};

// The "res" object of the enter request, written unchanged (the media server reads it).
inline constexpr char XSIG_ENTER_RES[] =
    R"({"type":"ios","ver":"1.0.1","ops":[100201,100202,100203,100204,100205,100206,100230,1003]})";

// ---- Server answers --------------------------------------------------------------------------

class XProtoEnterRsp : public XProtoRsp {
public:
    XProtoEnterRsp();
    XProtoField sessId{"sessId", true, XPROTO_STRING};
    XProtoField memId{"memId", true, XPROTO_STRING};
    // Only the array type is checked here; the elements are reached through found and are not
    // validated by this read.
    XProtoField mems{"mems", true, XPROTO_ARRAY};
    XProtoField streams{"streams", true, XPROTO_ARRAY};
    // In a fresh schema, cver shows -1 after a read with result 0 only if the number was -1 or no
    // 32-bit integer, such as 1.5.
    XProtoField cver{"cver", true, XPROTO_NUMBER, -1};
    XProtoField rtcId{"rtcId", false, XPROTO_STRING};
    // Mask 40 is 8 + 32, object or string. A string lands in strValue; an object leaves strValue
    // as it was and is reached only through found.
    XProtoField sdp{"sdp", false, XPROTO_OBJECT_OR_STRING};
    XProtoField cands{"cands", false, XPROTO_ARRAY};
    XProtoField streamId{"streamId", false, XPROTO_STRING};
    XProtoField vcodes{"vcodes", false, XPROTO_ARRAY};
    XProtoField rtcCfg{"rtcCfg", false, XPROTO_OBJECT_OR_STRING};
    XProtoField csrc{"csrc", false, XPROTO_NUMBER, -1};
    XProtoField role{"role", false, XPROTO_NUMBER, -1};
};

class XProtoGetCRsp : public XProtoRsp {
public:
    XProtoGetCRsp();
    XProtoField sessId{"sessId", true, XPROTO_STRING};
    // Optional here but required in XProtoEnterRsp, so check missing or found before using the
    // list.
    XProtoField mems{"mems", false, XPROTO_ARRAY};
    XProtoField streams{"streams", false, XPROTO_ARRAY};
    XProtoField cver{"cver", true, XPROTO_NUMBER, -1};
};

class XProtoInitCRsp : public XProtoRsp {
public:
    XProtoInitCRsp();
    XProtoField sessId{"sessId", true, XPROTO_STRING};
    XProtoField streamId{"streamId", false, XPROTO_STRING};
    XProtoField csrc{"csrc", false, XPROTO_NUMBER, -1};
};

// ---- Members and streams ---------------------------------------------------------------------

class XProtoMember : public XProtoBase {
public:
    XProtoMember();
    // Required means present and not null: an empty string still passes, so code that needs a real
    // id must test for it.
    XProtoField id{"id", true, XPROTO_STRING};
    XProtoField name{"name", true, XPROTO_STRING};
    XProtoField ext{"ext", false, XPROTO_STRING};
    XProtoField vcodes{"vcodes", false, XPROTO_ARRAY};
};

class XProtoStream : public XProtoBase {
public:
    XProtoStream();
    XProtoField id{"id", true, XPROTO_STRING};
    XProtoField name{"name", false, XPROTO_STRING};
    // In a list, call resetValues between elements: after {"id":"a","memId":"m","voff":1}, an
    // element without voff would otherwise still read 1.
    XProtoField voff{"voff", false, XPROTO_NUMBER, 0};
    XProtoField aoff{"aoff", false, XPROTO_NUMBER, 0};
    XProtoField type{"type", false, XPROTO_NUMBER, 0};
    XProtoField memId{"memId", true, XPROTO_STRING};
    XProtoField sver{"sver", false, XPROTO_NUMBER, 0};
    XProtoField ext{"ext", false, XPROTO_STRING};
    XProtoField csrc{"csrc", false, XPROTO_NUMBER, -1};
};

// ---- Server requests -------------------------------------------------------------------------

class XProtoOnEnter : public XProtoBase {
public:
    XProtoOnEnter();
    // The read goes no deeper than the type: what the object holds is not checked until found is
    // read with another schema.
    XProtoField mem{"mem", true, XPROTO_OBJECT};
};

class XProtoOnExit : public XProtoBase {
public:
    XProtoOnExit();
    XProtoField memId{"memId", true, XPROTO_STRING};
    XProtoField reason{"reason", false, XPROTO_NUMBER, -1};
};

class XProtoStreamCtrl : public XProtoBase {
public:
    XProtoStreamCtrl();
    XProtoField streamId{"streamId", true, XPROTO_STRING};
    // Default -1 rather than the 0 of XProtoStream, so a key left out can be told from an explicit
    // 0.
    XProtoField voff{"voff", false, XPROTO_NUMBER, -1};
    XProtoField aoff{"aoff", false, XPROTO_NUMBER, -1};
    XProtoField sver{"sver", false, XPROTO_NUMBER, -1};
    XProtoField cver{"cver", false, XPROTO_NUMBER, -1};
};

class XProtoOnUpdateRole : public XProtoBase {
public:
    XProtoOnUpdateRole();
    XProtoField role{"role", false, XPROTO_NUMBER, -1};
};

class XProtoOnTermC : public XProtoBase {
public:
    XProtoOnTermC();
    XProtoField rtcId{"rtcId", true, XPROTO_STRING};
    XProtoField endReason{"endReason", false, XPROTO_NUMBER, 0};
    XProtoField useVCodes{"useVCodes", false, XPROTO_ARRAY};
};

// A message relayed from another member: "memId" names the sender.
class XProtoOnRemoteBase : public XProtoBase {
public:
    explicit XProtoOnRemoteBase(std::string name);
    XProtoField memId{"memId", true, XPROTO_STRING};
    // arg must be a string: a payload that is itself JSON arrives as text and takes a second
    // parse, while an object here is refused.
    XProtoField arg{"arg", true, XPROTO_STRING};
    XProtoField tsxId{"tsxId", true, XPROTO_STRING};
};
class XProtoOnRemoteCtrl : public XProtoOnRemoteBase {
public:
    // Adds no field: the three kinds differ only in the name that error texts show.
    XProtoOnRemoteCtrl() : XProtoOnRemoteBase("onRemoteCtrl") {}
};
class XProtoOnRemoteCustom : public XProtoOnRemoteBase {
public:
    XProtoOnRemoteCustom() : XProtoOnRemoteBase("onRemoteCustom") {}
};
class XProtoOnRemoteP2P : public XProtoOnRemoteBase {
public:
    XProtoOnRemoteP2P() : XProtoOnRemoteBase("onRemoteP2P") {}
};

// ---- Relayed payloads ------------------------------------------------------------------------

class XProtoOP2 : public XProtoBase {
public:
    explicit XProtoOP2(std::string name = "");
    // An object without op2 is accepted and leaves -1, so a successful read does not prove that
    // op2 was given.
    XProtoField op2{"op2", false, XPROTO_NUMBER, -1};
};

class XProtoCameraCtrlBase : public XProtoBase {
public:
    explicit XProtoCameraCtrlBase(std::string name = "");
    XProtoField connId{"connId", false, XPROTO_STRING};
    XProtoField streamId{"streamId", false, XPROTO_STRING};
    // -1 stands for not given. A fraction such as 0.5 passes the type check but does not reach
    // intValue; found still leads to it.
    XProtoField x{"x", false, XPROTO_NUMBER, -1};
    XProtoField y{"y", false, XPROTO_NUMBER, -1};
    XProtoField focus{"focus", false, XPROTO_NUMBER, -1};
    XProtoField expo{"expo", false, XPROTO_NUMBER, -1};
    XProtoField zoom{"zoom", false, XPROTO_NUMBER, -1};
    XProtoField pic{"pic", false, XPROTO_NUMBER, -1};
    XProtoField frz{"frz", false, XPROTO_NUMBER, -1};
    XProtoField tor{"tor", false, XPROTO_NUMBER, -1};
};

// A camera control relayed by another member ("streamId" required).
class XProtoOnCameraCtrl : public XProtoCameraCtrlBase {
public:
    XProtoOnCameraCtrl();
};

class XProtoPubS : public XProtoBase {
public:
    XProtoPubS();
    XProtoField name{"name", false, XPROTO_STRING};
    XProtoField voff{"voff", false, XPROTO_NUMBER, 0};
    XProtoField aoff{"aoff", false, XPROTO_NUMBER, 0};
    XProtoField type{"type", false, XPROTO_NUMBER, -1};
    XProtoField ext{"ext", false, XPROTO_STRING};
};

class XProtoRtcCall : public XProtoBase {
public:
    XProtoRtcCall();
    XProtoField op{"op", true, XPROTO_NUMBER};
    XProtoField rtcId{"rtcId", false, XPROTO_STRING};
    // Text only, unlike the sdp of XProtoEnterRsp: an object is refused here.
    XProtoField sdp{"sdp", false, XPROTO_STRING};
    XProtoField cands{"cands", false, XPROTO_ARRAY};
    XProtoField pubS{"pubS", false, XPROTO_OBJECT};
    XProtoField reason{"reason", false, XPROTO_NUMBER, 0};
    XProtoField cctx{"cctx", false, XPROTO_STRING};
};

// ---- Host requests ---------------------------------------------------------------------------

class XProtoInvoke : public XProtoBase {
public:
    explicit XProtoInvoke(std::string name = "");
    // A string, unlike the numeric op of XProtoRtcCall, so it cannot be compared with XSignalOp
    // values.
    XProtoField op{"op", true, XPROTO_STRING};
    XProtoField connId{"connId", false, XPROTO_STRING};
    XProtoField rtcId{"rtcId", false, XPROTO_STRING};
    XProtoField code{"code", false, XPROTO_NUMBER, -1};
};

// The rtc field group; not a schema by itself, appended to one by addFields.
class XProtoRtcBase {
public:
    void addFields(std::vector<XProtoField*>& list);

    // Optional as declared; XProtoRtcReq turns it to required, and some of its subclasses turn it
    // back.
    XProtoField rtcId{"rtcId", false, XPROTO_STRING};
    XProtoField pubname{"pubname", false, XPROTO_STRING};
    // Mask 70 is 2 + 4 + 64: false, true or a number. true is stored as 1 and false as 0, so
    // intValue serves both forms. The voff of XProtoStream takes numbers only and refuses true.
    XProtoField voff{"voff", false, XPROTO_BOOL_OR_NUMBER, 0};
    XProtoField aoff{"aoff", false, XPROTO_BOOL_OR_NUMBER, 0};
    XProtoField pubtype{"pubtype", false, XPROTO_NUMBER, -1};
    XProtoField sdp{"sdp", false, XPROTO_STRING};
    XProtoField cand{"cand", false, XPROTO_STRING};
    XProtoField streamId{"streamId", false, XPROTO_STRING};
    XProtoField streamExt{"streamExt", false, XPROTO_STRING};
    XProtoField useBackCamera{"useBackCamera", false, XPROTO_BOOL_OR_NUMBER, 0};
    XProtoField vwidth{"vwidth", false, XPROTO_NUMBER, -1};
    XProtoField vheight{"vheight", false, XPROTO_NUMBER, -1};
    XProtoField errCode{"errCode", false, XPROTO_NUMBER, 0};
    XProtoField extVideoSrc{"extVideoSrc", false, XPROTO_BOOL_OR_NUMBER, 0};
    XProtoField maxVKbps{"maxVKbps", false, XPROTO_NUMBER, 0};
    XProtoField maxAKbps{"maxAKbps", false, XPROTO_NUMBER, 0};
};

// The group with "rtcId" required; the schema's own fields follow the group's.
class XProtoRtcReq : public XProtoBase, public XProtoRtcBase {
public:
    // Inherits the list from one base and the fields from the other; XProtoBase bars copying, as
    // copied pointers would still lead to the old object's fields.
    explicit XProtoRtcReq(std::string name = "");
};

class XProtoSetLocalSDP : public XProtoRtcReq {
public:
    XProtoSetLocalSDP();
};

class XProtoSetLocalCand : public XProtoRtcReq {
public:
    XProtoSetLocalCand();
};

class XProtoSubscribe : public XProtoRtcReq {
public:
    XProtoSubscribe();
    XProtoField connId{"connId", true, XPROTO_STRING};
    XProtoField subsrId{"subsrId", true, XPROTO_STRING};
    // Left out, it reads as 1 in a fresh schema; false or 0 gives 0.
    XProtoField subSVideo{"subSVideo", false, XPROTO_BOOL_OR_NUMBER, 1};
};

class XProtoUnsubscribe : public XProtoRtcReq {
public:
    XProtoUnsubscribe();
    XProtoField connId{"connId", true, XPROTO_STRING};
    XProtoField subsrId{"subsrId", true, XPROTO_STRING};
};

class XProtoPublish : public XProtoRtcReq {
public:
    XProtoPublish();
    XProtoField connId{"connId", true, XPROTO_STRING};
};

class XProtoUnpublish : public XProtoRtcReq {
public:
    XProtoUnpublish();
    // The one required field: neither rtcId nor streamId is demanded, so a caller that needs one
    // of them must check missing itself.
    XProtoField connId{"connId", true, XPROTO_STRING};
};

class XProtoTryTicket : public XProtoBase, public XProtoRtcBase {
public:
    explicit XProtoTryTicket(std::string name = "");
    XProtoField connId{"connId", true, XPROTO_STRING};
    // Required as text and not opened by this read. rtcId stays optional, because this class takes
    // the group directly and not through XProtoRtcReq.
    XProtoField ticket{"ticket", true, XPROTO_STRING};
    XProtoField ext{"ext", false, XPROTO_STRING};
    XProtoField nickName{"nickName", false, XPROTO_STRING};
};

class XProtoExitTicket : public XProtoBase {
public:
    explicit XProtoExitTicket(std::string name = "");
    XProtoField connId{"connId", true, XPROTO_STRING};
    XProtoField reason{"reason", false, XPROTO_NUMBER, 0};
};

class XProtoInvokeNetChanged : public XProtoBase {
public:
    explicit XProtoInvokeNetChanged(std::string name = "");
    // Even netStatus may be absent, so an empty object reads successfully and leaves -1 in a fresh
    // schema.
    XProtoField netStatus{"netStatus", false, XPROTO_NUMBER, -1};
};

class XProtoInvokeRtcStati : public XProtoBase {
public:
    explicit XProtoInvokeRtcStati(std::string name = "");
    XProtoField rtcId{"rtcId", true, XPROTO_STRING};
    XProtoField conntype{"conntype", true, XPROTO_STRING};
    // Required like the four figures after it, so a report lacking one is refused. A fraction
    // passes but leaves intValue at -1 in a fresh schema.
    XProtoField rtt{"rtt", true, XPROTO_NUMBER};
    XProtoField llostratev{"llostratev", true, XPROTO_NUMBER};
    XProtoField llostratea{"llostratea", true, XPROTO_NUMBER};
    XProtoField rlostratev{"rlostratev", true, XPROTO_NUMBER};
    XProtoField rlostratea{"rlostratea", true, XPROTO_NUMBER};
};

class XProtoSendMemberBase : public XProtoBase {
public:
    explicit XProtoSendMemberBase(std::string name = "");
    XProtoField connId{"connId", false, XPROTO_STRING};
    XProtoField memId{"memId", false, XPROTO_STRING};
    XProtoField streamId{"streamId", false, XPROTO_STRING};
    XProtoField msg{"msg", false, XPROTO_STRING};
    XProtoField context{"context", false, XPROTO_STRING};
    XProtoField ctrlOP{"ctrlOP", false, XPROTO_NUMBER};
};

// "sendCustom" / "sendRCtrl": connId, msg and ctrlOP required.
class XProtoInvokeSendMember : public XProtoSendMemberBase {
public:
    XProtoInvokeSendMember();
};

// "cameraCtrl": connId and streamId required.
class XProtoInvokeCameraCtrl : public XProtoCameraCtrlBase {
public:
    XProtoInvokeCameraCtrl();
};

// The conference ticket, read from the try-ticket request's "ticket" text.
class XProtoTicket : public XProtoBase {
public:
    explicit XProtoTicket(std::string name = "");
    XProtoField url{"url", true, XPROTO_STRING};
    // Text here, whereas type in XProtoStream and XProtoPubS is a number.
    XProtoField type{"type", true, XPROTO_STRING};
    XProtoField memName{"memName", true, XPROTO_STRING};
    XProtoField confrId{"confrId", true, XPROTO_STRING};
    XProtoField caller{"caller", false, XPROTO_STRING};
};

}  // namespace quorvel::xsig
