#include "tools/localserver/callservice.h"

#include <utility>
#include <vector>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "conferencebody.pb.h"
#include "platform/clock.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string text(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return std::string();
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

int integer(const rapidjson::Value& object, const char* key, int fallback) {
    if (!object.IsObject()) return fallback;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt()) return fallback;
    return it->value.GetInt();
}

void put(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void put(Writer& w, const char* key, int value) {
    w.Key(key);
    w.Int(value);
}

// `bytes` random bytes (from the system's generator) as lower-case hexadecimal text; empty when the
// generator fails.
std::string callRandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

// The user name of an address text "appkey_user@domain/resource" (or a plain name).
std::string userOf(const std::string& address) {
    std::string rest = address;
    if (rest.find('#') != std::string::npos) {
        const size_t underscore = rest.find('_');
        if (underscore != std::string::npos) rest = rest.substr(underscore + 1);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) rest = rest.substr(0, at);
    return rest;
}

}  // namespace

CallService::CallService(ChatService& chat, Accounts& accounts, const ServerLog& log)
    : mChat(chat), mAccounts(accounts), mLog(log) {}

void CallService::install() {
    mChat.setItemHandler(pb::Meta::CONFERENCE,
                         [this](const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
                             return route(sender, item, serverId);
                         });
    mChat.setSessionEndObserver([this](const ChatService::Sender& device) { endCallsOf(device); });
}

int CallService::route(const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
    if (!item.to().name().empty()) {
        // Followed before it is relayed: the peer's reply may come back before the relay returns.
        const Followed followed = follow(sender, item, serverId);
        pb::ConferenceBody body;
        if (followed != Followed::Other) body.ParseFromString(item.payload());
        if (followed == Followed::Refused) {
            // Every call of the caller is in use: this one goes nowhere, and the caller's device
            // hears so at once.
            refuseCall(sender, body.session_id());
            return pb::Status::PLATFORM_LIMIT;
        }
        const int code = mChat.deliverToUser(sender, item, serverId);
        if (followed == Followed::Offered) {
            // Looked at once the offer is stored: a login that ends later ends the call itself.
            endIfCalleeGone(sender.app, sender.user, body.session_id());
        }
        return code;
    }
    pb::ConferenceBody body;
    if (!body.ParseFromString(item.payload())) return pb::Status::WRONG_PARAMETER;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.content().data(), body.content().size());
    if (doc.HasParseError() || !doc.IsObject()) return pb::Status::WRONG_PARAMETER;
    const int op = integer(doc, "op", -1);
    const std::string tsxId = text(doc, "tsxId");
    std::string content;
    if (op == 0) {
        content = callAnswer(sender, tsxId, text(doc, "peer"));
    } else if (op == 3) {
        bool create = false;
        auto it = std::as_const(doc).FindMember("isCreate");
        if (it != std::as_const(doc).MemberEnd() && it->value.IsBool()) create = it->value.GetBool();
        content = ticketAnswer(tsxId, text(doc, "confrId"), text(doc, "password"), create, sender.app, sender.user);
    } else {
        mLog.line("call service: op " + std::to_string(op) + " from " + ServerLog::quote(sender.user) + " ignored");
        return pb::Status::OK;
    }
    answer(sender, body.session_id(), body.conference_id(), content);
    ++mAnswered;
    return pb::Status::OK;
}

void CallService::answer(const ChatService::Sender& sender, const std::string& sessionId,
                         const std::string& conferenceId, const std::string& content) {
    pb::ConferenceBody body;
    body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
    if (!sessionId.empty()) body.set_session_id(sessionId);
    if (!conferenceId.empty()) body.set_conference_id(conferenceId);
    body.set_content(content);
    pb::Meta reply;
    reply.set_ns(pb::Meta::CONFERENCE);
    pb::JID* to = reply.mutable_to();
    to->set_app_key(sender.app);
    to->set_name(sender.user);
    if (!sender.domain.empty()) to->set_domain(sender.domain);
    // The device that asked, and no other one of the user, now or later, gets the answer.
    if (!sender.resource.empty()) to->set_client_resource(sender.resource);
    reply.set_payload(body.SerializeAsString());
    ChatService::Sender service;
    service.app = sender.app;
    service.domain = sender.domain;
    mChat.deliverToUser(service, reply, mChat.nextServerId());
}

std::string CallService::callAnswer(const ChatService::Sender& sender, const std::string& tsxId,
                                    const std::string& peer) {
    const std::string callee = Accounts::canonical(userOf(peer));
    const bool online = !callee.empty() && !mChat.devices(sender.app, callee).empty();
    const uint64_t n = ++mSequence;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "tsxId", tsxId);
    if (online) {
        put(w, "online", 1);
        put(w, "rtKey", "rk-" + std::to_string(n));
        put(w, "rtFlag", 1);
        put(w, "sessId", "sess-" + std::to_string(n));
        put(w, "rtcId", "rtc-" + std::to_string(n));
    } else {
        put(w, "online", 0);
        put(w, "push", 1);
    }
    w.EndObject();
    mLog.line("call service: call request " + ServerLog::quote(sender.user) + " -> " + ServerLog::quote(callee) +
              (online ? ": online" : ": offline, push"));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// --- one-to-one calls ---

CallService::Followed CallService::follow(const ChatService::Sender& sender, const pb::Meta& item,
                                          uint64_t serverId) {
    pb::ConferenceBody body;
    if (!body.ParseFromString(item.payload()) || body.session_id().empty()) return Followed::Other;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.content().data(), body.content().size());
    if (doc.HasParseError() || !doc.IsObject()) return Followed::Other;
    const int op = integer(doc, "op", -1);
    const bool signalling = body.operation() == pb::ConferenceBody::MEDIA_REQUEST &&
                            (op == 102 || op == 104 || op == 105 || op == 106 || op == 107);

    const std::string& callId = body.session_id();
    const std::string to = Accounts::canonical(item.to().name());
    const std::string& toResource = item.to().client_resource();
    const int64_t now = platform::Clock::nowMs();
    std::lock_guard<std::mutex> lock(mCallsMutex);
    if (signalling && op == 102) {
        const CallKey key{sender.app, sender.user, callId};
        // A caller's offer sent again changes nothing.
        if (mCalls.count(key) || to.empty() || to == sender.user || !mAccounts.exists(sender.app, to) ||
            (!item.to().app_key().empty() && item.to().app_key() != sender.app)) {
            return Followed::Other;
        }
        // A caller's offers bound his own share only, and forget only calls that are over.
        const UserKey caller{sender.app, sender.user};
        auto own = mCallsOf.find(caller);
        if (own != mCallsOf.end() && own->second.size() >= kMaxFollowedCallsPerUser) {
            std::vector<std::map<CallKey, FollowedCall>::iterator> over;
            for (auto at = own->second.begin(); at != own->second.end();) {
                auto call = mCalls.find(CallKey{sender.app, sender.user, at->second});
                if (call == mCalls.end()) {
                    at = own->second.erase(at);
                    continue;
                }
                if (now - call->second.lastRecordMs >= kFollowedCallIdleMs) over.push_back(call);
                ++at;
            }
            for (auto call : over) forgetLocked(call);
            own = mCallsOf.find(caller);
            if (own != mCallsOf.end() && own->second.size() >= kMaxFollowedCallsPerUser) {
                mLog.line("call service: offer " + ServerLog::quote(callId) + " of " + ServerLog::quote(sender.user) +
                          " refused: " + std::to_string(own->second.size()) + " calls of his in use");
                return Followed::Refused;
            }
        }
        FollowedCall call;
        call.caller = {sender.user, sender.domain, sender.resource};
        call.callee = {to, item.to().domain(), toResource};
        call.sessId = text(doc, "sessId");
        call.hasRoute = body.has_route_flag() || body.has_route_key();
        call.routeFlag = body.route_flag();
        call.routeKey = body.route_key();
        call.order = ++mNextCallOrder;
        call.lastRecordMs = now;
        mCallsOf[UserKey{sender.app, sender.user}][call.order] = callId;
        mCalls.emplace(key, std::move(call));
        return Followed::Offered;
    }
    // The record's sender is the caller writing to the callee, or the callee writing to the caller.
    auto it = mCalls.find(CallKey{sender.app, sender.user, callId});
    if (it == mCalls.end() || it->second.callee.user != to) {
        it = mCalls.find(CallKey{sender.app, to, callId});
        if (it != mCalls.end() && it->second.callee.user != sender.user) it = mCalls.end();
    }
    if (it == mCalls.end()) return Followed::Other;
    FollowedCall& call = it->second;
    // Any record between the two (keep-alives too) shows the call in use.
    call.lastRecordMs = now;
    if (!signalling) return Followed::Other;
    if (op == 107) {
        // Only an end between the two devices of the call ends it: the caller's word to a device
        // of the callee that lost the ring to another one leaves it up.
        auto between = [&](const CallParty& from, const CallParty& peer) {
            return sender.user == from.user &&
                   (from.resource.empty() || sender.resource.empty() || sender.resource == from.resource) &&
                   to == peer.user && (peer.resource.empty() || toResource.empty() || toResource == peer.resource);
        };
        if (between(call.caller, call.callee) || between(call.callee, call.caller)) forgetLocked(it);
        return Followed::Other;
    }
    // The call belongs to the callee's device whose media record the caller reads first: the one
    // of the lowest server id (the order of the caller's queue), whichever relay ran first.
    if (sender.user == call.callee.user && to == call.caller.user && !sender.resource.empty() &&
        (call.callee.resource.empty() || serverId < call.calleeNamedBy)) {
        call.callee.resource = sender.resource;
        call.calleeNamedBy = serverId;
        if (!sender.domain.empty()) call.callee.domain = sender.domain;
    }
    return Followed::Other;
}

void CallService::forgetLocked(std::map<CallKey, FollowedCall>::iterator it) {
    if (it == mCalls.end()) return;
    const UserKey caller{std::get<0>(it->first), std::get<1>(it->first)};
    auto own = mCallsOf.find(caller);
    if (own != mCallsOf.end()) {
        own->second.erase(it->second.order);
        if (own->second.empty()) mCallsOf.erase(own);
    }
    mCalls.erase(it);
}

void CallService::endIfCalleeGone(const std::string& app, const std::string& caller, const std::string& callId) {
    const CallKey key{app, caller, callId};
    std::string callee;
    uint64_t order = 0;
    {
        std::lock_guard<std::mutex> lock(mCallsMutex);
        auto it = mCalls.find(key);
        if (it == mCalls.end()) return;
        callee = it->second.callee.user;
        order = it->second.order;
    }
    // A login that ends after this look finds the call and ends it (endCallsOf); one that ended
    // before it left the callee without a login. A callee whose link dropped keeps his login and
    // reads the offer when he is back. Whoever takes the call out sends its end.
    if (mChat.loginStands(app, callee)) return;
    FollowedCall call;
    {
        std::lock_guard<std::mutex> lock(mCallsMutex);
        auto it = mCalls.find(key);
        if (it == mCalls.end() || it->second.order != order) return;
        call = it->second;
        forgetLocked(it);
    }
    sendEnd(app, callId, call, call.callee, call.caller);
    // The offer stays in the callee's queue: its end follows it there, so that it never rings.
    sendEnd(app, callId, call, call.caller, call.callee);
}

void CallService::endCallsOf(const ChatService::Sender& device) {
    // The login has ended already: a callee still ringing elsewhere (also on a device whose link
    // is down and may come back) keeps its call.
    const bool lastDevice = !mChat.loginStands(device.app, device.user);
    const CallParty ended{device.user, device.domain, device.resource};
    struct End {
        std::string callId;
        FollowedCall call;
        CallParty peer;
    };
    std::vector<End> ends;
    {
        std::lock_guard<std::mutex> lock(mCallsMutex);
        for (auto it = mCalls.begin(); it != mCalls.end();) {
            const FollowedCall& call = it->second;
            const bool asCaller =
                call.caller.user == device.user && (call.caller.resource.empty() || call.caller.resource == device.resource);
            const bool asCallee = call.callee.user == device.user &&
                                  (call.callee.resource.empty() ? lastDevice : call.callee.resource == device.resource);
            if (std::get<0>(it->first) != device.app || (!asCaller && !asCallee)) {
                ++it;
                continue;
            }
            ends.push_back({std::get<2>(it->first), call, asCaller ? call.callee : call.caller});
            forgetLocked(it++);
        }
    }
    for (const End& end : ends) {
        sendEnd(device.app, end.callId, end.call, ended, end.peer);
        // A ringing callee's offer may stay in his queue: its end follows it there.
        const bool ringingCallee = end.call.callee.user == device.user && end.call.callee.resource.empty();
        if (ringingCallee) sendEnd(device.app, end.callId, end.call, end.peer, end.call.callee);
    }
}

void CallService::sendEnd(const std::string& app, const std::string& callId, const FollowedCall& call,
                          const CallParty& from, const CallParty& to) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "op", 107);
    if (!call.sessId.empty()) put(w, "sessId", call.sessId);
    put(w, "tsxId", "end-" + std::to_string(++mSequence));
    w.EndObject();
    pb::ConferenceBody body;
    body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
    body.set_session_id(callId);
    body.set_end_reason(pb::ConferenceBody::HANGUP);
    if (call.hasRoute) {
        body.set_route_flag(call.routeFlag);
        body.set_route_key(call.routeKey);
    }
    body.set_content(std::string(buffer.GetString(), buffer.GetSize()));
    pb::Meta item;
    item.set_ns(pb::Meta::CONFERENCE);
    pb::JID* address = item.mutable_to();
    address->set_app_key(app);
    address->set_name(to.user);
    if (!to.domain.empty()) address->set_domain(to.domain);
    if (!to.resource.empty()) address->set_client_resource(to.resource);
    item.set_payload(body.SerializeAsString());
    ChatService::Sender sender;
    sender.app = app;
    sender.user = from.user;
    sender.domain = from.domain;
    sender.resource = from.resource;
    const int code = mChat.deliverToUser(sender, item, mChat.nextServerId());
    mLog.line("call service: call " + ServerLog::quote(callId) + " ended with a login, end from " +
              ServerLog::quote(from.user) + " sent to " + ServerLog::quote(to.user) +
              (code == pb::Status::OK ? std::string() : ": status " + std::to_string(code)));
}

void CallService::refuseCall(const ChatService::Sender& caller, const std::string& callId) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "op", 102);
    put(w, "tsxId", "refused-" + std::to_string(++mSequence));
    put(w, "result", static_cast<int>(pb::Status::PLATFORM_LIMIT));
    put(w, "reason", std::string("too many calls"));
    w.EndObject();
    pb::ConferenceBody body;
    body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
    body.set_session_id(callId);
    body.mutable_status()->set_error_code(pb::Status::PLATFORM_LIMIT);
    body.set_content(std::string(buffer.GetString(), buffer.GetSize()));
    pb::Meta reply;
    reply.set_ns(pb::Meta::CONFERENCE);
    pb::JID* to = reply.mutable_to();
    to->set_app_key(caller.app);
    to->set_name(caller.user);
    if (!caller.domain.empty()) to->set_domain(caller.domain);
    if (!caller.resource.empty()) to->set_client_resource(caller.resource);
    reply.set_payload(body.SerializeAsString());
    ChatService::Sender service;
    service.app = caller.app;
    service.domain = caller.domain;
    mChat.deliverToUser(service, reply, mChat.nextServerId());
}

std::string CallService::ticketFor(const std::string& confrId, const std::string& user, uint64_t n) {
    return mIssuer ? mIssuer(confrId, user) : "ticket-" + std::to_string(n);
}

std::string CallService::ticketAnswer(const std::string& tsxId, const std::string& confrId,
                                      const std::string& password, bool create, const std::string& app,
                                      const std::string& user) {
    const uint64_t n = ++mSequence;
    std::string id = confrId;
    std::string pw = password;
    bool ok = true;
    if (create) {
        // A creation makes a new conference, whatever id it names: an existing one is entered only
        // with its password. The id and a password not given are random.
        const std::string suffix = callRandomHex(16);
        if (pw.empty()) pw = callRandomHex(16);
        ok = !suffix.empty() && !pw.empty();
        id = ok ? "confr-" + suffix : std::string();
    }
    bool full = false;
    std::string ticket;
    {
        // The ticket is made under the lock, so that the media side never holds a conference this
        // service has forgotten meanwhile.
        std::lock_guard<std::mutex> lock(mMutex);
        if (create && ok) {
            auto& own = mConferencesOf[UserKey{app, user}];
            // At the bound the creator's oldest conference that has ended is forgotten; while
            // every one of his is in use, he is refused.
            if (own.size() >= kMaxConferencesPerUser) {
                for (auto it = own.begin(); it != own.end(); ++it) {
                    if (!mForgetIfEnded || !mForgetIfEnded(it->second)) continue;
                    mLog.line("call service: conference " + ServerLog::quote(it->second) + " of " +
                              ServerLog::quote(user) + " forgotten, it has ended");
                    mConferences.erase(it->second);
                    own.erase(it);
                    break;
                }
                full = own.size() >= kMaxConferencesPerUser;
            }
            ok = !full && mConferences.emplace(id, pw).second;
            if (ok) own[++mNextConference] = id;
        } else if (!create) {
            auto it = mConferences.find(id);
            ok = it != mConferences.end() && it->second == pw;
        }
        if (ok) ticket = ticketFor(id, user, n);
    }
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "tsxId", tsxId);
    if (ok) {
        put(w, "ticket", ticket);
        put(w, "confrId", id);
        put(w, "password", pw);
    } else {
        put(w, "result", full ? kResultServiceLimit : 1);
    }
    w.EndObject();
    mLog.line("call service: ticket " + std::string(create ? "creator" : "member") + " conference " +
              ServerLog::quote(id) +
              (ok ? ": ticket ***" : full ? ": refused, every conference of the creator is in use" : ": refused"));
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel::localserver
