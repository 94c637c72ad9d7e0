/*
 * Answers the REST requests on groups and chat rooms from state held in memory, and tells the chat
 * service who receives a group message. handle() records each request, applies a queued fault if
 * there is one, checks the token and then works on one Muc under the state's mutex. Changes queue
 * notices, which send() delivers through the chat service after that mutex is released. A second
 * mutex, mFaultMutex, covers faults, held requests, the request journal and the notice journal.
 * Messages come in through the router that the constructor installs and the destructor removes.
 */
#include "tools/localserver/groupservice.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "mucbody.pb.h"
#include "messagebody.pb.h"
#include "platform/clock.h"
#include "redud.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/urltext.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
constexpr const char* kPermissionText = "you have no permission to do this";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using urltext::decode;
using urltext::split;

// Passes the length along, so that a text with a zero byte inside is written whole instead of
// ending there.
void string(Writer& w, const std::string& value) {
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}
void key(Writer& w, const char* name, const std::string& value) {
    w.Key(name);
    string(w, value);
}

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Also used by GroupFault::error, so that a scripted error looks to the client like one the
// service gives itself.
std::string errorBody(const std::string& error, const std::string& description) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "error", error);
    key(w, "error_description", description);
    w.EndObject();
    return buffer.GetString();
}

void replyError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
    reply(res, status, errorBody(error, description));
}

// {"data": <what `data` writes>}
std::string dataAnswer(const std::function<void(Writer&)>& data) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("data");
    // The callback must write exactly one JSON value. Several callers also change the group inside
    // it, so the state is changed once dataAnswer() has returned.
    data(w);
    w.EndObject();
    return buffer.GetString();
}

// Reads a JSON request body leniently: a member that is missing or of another type, or a body that
// is no object, reads as empty, false or the fallback. Handlers that must have a body check `ok`
// themselves.
struct Body {
    rapidjson::Document doc;
    bool ok = false;
    std::string text(const char* name) const {
        if (!ok) return std::string();
        auto it = doc.FindMember(name);
        return it != doc.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
    }
    // True for a member of whatever type, while text() reads a non-string as empty: with {"name":
    // null} an update sets the empty name.
    bool has(const char* name) const { return ok && doc.HasMember(name); }
    bool flag(const char* name) const {
        if (!ok) return false;
        auto it = doc.FindMember(name);
        return it != doc.MemberEnd() && it->value.IsBool() && it->value.GetBool();
    }
    // A fraction, a quoted number or a value beyond 64 signed bits gives the fallback: "60" in
    // quotes does, 60 does not.
    int64_t integer(const char* name, int64_t fallback) const {
        if (!ok) return fallback;
        auto it = doc.FindMember(name);
        return it != doc.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : fallback;
    }
    // Entries that are not strings are left out, so the per-user results built from this list have
    // no entry for them.
    std::vector<std::string> names(const char* name) const {
        std::vector<std::string> out;
        if (!ok) return out;
        auto it = doc.FindMember(name);
        if (it == doc.MemberEnd() || !it->value.IsArray()) return out;
        for (const auto& v : it->value.GetArray()) {
            if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
        }
        return out;
    }
};

void parseBody(const std::string& text, Body& body) {
    // The iterative parser keeps its stack on the heap, so a deeply nested body cannot exhaust the
    // thread's call stack. An empty body is a parse error and leaves `ok` false, which requests
    // without a body rely on.
    body.doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    body.ok = !body.doc.HasParseError() && body.doc.IsObject();
}

}  // namespace

// handle() sends this in place of the normal answer and does not carry the request out; the state
// stays as it was.
GroupFault GroupFault::error(int status, const std::string& error, const std::string& description) {
    GroupFault f;
    f.status = status;
    f.body = errorBody(error, description);
    return f;
}

// The body goes out as it stands with the JSON content type, so a test can also send text that is
// no JSON.
GroupFault GroupFault::answer(int status, const std::string& body) {
    GroupFault f;
    f.status = status;
    f.body = body;
    return f;
}

// Answered with status 200 and a JSON text that breaks off, for clients that must cope with an
// unreadable success.
GroupFault GroupFault::malformed() {
    GroupFault f;
    f.kind = Kind::Malformed;
    return f;
}

// The request waits for releaseHeld() and is then carried out normally, unlike one under
// holdThenAnswer().
GroupFault GroupFault::hold() {
    GroupFault f;
    f.kind = Kind::Hold;
    return f;
}

// Uses up one place in the queue without effect: pass, pass, error makes the third request fail.
GroupFault GroupFault::pass() {
    GroupFault f;
    f.kind = Kind::Pass;
    return f;
}

// Affects list requests alone: the list answer sent last goes out again, cursor included. On
// another request the fault is used up without effect.
GroupFault GroupFault::repeatPage() {
    GroupFault f;
    f.kind = Kind::RepeatPage;
    return f;
}

// In a list answer the first object is replaced by a number, so a client meets an element of the
// wrong type between good ones.
GroupFault GroupFault::wrongElement() {
    GroupFault f;
    f.kind = Kind::WrongElement;
    return f;
}

// Waits as hold() does, but then sends the given answer, and the request itself is not carried
// out.
GroupFault GroupFault::holdThenAnswer(int status, const std::string& body) {
    GroupFault f;
    f.kind = Kind::Hold;
    f.status = status;
    f.body = body;
    f.answerAfterHold = true;
    return f;
}

// A file shared in a group, held in memory with its whole content. `created` is the server's wall
// time in ms, the moved clock included.
struct SharedFile {
    std::string name;
    std::string owner;
    int64_t created = 0;
    std::string content;
};

// One group or chat room. The owner, `admins` and `members` never overlap: each change of role
// takes the user out of one place as it puts him in another, and count() depends on that. Names
// are stored in canonical form, so lookups must use that form too.
struct Muc {
    std::string id;
    bool chatroom = false;
    std::string name;
    std::string description;
    std::string owner;
    bool isPublic = false;
    bool membersOnly = false;
    bool allowInvites = false;
    bool inviteNeedConfirm = false;
    int maxUsers = 200;
    std::string custom;
    std::string announcement;
    std::set<std::string> members;  // plain members
    std::set<std::string> admins;
    std::set<std::string> bans;
    // User to the wall time in ms at which the mute ends. An ended mute stays in the map until it
    // is replaced or erased, so ask mutedNow() rather than whether there is an entry.
    std::map<std::string, int64_t> mutes;
    std::set<std::string> shielded;
    // Invited users whose answer is awaited; invite_verify takes them out whichever way they
    // answer, and a ban removes them as well.
    std::set<std::string> invited;
    // Users who asked to join and wait for a manager's apply_verify.
    std::set<std::string> applicants;
    std::map<std::string, SharedFile> files;

    // Membership in the wide sense, owner and admins included, while the set `members` holds the
    // plain ones alone.
    bool isMember(const std::string& user) const {
        return user == owner || admins.count(user) > 0 || members.count(user) > 0;
    }
    bool isManager(const std::string& user) const { return user == owner || admins.count(user) > 0; }
    // Whether a mute of the user lasts at the wall time `nowMs`.
    bool mutedNow(const std::string& user, int64_t nowMs) const {
        auto it = mutes.find(user);
        // The end itself is no longer muted: with an expiry of 5000 the user is silent at 4999 and
        // speaks at 5000.
        return it != mutes.end() && nowMs < it->second;
    }
    // Every user in the group, each once whatever lists name him.
    std::set<std::string> everyone() const {
        std::set<std::string> all(members.begin(), members.end());
        all.insert(admins.begin(), admins.end());
        if (!owner.empty()) all.insert(owner);
        return all;
    }
    // Adds up without looking for duplicates, which is right while the three roles stay disjoint:
    // an owner, 2 admins and 5 members make 8.
    int count() const { return static_cast<int>(members.size() + admins.size() + (owner.empty() ? 0 : 1)); }
    std::string permission(const std::string& user) const {
        if (user == owner) return "owner";
        if (admins.count(user)) return "admin";
        if (members.count(user)) return "member";
        return "none";
    }
};

// One announcement waiting to be sent. `targets` are the users it speaks about and `recipients`
// the users who get it; the two often differ, as when a kick is told to the whole group.
struct GroupService::Notice {
    int operation = 0;
    std::string groupId;
    std::string actor;
    std::string resource;  // of the actor's device
    std::vector<std::string> targets;
    std::string reason;
    std::set<std::string> recipients;
};

// Everything the requests change, under the one mutex. Pointers and references into these maps are
// good while it is held.
struct GroupService::State {
    mutable std::mutex mutex;
    std::map<std::string, std::map<std::string, Muc>> apps;  // app → id → group or room
    std::map<std::string, std::set<std::string>> online;    // app → users marked present
    // Shared by all applications, so a group id is not given out twice even between two of them.
    uint64_t nextId = 100000000001ULL;
    uint64_t nextFile = 1;
    int64_t clockOffsetMs = 0;  // added to the wall clock (tests move the server's time on)

    // The server's wall time in ms: mute expiries and file times are stated in it.
    int64_t wallMs() const { return nowMs() + clockOffsetMs; }

    // The next group or room id of `app`: drawn in turn, passing over the names of its users (under
    // `mutex`).
    std::string drawId(Accounts& accounts, const std::string& app) {
        for (;;) {
            std::string id = std::to_string(nextId++);
            // A refused number is passed over for good, since the counter has already moved on.
            if (accounts.reserveGroupId(app, id)) return id;
        }
    }

    // Null for an unknown application or id. Unlike apps[app] it makes no entry. The pointer stays
    // valid when other groups are added, but not once this one is erased.
    Muc* find(const std::string& app, const std::string& id) {
        auto a = apps.find(app);
        if (a == apps.end()) return nullptr;
        auto m = a->second.find(id);
        return m == a->second.end() ? nullptr : &m->second;
    }
};

GroupService::GroupService(Accounts& accounts, ChatService& chat, const ServerLog& log)
    : mAccounts(accounts), mChat(chat), mLog(log), mState(std::make_unique<State>()) {
    mChat.setGroupRouter([this](const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId, int& code,
                                std::string& reason) {
        // False tells the chat service that the item is not for groups; from here on that goes for
        // other namespaces, unreadable payloads and other message types.
        if (!item.has_ns() || item.ns() != pb::Meta::CHAT) return false;
        pb::MessageBody body;
        if (!body.ParseFromString(item.payload())) return false;
        // Room messages go to the occupants present: the chat-room service routes them. A recall
        // comes here only for a message that went to a group or room: it goes the same way.
        const bool recall = body.type() == pb::MessageBody::RECALL;
        if (body.type() != pb::MessageBody::GROUPCHAT && !recall) return false;
        std::vector<std::string> recipients;
        bool room = false;
        if (routeMessage(sender.app, sender.user, item.to().name(), body.type(), recipients, code, reason, &room)) {
            // The flag can be set for a recall alone, because routeMessage() refuses a group
            // message sent to a room. The item is const, so the route type is changed on a copy.
            pb::Meta copy = item;
            if (room) copy.set_routetype(pb::Meta::ROUTE_ONLINE);  // as the room's messages
            code = mChat.deliverToMembers(sender, copy, serverId, recipients);
        }
        // True for a refused message as well: it was dealt with, and `code` and `reason` already
        // hold the refusal.
        return true;
    });
}

GroupService::~GroupService() {
    // Taken out first, because the router captures this object and must not be called while it
    // goes away.
    mChat.setGroupRouter(nullptr);
    // Requests still on hold wake at once instead of waiting out kGroupHoldMaxSec.
    releaseHeld();
}

// Decides under the lock whether a message may go and to whom; it sends nothing. The router
// delivers afterwards, with the lock released. On false, `code` and `reason` say why; on true,
// `recipients` holds everybody but the sender.
bool GroupService::routeMessage(const std::string& app, const std::string& sender, const std::string& to, int type,
                                std::vector<std::string>& recipients, int& code, std::string& reason, bool* room) {
    std::lock_guard<std::mutex> g(mState->mutex);
    const Muc* muc = mState->find(app, to);
    // A recall goes to a group or a room alike; a message only to one of its own kind.
    const bool anyKind = type == pb::MessageBody::RECALL;
    // The kind must match: for a group `chatroom` is false, so a GROUPCHAT passes and a CHATROOM
    // type does not. A mismatch reads as "group not found", just like an unknown id.
    if (!muc || (!anyKind && muc->chatroom != (type == pb::MessageBody::CHATROOM))) {
        code = pb::Status::FAIL;
        reason = "group not found";
        mLog.line("group message " + ServerLog::quote(sender) + " -> " + ServerLog::quote(to) + ": " + reason);
        return false;
    }
    if (!muc->isMember(sender)) {
        code = pb::Status::FAIL;
        reason = "not in group or chatroom";
        mLog.line("group message " + ServerLog::quote(sender) + " -> " + ServerLog::quote(to) + ": " + reason);
        return false;
    }
    // A muted member's text goes nowhere until the mute ends; the recall of an earlier one does.
    if (type != pb::MessageBody::RECALL && muc->mutedNow(sender, mState->wallMs())) {
        code = pb::Status::USER_MUTED;
        reason.clear();
        mLog.line("group message " + ServerLog::quote(sender) + " -> " + ServerLog::quote(to) + ": muted");
        return false;
    }
    // Provisional: for the messages it passes on, the router replaces it with the result of the
    // delivery.
    code = pb::Status::OK;
    if (room) *room = muc->chatroom;
    std::set<std::string> everyone = muc->everyone();
    everyone.erase(sender);
    recipients.assign(everyone.begin(), everyone.end());
    return true;
}

// Turns each notice into one protobuf body and sends the same bytes to every recipient. It calls
// the chat service with neither of this class's mutexes held, which is why handle() collects
// notices instead of sending them on the spot.
void GroupService::send(const std::string& app, const std::vector<Notice>& notices) {
    for (const Notice& n : notices) {
        pb::MUCBody body;
        body.mutable_muc_id()->set_app_key(app);
        body.mutable_muc_id()->set_name(n.groupId);
        body.set_operation(static_cast<pb::MUCBody::Operation>(n.operation));
        body.mutable_from()->set_app_key(app);
        body.mutable_from()->set_name(n.actor);
        // Left unset when unknown, so that the field is absent instead of present and empty.
        if (!n.resource.empty()) body.mutable_from()->set_client_resource(n.resource);
        for (const auto& t : n.targets) {
            pb::JID* jid = body.add_to();
            jid->set_app_key(app);
            jid->set_name(t);
        }
        if (!n.reason.empty()) body.set_reason(n.reason);
        const std::string bytes = body.SerializeAsString();
        ChatService::Sender sender;
        sender.app = app;
        sender.user = n.actor;
        sender.resource = n.resource;
        for (const auto& user : n.recipients) {
            pb::Meta meta;
            meta.set_ns(pb::Meta::MUC);
            meta.mutable_to()->set_app_key(app);
            meta.mutable_to()->set_name(user);
            meta.set_payload(bytes);
            {
                // The inner scope frees the mutex before the delivery. The journal entry comes
                // first, so a test that sees the notice at a client already finds it in notices().
                std::lock_guard<std::mutex> g(mFaultMutex);
                mNotices.push_back(GroupNotice{user, bytes});
            }
            // Each recipient's copy gets a server id of its own, although the payload is the same.
            mChat.deliverItemTo(sender, meta, mChat.nextServerId(), user);
        }
        mLog.line("group " + n.groupId + " operation " + std::to_string(n.operation) + " by " +
                  ServerLog::quote(n.actor) + " announced to " + std::to_string(n.recipients.size()) + " users");
    }
}

// Holds one entry per recipient, not per announcement: a notice to five users makes five.
std::vector<GroupNotice> GroupService::notices() const {
    std::lock_guard<std::mutex> g(mFaultMutex);
    return mNotices;
}

void GroupService::clearNotices() {
    std::lock_guard<std::mutex> g(mFaultMutex);
    mNotices.clear();
}

void GroupService::addRoutes(httplib::Server& server) {
    // The user part is ".+" because the server matches the decoded path, in which a name may
    // contain a slash. handle() splits the raw path itself, so such a name stays one segment
    // there.
    const std::string pattern =
        R"(/[^/]+/[^/]+/(chatgroups|chatrooms|publicchatgroups|users/.+/joined_chatgroups)(/.*)?)";
    // One handler serves the four methods; handle() tells them apart and answers combinations it
    // does not know with 404.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server.Get(pattern, handler);
    server.Post(pattern, handler);
    server.Put(pattern, handler);
    server.Delete(pattern, handler);
}

// Faults go first in, first out, one for each request whatever its endpoint, so a test must queue
// them in the order its client sends the requests.
void GroupService::queueFault(GroupFault fault) {
    std::lock_guard<std::mutex> g(mFaultMutex);
    mFaults.push_back(std::move(fault));
}

// Counts the requests on hold at this moment, not those ever held; the count falls again as they
// are released. False when the time runs out.
bool GroupService::waitForHeld(size_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mFaultMutex);
    return mHeldChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mHeld >= count; });
}

// Frees just the requests that wait now: each compares the generation with the one it saw on
// arrival, so a request held later needs another release.
void GroupService::releaseHeld() {
    std::lock_guard<std::mutex> g(mFaultMutex);
    ++mReleaseGeneration;
    mHeldChanged.notify_all();
}

std::vector<GroupRequest> GroupService::requests() const {
    std::lock_guard<std::mutex> g(mFaultMutex);
    return mRequests;
}

void GroupService::clearRequests() {
    std::lock_guard<std::mutex> g(mFaultMutex);
    mRequests.clear();
}

// Sets up a group directly, without a token and without notices. Everyone named joins at once, and
// all settings keep the defaults of Muc, so the group is private.
std::string GroupService::createGroup(const std::string& app, bool chatroom, const std::string& owner,
                                      const std::vector<std::string>& members, const std::string& name) {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc muc;
    muc.id = mState->drawId(mAccounts, app);
    muc.chatroom = chatroom;
    muc.owner = Accounts::canonical(owner);
    muc.name = name;
    for (const auto& given : members) {
        const std::string m = Accounts::canonical(given);
        // The owner is kept out of the plain members and the set drops repeats: owner "anna" with
        // "anna", "ben", "ben" leaves "ben" alone.
        if (m != muc.owner) muc.members.insert(m);
    }
    const std::string id = muc.id;
    mState->apps[app][id] = std::move(muc);
    return id;
}

namespace {

// The set is in order already; the copy into a vector gives pageOf() the index access it needs.
std::vector<std::string> sorted(const std::set<std::string>& s) { return std::vector<std::string>(s.begin(), s.end()); }

}  // namespace

// The plain members, without owner and admins. An unknown group gives an empty list, as does one
// without members; exists() tells them apart.
std::vector<std::string> GroupService::members(const std::string& app, const std::string& id) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    return m ? sorted(m->members) : std::vector<std::string>();
}

std::vector<std::string> GroupService::admins(const std::string& app, const std::string& id) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    return m ? sorted(m->admins) : std::vector<std::string>();
}

std::vector<std::string> GroupService::bans(const std::string& app, const std::string& id) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    return m ? sorted(m->bans) : std::vector<std::string>();
}

std::string GroupService::owner(const std::string& app, const std::string& id) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    return m ? m->owner : std::string();
}

bool GroupService::exists(const std::string& app, const std::string& id) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    return mState->find(app, id) != nullptr;
}

// Measured by the moved clock, so a mute ends here as soon as advanceClock() passes its expiry.
bool GroupService::mutedNow(const std::string& app, const std::string& id, const std::string& user) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    return m && m->mutedNow(Accounts::canonical(user), mState->wallMs());
}

// Calls add up. Mute expiries already given out stay as they are, so moving on by a minute ends a
// mute with 30 seconds left. Nobody is notified of such an end.
void GroupService::advanceClock(int64_t ms) {
    std::lock_guard<std::mutex> g(mState->mutex);
    mState->clockOffsetMs += ms;
}

// Marks a user present for the "roles" answer. Removing the mark does not make him offline there
// while the chat service still knows a device of his.
void GroupService::setOnline(const std::string& app, const std::string& user, bool online) {
    std::lock_guard<std::mutex> g(mState->mutex);
    if (online) {
        mState->online[app].insert(Accounts::canonical(user));
    } else {
        mState->online[app].erase(Accounts::canonical(user));
    }
}

std::string GroupService::sharedFileContent(const std::string& app, const std::string& id,
                                            const std::string& fileId) const {
    std::lock_guard<std::mutex> g(mState->mutex);
    Muc* m = mState->find(app, id);
    if (!m) return std::string();
    auto it = m->files.find(fileId);
    return it == m->files.end() ? std::string() : it->second.content;
}

namespace {

// The details of one group or room, as the lists with details and the details request give them.
// `outside`: what one outside a private group reads, its invitees included: its public details,
// and among the roles its owner only.
void writeMuc(Writer& w, const Muc& m, const std::string& caller, bool withRoles, bool outside = false) {
    // "permission" and "shieldgroup" depend on the caller, so the same group reads differently for
    // two users. "affiliations_count" includes the owner and the admins.
    w.StartObject();
    key(w, "id", m.id);
    key(w, "name", m.name);
    key(w, "description", m.description);
    key(w, "owner", m.owner);
    w.Key("public");
    w.Bool(m.isPublic);
    w.Key("membersonly");
    w.Bool(m.membersOnly);
    w.Key("allowinvites");
    w.Bool(m.allowInvites);
    w.Key("invite_need_confirm");
    w.Bool(m.inviteNeedConfirm);
    w.Key("maxusers");
    w.Int(m.maxUsers);
    key(w, "custom", m.custom);
    w.Key("affiliations_count");
    w.Int(m.count());
    key(w, "permission", m.permission(caller));
    w.Key("shieldgroup");
    w.Bool(m.shielded.count(caller) > 0);
    // Roles come as a list of objects with one key each, the owner first: {"owner": "anna"},
    // {"admin": "ben"}, {"member": "cara"}.
    if (withRoles) {
        w.Key("roles");
        w.StartArray();
        w.StartObject();
        key(w, "owner", m.owner);
        w.EndObject();
        for (const auto& a : outside ? std::set<std::string>() : m.admins) {
            w.StartObject();
            key(w, "admin", a);
            w.EndObject();
        }
        for (const auto& member : outside ? std::set<std::string>() : m.members) {
            w.StartObject();
            key(w, "member", member);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
}

// A missing value, text that does not start with a number, or a number beyond int gives the
// fallback. Negative numbers pass through, so pageOf() checks for them.
int queryInt(const GroupRequest& r, const char* name, int fallback) {
    auto it = r.query.find(name);
    if (it == r.query.end()) return fallback;
    try {
        return std::stoi(it->second);
    } catch (...) {
        return fallback;
    }
}


// One page of `items` by "pagenum"/"pagesize", or by "limit"/"cursor" (the cursor is the next
// index as text); all of them without either. `next` is the next cursor, empty at the end.
template <class T>
std::vector<T> pageOf(const std::vector<T>& items, const GroupRequest& r, std::string& next) {
    next.clear();
    const int pageNum = queryInt(r, "pagenum", 0);
    const int pageSize = queryInt(r, "pagesize", 0);
    const int limit = queryInt(r, "limit", 0);
    size_t start = 0;
    size_t count = items.size();
    // Pages count from 1 and win over "limit" when both are given: pagenum 3 with pagesize 20
    // starts at index 40 and covers 40 to 59. No cursor is given in this style.
    if (pageNum > 0 && pageSize > 0) {
        start = static_cast<size_t>(pageNum - 1) * static_cast<size_t>(pageSize);
        count = static_cast<size_t>(pageSize);
    } else if (limit > 0) {
        // For 25 items and limit 10, no cursor gives items 0 to 9 and next "10"; cursor 10 gives
        // next "20"; cursor 20 gives the last five and no next, since 30 is not below 25. A
        // negative cursor counts as 0.
        start = static_cast<size_t>(std::max(0, queryInt(r, "cursor", 0)));
        count = static_cast<size_t>(limit);
        if (start + count < items.size()) next = std::to_string(start + count);
    }
    // A start at or past the end gives an empty page and keeps the iterators below within the
    // vector.
    if (start >= items.size()) return {};
    return std::vector<T>(items.begin() + static_cast<long>(start),
                          items.begin() + static_cast<long>(std::min(items.size(), start + count)));
}

void writeNames(Writer& w, const std::vector<std::string>& names) {
    w.StartArray();
    for (const auto& n : names) string(w, n);
    w.EndArray();
}

}  // namespace

// The order matters: the request is parsed and recorded, then a fault may hold or replace it, then
// the token is checked, and only then is the state locked and used. A replaced answer therefore
// neither needs a token nor changes a group.
void GroupService::handle(const httplib::Request& req, httplib::Response& res) {
    GroupRequest r;
    r.method = req.method;
    r.target = req.target;
    const size_t q = req.target.find('?');
    r.rawPath = req.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // Split before decoding, so that an encoded slash inside a name does not open a new segment.
    std::vector<std::string> raw = split(r.rawPath, '/');
    // "", org, app, then the segments of the endpoint.
    if (raw.size() < 4) return replyError(res, 404, "service_resource_not_found", "no such endpoint");
    const std::string app = decode(raw[1]) + "#" + decode(raw[2]);
    // Afterwards raw[i] and r.segments[i] are the same segment, encoded and decoded; nameList()
    // relies on the equal indexes.
    raw.erase(raw.begin(), raw.begin() + 3);
    for (const auto& s : raw) r.segments.push_back(decode(s));
    if (!r.rawQuery.empty()) {
        for (const auto& pair : split(r.rawQuery, '&')) {
            const size_t eq = pair.find('=');
            r.query.emplace(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
        }
    }
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.fileNameHeader = req.get_header_value("filename");
    r.restrictAccess = req.get_header_value("restrict-access");
    if (req.has_file("file")) {
        const auto part = req.get_file_value("file");
        r.multipart = true;
        r.partFileName = part.filename;
        r.partContentType = part.content_type;
        r.partContent = part.content;
    }

    GroupFault fault;
    bool faulted = false;
    {
        std::unique_lock<std::mutex> g(mFaultMutex);
        // Recorded before hold and token check, so a test sees a request that is still waiting,
        // and also one that is refused.
        mRequests.push_back(r);
        if (!mFaults.empty()) {
            fault = mFaults.front();
            mFaults.pop_front();
            faulted = true;
        }
        if (faulted && fault.kind == GroupFault::Kind::Hold) {
            // Counted and announced under the mutex, which wait_for then releases, so
            // waitForHeld() cannot see the request before it is ready for a release.
            ++mHeld;
            mHeldChanged.notify_all();
            const uint64_t generation = mReleaseGeneration;
            mHeldChanged.wait_for(g, std::chrono::seconds(kGroupHoldMaxSec),
                                  [&] { return mReleaseGeneration != generation; });
            --mHeld;
            // After the release, or after the time is up, a plain hold stops being a fault and the
            // request goes on as usual.
            faulted = fault.answerAfterHold;  // otherwise the normal answer follows
        }
    }
    mLog.line("group " + ServerLog::quote(r.method) + " " + ServerLog::quote(r.rawPath));
    // Faults that change a normal answer rather than replace it.
    const bool repeatPage = faulted && fault.kind == GroupFault::Kind::RepeatPage;
    const bool wrongElement = faulted && fault.kind == GroupFault::Kind::WrongElement;
    // These kinds need the normal processing, so the flag is cleared; the two that alter a list
    // are remembered in their own variables until the list is written.
    if (faulted && (fault.kind == GroupFault::Kind::Pass || repeatPage || wrongElement)) faulted = false;
    if (faulted) {
        if (fault.kind == GroupFault::Kind::Malformed) {
            res.status = 200;
            res.set_content("{\"data\": [", "application/json");
        } else {
            // A hold with an answer of its own ends here too, once its wait is over.
            reply(res, fault.status, fault.body);
        }
        return;
    }

    const std::string prefix = "Bearer ";
    const std::string token =
        r.authorization.rfind(prefix, 0) == 0 ? r.authorization.substr(prefix.size()) : std::string();
    const auto owner = mAccounts.tokenOwner(token);
    // A valid token for another application is refused like no token at all, before anything is
    // said about the group.
    if (!owner || owner->app != app) return replyError(res, 401, "unauthorized", "no valid token");
    const std::string caller = owner->user;

    Body body;
    // Requests without a JSON body leave `ok` false and go on; creation and update are the ones
    // that insist on an object.
    parseBody(r.body, body);
    const auto& seg = r.segments;
    const std::string& m = r.method;
    const auto resourceValue = r.query.find("resource");
    // The caller's device, which goes into the notices so that they name the device the change
    // came from.
    const std::string resource = resourceValue == r.query.end() ? std::string() : resourceValue->second;

    // Announced once the state's lock is released.
    std::vector<Notice> notices;
    // Locals are destroyed in reverse order: declared before the lock guard below, this one runs
    // after the mutex is free, on whichever return ends the request. Moved below the guard it
    // would send under the lock. The notices also go out before the handler returns.
    struct SendAfter {
        GroupService* self;
        const std::string& app;
        std::vector<Notice>& notices;
        ~SendAfter() {
            if (!notices.empty()) self->send(app, notices);
        }
    } sendAfter{this, app, notices};
    auto announce = [&](const Muc& muc, int operation, const std::string& actor,
                        const std::vector<std::string>& targets, const std::string& reason,
                        std::set<std::string> recipients) {
        // Changes in chat rooms are carried out but not announced from here.
        if (muc.chatroom) return;
        Notice n;
        n.operation = operation;
        n.groupId = muc.id;
        n.actor = actor;
        // The query's device belongs to the caller. When the notice speaks for someone else, such
        // as a newly joined member, no device is stated.
        n.resource = actor == caller ? resource : std::string();
        n.targets = targets;
        n.reason = reason;
        n.recipients = std::move(recipients);
        notices.push_back(std::move(n));
    };
    auto everyone = [](const Muc& muc) { return muc.everyone(); };
    auto managers = [](const Muc& muc) {
        std::set<std::string> all(muc.admins.begin(), muc.admins.end());
        if (!muc.owner.empty()) all.insert(muc.owner);
        return all;
    };
    // Works on copies: the set passed in stays as it was.
    auto with = [](std::set<std::string> set, const std::vector<std::string>& more) {
        set.insert(more.begin(), more.end());
        return set;
    };

    std::lock_guard<std::mutex> g(mState->mutex);
    auto& groups = mState->apps[app];

    // --- creation and lists ---
    if (seg.size() == 1 && m == "POST" && (seg[0] == "chatgroups" || seg[0] == "chatrooms")) {
        if (!body.ok) return replyError(res, 400, "illegal_argument", "the body is no JSON object");
        // A user's token creates the user's own group: another owner is refused.
        if (!body.text("owner").empty() && Accounts::canonical(body.text("owner")) != caller) {
            return replyError(res, 403, "forbidden", "the owner must be the caller");
        }
        // Settings missing from the body read as false or empty, and the limit as 200, so a body
        // with just a name makes a private group.
        Muc muc;
        muc.id = mState->drawId(mAccounts, app);
        muc.chatroom = seg[0] == "chatrooms";
        muc.name = body.text("name");
        muc.description = body.text("description");
        muc.owner = caller;
        muc.isPublic = body.flag("public");
        muc.membersOnly = body.flag("membersonly");
        muc.allowInvites = body.flag("allowinvites");
        muc.inviteNeedConfirm = body.flag("invite_need_confirm");
        muc.maxUsers = static_cast<int>(body.integer("maxusers", 200));
        muc.custom = body.text("custom");
        // Where invitations need an answer, the members named at creation are invited as by an
        // invitation made later: the group holds its owner alone until they accept.
        const bool invite = muc.inviteNeedConfirm && !muc.chatroom;
        for (const auto& given : body.names("members")) {
            const std::string name = Accounts::canonical(given);
            // With owner "anna" and member "ben", "ben" lands in `invited` when answers are needed
            // and in `members` otherwise. The owner's own name is skipped to keep the roles apart.
            if (name != muc.owner) (invite ? muc.invited : muc.members).insert(name);
        }
        // The id and the joined names are copied out and the notices built from `muc` before it is
        // moved into the map; after the move it must not be read.
        const std::string id = muc.id;
        const std::vector<std::string> joined(muc.members.begin(), muc.members.end());
        // The creator alone hears CREATE. Each member then gets a notice to himself, with the
        // body's "welcome" as its reason.
        announce(muc, pb::MUCBody::CREATE, caller, {}, std::string(), {caller});
        for (const auto& member : joined) {
            announce(muc, pb::MUCBody::DIRECT_JOINED, caller, {}, body.text("welcome"), {member});
        }
        for (const auto& invitee : muc.invited) {
            announce(muc, pb::MUCBody::INVITE, caller, {}, body.text("welcome"), {invitee});
        }
        groups[id] = std::move(muc);
        mLog.line("group " + id + " created by " + ServerLog::quote(caller));
        return reply(res, 200, dataAnswer([&](Writer& w) {
                         w.StartObject();
                         key(w, "id", id);
                         w.EndObject();
                     }));
    }
    const bool joinedList = seg.size() == 3 && seg[0] == "users" && seg[2] == "joined_chatgroups";
    // The joined groups of the token's user only.
    if (m == "GET" && joinedList && Accounts::canonical(seg[1]) != caller) {
        return replyError(res, 403, "forbidden", "another user's groups");
    }
    if (m == "GET" && ((seg.size() == 1 && (seg[0] == "chatrooms" || seg[0] == "publicchatgroups")) || joinedList)) {
        // Pointers into the map, good because the lock is held until the answer is built. The map
        // is ordered by id, so pages keep their order between requests.
        std::vector<const Muc*> items;
        for (const auto& [id, muc] : groups) {
            if (seg[0] == "chatrooms" && muc.chatroom) items.push_back(&muc);
            if (seg[0] == "publicchatgroups" && !muc.chatroom && muc.isPublic) items.push_back(&muc);
            if (joinedList && !muc.chatroom && muc.isMember(caller)) items.push_back(&muc);
        }
        std::string next;
        const auto page = pageOf(items, r, next);
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        w.Key("data");
        w.StartArray();
        for (const Muc* muc : page) {
            // Joined groups come with full details and roles, which the caller may read as a
            // member; the public lists give id, name and owner.
            if (joinedList) {
                writeMuc(w, *muc, caller, true);
            } else {
                w.StartObject();
                key(w, "id", muc->id);
                key(w, "name", muc->name);
                key(w, "owner", muc->owner);
                w.EndObject();
            }
        }
        w.EndArray();
        w.Key("count");
        // The number of all matches, not of this page: 45 rooms asked with limit 20 still give 45.
        w.Int(static_cast<int>(items.size()));
        if (!next.empty()) key(w, "cursor", next);
        w.EndObject();
        std::string answer = buffer.GetString();
        // Repeats the last list answer whichever list or user it was for. Before any list was
        // answered there is nothing to repeat and the normal page goes out.
        if (repeatPage && !mLastListAnswer.empty()) answer = mLastListAnswer;
        if (wrongElement) {
            // The text searched for has nine characters, so the opening brace sits at offset 8. An
            // empty list does not match and stays as it is.
            const size_t first = answer.find("\"data\":[{");
            if (first != std::string::npos) {
                // The first object becomes the number 5.
                const size_t open = first + 8;
                // Finds the matching brace by depth: for {"id":"1","roles":[{"owner":"a"}]} it
                // runs 1, 2, 1, 0 and stops at the last brace, not at the inner one.
                int depth = 0;
                size_t end = open;
                for (; end < answer.size(); ++end) {
                    if (answer[end] == '{') ++depth;
                    if (answer[end] == '}' && --depth == 0) break;
                }
                if (end < answer.size()) answer.replace(open, end - open + 1, "5");
            }
        }
        // Keeps what was really sent, changes by a fault included, so a repeat equals the previous
        // answer byte for byte.
        mLastListAnswer = answer;
        return reply(res, 200, answer);
    }

    // --- one group or room ---
    if (seg.size() < 2 || (seg[0] != "chatgroups" && seg[0] != "chatrooms")) {
        return replyError(res, 404, "service_resource_not_found", "no such endpoint");
    }
    Muc* muc = mState->find(app, seg[1]);
    // A group asked for as a chat room, or the reverse, is not found although the id exists.
    if (!muc || muc->chatroom != (seg[0] == "chatrooms")) {
        return replyError(res, 404, "service_resource_not_found", "no such group");
    }
    // rest[i] is seg[i + 2] and also raw[i + 2]; the numbers given to nameList() below count in
    // `raw`.
    const std::vector<std::string> rest(seg.begin() + 2, seg.end());
    auto refuse = [&] { replyError(res, 403, "forbidden", kPermissionText); };
    // A private group's members, roles, presence, bans, mutes and announcement are its members'
    // own: one outside it, an invitee included, reads its public details only.
    const bool outsider = !muc->chatroom && !muc->isPublic && !muc->isMember(caller);
    // The owner acts on anyone but himself, an admin on plain members (and users outside) only.
    auto mayActOn = [&](const std::string& u) {
        // With owner anna and admins ben and cara, anna may act on both, while ben may act neither
        // on cara nor on himself, but on a plain member. It does not check that the caller is a
        // manager; each branch does that first.
        return u != muc->owner && (caller == muc->owner || muc->admins.count(u) == 0);
    };
    // A name list segment: split at the literal "," before decoding.
    auto nameList = [&](size_t rawIndex) {
        // "ben%2Ccara,dora" becomes the two names "ben,cara" and "dora"; decoding first would make
        // three.
        std::vector<std::string> out;
        for (const auto& part : split(raw[rawIndex], ',')) out.push_back(decode(part));
        return out;
    };
    auto results = [&](const std::vector<std::string>& users, const std::function<bool(const std::string&)>& apply,
                       const std::function<void(Writer&, const std::string&)>& extra = {}) {
        // Applies the change user by user while writing, so the lists that `apply` fills are
        // complete only when results() has returned. A name given twice is tried twice: on a kick
        // the second try gives false.
        return dataAnswer([&](Writer& w) {
            w.StartArray();
            for (const auto& u : users) {
                w.StartObject();
                w.Key("result");
                w.Bool(apply(Accounts::canonical(u)));
                key(w, "user", u);  // as asked: the caller matches the answer to its request
                if (extra) extra(w, u);
                w.EndObject();
            }
            w.EndArray();
        });
    };
    auto resultAnswer = [&](bool result) {
        return dataAnswer([&](Writer& w) {
            w.StartObject();
            w.Key("result");
            w.Bool(result);
            key(w, "id", muc->id);
            w.EndObject();
        });
    };

    if (rest.empty()) {
        if (m == "GET") {
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartArray();
                             // Details come as a list with one element, even for a single group.
                             writeMuc(w, *muc, caller, true, outsider);
                             w.EndArray();
                         }));
        }
        if (m == "DELETE") {
            if (caller != muc->owner) return refuse();
            // Erasing destroys the Muc, so the id is copied and the recipients are gathered before
            // it.
            const std::string id = muc->id;
            announce(*muc, pb::MUCBody::DESTROY, caller, {}, std::string(), everyone(*muc));
            groups.erase(id);
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             w.Key("success");
                             w.Bool(true);
                             key(w, "id", id);
                             w.EndObject();
                         }));
        }
        if (m == "PUT") {
            if (!body.ok) return replyError(res, 400, "illegal_argument", "the body is no JSON object");
            // A change of owner is handled alone; name or description in the same body are not
            // looked at.
            if (body.has("newowner")) {
                if (caller != muc->owner) return refuse();
                const std::string next = Accounts::canonical(body.text("newowner"));
                if (!muc->isMember(next)) return replyError(res, 400, "illegal_argument", "the new owner is no member");
                // With owner anna and admin ben as the next: anna becomes a plain member, ben
                // leaves the admins and becomes owner. The insert comes before the erase, so an
                // owner who names himself does not end up among the plain members as well.
                muc->members.insert(muc->owner);
                muc->admins.erase(next);
                muc->members.erase(next);
                muc->owner = next;
                announce(*muc, pb::MUCBody::ASSIGN_OWNER, caller, {next}, std::string(), everyone(*muc));
                return reply(res, 200, dataAnswer([&](Writer& w) {
                                 w.StartObject();
                                 w.Key("newowner");
                                 w.Bool(true);
                                 w.EndObject();
                             }));
            }
            if (!muc->isManager(caller)) return refuse();
            // Tells that something changed, not what: the notice carries no values.
            announce(*muc, pb::MUCBody::UPDATE, caller, {}, std::string(), everyone(*muc));
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             // Just name, description and custom are taken over, each reported as
                             // true; other settings in the body are left out of the answer, which
                             // tells the client that they did not change.
                             if (body.has("name")) {
                                 muc->name = body.text("name");
                                 w.Key("name");
                                 w.Bool(true);
                             }
                             if (body.has("description")) {
                                 muc->description = body.text("description");
                                 w.Key("description");
                                 w.Bool(true);
                             }
                             if (body.has("custom")) {
                                 muc->custom = body.text("custom");
                                 w.Key("custom");
                                 w.Bool(true);
                             }
                             w.EndObject();
                         }));
        }
    }
    // Empty when the path ends at the id, so that none of the branches below matches and an
    // unsupported method reaches the 404 at the end.
    const std::string& what = rest.empty() ? std::string() : rest[0];
    if (what == "users" && rest.size() == 1 && m == "GET") {
        if (outsider) return refuse();
        std::string next;
        // Plain members alone; the owner and the admins are found in the details or under "roles".
        const auto page = pageOf(sorted(muc->members), r, next);
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        w.Key("data");
        writeNames(w, page);
        if (!next.empty()) key(w, "cursor", next);
        w.EndObject();
        return reply(res, 200, buffer.GetString());
    }
    if (what == "users" && rest.size() == 2 && m == "DELETE") {
        if (!muc->isManager(caller)) return refuse();
        // Taken before the removal, so that the removed users hear of it too.
        const std::set<std::string> before = everyone(*muc);
        std::vector<std::string> removed;
        const std::string answer = results(nameList(3), [&](const std::string& u) {
            // Users outside the group, the owner, and admins when an admin asks give false and
            // stay untouched; the other names in the list are still handled.
            const bool known = mayActOn(u) && (muc->members.count(u) || muc->admins.count(u));
            if (!known) return false;
            muc->members.erase(u);
            muc->admins.erase(u);
            // A mute ends with the membership: one who comes back later speaks.
            muc->mutes.erase(u);
            removed.push_back(u);
            return true;
        });
        if (!removed.empty()) announce(*muc, pb::MUCBody::KICK, caller, removed, std::string(), before);
        return reply(res, 200, answer);
    }
    if (what == "invite" && rest.size() == 1 && m == "POST") {
        // Members invite where the group lets them; nobody outside it does, not even himself.
        if (!muc->isManager(caller) && !(muc->allowInvites && muc->isMember(caller))) return refuse();
        std::vector<std::string> invited;
        std::vector<std::string> joined;
        // The members before anyone joins; those who join through this request are not told of one
        // another.
        const std::set<std::string> before = everyone(*muc);
        const std::string answer = results(body.names("usernames"), [&](const std::string& u) {
            // An unknown account or a banned user gives false. One who is a member already gives
            // true without a change or a notice when no confirmation is needed.
            if (!mAccounts.exists(app, u) || muc->bans.count(u)) return false;
            if (muc->inviteNeedConfirm) {
                muc->invited.insert(u);
                invited.push_back(u);
            } else if (!muc->isMember(u)) {
                muc->members.insert(u);
                joined.push_back(u);
            }
            return true;
        });
        for (const auto& u : invited) announce(*muc, pb::MUCBody::INVITE, caller, {}, std::string(), {u});
        for (const auto& u : joined) {
            announce(*muc, pb::MUCBody::DIRECT_JOINED, caller, {}, std::string(), {u});
            // If anna invites ben into a group with dora, ben gets DIRECT_JOINED, dora gets
            // PRESENCE from ben, and anna gets the summary below instead.
            std::set<std::string> others = before;
            others.erase(caller);
            announce(*muc, pb::MUCBody::PRESENCE, u, {}, std::string(), others);
        }
        std::vector<std::string> all = invited;
        all.insert(all.end(), joined.begin(), joined.end());
        // One summary for the inviter, naming everyone invited or joined; nothing when no name
        // succeeded.
        if (!all.empty()) announce(*muc, pb::MUCBody::INVITE, caller, all, std::string(), {caller});
        return reply(res, 200, answer);
    }
    if (what == "blocks" && rest.size() >= 2 && rest[1] == "users") {
        if (rest.size() == 2 && m == "GET") {
            if (outsider) return refuse();
            std::string next;
            const auto page = pageOf(sorted(muc->bans), r, next);
            return reply(res, 200, dataAnswer([&](Writer& w) { writeNames(w, page); }));
        }
        // The list above is open to members; every change to the bans needs a manager.
        if (!muc->isManager(caller)) return refuse();
        if (rest.size() == 2 && m == "POST") {
            const std::set<std::string> before = everyone(*muc);
            std::vector<std::string> banned;
            const std::string answer = results(body.names("usernames"), [&](const std::string& u) {
                // The user need not be in the group: any existing account may be banned in
                // advance, except the owner and, for an admin, another admin.
                if (!mayActOn(u) || !mAccounts.exists(app, u)) return false;
                muc->members.erase(u);
                muc->admins.erase(u);
                muc->mutes.erase(u);
                // The ban ends what would let him in later: his invitation and his request to join.
                muc->invited.erase(u);
                muc->applicants.erase(u);
                muc->bans.insert(u);
                banned.push_back(u);
                return true;
            });
            // Adds the banned users to the members from before the change, so that one who was
            // never in the group hears of his ban as well.
            if (!banned.empty()) announce(*muc, pb::MUCBody::BAN, caller, banned, std::string(), with(before, banned));
            return reply(res, 200, answer);
        }
        if (rest.size() == 3 && m == "DELETE") {
            std::vector<std::string> allowed;
            // Index 4, not 3, because "users" stands between "blocks" and the names.
            const std::string answer = results(nameList(4), [&](const std::string& u) {
                // Lifting a ban does not bring the membership back; the user has to be invited or
                // to apply again.
                if (muc->bans.erase(u) == 0) return false;
                allowed.push_back(u);
                return true;
            });
            // Goes to the owner and the admins; neither the plain members nor the user himself are
            // told.
            if (!allowed.empty()) announce(*muc, pb::MUCBody::ALLOW, caller, allowed, std::string(), managers(*muc));
            return reply(res, 200, answer);
        }
    }
    if (what == "mute") {
        if (rest.size() == 1 && m == "GET") {
            if (outsider) return refuse();
            // Mutes that have ended are no longer listed.
            const int64_t now = mState->wallMs();
            // Filtered before paging, so that ended mutes leave no gaps in a page.
            std::vector<std::pair<std::string, int64_t>> all;
            for (const auto& [user, expire] : muc->mutes) {
                if (now < expire) all.emplace_back(user, expire);
            }
            std::string next;
            const auto page = pageOf(all, r, next);
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartArray();
                             for (const auto& [user, expire] : page) {
                                 w.StartObject();
                                 key(w, "user", user);
                                 w.Key("expire");
                                 w.Int64(expire);
                                 w.EndObject();
                             }
                             w.EndArray();
                         }));
        }
        if (!muc->isManager(caller)) return refuse();
        if (rest.size() == 1 && m == "POST") {
            // Read once, so all users of the request share one expiry: at 1000 a duration of 500
            // gives 1500. Duration 0 gives the present moment, which no longer mutes. The check
            // below compares with the room left because the sum itself could overflow.
            const int64_t now = mState->wallMs();
            // The fallback of -1 makes a missing or non-integer duration fail the same check as a
            // negative one.
            const int64_t duration = body.integer("mute_duration", -1);
            if (duration < 0) {
                return replyError(res, 400, "illegal_argument", "mute_duration must be a number of ms, 0 or more");
            }
            // A duration beyond what the time holds mutes until the end of time.
            const int64_t expire = duration > std::numeric_limits<int64_t>::max() - now
                                       ? std::numeric_limits<int64_t>::max()
                                       : now + duration;
            std::vector<std::string> muted;
            const std::string answer = results(
                body.names("usernames"),
                [&](const std::string& u) {
                    if (!muc->isMember(u) || !mayActOn(u)) return false;
                    // Replaces an earlier mute, so a new shorter duration shortens it.
                    muc->mutes[u] = expire;
                    muted.push_back(u);
                    return true;
                },
                [&](Writer& w, const std::string&) {
                    // Written for each name, also where "result" is false; there it does not mean
                    // that the user is muted.
                    w.Key("expire");
                    w.Int64(expire);
                });
            if (!muted.empty()) announce(*muc, pb::MUCBody::ADD_MUTE, caller, muted, std::string(), everyone(*muc));
            return reply(res, 200, answer);
        }
        if (rest.size() == 2 && m == "DELETE") {
            std::vector<std::string> unmuted;
            const std::string answer = results(nameList(3), [&](const std::string& u) {
                // False when there is no entry to erase. An entry whose time has passed still
                // counts and is announced.
                if (!mayActOn(u) || muc->mutes.erase(u) == 0) return false;
                unmuted.push_back(u);
                return true;
            });
            if (!unmuted.empty()) {
                announce(*muc, pb::MUCBody::REMOVE_MUTE, caller, unmuted, std::string(), everyone(*muc));
            }
            return reply(res, 200, answer);
        }
    }
    if (what == "admin") {
        // Holds for each request under "admin": admins can neither appoint nor dismiss one
        // another.
        if (caller != muc->owner) return refuse();
        if (rest.size() == 1 && m == "POST") {
            const std::string name = Accounts::canonical(body.text("newadmin"));
            // Refuses the owner, an existing admin and anyone outside, so the move below takes the
            // user from exactly one role to another.
            if (!muc->members.count(name)) return replyError(res, 400, "illegal_argument", "not a plain member");
            muc->members.erase(name);
            muc->admins.insert(name);
            announce(*muc, pb::MUCBody::ADD_ADMIN, caller, {name}, std::string(), everyone(*muc));
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             key(w, "result", "success");
                             key(w, "newadmin", body.text("newadmin"));
                             w.EndObject();
                         }));
        }
        if (rest.size() == 2 && m == "DELETE") {
            const std::string name = Accounts::canonical(rest[1]);
            if (!muc->admins.count(name)) return replyError(res, 400, "illegal_argument", "not an admin");
            muc->admins.erase(name);
            // Back to plain member, not out of the group.
            muc->members.insert(name);
            announce(*muc, pb::MUCBody::REMOVE_ADMIN, caller, {name}, std::string(), everyone(*muc));
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             key(w, "result", "success");
                             key(w, "oldadmin", rest[1]);
                             w.EndObject();
                         }));
        }
    }
    if (what == "announcement" && rest.size() == 1) {
        if (m == "GET") {
            if (outsider) return refuse();
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             key(w, "announcement", muc->announcement);
                             w.EndObject();
                         }));
        }
        if (m == "POST") {
            if (!muc->isManager(caller)) return refuse();
            // A missing or empty text clears the announcement, and the notice then says
            // DELETE_ANNOUNCEMENT. Set before announcing, because the notice takes its operation
            // and its text from the new value.
            muc->announcement = body.text("announcement");
            announce(*muc,
                     muc->announcement.empty() ? pb::MUCBody::DELETE_ANNOUNCEMENT : pb::MUCBody::UPDATE_ANNOUNCEMENT,
                     caller, {}, muc->announcement, everyone(*muc));
            return reply(res, 200, resultAnswer(true));
        }
    }
    if (what == "roles" && rest.size() == 1 && m == "GET") {
        if (outsider) return refuse();
        const auto& present = mState->online[app];
        // Online is who was marked by setOnline() or has a device at the chat service. The chat
        // service is asked while the state's lock is held, so it must not wait for that lock in
        // devices().
        auto isOnline = [&](const std::string& u) { return present.count(u) > 0 || !mChat.devices(app, u).empty(); };
        return reply(res, 200, dataAnswer([&](Writer& w) {
                         w.StartArray();
                         auto entry = [&](const char* role, const std::string& u) {
                             w.StartObject();
                             key(w, "role", role);
                             key(w, "username", u);
                             w.Key("online");
                             w.Bool(isOnline(u));
                             w.EndObject();
                         };
                         entry("owner", muc->owner);
                         for (const auto& a : muc->admins) entry("admin", a);
                         for (const auto& mem : muc->members) entry("member", mem);
                         w.EndArray();
                     }));
    }
    if (what == "shield" && rest.size() == 1 && (m == "POST" || m == "DELETE")) {
        // The owner and the admins may shield the group too, each for himself; the notice goes to
        // the caller alone.
        if (!muc->isMember(caller)) return refuse();
        if (m == "POST") {
            muc->shielded.insert(caller);
        } else {
            muc->shielded.erase(caller);
        }
        announce(*muc, m == "POST" ? pb::MUCBody::BLOCK : pb::MUCBody::UNBLOCK, caller, {}, std::string(), {caller});
        return reply(res, 200, resultAnswer(true));
    }
    if (what == "invite_verify" && rest.size() == 1 && m == "POST") {
        const std::string invitee = Accounts::canonical(body.text("invitee"));
        // A banned user does not come in, whatever invitation he holds.
        if (invitee == caller && body.flag("verifyResult") && muc->bans.count(invitee)) return refuse();
        // Nobody answers for another, and without an open invitation nothing happens: the answer
        // is a plain false, not an error.
        if (invitee != caller || !muc->invited.count(invitee)) return reply(res, 200, resultAnswer(false));
        // Used up by either answer; after declining, the user needs a new invitation.
        muc->invited.erase(invitee);
        if (body.flag("verifyResult")) {
            // One who is in the group already (its owner, or made an admin since the invitation)
            // keeps his one role: the acceptance changes nothing and is announced to nobody.
            if (muc->isMember(invitee)) return reply(res, 200, resultAnswer(true));
            muc->members.insert(invitee);
            // Queued after the insert, so the new member is among the recipients.
            announce(*muc, pb::MUCBody::INVITE_ACCEPT, caller, {}, std::string(), everyone(*muc));
        } else {
            // The group's plain members do not hear of a refusal, just its managers and the one
            // who declined.
            announce(*muc, pb::MUCBody::INVITE_DECLINE, caller, {}, body.text("reason"),
                     with(managers(*muc), {caller}));
        }
        return reply(res, 200, resultAnswer(true));
    }
    if (what == "apply_verify" && rest.size() == 1 && m == "POST") {
        if (!muc->isManager(caller)) return refuse();
        const std::string applicant = Accounts::canonical(body.text("applicant"));
        // Nor is a banned user let in by the approval of a request.
        if (body.flag("verifyResult") && muc->bans.count(applicant)) return refuse();
        // Also false when another manager has already decided, since the first decision takes the
        // request away.
        if (!muc->applicants.count(applicant)) return reply(res, 200, resultAnswer(false));
        muc->applicants.erase(applicant);
        if (body.flag("verifyResult")) {
            // An applicant who came in another way meanwhile keeps the role he has: the approval
            // changes nothing and is announced to nobody.
            if (muc->isMember(applicant)) return reply(res, 200, resultAnswer(true));
            // Gathered before the insert and then without the caller: the applicant and the
            // deciding manager get APPLY_ACCEPT, the rest get PRESENCE.
            std::set<std::string> others = everyone(*muc);
            muc->members.insert(applicant);
            announce(*muc, pb::MUCBody::APPLY_ACCEPT, caller, {applicant}, std::string(), {applicant, caller});
            others.erase(caller);
            announce(*muc, pb::MUCBody::PRESENCE, applicant, {}, std::string(), others);
        } else {
            announce(*muc, pb::MUCBody::APPLY_DECLINE, caller, {applicant}, body.text("reason"), {applicant, caller});
        }
        return reply(res, 200, resultAnswer(true));
    }
    if (what == "quit" && rest.size() == 1 && m == "DELETE") {
        // The owner has to hand the group over or destroy it; otherwise it would be left without
        // one.
        if (caller == muc->owner) return refuse();
        // Adds the two erase counts, 1 for a member or an admin and 0 for an outsider, who gets
        // the result false and causes no notice.
        const bool was = muc->members.erase(caller) + muc->admins.erase(caller) > 0;
        if (was) {
            muc->mutes.erase(caller);
            announce(*muc, pb::MUCBody::LEAVE, caller, {}, std::string(), {caller});
            // Runs after the erase, so it reaches those who remain; the one who left gets LEAVE
            // instead.
            announce(*muc, pb::MUCBody::ABSENCE, caller, {}, std::string(), everyone(*muc));
        }
        return reply(res, 200, resultAnswer(was));
    }
    if (what == "apply" && rest.size() == 1 && m == "POST") {
        if (muc->bans.count(caller)) return refuse();
        if (muc->isMember(caller)) return reply(res, 200, resultAnswer(false));
        // A room or an open public group is joined at once, a public group with "membersonly"
        // takes a request for its managers, and a private group refuses.
        if (muc->chatroom || (muc->isPublic && !muc->membersOnly)) {
            const std::set<std::string> others = everyone(*muc);
            muc->members.insert(caller);
            announce(*muc, pb::MUCBody::JOIN, caller, {}, std::string(), {caller});
            announce(*muc, pb::MUCBody::PRESENCE, caller, {}, std::string(), others);
        } else if (muc->isPublic) {
            // Asking again does not make a second entry, but the managers are notified once more.
            muc->applicants.insert(caller);
            announce(*muc, pb::MUCBody::APPLY, caller, {}, body.text("message"), with(managers(*muc), {caller}));
        } else {
            return refuse();
        }
        return reply(res, 200, resultAnswer(true));
    }
    if (what == "share_files") {
        // Covers listing, uploading, fetching and deleting, so a user who left the group no longer
        // reaches even his own files.
        if (!muc->isMember(caller)) return refuse();
        if (rest.size() == 1 && m == "POST") {
            if (!r.multipart) return replyError(res, 400, "illegal_argument", "no part \"file\"");
            if (r.restrictAccess != "true") return replyError(res, 400, "illegal_argument", "restrict-access missing");
            // The counter runs across all groups, so the same file id does not appear in two of
            // them.
            const std::string fileId = "file-" + std::to_string(mState->nextFile++);
            SharedFile f;
            // The "filename" header wins; the name in the multipart part is used when the header
            // is missing or empty.
            f.name = r.fileNameHeader.empty() ? r.partFileName : r.fileNameHeader;
            f.owner = caller;
            f.created = mState->wallMs();
            f.content = r.partContent;
            muc->files[fileId] = f;
            {
                // A file notice has no fields of its own for the file, so its description travels
                // as JSON text in the notice's reason.
                rapidjson::StringBuffer buffer;
                Writer w(buffer);
                w.StartObject();
                w.Key("data");
                w.StartObject();
                key(w, "file_id", fileId);
                key(w, "file_name", f.name);
                key(w, "file_owner", f.owner);
                w.Key("created");
                w.Int64(f.created);
                w.Key("file_size");
                w.Uint64(f.content.size());
                w.EndObject();
                w.EndObject();
                announce(*muc, pb::MUCBody::UPLOAD_FILE, caller, {}, buffer.GetString(), everyone(*muc));
            }
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartObject();
                             key(w, "file_id", fileId);
                             key(w, "file_name", f.name);
                             w.Key("created");
                             w.Int64(f.created);
                             w.Key("file_size");
                             w.Uint64(f.content.size());
                             w.EndObject();
                         }));
        }
        if (rest.size() == 1 && m == "GET") {
            std::vector<std::pair<std::string, const SharedFile*>> all;
            for (const auto& [id, f] : muc->files) all.emplace_back(id, &f);
            // Newest first. Files with the same time come in no promised order, since std::sort
            // does not keep the order of equals.
            std::sort(all.begin(), all.end(),
                      [](const auto& a, const auto& b) { return a.second->created > b.second->created; });
            std::string next;
            const auto page = pageOf(all, r, next);
            return reply(res, 200, dataAnswer([&](Writer& w) {
                             w.StartArray();
                             for (const auto& [id, f] : page) {
                                 w.StartObject();
                                 key(w, "file_id", id);
                                 key(w, "file_name", f->name);
                                 key(w, "file_owner", f->owner);
                                 w.Key("created");
                                 w.Int64(f->created);
                                 w.Key("file_size");
                                 w.Uint64(f->content.size());
                                 w.EndObject();
                             }
                             w.EndArray();
                         }));
        }
        if (rest.size() == 2) {
            auto it = muc->files.find(rest[1]);
            if (it == muc->files.end()) return replyError(res, 404, "service_resource_not_found", "no such file");
            if (m == "GET") {
                res.status = 200;
                res.set_content(it->second.content, "application/octet-stream");
                return;
            }
            if (m == "DELETE") {
                // The uploader may delete his own file, the owner and the admins any file of the
                // group.
                if (caller != it->second.owner && !muc->isManager(caller)) return refuse();
                // The iterator and its key are gone after the erase, so the id is copied for the
                // notice and the answer.
                const std::string fileId = it->first;
                muc->files.erase(it);
                announce(*muc, pb::MUCBody::DELETE_FILE, caller, {}, fileId, everyone(*muc));
                return reply(res, 200, dataAnswer([&](Writer& w) {
                                 w.StartObject();
                                 key(w, "file_id", fileId);
                                 w.Key("result");
                                 w.Bool(true);
                                 w.EndObject();
                             }));
            }
        }
    }
    // Reached by an unknown sub-path, a method the branch does not serve or too many segments; all
    // of them get 404.
    replyError(res, 404, "service_resource_not_found", "no such endpoint");
}

}  // namespace quorvel::localserver
