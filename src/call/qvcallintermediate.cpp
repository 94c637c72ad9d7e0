/*
 * Turns call-signalling records into JSON text and back. A received item fills a record in two
 * steps: the constructor copies the routing fields of the protocol body, then contentFormatConvert
 * lays the JSON members over them, with `op` deciding which group of members is read. For sending,
 * getContent writes the members that fit `op` and completes a missing call version and transaction
 * id. A member that is absent or of another type leaves the earlier value in place, so the
 * defaults set by init carry meaning on the reading path as well as on the writing one.
 */
#include "src/call/qvcallintermediate.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/conferencebody.h"
#include "src/call/qvcallconstants.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// An empty string is left out of the JSON altogether, so a reader cannot tell an empty member from
// a missing one.
void writeText(Writer& w, const char* key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Negative means unset: a field still at its default of -1 produces no member, while 0 is written.
void writeInt(Writer& w, const char* key, int32_t value) {
    if (value < 0) return;
    w.Key(key);
    w.Int(value);
}

// Nesting depth of a parsed value, counted without recursion; stops once `limit` is passed.
unsigned nestingDepth(const rapidjson::Value& root, unsigned limit) {
    // The root counts as level 1 and only containers are pushed, so {"a":{"b":1}} has depth 2. The
    // explicit stack keeps deep input from using up the call stack here.
    std::vector<std::pair<const rapidjson::Value*, unsigned>> stack{{&root, 1u}};
    unsigned deepest = 0;
    while (!stack.empty()) {
        const auto [value, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        // Gives up at the first value past the limit: with a limit of 16 the result is at most 17,
        // which is enough for the comparison in compactText.
        if (deepest > limit) return deepest;
        if (value->IsObject()) {
            for (const auto& member : value->GetObject()) {
                if (member.value.IsObject() || member.value.IsArray()) stack.emplace_back(&member.value, depth + 1);
            }
        } else if (value->IsArray()) {
            for (const auto& element : value->GetArray()) {
                if (element.IsObject() || element.IsArray()) stack.emplace_back(&element, depth + 1);
            }
        }
    }
    return deepest;
}

// The compact JSON text of an object; empty for one nested deeper than the content may be (the
// writer recurses).
std::string compactText(const rapidjson::Value& value) {
    // The check has to come before Accept, which calls itself once per nesting level. Depth 16 is
    // still written; depth 17 gives the empty string.
    if (nestingDepth(value, qvcall::kMaxContentDepth) > qvcall::kMaxContentDepth) return std::string();
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A member of another type counts as missing and `out` keeps what it held. An empty JSON string is
// a value and does overwrite `out`.
bool readString(const rapidjson::Value& object, const char* key, std::string& out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// IsInt accepts only whole numbers that fit 32 signed bits, so 3000000000, 1.5 and "1" all leave
// `out` untouched.
bool readInt(const rapidjson::Value& object, const char* key, int32_t& out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt()) return false;
    out = it->value.GetInt();
    return true;
}

// Flags travel as integers: 0 is false, any other integer is true. A JSON true or false is not an
// integer and changes nothing.
void readFlag(const rapidjson::Value& object, const char* key, bool& out) {
    int32_t value = 0;
    if (readInt(object, key, value)) out = value != 0;
}

}  // namespace

QVCallIntermediate::QVCallIntermediate(int32_t opValue) {
    // init has to run before the assignment, because it sets `op` back to -1.
    init();
    op = opValue;
}

QVCallIntermediate::QVCallIntermediate(const std::string& sessIdValue, const std::string& confrIdValue,
                                       int32_t opValue) {
    init();
    sessId = sessIdValue;
    confrId = confrIdValue;
    op = opValue;
}

QVCallIntermediate::QVCallIntermediate(const protocol::Conference& conference, const std::string& /*appKey*/) {
    init();
    const protocol::ConferenceBody* body = conference.conferenceBody();
    fromUser = conference.from().userName();
    fromResource = conference.from().clientResource();
    // The sender is copied before this check, so an item without a body still names who sent it.
    // Its `operation` stays at -1, which the call manager turns away.
    if (!body) return;
    content = body->content();
    operation = body->operation();
    callId = body->sessionId();
    confrId = body->conferenceId();
    errorCode = body->errorCode();
    peerName = body->peerName();
    type = body->type();
    routeKey = body->routeKey();
    routeFlag = body->routeFlag();
    // A received body without an end reason gives 0, not the -1 of a record built for sending. The
    // call manager tests for this 0 before it matches a service reply to a request.
    endReason = body->pb().has_end_reason() ? static_cast<int32_t>(body->pb().end_reason()) : 0;
    if (operation == protocol::ConferenceBody::STREAM_CONTROL && body->pb().has_control_type()) {
        controlType = static_cast<int32_t>(body->pb().control_type());
    }
    // Comes last because the JSON overlays the body: a conference id, an error code or, for some
    // operations, a type found in the content replaces the value copied above.
    contentFormatConvert(conference, content);
}

// Resets the numbers and flags, not the strings or `cands`, so it suits a freshly built record
// only. `calleeOnline` starts as true, so an answer that says nothing about the callee counts as
// online.
void QVCallIntermediate::init() {
    operation = -1;
    errorCode = 0;
    endReason = -1;
    routeFlag = 1;
    controlType = -1;
    expr = true;
    type = -1;
    op = -1;
    sponsor = true;
    pushRequested = false;
    ans = false;
    statistics.reset();
    cmode = -1;
    calleeOnline = true;
    rtFlag = -1;
    pushSent = false;
    isCreate = false;
}

void QVCallIntermediate::contentFormatConvert(const protocol::Conference& conference, const std::string& text) {
    using namespace qvcall::keys;
    if (text.empty() || text.size() > qvcall::kMaxContentBytes) return;
    // Parsed without recursion; only objects taken as text are walked, and their depth is checked.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return;

    // Read first, since `op` selects the group of members below. Without the member a received
    // record keeps -1, the value under which the answer to a call or ticket request is read.
    readInt(doc, OP, op);
    readString(doc, SERCALL_ID, sessId);
    readString(doc, CONF_ID, confrId);
    readString(doc, RTC_ID, rtcId);
    readString(doc, TSX_ID, tsxId);

    int32_t result = 0;
    // A non-zero result is a refusal: its code goes to `errorCode` and the rest stays unread. The
    // ids are read before this point so that the call manager can still match the refusal to its
    // request by `tsxId`.
    if (readInt(doc, RESULT, result) && result != 0) {
        errorCode = result;
        return;
    }

    readString(doc, VERSION, version);
    readString(doc, CALL_VERSION, callVersion);
    readInt(doc, CALL_MODE, cmode);
    readFlag(doc, ANSWER, ans);
    readFlag(doc, PRANSWER, expr);
    readFlag(doc, SPONSOR, sponsor);
    readString(doc, CTX, ctx);
    readString(doc, EXT, ext);

    if (op < 100) {
        readString(doc, TICKET, ticket);
        readString(doc, KEY, rtKey);
        readInt(doc, FLAG, rtFlag);
        readString(doc, SER_NAME, peer);
        readString(doc, ADMIN_TOKEN, admtok);
        readString(doc, RTC_CONFIG, rtcCfg);
        readString(doc, RTC_CONFIG2, rtcCfg2);
        readString(doc, NONCE, nonce);
        readFlag(doc, PUSH, pushSent);
        if (op == -1) {
            // A ticket answer names the conference's password.
            readString(doc, PASSWORD, password);
            int32_t online = 1;
            if (readInt(doc, IS_ONLINE, online)) calleeOnline = online == 1;
            // For an answer without `op` the same key and flag serve twice: they were read into
            // `rtKey` and `rtFlag` above and now also replace the body's route fields. The nested
            // conference object may then override `rtKey` and `rtFlag`, but not the route.
            readString(doc, KEY, routeKey);
            readInt(doc, FLAG, routeFlag);
            auto confr = std::as_const(doc).FindMember(CONFERENCE);
            if (confr != std::as_const(doc).MemberEnd() && confr->value.IsObject()) {
                readString(confr->value, CONF_ID, confrId);
                readString(confr->value, KEY, rtKey);
                readInt(confr->value, FLAG, rtFlag);
                readString(confr->value, SER_NAME, peer);
            }
        }
    } else if (op <= 201) {
        readString(doc, KEY, rtKey);
        readInt(doc, FLAG, rtFlag);
        readString(doc, SER_NAME, peer);
        readString(doc, RTC_CONFIG, rtcCfg);
        readInt(doc, TYPE, type);
        readString(doc, CTX, ctx);
        auto sdpMember = std::as_const(doc).FindMember(SDP);
        if (sdpMember != std::as_const(doc).MemberEnd()) {
            // The description may come as text or as an object. An object is turned back into
            // compact text, so `sdp` is text either way, and empty when the object is nested too
            // deep.
            if (sdpMember->value.IsString()) {
                sdp.assign(sdpMember->value.GetString(), sdpMember->value.GetStringLength());
            } else if (sdpMember->value.IsObject()) {
                sdp = compactText(sdpMember->value);
            }
        }
        auto candsMember = std::as_const(doc).FindMember(CANDS);
        if (candsMember != std::as_const(doc).MemberEnd()) {
            const rapidjson::Value& value = candsMember->value;
            // One candidate may come as a bare string, several as an array of strings or objects.
            // Empty strings, objects nested too deep and other types are skipped without using up
            // one of the 64 places; what follows the 64th is dropped.
            if (value.IsString()) {
                if (value.GetStringLength() > 0 && cands.size() < qvcall::kMaxCandidatesPerRecord) {
                    cands.emplace_back(value.GetString(), value.GetStringLength());
                }
            } else if (value.IsArray()) {
                for (const auto& element : value.GetArray()) {
                    if (cands.size() >= qvcall::kMaxCandidatesPerRecord) break;
                    if (element.IsString()) {
                        if (element.GetStringLength() > 0) cands.emplace_back(element.GetString(), element.GetStringLength());
                    } else if (element.IsObject()) {
                        std::string json = compactText(element);
                        if (!json.empty()) cands.push_back(std::move(json));
                    }
                }
            }
        }
    } else if (op <= 399) {
        readString(doc, NONCE, nonce);
        if (op == qvcall::OP_CONF_INVITE) readString(doc, PASSWORD, password);
    } else if (op == qvcall::OP_STREAM_CONTROL) {
        // The control type sits in the protocol body, not in the JSON. The constructor copies it
        // for STREAM_CONTROL items only, so this line serves the same order sent as a
        // MEDIA_REQUEST.
        const protocol::ConferenceBody* body = conference.conferenceBody();
        if (body && body->pb().has_control_type()) controlType = static_cast<int32_t>(body->pb().control_type());
    }
}

std::string QVCallIntermediate::getContent() {
    using namespace qvcall::keys;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    writeInt(w, OP, op);
    writeText(w, VERSION, version);
    if (callVersion.empty()) callVersion = qvcall::g_callVersion;
    writeText(w, CALL_VERSION, callVersion);
    writeText(w, CONF_ID, confrId);
    writeText(w, SERCALL_ID, sessId);
    writeText(w, RTC_ID, rtcId);
    // The id made here stays in the record, so a second call writes the same one. A sender that
    // has to register the id before sending sets it itself.
    if (tsxId.empty()) tsxId = QVUtil::getCallUUID();
    writeText(w, TSX_ID, tsxId);
    writeText(w, CTX, ctx);
    writeText(w, EXT, ext);

    // The cast turns an unset `op` of -1 into 4294967295, past every range below, so such a record
    // gets the common members only.
    const uint32_t kind = static_cast<uint32_t>(op);
    if (kind <= 99) {
        if (op == qvcall::OP_CALL_REQUEST) {
            w.Key(VOICE);
            w.Int(1);
            if (type == qvcall::VIDEO) {
                w.Key(VIDEO);
                w.Int(1);
            }
            w.Key(SER_NAME);
            w.String(remoteName.data(), static_cast<rapidjson::SizeType>(remoteName.size()));
            w.Key(PUSH);
            w.Int(pushRequested ? 1 : 0);
        } else if (op == qvcall::OP_CONF_TICKET) {
            w.Key(IS_CREATE);
            w.Bool(isCreate);
            writeText(w, PASSWORD, password);
        }
    } else if (kind <= 201) {
        // These members go with the caller's initiate only; the description, the candidates and
        // the configuration may go with any operation from 100 to 201.
        if (op == qvcall::OP_CALLER_INITIATE) {
            writeInt(w, FLAG, rtFlag);
            writeText(w, KEY, rtKey);
            writeText(w, SER_NAME, peer);
            writeInt(w, CALL_MODE, cmode);
            writeInt(w, TYPE, type);
        }
        writeText(w, SDP, sdp);
        if (!cands.empty()) {
            w.Key(CANDS);
            w.StartArray();
            for (const auto& candidate : cands) {
                if (!candidate.empty()) w.String(candidate.data(), static_cast<rapidjson::SizeType>(candidate.size()));
            }
            w.EndArray();
        }
        writeText(w, RTC_CONFIG, rtcCfg);
        if (op == qvcall::OP_TERMINATE && statistics) {
            const QVCallSessionMetaStatistics& s = *statistics;
            w.Key(STATISTICS);
            w.StartObject();
            writeInt(w, STATUS, s.status);
            // Written directly because the length is 64 bits wide and writeInt takes 32. A length
            // of 0 is left out.
            if (s.length > 0) {
                w.Key(LENGTH);
                w.Int64(s.length);
            }
            writeInt(w, IS_CALLER, s.isCaller);
            writeInt(w, TYPE, s.type);
            writeText(w, NET_TYPE, s.netType);
            writeText(w, RTC_REPORT, s.rtcrpt);
            w.EndObject();
        }
    } else if (kind <= 399) {
        if (op == qvcall::OP_CONF_INVITE) {
            writeInt(w, FLAG, rtFlag);
            writeText(w, PASSWORD, password);
        }
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel
