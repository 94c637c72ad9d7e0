/*
 * Answers the conference administration requests over HTTP and keeps the records of the
 * conferences created through them. A route passes its body to handle(), which records it, applies
 * a scripted fault when one is set for the path, and otherwise parses it and acts on the media
 * service. A ticket request adds or looks up a conference here, then has the media service issue
 * the ticket. One mutex guards the maps, the scripts and the recorded requests; ticket() calls the
 * media service while holding it, so this lock comes before the media service's own.
 */
#include "tools/localserver/confrestservice.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <utility>

#include "tools/localserver/accounts.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

namespace {

using RestWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr const char* kTicketPath = "/quorvel/rtc/req/ticket";
constexpr const char* kRolesPath = "/quorvel/rtc/chanage/roles";
constexpr const char* kKickPath = "/quorvel/rtc/kick/member";
constexpr const char* kDisbandPath = "/quorvel/rtc/disband/conference";
constexpr const char* kSelectPath = "/quorvel/rtc/select/confr";

// A missing key and a value of another type both give an empty text, so callers treat the two
// alike. `object` must be a JSON object; handle() has checked that before any call.
std::string restText(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A number outside the range of int, or one written as 1.0, counts as not given and yields
// `fallback`.
int restInteger(const rapidjson::Value& object, const char* key, int fallback) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt()) return fallback;
    return it->value.GetInt();
}

// The texts of the array `key`, at most kMaxConfRestMembers; other elements are skipped.
std::vector<std::string> restTexts(const rapidjson::Value& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsArray()) return out;
    for (const auto& v : it->value.GetArray()) {
        if (out.size() >= kMaxConfRestMembers) break;
        if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
    }
    return out;
}

void restPut(RestWriter& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void restPut(RestWriter& w, const char* key, int value) {
    w.Key(key);
    w.Int(value);
}

// The name under which `uid` is a member of the conference: members are named "<application>_<user>"
// and a user's name means his account in any letter case, as a login does. Empty when none.
std::string restMemberName(const ConfService& media, const std::string& confrId, const std::string& uid) {
    // members() hands out a copy, so no lock is held during the comparison. The stored spelling is
    // returned, not the caller's, because memberNamed() and endMember() compare names exactly.
    for (const ConfMember& m : media.members(confrId)) {
        if (Accounts::canonical(m.name) == Accounts::canonical(uid)) return m.name;
    }
    return std::string();
}

std::string restErrorBody(int error) { return "{\"error\":" + std::to_string(error) + "}"; }

// Two digits per byte, high half first: 0xA7 becomes "a7", and 16 bytes give 32 digits. A failing
// generator gives an empty text, which ticket() checks for before it stores anything.
std::string restRandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace

ConfRestService::ConfRestService(Accounts& accounts, ConfService& media, const ServerLog& log)
    : mAccounts(accounts), mMedia(media), mLog(log) {}

ConfRestService::~ConfRestService() {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
    mChanged.notify_all();
}

void ConfRestService::addRoutes(httplib::Server& server) {
    for (const char* path : {kTicketPath, kRolesPath, kKickPath, kDisbandPath, kSelectPath}) {
        const std::string name = path;
        // The handler keeps `this` and its own copy of the path, so this object must outlive the
        // server's use of the routes.
        server.Post(path, [this, name](const httplib::Request& req, httplib::Response& res) {
            Answer a = handle(name, req.body);
            res.status = a.status;
            res.set_content(a.body, "application/json");
            mLog.line("rtc " + name + ": " + std::to_string(a.status));
        });
    }
}

// Recording comes before the fault and before parsing, so malformed bodies and faulted requests
// are recorded too. A scripted fault replaces the real work altogether: no conference changes.
ConfRestService::Answer ConfRestService::handle(const std::string& path, const std::string& body) {
    Fault fault;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // At the bound the oldest record makes room, so requests() and waitForRequests() see only
        // the latest ones.
        if (mRequests.size() >= kMaxConfRestRequests) mRequests.erase(mRequests.begin());
        mRequests.push_back(ConfRestRequest{path, body});
        auto it = mScripts.find(path);
        if (it != mScripts.end()) {
            scripted = true;
            fault = it->second;
            // With times 2 the first request leaves 1 and the second reaches 0 and removes the
            // script; 0 or less is not counted down. The fault was copied above because the erase
            // destroys the entry.
            if (it->second.times > 0 && --it->second.times == 0) mScripts.erase(it);
        }
        mChanged.notify_all();
    }
    if (scripted) {
        switch (fault.kind) {
            case FaultKind::Status:
                return Answer{fault.value, R"({"error":"scripted"})"};
            case FaultKind::NotJson:
                return Answer{200, "<html>not json</html>"};
            case FaultKind::Error:
                return Answer{200, restErrorBody(fault.value)};
            case FaultKind::Hold: {
                std::unique_lock<std::mutex> lock(mMutex);
                // A request waits for the count to differ from what it saw: one that read 3 goes
                // on once releaseHeld() makes it 4. No flag has to be reset, and one release frees
                // all requests waiting at that moment.
                const uint64_t release = mReleases;
                ++mHeld;
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return mStopping || mReleases != release; });
                --mHeld;
                return Answer{504, R"({"error":"held"})"};
            }
        }
    }

    rapidjson::Document doc;
    // The iterative parser keeps its nesting in its own memory rather than on the call stack, so a
    // deeply nested body does not exhaust the thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return Answer{400, R"({"error":"bad_request"})"};
    if (path == kTicketPath) return ticket(body);

    rapidjson::StringBuffer buffer;
    RestWriter w(buffer);
    if (path == kSelectPath) {
        Conference conf;
        const std::string id = restText(doc, "confrId");
        if (!conference(id, &conf)) return Answer{200, restErrorBody(kRestNoConference)};
        if (conf.password != restText(doc, "password")) return Answer{200, restErrorBody(kRestBadPassword)};
        w.StartObject();
        restPut(w, "error", 0);
        w.Key("confr");
        w.StartObject();
        restPut(w, "id", conf.id);
        restPut(w, "type", conf.type);
        // Counted from the media service's members, so virtual members and members whose socket
        // has closed without an exit are included.
        restPut(w, "memTotal", static_cast<int>(mMedia.members(conf.id).size()));
        w.Key("admins");
        w.StartArray();
        for (const auto& admin : conf.admins) w.String(admin.data(), static_cast<rapidjson::SizeType>(admin.size()));
        w.EndArray();
        w.EndObject();
        w.EndObject();
        return Answer{200, std::string(buffer.GetString(), buffer.GetSize())};
    }

    // Roles, kick and disband name their conference by its role token.
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mRoleTokens.find(restText(doc, "roleToken"));
        if (it != mRoleTokens.end()) id = it->second;
    }
    // A missing "roleToken" ends here as well: it reads as an empty text, and ticket() never
    // stores an empty role token.
    if (id.empty()) return Answer{200, restErrorBody(kRestBadRoleToken)};
    const auto uids = restTexts(doc, "uids");
    if (path == kRolesPath) {
        const int role = restInteger(doc, "role", 0);
        for (const auto& uid : uids) {
            const ConfMember m = mMedia.memberNamed(id, restMemberName(mMedia, id, uid));
            // A uid that matches no member is passed over, and the request still answers error 0.
            if (!m.memId.empty()) mMedia.setRole(m.memId, role);
        }
    } else if (path == kKickPath) {
        for (const auto& uid : uids) mMedia.endMember(id, restMemberName(mMedia, id, uid), kKickReason);
    } else {
        mMedia.endConference(id, kDisbandReason);
        std::lock_guard<std::mutex> lock(mMutex);
        // The role token, the creator's share and the conference go under one lock so that the
        // maps keep agreeing. The conference is erased last because its fields are the keys for
        // the other two.
        auto conf = mConferences.find(id);
        if (conf != mConferences.end()) {
            mRoleTokens.erase(conf->second.roleToken);
            auto creator = mCreatedBy.find(conf->second.creator);
            if (creator != mCreatedBy.end()) {
                creator->second.erase(conf->second.order);
                if (creator->second.empty()) mCreatedBy.erase(creator);
            }
            mConferences.erase(conf);
        }
    }
    return Answer{200, restErrorBody(0)};
}

// Checks run from the caller to the conference: the token first, then the uid against the token's
// owner, then the conference and its password. handle() has already made sure that the body is a
// JSON object.
ConfRestService::Answer ConfRestService::ticket(const std::string& body) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    const std::string token = restText(doc, "token");
    const auto owner = token.empty() ? std::nullopt : mAccounts.tokenOwner(token);
    if (!owner) return Answer{401, R"({"error":"unauthorized"})"};
    const std::string uid = restText(doc, "uid");
    // The member is the token's owner: "<application>_<user>", the user name in any case.
    const std::string prefix = owner->app + "_";
    // For application "demo" and user "alice", "demo_Alice" passes, while "demo_" is too short and
    // "Demo_alice" fails, since only the user part ignores case. The comparison relies on
    // owner->user being in canonical form already.
    if (uid.size() <= prefix.size() || uid.compare(0, prefix.size(), prefix) != 0 ||
        Accounts::canonical(uid.substr(prefix.size())) != owner->user) {
        return Answer{401, R"({"error":"unauthorized"})"};
    }
    const std::string member = prefix + owner->user;  // one member name for the user, whatever the case asked
    std::string id = restText(doc, "confrId");
    const std::string password = restText(doc, "password");
    const bool create = id.empty();
    const std::string creator = owner->app + "_" + owner->user;
    Conference conf;
    bool admin = false;
    std::string ticketText;
    {
        // The ticket is issued under the lock, so that the media side never holds a conference this
        // service has forgotten meanwhile.
        std::lock_guard<std::mutex> lock(mMutex);
        if (create) {
            // A user's creations bound his own share. At the bound his oldest conference that has
            // ended (no member is left) is forgotten; while every one is in use he is refused.
            auto& own = mCreatedBy[creator];
            if (own.size() >= kMaxRestConferencesPerUser) {
                for (auto it = own.begin(); it != own.end(); ++it) {
                    // The share is ordered by creation number, so the oldest is tried first.
                    // forgetIfEnded() also agrees for a conference the media service no longer
                    // knows, which clears a leftover record here.
                    if (!mMedia.forgetIfEnded(it->second)) continue;
                    auto ended = mConferences.find(it->second);
                    if (ended != mConferences.end()) {
                        mRoleTokens.erase(ended->second.roleToken);
                        mConferences.erase(ended);
                    }
                    mLog.line("rtc ticket: conference " + ServerLog::quote(it->second) + " of " +
                              ServerLog::quote(creator) + " forgotten, it has ended");
                    own.erase(it);
                    break;
                }
                if (own.size() >= kMaxRestConferencesPerUser) {
                    mLog.line("rtc ticket: creation of " + ServerLog::quote(creator) + " refused: all " +
                              std::to_string(own.size()) + " of his conferences are in use");
                    return Answer{200, restErrorBody(kRestServiceLimit)};
                }
            }
            // The id, a password not given and the role token are random: none can be guessed.
            conf.id = "confr-" + restRandomHex(16);
            conf.type = restInteger(doc, "confrType", 0);
            conf.password = password.empty() ? restRandomHex(16) : password;
            conf.roleToken = restRandomHex(16);
            conf.admins.push_back(member);
            conf.creator = creator;
            conf.order = ++mNextOrder;
            // Nothing has been stored yet, so a failed random text or an id already taken can be
            // refused without undoing more than the empty share.
            if (conf.id == "confr-" || conf.password.empty() || conf.roleToken.empty() || mConferences.count(conf.id)) {
                if (own.empty()) mCreatedBy.erase(creator);
                return Answer{500, R"({"error":"no_random"})"};
            }
            mConferences[conf.id] = conf;
            mRoleTokens[conf.roleToken] = conf.id;
            own[conf.order] = conf.id;
            id = conf.id;
        } else {
            auto it = mConferences.find(id);
            if (it == mConferences.end()) return Answer{200, restErrorBody(kRestNoConference)};
            if (it->second.password != password) return Answer{200, restErrorBody(kRestBadPassword)};
            conf = it->second;
            // An admin who enters again (his creator among them) keeps his right to administer it.
            for (const auto& a : conf.admins) admin = admin || Accounts::canonical(a) == Accounts::canonical(member);
        }
        // The media service creates its side of the conference here if the id is new to it, so
        // creating and joining share this call. Its creation observer runs inside the call with
        // mMutex held, and must therefore not call back into this service.
        ticketText = mMedia.issueTicket(id, member);
    }
    rapidjson::StringBuffer buffer;
    RestWriter w(buffer);
    w.StartObject();
    restPut(w, "error", 0);
    if (create) {
        // Only the creator is told the id and password, since either may have been made up here;
        // someone joining has just sent both.
        restPut(w, "confrId", conf.id);
        restPut(w, "password", conf.password);
    }
    if (create || admin) restPut(w, "roleToken", conf.roleToken);
    restPut(w, "ticket", ticketText);
    w.EndObject();
    mLog.line("rtc ticket: conference " + ServerLog::quote(id) + (create ? " created" : " joined") + ", ticket ***");
    return Answer{200, std::string(buffer.GetString(), buffer.GetSize())};
}

void ConfRestService::script(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[path] = fault;
}

void ConfRestService::clearScripts() {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts.clear();
}

void ConfRestService::releaseHeld() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Hold scripts are removed under the same lock that wakes the waiters, so a request arriving
    // next is not held again. Faults of other kinds stay.
    for (auto it = mScripts.begin(); it != mScripts.end();) {
        it = it->second.kind == FaultKind::Hold ? mScripts.erase(it) : std::next(it);
    }
    ++mReleases;
    mChanged.notify_all();
}

std::vector<ConfRestRequest> ConfRestService::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

void ConfRestService::clearRequests() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.clear();
}

bool ConfRestService::waitForRequests(const std::string& path, size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // The condition is tested before the first wait, so requests recorded earlier count too;
    // clearRequests() starts the count afresh. False means the time ran out.
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& r : mRequests) n += path.empty() || r.path == path;
        return n >= count;
    });
}

bool ConfRestService::waitForHeld(size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mHeld >= count; });
}

bool ConfRestService::conference(const std::string& id, Conference* out) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mConferences.find(id);
    if (it == mConferences.end()) return false;
    // `out` may be null when only the existence matters. The caller gets a copy, which later
    // changes do not touch.
    if (out) *out = it->second;
    return true;
}

}  // namespace quorvel::localserver
