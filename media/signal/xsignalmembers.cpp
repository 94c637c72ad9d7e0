// The session's mirror of the conference: members, streams and the video codec table.

#include <vector>

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignalops.h"

namespace quorvel::xsig {

// Brings a session's tables of members, streams and codecs in line with the lists of an answer and
// raises events for members and streams that come, go or change. xsignal_client_parse_and_merge
// first turns both JSON lists into maps of its own, so a parse error leaves the session as it was;
// xsignal_client_merge then applies the maps in a fixed order. The codec counters move with the
// members: up when one is added, down when it is gone. Raising an event can change these tables or
// close the session, so ids and shared pointers are copied before the calls and state is looked up
// again after them.
int xsignal_client_parse_vcodecs(const char* label, const JsonValue* field, xsignal_vcodec_list& list) {
    list.clear();
    // A member without "vcodes" (or with null) reads as an empty list.
    if (field && !field->IsNull()) {
        if (!field->IsArray()) {
            XSIG_LOGE("%s vcodes is NO string array, type=%d", label, static_cast<int>(field->GetType()));
            return -1;
        }
        for (const auto& v : field->GetArray()) {
            if (!v.IsString()) {
                XSIG_LOGE("%s vcodes is NO string array, type=%d", label, static_cast<int>(v.GetType()));
                // Names read before the bad entry stay in the list, so a caller must drop it on
                // -1, as buildMember does.
                return -1;
            }
            // The number is a counter and stays 0 in a member's own list, where just the names are
            // read. Passing the length keeps a name whole even if it holds a zero byte.
            list.emplace_back(std::string(v.GetString(), v.GetStringLength()), 0);
        }
    }
    // A missing field, null and an empty array all end as one VP8 entry, so on success the list
    // holds at least one codec.
    if (list.empty()) list.emplace_back("VP8", 0);
    return 0;
}

namespace {

// Gives null when the codec list is malformed. Each caller has to test for that before it touches
// the member.
std::shared_ptr<xsignal_member> buildMember(const XProtoMember& schema) {
    auto member = std::make_shared<xsignal_member>();
    member->id = schema.id.strValue;
    member->name = schema.name.strValue;
    member->ext = schema.ext.strValue;
    if (xsignal_client_parse_vcodecs("mems", schema.vcodes.found, member->vcodes) != 0) return nullptr;
    return member;
}

// The name travels in argStr and the id in "memId". argInt is the exit reason for a member that
// leaves and 0 for one that enters.
int32_t memberEvent(xsignal_client_st& client, const xsignal_session& session, int32_t id,
                    const xsignal_member& member, int64_t argInt) {
    xsignal_event ev;
    ev.id = id;
    ev.connId = session.connId();
    ev.argStr = member.name;
    ev.argInt = argInt;
    ev.add("memId", member.id).add("ext", member.ext);
    return xsignal_client_raise_event(client, std::move(ev));
}

}  // namespace

// Reads a single member without adding it to a session. Null covers both a failed parse and a bad
// codec list.
std::shared_ptr<xsignal_member> xsignal_client_parse_mem(const JsonValue& value, std::ostream& err) {
    XProtoMember schema;
    if (schema.parse(value, err) != 0) return nullptr;
    return buildMember(schema);
}

namespace {

int32_t streamEvent(xsignal_client_st& client, const xsignal_session& session, int32_t id,
                    const xsignal_stream& stream, const std::string* ownerName) {
    xsignal_event ev;
    ev.id = id;
    ev.connId = session.connId();
    ev.argStr = stream.id;
    ev.add("memId", stream.memId);
    // With no owner name the field is left out rather than sent empty; "memId" still tells whose
    // stream it is.
    if (ownerName) ev.add("memName", *ownerName);
    ev.add("streamType", static_cast<int64_t>(stream.type))
        .add("streamName", stream.name)
        .add("voff", static_cast<int64_t>(stream.voff))
        .add("aoff", static_cast<int64_t>(stream.aoff))
        .add("ext", stream.ext);
    // A negative csrc stands for none and is left out, while 0 is a value and is sent.
    if (stream.csrc >= 0) ev.add("csrc", stream.csrc);
    return xsignal_client_raise_event(client, std::move(ev));
}

}  // namespace

int32_t xsignal_client_stream_event(xsignal_client_st& client, const xsignal_session& session, int32_t id,
                                    const xsignal_stream& stream) {
    // The owner is resolved now: it may have left since the stream was added.
    auto owner = session.members.find(stream.memId);
    return streamEvent(client, session, id, stream, owner != session.members.end() ? &owner->second->name : nullptr);
}

// Gives 0 once the merge has run, nonzero when parsing failed and nothing was merged. A list that
// is null or not an array counts as empty, so without mems all members in the table are treated as
// gone.
int32_t xsignal_client_parse_and_merge(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                       const JsonValue* mems, const JsonValue* streams, int32_t cver,
                                       std::ostream& err) {
    std::map<std::string, std::shared_ptr<xsignal_member>> newMembers;
    std::map<std::string, std::shared_ptr<xsignal_stream>> newStreams;
    int32_t error = 0;
    if (mems && mems->IsArray()) {
        // The limit is checked before an element is read, and one element too many refuses the
        // whole answer. Exactly MAX_MEMBERS_PER_ANSWER still passes.
        if (mems->Size() > MAX_MEMBERS_PER_ANSWER) {
            err << "parse merge: more than " << MAX_MEMBERS_PER_ANSWER << " mems";
            return XSIG_ERR_UNKNOWN;
        }
        XProtoMember schema;  // one schema for the whole list, reset before each element
        for (const auto& element : mems->GetArray()) {
            schema.resetValues();
            if (schema.parse(element, err) != 0) {
                error = -1;
                XSIG_LOGE("parse merge: parse mems fail %d", error);
                break;
            }
            auto member = buildMember(schema);
            // error stays 0 here, so the merge still runs with what was read before: of the
            // members A, bad, C just A reaches newMembers.
            if (!member) break;  // a bad codec list cuts the list short
            // When an id occurs twice, the later member replaces the earlier one. Streams below do
            // the opposite and keep the first.
            newMembers[member->id] = member;
        }
    }
    if (error == 0 && streams && streams->IsArray()) {
        if (streams->Size() > MAX_STREAMS_PER_ANSWER) {
            err << "parse merge: more than " << MAX_STREAMS_PER_ANSWER << " streams";
            error = XSIG_ERR_UNKNOWN;
        } else {
            XProtoStream schema;
            for (const auto& element : streams->GetArray()) {
                schema.resetValues();
                if (schema.parse(element, err) != 0) {
                    error = -1;
                    XSIG_LOGE("parse merge: parse streams fail %d", error);
                    break;
                }
                // One search serves twice: it shows whether the id is taken and gives the place
                // for emplace_hint.
                auto slot = newStreams.lower_bound(schema.id.strValue);
                if (slot != newStreams.end() && slot->first == schema.id.strValue) {
                    XSIG_LOGE("new stream: exist stream [%s]", schema.id.strValue.c_str());
                    continue;
                }
                auto stream = std::make_shared<xsignal_stream>();
                stream->id = schema.id.strValue;
                stream->memId = schema.memId.strValue;
                stream->name = schema.name.strValue;
                stream->type = schema.type.intValue;
                stream->voff = schema.voff.intValue;
                stream->aoff = schema.aoff.intValue;
                stream->sver = schema.sver.intValue;
                stream->ext = schema.ext.strValue;
                if (!schema.csrc.missing) stream->csrc = schema.csrc.int64Or(-1);
                newStreams.emplace_hint(slot, stream->id, stream);
            }
        }
    }
    // The maps are dropped on return, and session->cver keeps its old value along with the tables.
    if (error != 0) {
        if (!newMembers.empty()) XSIG_LOGE("parse merge: remains mems %d", static_cast<int>(newMembers.size()));
        if (!newStreams.empty()) XSIG_LOGE("parse merge: remains streams %d", static_cast<int>(newStreams.size()));
        return error;
    }
    xsignal_client_merge(client, session, newMembers, newStreams, cver);
    return 0;
}

// Adds delta to the entries that the table already has; a codec unknown to the table is ignored
// and no entry is created. With VP8 at 2 and H264 at 1, a leaving member that lists H264 brings it
// to 0. A name listed twice counts twice, both on the way in and on the way out, so the sums still
// match.
void xsignal_client_inc_vcodec_counter(const xsignal_vcodec_list& memberCodecs, xsignal_vcodec_list& table,
                                       int32_t delta) {
    for (const auto& codec : memberCodecs) {
        for (auto& entry : table) {
            if (entry.first == codec.first) entry.second += delta;
        }
    }
}

// The steps depend on their order. Streams go before members, so a stream that leaves together
// with its owner can still report the owner's name. Members enter before streams, because a new
// stream is refused while its owner is unknown. Both maps are used up by a merge that runs to the
// end.
void xsignal_client_merge(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                          std::map<std::string, std::shared_ptr<xsignal_member>>& newMembers,
                          std::map<std::string, std::shared_ptr<xsignal_stream>>& newStreams, int32_t cver) {
    // 1. Streams gone.
    // A point-to-point session's streams come from its payloads, never from the server's lists.
    const bool p2p = session->isP2P();
    std::vector<std::string> goneStreams;
    for (const auto& [id, stream] : session->streams) {
        // Ids are collected first, since removing a stream erases from the map this loop walks.
        if (!p2p && !newStreams.count(id)) goneStreams.push_back(id);
    }
    for (const auto& id : goneStreams) xsignal_client_remove_stream(client, *session, id);

    // 2. Members gone.
    std::vector<std::string> goneMembers;
    for (const auto& [id, member] : session->members) {
        if (!newMembers.count(id)) {
            xsignal_client_inc_vcodec_counter(member->vcodes, session->vcodecs, -1);
            goneMembers.push_back(id);
        }
    }
    for (const auto& id : goneMembers) {
        auto it = session->members.find(id);
        // An event raised for an earlier member may already have taken this one out.
        if (it == session->members.end()) continue;
        // This pointer keeps the member alive after the erase, for the event and the notice below.
        auto member = it->second;
        session->members.erase(it);
        memberEvent(client, *session, XSIG_EV_MEMBER_EXIT, *member, member->exitReason);
        if (session->closed) return;
        auto peer = session->p2pPeers.find(id);
        if (peer != session->p2pPeers.end()) {
            // The notice goes out for the selected peer whatever its reason, and for another
            // member just when it isn't this user and left with a nonzero reason.
            if (session->selectedPeer.memId == id || (!session->isMe(member->name) && member->exitReason != 0)) {
                xsignal_client_notice(client, *session, XSIG_NOTICE_MEMBER_LEFT, member->name, member->id,
                                      std::to_string(member->exitReason));
            }
            // Erased by id, because the notice may have changed the map and left the iterator
            // stale.
            session->p2pPeers.erase(id);
        }
    }

    // 3. Members new.
    for (auto& [id, member] : newMembers) {
        if (xsignal_client_check_add_member(client, *session, member)) {
            xsignal_client_p2p_add_member(client, session, *member);
            // Counted just for a member that was really added. Known members were counted when
            // they came in, and a second count would not be undone by the single decrement at
            // exit.
            xsignal_client_inc_vcodec_counter(member->vcodes, session->vcodecs, 1);
        }
        if (session->closed) return;
    }
    newMembers.clear();

    // 4. Streams new or changed.
    if (!p2p) {
        for (auto& [id, stream] : newStreams) xsignal_client_check_add_stream(client, session, stream);
    }
    newStreams.clear();

    // 5. Stream versions of the subscribing rtcs.
    std::vector<std::shared_ptr<xsignal_rtcconn>> rtcs;
    // A copy of the list, because opening an offer may change session->rtcs.
    for (const auto& [id, rtc] : session->rtcs) rtcs.push_back(rtc);
    for (const auto& rtc : rtcs) {
        if (rtc->subsrId.empty()) continue;
        if (!client.rtcs.count(rtc->id)) continue;  // closed by an event of this merge
        auto sit = session->streams.find(rtc->subStreamId);
        if (sit == session->streams.end()) continue;
        // For example, an rtc at version 3 whose stream is now at 4 takes 4 and opens a new offer;
        // at equal versions nothing happens.
        if (sit->second->sver != rtc->streamVer) {
            XSIG_LOGI("update stream ver, [%s]-[%d] -> [%d]", sit->first.c_str(), rtc->streamVer, sit->second->sver);
            rtc->streamVer = sit->second->sver;
            xsignal_client_open_rtc_offer(client, rtc, true);
        }
    }

    // 6.
    session->cver = cver;
}

// True means the member was inserted and its enter event raised. The user's own member is not
// mirrored, and a known id keeps its first entry, so a new name or codec list for it is not taken
// over.
bool xsignal_client_check_add_member(xsignal_client_st& client, xsignal_session& session,
                                     const std::shared_ptr<xsignal_member>& member) {
    if (member->id == session.memId) return false;
    auto slot = session.members.lower_bound(member->id);
    if (slot != session.members.end() && slot->first == member->id) return false;
    if (session.members.size() >= MAX_MEMBERS_PER_ANSWER) {
        XSIG_LOGE("member table full, member [%s] dropped", member->id.c_str());
        return false;
    }
    session.members.emplace_hint(slot, member->id, member);
    memberEvent(client, session, XSIG_EV_MEMBER_ENTER, *member, 0);
    return true;
}

// True is given for a new stream alone; an update of a known one gives false even when it raised
// an event.
bool xsignal_client_check_add_stream(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                     const std::shared_ptr<xsignal_stream>& stream) {
    if (stream->memId == session->memId) return false;
    auto owner = session->members.find(stream->memId);
    auto existing = session->streams.lower_bound(stream->id);
    if (existing == session->streams.end() || existing->first != stream->id) {
        // A stream whose owner is not in the member table is dropped without an event.
        if (owner == session->members.end()) return false;
        if (session->streams.size() >= MAX_STREAMS_PER_ANSWER) {
            XSIG_LOGE("stream table full, stream [%s] dropped", stream->id.c_str());
            return false;
        }
        stream->owner = owner->second;
        auto member = owner->second;  // the event may change the member table
        // Inserted before the event, so a host that subscribes from within it finds the stream.
        session->streams.emplace_hint(existing, stream->id, stream);
        streamEvent(client, *session, XSIG_EV_STREAM_ADD, *stream, &member->name);
        return true;
    }
    auto current = existing->second;
    // Compared before the fields are overwritten. A change of type or sver alone is stored without
    // an event; the last steps of the merge pick up the version.
    const bool avChanged = current->voff != stream->voff || current->aoff != stream->aoff;
    current->type = stream->type;
    current->voff = stream->voff;
    current->aoff = stream->aoff;
    current->sver = stream->sver;
    if (!avChanged) return false;
    std::vector<std::string> rtcIds;
    for (const auto& [id, subsr] : session->subscriptions) {
        if (subsr.streamId == current->id) rtcIds.push_back(subsr.rtcId);
    }
    for (const auto& rtcId : rtcIds) {
        auto rit = session->rtcs.find(rtcId);
        // A subscribing rtc may have been held back because the stream had nothing it wanted. With
        // voff going from 1 to 0 its description can now go out.
        if (rit != session->rtcs.end()) xsignal_client_check_send_rtc(client, rit->second, "upd-stream");
    }
    xsignal_client_stream_event(client, *session, XSIG_EV_STREAM_UPDATE, *current);
    return false;
}

// Erases the stream before its event, so a lookup from within the event no longer finds it. An
// unknown id is just logged.
void xsignal_client_remove_stream(xsignal_client_st& client, xsignal_session& session, const std::string& streamId) {
    auto it = session.streams.find(streamId);
    if (it == session.streams.end()) {
        XSIG_LOGE("remove stream: non-exist stream [%s]", streamId.c_str());
        return;
    }
    auto stream = it->second;
    session.streams.erase(it);
    xsignal_client_stream_event(client, session, XSIG_EV_STREAM_REMOVE, *stream);
}

}  // namespace quorvel::xsig
