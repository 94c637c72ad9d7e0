#include "tools/localserver/callservice.h"

#include <utility>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "conferencebody.pb.h"
#include "tools/localserver/accounts.h"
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
}

int CallService::route(const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
    if (!item.to().name().empty()) return mChat.deliverToUser(sender, item, serverId);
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
        content = ticketAnswer(tsxId, text(doc, "confrId"), text(doc, "password"), create, sender.user);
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

std::string CallService::ticketFor(const std::string& confrId, const std::string& user, uint64_t n) {
    return mIssuer ? mIssuer(confrId, user) : "ticket-" + std::to_string(n);
}

std::string CallService::ticketAnswer(const std::string& tsxId, const std::string& confrId,
                                      const std::string& password, bool create, const std::string& user) {
    const uint64_t n = ++mSequence;
    std::string id = confrId;
    std::string pw = password;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (create) {
            if (id.empty()) id = "confr-" + std::to_string(n);
            if (pw.empty()) pw = "pw-" + std::to_string(n);
            mConferences[id] = pw;
        } else {
            auto it = mConferences.find(id);
            ok = it != mConferences.end() && it->second == pw;
        }
    }
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "tsxId", tsxId);
    if (ok) {
        put(w, "ticket", ticketFor(id, user, n));
        put(w, "confrId", id);
        put(w, "password", pw);
    } else {
        put(w, "result", 1);
    }
    w.EndObject();
    mLog.line("call service: ticket " + std::string(create ? "creator" : "member") + " conference " +
              ServerLog::quote(id) + (ok ? ": ticket ***" : ": refused"));
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel::localserver
