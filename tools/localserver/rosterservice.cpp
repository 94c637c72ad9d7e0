/*
 * Applies contact operations arriving as ROSTER items to per-user records in memory, and serves
 * those records over REST. route() checks an item, changes the records under mMutex and collects
 * events, which deliver() passes to the chat service once the lock is released; the same records
 * answer the block check that install() registers. handle() records each request, lets a queued
 * fault replace or delay the answer, then checks the token and writes JSON. The records and the
 * fault queue have separate mutexes, never held together. User names are made canonical before
 * they key a record.
 */
#include "tools/localserver/rosterservice.h"

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>

#include "rosterbody.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/urltext.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

using urltext::decode;
using urltext::split;

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// The writer escapes both texts, so quotes or line breaks in them still give valid JSON.
void replyError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("error");
    w.String(error.c_str(), static_cast<rapidjson::SizeType>(error.size()));
    w.Key("error_description");
    w.String(description.c_str(), static_cast<rapidjson::SizeType>(description.size()));
    w.EndObject();
    reply(res, status, std::string(buffer.GetString(), buffer.GetSize()));
}

void names(Writer& w, const std::vector<std::string>& list) {
    w.StartArray();
    for (const auto& n : list) w.String(n.c_str(), static_cast<rapidjson::SizeType>(n.size()));
    w.EndArray();
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Drops each copy of the name and tells by the change in size whether there was one; REMOVE in
// route() decides by that whether the two were contacts.
bool erase(std::vector<std::string>& list, const std::string& name) {
    const auto before = list.size();
    std::erase(list, name);
    return list.size() != before;
}

}  // namespace

RosterFault RosterFault::answer(int status, const std::string& body) {
    RosterFault f;
    f.status = status;
    f.body = body;
    return f;
}

RosterFault RosterFault::undecodable() {
    RosterFault f;
    f.body = "this is no gzip stream";
    f.contentEncoding = "gzip";
    return f;
}

// Status and body keep their defaults and are not used: handle() clears its fault flag after the
// wait and goes on to the normal answer.
RosterFault RosterFault::hold() {
    RosterFault f;
    f.kind = Kind::Hold;
    return f;
}

RosterService::RosterService(ChatService& chat, Accounts& accounts, const ServerLog& log)
    : mChat(chat), mAccounts(accounts), mLog(log) {}

RosterService::~RosterService() {
    mChat.setBlockCheck(nullptr);
    releaseHeld();
}

// Both callbacks capture this object, so it has to be alive whenever the chat service calls them.
void RosterService::install() {
    mChat.setItemHandler(pb::Meta::ROSTER,
                         [this](const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
                             return route(sender, item, serverId);
                         });
    mChat.setBlockCheck([this](const std::string& app, const std::string& from, const std::string& to) {
        return refuses(app, from, to);
    });
}

void RosterService::bump(User& user) { ++user.version; }

int RosterService::route(const ChatService::Sender& sender, const pb::Meta& item, uint64_t) {
    pb::RosterBody body;
    if (!body.ParseFromString(item.payload()) || !body.has_operation()) return pb::Status::WRONG_PARAMETER;
    const std::string& app = sender.app;
    const std::string actor = Accounts::canonical(sender.user);
    std::vector<std::string> targets;
    for (const auto& to : body.to()) {
        // An empty app key means the sender's own app. The loop returns at the first bad target,
        // before any record changes, so an item naming one unknown user among several has no
        // effect at all.
        if (!to.app_key().empty() && to.app_key() != app) return pb::Status::NO_ROUTE;
        const std::string name = Accounts::canonical(to.name());
        // Refusing the actor as a target also ensures that `me` and `other` below are two
        // different records.
        if (name.empty() || name == actor || !mAccounts.exists(app, name)) return pb::Status::NO_ROUTE;
        targets.push_back(name);
    }
    const int op = body.operation();
    std::vector<Event> events;
    int code = pb::Status::OK;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Items that did not parse or had an unroutable target have already returned and are not
        // kept. Once the cap is reached, the first bodies stay and later ones are not added.
        if (mReceived.size() < kMaxRosterBodiesKept) mReceived.push_back(item.payload());
        // BAN and ALLOW take one or more targets, the other operations exactly one: an ADD naming
        // two users is refused, a BAN naming three gives three events.
        if (targets.empty() || (op != pb::RosterBody::BAN && op != pb::RosterBody::ALLOW && targets.size() != 1)) {
            code = pb::Status::WRONG_PARAMETER;
        } else {
            // The record is created on first use. The reference stays valid when a case below
            // inserts the other user's record, because std::map does not move its elements.
            User& me = mUsers[{app, actor}];
            const std::string& target = targets.front();
            auto mine = [&](int operation, const std::string& other, const std::string& version) {
                events.push_back(Event{actor, sender.resource, operation, other, std::string(), version});
            };
            switch (op) {
                case pb::RosterBody::ADD: {
                    User& other = mUsers[{app, target}];
                    // A set, so inviting twice leaves one pending invitation, though the target
                    // gets an event each time. The actor gets no event for ADD, only the returned
                    // status.
                    other.invitedBy.insert(actor);
                    events.push_back(Event{target, std::string(), op, actor, body.reason(), std::string()});
                    break;
                }
                case pb::RosterBody::ACCEPT:
                case pb::RosterBody::DECLINE: {
                    // Erasing is both the test and the use of the invitation, so a second ACCEPT
                    // or DECLINE of it finds nothing and is refused without an event.
                    if (me.invitedBy.erase(target) == 0) {
                        code = pb::Status::WRONG_PARAMETER;
                        break;
                    }
                    User& other = mUsers[{app, target}];
                    if (op == pb::RosterBody::ACCEPT) {
                        // Each side is handled by itself: one that already lists the other, or is
                        // full, keeps its list and version. With versions 4 and 7 and both lists
                        // changed, the actor's event carries "5" and the inviter's "8".
                        if (!contains(me.roster, target) && me.roster.size() < kMaxContactsPerUser) {
                            me.roster.push_back(target);
                            bump(me);
                        }
                        if (!contains(other.roster, actor) && other.roster.size() < kMaxContactsPerUser) {
                            other.roster.push_back(actor);
                            bump(other);
                        }
                        // When both had invited each other, one ACCEPT settles both invitations;
                        // otherwise the inviter could still answer one for a contact already made.
                        other.invitedBy.erase(actor);
                        mine(op, target, std::to_string(me.version));
                        events.push_back(Event{target, std::string(), pb::RosterBody::REMOTE_ACCEPT, actor,
                                               std::string(), std::to_string(other.version)});
                    } else {
                        mine(op, target, std::string());
                        events.push_back(Event{target, std::string(), pb::RosterBody::REMOTE_DECLINE, actor,
                                               std::string(), std::string()});
                    }
                    break;
                }
                case pb::RosterBody::REMOVE: {
                    User& other = mUsers[{app, target}];
                    // Two separate statements, because inside a single || the second erase would
                    // be skipped whenever the first one found something.
                    const bool mineGone = erase(me.roster, target);
                    const bool theirsGone = erase(other.roster, actor);
                    const bool wereContacts = mineGone || theirsGone;
                    // Both versions rise even if only one side listed the other. From 5 and 8 the
                    // first REMOVE reports "6" and "9"; repeating it confirms "6" to the actor and
                    // sends the other side nothing.
                    if (wereContacts) {
                        bump(me);
                        bump(other);
                        events.push_back(Event{target, std::string(), op, actor, std::string(),
                                               std::to_string(other.version)});
                    }
                    mine(op, target, std::to_string(me.version));
                    break;
                }
                case pb::RosterBody::BAN:
                    for (const auto& name : targets) {
                        if (!contains(me.blocked, name) && me.blocked.size() < kMaxContactsPerUser) {
                            me.blocked.push_back(name);
                        }
                        // Updated even for a name already blocked, so a repeated BAN can switch an
                        // entry between one-way and both ways.
                        if (body.bi_direction()) {
                            me.bothWays.insert(name);
                        } else {
                            me.bothWays.erase(name);
                        }
                        mine(op, name, std::string());
                    }
                    break;
                case pb::RosterBody::ALLOW:
                    for (const auto& name : targets) {
                        // A name that was not blocked is confirmed all the same, so ALLOW can be
                        // repeated without an error.
                        erase(me.blocked, name);
                        me.bothWays.erase(name);
                        mine(op, name, std::string());
                    }
                    break;
                default:
                    code = pb::Status::WRONG_PARAMETER;
                    break;
            }
        }
    }
    mLog.line("roster " + ServerLog::quote(actor) + " op " + std::to_string(op) + " on " +
              std::to_string(targets.size()) + " user(s): " + (code == pb::Status::OK ? "ok" : "refused"));
    // Runs without mMutex, so a block check made by the chat service meanwhile can take that mutex
    // in refuses(). A refused item has collected no events.
    for (const auto& event : events) deliver(sender, event);
    return code;
}

// Builds two layers: the body names the other party and the target, the item around it names the
// receiving user. A resource goes into the body's target only, so the item itself is addressed to
// the user and not to one device.
void RosterService::deliver(const ChatService::Sender& sender, const Event& event) {
    pb::RosterBody body;
    body.set_operation(static_cast<pb::RosterBody::Operation>(event.operation));
    pb::JID* from = body.mutable_from();
    from->set_app_key(sender.app);
    from->set_name(event.from);
    if (!sender.domain.empty()) from->set_domain(sender.domain);
    pb::JID* to = body.add_to();
    to->set_app_key(sender.app);
    to->set_name(event.to);
    if (!sender.domain.empty()) to->set_domain(sender.domain);
    if (!event.toResource.empty()) to->set_client_resource(event.toResource);
    if (!event.reason.empty()) body.set_reason(event.reason);
    if (!event.version.empty()) body.set_roster_ver(event.version);

    pb::Meta item;
    item.set_ns(pb::Meta::ROSTER);
    pb::JID* receiver = item.mutable_to();
    receiver->set_app_key(sender.app);
    receiver->set_name(event.to);
    if (!sender.domain.empty()) receiver->set_domain(sender.domain);
    item.set_payload(body.SerializeAsString());
    // Sent in the service's name: only app and domain are filled in, not the acting user or
    // device. Each event gets a server id of its own.
    ChatService::Sender service;
    service.app = sender.app;
    service.domain = sender.domain;
    mChat.deliverToUser(service, item, mChat.nextServerId());
}

// --- state ---

std::vector<std::string> RosterService::roster(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mUsers.find({app, Accounts::canonical(user)});
    return it == mUsers.end() ? std::vector<std::string>() : it->second.roster;
}

std::string RosterService::version(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mUsers.find({app, Accounts::canonical(user)});
    // A user without a record reads as version 0, which is also what handle() reports for one.
    return std::to_string(it == mUsers.end() ? 0 : it->second.version);
}

std::vector<std::string> RosterService::blacklist(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mUsers.find({app, Accounts::canonical(user)});
    return it == mUsers.end() ? std::vector<std::string>() : it->second.blocked;
}

// Tests the receiver's blacklist first, then the sender's own two-way blocks. If bob bans ann one
// way, ann to bob is refused and bob to ann passes; with bi_direction both are refused.
bool RosterService::refuses(const std::string& app, const std::string& from, const std::string& to) const {
    const std::string sender = Accounts::canonical(from);
    const std::string receiver = Accounts::canonical(to);
    std::lock_guard<std::mutex> lock(mMutex);
    const auto blocker = mUsers.find({app, receiver});
    if (blocker != mUsers.end() && contains(blocker->second.blocked, sender)) return true;
    const auto own = mUsers.find({app, sender});
    // Both conditions are needed: when the blacklist is full, BAN still adds the name to bothWays
    // without adding it to blocked.
    return own != mUsers.end() && own->second.bothWays.count(receiver) != 0 && contains(own->second.blocked, receiver);
}

void RosterService::setRoster(const std::string& app, const std::string& user, const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mMutex);
    User& u = mUsers[{app, Accounts::canonical(user)}];
    // The names are stored as given, while route() looks them up in canonical form, so callers
    // should pass canonical names. A list over the cap loses its tail.
    u.roster = list;
    if (u.roster.size() > kMaxContactsPerUser) u.roster.resize(kMaxContactsPerUser);
    bump(u);
}

std::vector<std::string> RosterService::receivedBodies() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

// --- REST ---

void RosterService::addRoutes(httplib::Server& server) {
    // The roster path may end in a slash, the blacklist path may not.
    const std::string pattern = R"(/[^/]+/[^/]+/users/[^/]+/(rosters/?|blocks/users))";
    server.Get(pattern, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

void RosterService::queueFault(RosterFault fault) {
    std::lock_guard<std::mutex> g(mFaultMutex);
    mFaults.push_back(std::move(fault));
}

// Returns false if the time runs out first. The condition variable is shared with releases, so the
// predicate looks at the count and not at the wake-up itself.
bool RosterService::waitForHeld(size_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mFaultMutex);
    return mHeldChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mHeld >= count; });
}

void RosterService::releaseHeld() {
    std::lock_guard<std::mutex> g(mFaultMutex);
    // Frees the requests waiting now and no later ones: each compares the counter with the value
    // it saw on arrival, so one that arrives after this call waits for the next release.
    ++mReleaseGeneration;
    mHeldChanged.notify_all();
}

std::vector<RosterRequest> RosterService::requests() const {
    std::lock_guard<std::mutex> g(mFaultMutex);
    return mRequests;
}

void RosterService::clearRequests() {
    std::lock_guard<std::mutex> g(mFaultMutex);
    mRequests.clear();
}

void RosterService::handle(const httplib::Request& req, httplib::Response& res) {
    RosterRequest r;
    r.method = req.method;
    r.target = req.target;
    r.authorization = req.get_header_value("Authorization");
    const size_t q = r.target.find('?');
    const std::string rawPath = r.target.substr(0, q);
    const std::string rawQuery = q == std::string::npos ? std::string() : r.target.substr(q + 1);

    RosterFault fault;
    bool faulted = false;
    {
        std::unique_lock<std::mutex> g(mFaultMutex);
        // Recorded before any fault is applied, so requests() also shows those that are held or
        // answered by a fault.
        mRequests.push_back(r);
        if (!mFaults.empty()) {
            fault = mFaults.front();
            mFaults.pop_front();
            faulted = true;
        }
        if (faulted && fault.kind == RosterFault::Kind::Hold) {
            ++mHeld;
            mHeldChanged.notify_all();
            const uint64_t generation = mReleaseGeneration;
            // The wait gives up the mutex, so other requests, waitForHeld() and releaseHeld() can
            // proceed. A time-out ends it just as a release does.
            mHeldChanged.wait_for(g, std::chrono::seconds(kRosterHoldMaxSec),
                                  [&] { return mReleaseGeneration != generation; });
            --mHeld;
            faulted = false;
        }
    }
    mLog.line("contacts " + ServerLog::quote(r.method) + " " + ServerLog::quote(rawPath));
    // A scripted answer goes out before the path and token are looked at, so it needs no valid
    // login.
    if (faulted) {
        if (!fault.contentEncoding.empty()) res.set_header("Content-Encoding", fault.contentEncoding);
        return reply(res, fault.status, fault.body);
    }

    // "", org, app, "users", user, then "rosters" [""] or "blocks", "users".
    const std::vector<std::string> raw = split(rawPath, '/');
    // "/acme/chat/users/bob/rosters" splits into six parts, the first one empty; a trailing slash
    // or "blocks/users" makes seven.
    if (raw.size() < 6) return replyError(res, 404, "service_resource_not_found", "no such endpoint");
    const std::string app = decode(raw[1]) + "#" + decode(raw[2]);
    const std::string user = Accounts::canonical(decode(raw[4]));
    const bool rosterRead = raw[5] == "rosters";
    std::string requested;
    for (const auto& pair : split(rawQuery, '&')) {
        const size_t eq = pair.find('=');
        // Decoding comes after the split, so an escaped '&' or '=' stays part of the value. A
        // "version" without '=' is ignored, and of several the last one counts.
        if (decode(pair.substr(0, eq)) == "version" && eq != std::string::npos) requested = decode(pair.substr(eq + 1));
    }

    // The prefix must match exactly, case and space included; anything else leaves the token
    // empty.
    const std::string prefix = "Bearer ";
    const std::string token =
        r.authorization.rfind(prefix, 0) == 0 ? r.authorization.substr(prefix.size()) : std::string();
    const auto owner = mAccounts.tokenOwner(token);
    // A token from another app is treated like an unknown one. After that, existence is tested
    // before ownership: ann's token gets 403 for an existing bob and 404 for a name that does not
    // exist.
    if (!owner || owner->app != app) return replyError(res, 401, "unauthorized", "no valid token");
    if (!mAccounts.exists(app, user)) return replyError(res, 404, "service_resource_not_found", "no such user");
    if (owner->user != user) return replyError(res, 403, "forbidden", "another user's contacts");

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mUsers.find({app, user});
        // Stands in for a user without a record, so that reading creates none. `u` refers to it or
        // into the map, which is why the JSON is written within this block, under the lock.
        const User empty;
        const User& u = it == mUsers.end() ? empty : it->second;
        w.StartObject();
        w.Key("data");
        if (rosterRead) {
            const std::string current = std::to_string(u.version);
            w.StartObject();
            w.Key("roster");
            // Compared as text. At version 5, "version=5" gets an empty list, while "version=4" or
            // no version gets the full one; the answer carries "5" each time.
            names(w, requested == current ? std::vector<std::string>() : u.roster);
            w.Key("version");
            w.String(current.c_str(), static_cast<rapidjson::SizeType>(current.size()));
            w.EndObject();
        } else {
            names(w, u.blocked);
        }
        w.EndObject();
    }
    reply(res, 200, std::string(buffer.GetString(), buffer.GetSize()));
}

}  // namespace quorvel::localserver
