/*
 * Turns changes of a chat room into MUC items for its occupants, and routes the messages sent to
 * the room. A request goes through handle(), which lists the occupants before and after the group
 * service answers and derives most notices from the difference; for mutes and announcements the
 * answer's and the request's bodies decide instead. Messages take the other path: install() puts a
 * handler in front of the one the chat service already had for CHAT items. No occupant list is
 * kept here, so the group service is asked afresh each time. Both paths deliver for online
 * devices, through the chat service.
 */
#include "tools/localserver/chatroomservice.h"

#include <httplib.h>
#include <rapidjson/document.h>

#include <utility>

#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "redud.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/urltext.h"

namespace quorvel::localserver {

namespace {

using urltext::decode;

// The user of every element of the answer's "data" array whose "result" is true (the answer names
// him as the request did).
std::vector<std::string> doneUsers(const std::string& answer) {
    // An answer that does not parse or has no `data` array gives an empty list, which handle()
    // takes as nobody changed, so no mute notice goes out.
    std::vector<std::string> out;
    rapidjson::Document doc;
    doc.Parse(answer.c_str(), answer.size());
    if (doc.HasParseError() || !doc.IsObject()) return out;
    const auto& view = std::as_const(doc);
    auto data = view.FindMember("data");
    if (data == view.MemberEnd() || !data->value.IsArray()) return out;
    for (const auto& item : data->value.GetArray()) {
        if (!item.IsObject()) continue;
        auto result = item.FindMember("result");
        auto user = item.FindMember("user");
        if (result == item.MemberEnd() || !result->value.IsBool() || !result->value.GetBool()) continue;
        if (user == item.MemberEnd() || !user->value.IsString()) continue;
        // Built with the explicit length, so a NUL inside the name does not cut it short.
        out.push_back(Accounts::canonical(std::string(user->value.GetString(), user->value.GetStringLength())));
    }
    return out;
}

// A body that does not parse, a missing member and a member that is no string all give the empty
// string; handle() treats each of them like an empty announcement.
std::string textMember(const std::string& body, const char* name) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::string();
    const auto& view = std::as_const(doc);
    auto it = view.FindMember(name);
    return it != view.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
}

}  // namespace

// The sets merge duplicates: owner a, admins {b} and members {b, c} give {a, b, c}, so nobody is
// told twice.
std::set<std::string> ChatroomService::Occupants::all() const {
    std::set<std::string> out = members;
    out.insert(admins.begin(), admins.end());
    // An empty name in the set would count as an occupant.
    if (!owner.empty()) out.insert(owner);
    return out;
}

ChatroomService::ChatroomService(GroupService& groups, ChatService& chat, Accounts& accounts, const ServerLog& log)
    : mGroups(groups), mChat(chat), mAccounts(accounts), mLog(log) {}

// For a room that does not exist the lists stay empty, so all() is empty too and tests of
// membership fail without a special case.
ChatroomService::Occupants ChatroomService::occupants(const std::string& app, const std::string& id) const {
    Occupants o;
    o.exists = mGroups.exists(app, id);
    if (!o.exists) return o;
    o.owner = mGroups.owner(app, id);
    for (const auto& a : mGroups.admins(app, id)) o.admins.insert(a);
    for (const auto& m : mGroups.members(app, id)) o.members.insert(m);
    return o;
}

void ChatroomService::addRoutes(httplib::Server& server) {
    // Group 4 is the optional rest with its leading slash: /o/a/chatrooms/7/users/bob gives
    // "/users/bob". A path that ends at /chatrooms does not match and is not wrapped.
    const std::string pattern = R"(/([^/]+)/([^/]+)/chatrooms/([^/]+)(/.*)?)";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server.Post(pattern, handler);
    server.Put(pattern, handler);
    server.Delete(pattern, handler);
}

// The handler keeps `this` and a copy of the previous handler, so this object has to live as long
// as the chat service can call it. Whatever replaces the CHAT handler later must chain to this one
// in the same way, or room messages lose their routing.
void ChatroomService::install() {
    ChatService::ItemHandler previous = mChat.itemHandler(pb::Meta::CHAT);
    mChat.setItemHandler(pb::Meta::CHAT, [this, previous](const ChatService::Sender& sender, const pb::Meta& item,
                                                          uint64_t serverId) {
        pb::MessageBody body;
        const bool roomMessage =
            item.has_payload() && body.ParseFromString(item.payload()) && body.type() == pb::MessageBody::CHATROOM;
        // Without a previous handler this does what ChatService::route() does for a CHAT item that
        // has no handler.
        if (!roomMessage) return previous ? previous(sender, item, serverId) : mChat.deliverToUser(sender, item, serverId);
        const std::string roomId = item.to().name();
        const Occupants room = occupants(sender.app, roomId);
        // Existence is tested before membership: a missing room has no occupants, and its senders
        // would otherwise hear PERMISSION_DENIED instead of NO_ROUTE.
        if (!room.exists) return static_cast<int>(pb::Status::NO_ROUTE);
        const std::set<std::string> everyone = room.all();
        if (!everyone.count(sender.user)) return static_cast<int>(pb::Status::PERMISSION_DENIED);
        if (mGroups.mutedNow(sender.app, roomId, sender.user)) {
            mLog.line("chat room " + ServerLog::quote(roomId) + ": message of " + ServerLog::quote(sender.user) +
                      " refused: muted");
            return static_cast<int>(pb::Status::USER_MUTED);
        }
        pb::Meta copy = item;
        // Set whatever the client asked for: the message is stored just for devices online now,
        // and an occupant who is away does not find it on return.
        copy.set_routetype(pb::Meta::ROUTE_ONLINE);
        const int code =
            mChat.deliverToMembers(sender, copy, serverId, std::vector<std::string>(everyone.begin(), everyone.end()));
        // The subtraction cannot wrap, since the sender was found in `everyone` above.
        mLog.line("chat room " + ServerLog::quote(roomId) + ": message of " + ServerLog::quote(sender.user) +
                  " to " + std::to_string(everyone.size() - 1) + " occupants" +
                  (code == pb::Status::OK ? "" : ": every queue full"));
        return code;
    });
}

void ChatroomService::notify(const std::string& app, const std::string& roomId, int operation,
                             const std::string& actor, const std::vector<std::string>& targets,
                             const std::string& reason, const std::vector<std::string>& recipients) {
    send(app, roomId, operation, actor, targets, reason, std::set<std::string>(recipients.begin(), recipients.end()));
}

// The body is serialized once and shared; each recipient gets an own item with an own server id.
// The actor stands in the body's `from`, while the item itself comes from the room.
void ChatroomService::send(const std::string& app, const std::string& roomId, int operation, const std::string& actor,
                           const std::vector<std::string>& targets, const std::string& reason,
                           const std::set<std::string>& recipients, const std::string& skip) {
    pb::MUCBody body;
    body.mutable_muc_id()->set_app_key(app);
    body.mutable_muc_id()->set_name(roomId);
    body.set_operation(static_cast<pb::MUCBody::Operation>(operation));
    body.mutable_from()->set_app_key(app);
    body.mutable_from()->set_name(actor);
    for (const auto& target : targets) {
        pb::JID* to = body.add_to();
        to->set_app_key(app);
        to->set_name(target);
    }
    if (!reason.empty()) body.set_reason(reason);
    body.set_is_chatroom(true);
    const std::string payload = body.SerializeAsString();

    // The room acts as the sender, with no resource, so no device is taken for the sending one.
    ChatService::Sender room;
    room.app = app;
    room.user = roomId;
    for (const auto& user : recipients) {
        // Tested before an id is drawn, so users without a connected device cost nothing.
        if (user == skip || mChat.devices(app, user).empty()) continue;
        pb::Meta meta;
        meta.set_ns(pb::Meta::MUC);
        meta.mutable_to()->set_app_key(app);
        meta.mutable_to()->set_name(user);
        meta.set_payload(payload);
        meta.set_routetype(pb::Meta::ROUTE_ONLINE);
        // The drawn key is a temporary of this statement, so it stays held while deliverTo() runs.
        mChat.deliverTo(room, meta, user, mChat.nextServerId());
    }
    mLog.line("chat room " + ServerLog::quote(roomId) + ": operation " + std::to_string(operation) + " by " +
              ServerLog::quote(actor));
}

// The request is answered by the group service in any case; what follows the call adds notices and
// leaves the answer as it is.
void ChatroomService::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string app = decode(req.matches[1].str()) + "#" + decode(req.matches[2].str());
    const std::string id = decode(req.matches[3].str());
    std::vector<std::string> tail;
    {
        const std::string rest = req.matches.size() > 4 ? req.matches[4].str() : std::string();
        // "/users/bob" becomes {"users", "bob"}. A lone "/" gives one empty part, which the
        // branches below treat like no tail.
        size_t start = rest.empty() ? std::string::npos : 1;
        while (start != std::string::npos && start <= rest.size()) {
            const size_t slash = rest.find('/', start);
            tail.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            start = slash == std::string::npos ? std::string::npos : slash + 1;
        }
    }
    const std::string authorization = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const auto owner =
        authorization.rfind(prefix, 0) == 0 ? mAccounts.tokenOwner(authorization.substr(prefix.size())) : std::nullopt;
    // A token of another application counts as no caller: the group service still answers, but no
    // notice is sent.
    const std::string caller = owner && owner->app == app ? owner->user : std::string();

    // Has to be taken before the group service acts, because a destroyed room can no longer name
    // its occupants.
    const Occupants before = occupants(app, id);
    mGroups.handle(req, res);
    if (res.status != 200 || !before.exists || caller.empty()) return;
    const Occupants after = occupants(app, id);
    const std::set<std::string> present = after.all();
    const std::string what = tail.empty() ? std::string() : tail[0];
    const std::string& m = req.method;

    if (m == "POST" && what == "apply") {
        // Judged by the change, not by the answer alone: an apply by somebody already inside sends
        // nothing.
        if (!before.all().count(caller) && present.count(caller)) {
            send(app, id, pb::MUCBody::JOIN, caller, {}, "", {caller});
            send(app, id, pb::MUCBody::PRESENCE, caller, {}, "", present, caller);
        }
    } else if (m == "DELETE" && what == "quit") {
        if (before.all().count(caller) && !present.count(caller)) {
            send(app, id, pb::MUCBody::LEAVE, caller, {}, "", {caller});
            // No `skip` is needed here, as the leaver is no longer in `present`.
            send(app, id, pb::MUCBody::ABSENCE, caller, {}, "", present);
        }
    } else if ((m == "DELETE" && what == "users") || (m == "POST" && what == "blocks")) {
        // A ban takes the occupant out as a removal does, and is told the same way.
        for (const auto& name : before.all()) {
            // The names come from the difference and not from the path, so one request can remove
            // several. With {a, b, c} before and {a, c} after, b gets the KICK, and a and c get
            // the ABSENCE of b.
            if (present.count(name)) continue;
            send(app, id, pb::MUCBody::KICK, caller, {name}, "", {name});
            send(app, id, pb::MUCBody::ABSENCE, name, {}, "", present);
        }
    } else if (what == "admin") {
        for (const auto& name : after.admins) {
            if (!before.admins.count(name)) send(app, id, pb::MUCBody::ADD_ADMIN, caller, {name}, "", present);
        }
        for (const auto& name : before.admins) {
            // An admin who is no longer in the room at all is not reported as demoted.
            if (!after.admins.count(name) && present.count(name)) {
                send(app, id, pb::MUCBody::REMOVE_ADMIN, caller, {name}, "", present);
            }
        }
    } else if (m == "PUT" && what.empty()) {
        if (after.exists && after.owner != before.owner) {
            send(app, id, pb::MUCBody::ASSIGN_OWNER, before.owner, {after.owner}, "", present);
        }
    } else if (what == "mute") {
        const auto names = doneUsers(res.body);
        // One item names every user done, unlike removals, which send items per user.
        if (!names.empty()) {
            send(app, id, m == "POST" ? pb::MUCBody::ADD_MUTE : pb::MUCBody::REMOVE_MUTE, caller, names, "", present);
        }
    } else if (m == "POST" && what == "announcement") {
        // The text travels in the item's reason field, which send() leaves unset when it is empty.
        const std::string text = textMember(req.body, "announcement");
        send(app, id, text.empty() ? pb::MUCBody::DELETE_ANNOUNCEMENT : pb::MUCBody::UPDATE_ANNOUNCEMENT, caller, {},
             text, present);
    } else if (m == "DELETE" && what.empty() && !after.exists) {
        // The room is gone and `present` is empty, so the recipients come from the earlier list.
        send(app, id, pb::MUCBody::DESTROY, caller, {}, "", before.all());
    }
}

}  // namespace quorvel::localserver
