/*
 * Answers HTTP requests that read and change a user's push settings or register a device, keeping
 * everything in memory. Both handlers build a record of the request and pass it to `takeFault`,
 * which stores it and may answer in their place from a queue of prepared faults. Otherwise the
 * handler does its own checks, updates its map or set and replies in JSON. One mutex guards the
 * settings, devices, recorded requests, fault queue and hold counters, and since `takeFault` locks
 * it itself, a handler may lock it only after that call has returned.
 */
#include "tools/localserver/pushservice.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <utility>

#include "tools/localserver/accounts.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/urltext.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
// Used in both directions: id "42" is written as "notification_ignore_42", and a PUT strips the
// same prefix to get "42" back.
constexpr const char* kIgnorePrefix = "notification_ignore_";

using urltext::decode;

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

std::string errorBody(const std::string& error) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("error");
    w.String(error.c_str(), static_cast<rapidjson::SizeType>(error.size()));
    w.EndObject();
    return buffer.GetString();
}

// Builds the answer to both GET and PUT, so a PUT returns the settings as they stand after the
// change.
std::string document(const std::string& user, const PushSettings& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("entities");
    w.StartArray();
    w.StartObject();
    w.Key("username");
    w.String(user.c_str(), static_cast<rapidjson::SizeType>(user.size()));
    w.Key("nickname");
    w.String(s.nickname.c_str(), static_cast<rapidjson::SizeType>(s.nickname.size()));
    w.Key("notification_display_style");
    w.Int(s.displayStyle);
    w.Key("notification_no_disturbing");
    w.Bool(s.noDisturbing);
    // The hours appear only while the quiet period is on and a start is set; -1 means no hour.
    if (s.noDisturbing && s.startHour >= 0) {
        w.Key("notification_no_disturbing_start");
        w.Int(s.startHour);
        w.Key("notification_no_disturbing_end");
        w.Int(s.endHour);
    }
    // Flags that are false are written too, so an id once set stays in the answer.
    for (const auto& [id, flag] : s.ignored) {
        const std::string key = kIgnorePrefix + id;
        w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        w.Bool(flag);
    }
    if (!s.deviceToken.empty()) {
        w.Key("device_token");
        w.String(s.deviceToken.c_str(), static_cast<rapidjson::SizeType>(s.deviceToken.size()));
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

}  // namespace

PushService::PushService(Accounts& accounts, const ServerLog& log) : mAccounts(accounts), mLog(log) {}

void PushService::addRoutes(httplib::Server& server) {
    // The handlers read these groups by number: 1 and 2 form the app key, 3 is the user. Changing
    // the groups means changing the `req.matches` indexes.
    const std::string user = R"(/([^/]+)/([^/]+)/users/([^/]+))";
    server.Get(user, [this](const httplib::Request& req, httplib::Response& res) { handleUser(req, res); });
    server.Put(user, [this](const httplib::Request& req, httplib::Response& res) { handleUser(req, res); });
    server.Post(R"(/([^/]+)/([^/]+)/devices)",
                [this](const httplib::Request& req, httplib::Response& res) { handleDevices(req, res); });
}

// Faults are used first in, first out, one per request, whichever route that request hits.
void PushService::queueFault(int status, const std::string& body) {
    std::lock_guard<std::mutex> g(mMutex);
    mFaults.push_back(Fault{status, body, false});
}

void PushService::queueGarbled() {
    std::lock_guard<std::mutex> g(mMutex);
    // Plain text sent under a gzip header, so a client that tries to decompress it fails even
    // though the status is 200.
    mFaults.push_back(Fault{200, "this is no gzip stream", true});
}

void PushService::queueHold() {
    std::lock_guard<std::mutex> g(mMutex);
    Fault fault;
    fault.hold = true;
    mFaults.push_back(fault);
}

// Counts the requests held at this moment, not all that ever were, because `takeFault` lowers
// `mHeld` again when a hold ends. False means the time ran out first.
bool PushService::waitForHeld(size_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mMutex);
    return mHeldChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mHeld >= count; });
}

void PushService::releaseHeld() {
    std::lock_guard<std::mutex> g(mMutex);
    // Raising the generation frees every request now waiting. A hold that starts later reads the
    // new value and waits for the next release.
    ++mReleaseGeneration;
    mHeldChanged.notify_all();
}

std::vector<PushRequest> PushService::requests() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests;
}

void PushService::clearRequests() {
    std::lock_guard<std::mutex> g(mMutex);
    mRequests.clear();
}

PushSettings PushService::settings(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mSettings.find({app, user});
    // An unknown user yields default settings, and no entry is added.
    return it == mSettings.end() ? PushSettings() : it->second;
}

void PushService::setSettings(const std::string& app, const std::string& user, const PushSettings& settings) {
    std::lock_guard<std::mutex> g(mMutex);
    mSettings[{app, user}] = settings;
}

// True means the response is already filled in and the caller must stop; false means it goes on to
// its normal answer.
bool PushService::takeFault(const PushRequest& request, httplib::Response& res) {
    std::unique_lock<std::mutex> g(mMutex);
    // Recorded before any fault is applied, so `requests()` also shows those that were answered
    // with a fault or held.
    mRequests.push_back(request);
    if (mFaults.empty()) return false;
    const Fault fault = mFaults.front();
    mFaults.pop_front();
    if (fault.hold) {
        ++mHeld;
        mHeldChanged.notify_all();
        const uint64_t generation = mReleaseGeneration;
        // The wait gives up the mutex, so other requests and `releaseHeld` can proceed meanwhile.
        // Comparing generations guards against spurious wakeups, and the time limit ends a hold
        // that nobody releases.
        mHeldChanged.wait_for(g, std::chrono::seconds(kPushHoldMaxSec), [&] { return mReleaseGeneration != generation; });
        --mHeld;
        return false;  // the normal answer follows
    }
    reply(res, fault.status, fault.body);
    if (fault.garbled) res.set_header("Content-Encoding", "gzip");
    return true;
}

void PushService::handleUser(const httplib::Request& req, httplib::Response& res) {
    PushRequest r;
    r.method = req.method;
    r.path = req.path;
    r.user = decode(req.matches[3].str());
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.accept = req.get_header_value("Accept");
    r.contentType = req.get_header_value("Content-Type");
    mLog.line("push " + ServerLog::quote(r.method) + " users/" + ServerLog::quote(r.user));
    if (takeFault(r, res)) return;

    // For /acme/chat/users/bob the key is "acme#chat"; `settings` and `setSettings` need the app
    // in this same form.
    const std::string app = decode(req.matches[1].str()) + "#" + decode(req.matches[2].str());
    const std::string prefix = "Bearer ";
    const auto owner = r.authorization.rfind(prefix, 0) == 0
                           ? mAccounts.tokenOwner(r.authorization.substr(prefix.size()))
                           : std::nullopt;
    // A missing or unknown token and one belonging to another app all give 401; a valid token for
    // a different user of the same app gives 403.
    if (!owner || owner->app != app) return reply(res, 401, errorBody("unauthorized"));
    if (owner->user != Accounts::canonical(r.user)) return reply(res, 403, errorBody("forbidden"));

    std::lock_guard<std::mutex> g(mMutex);
    // Keyed by the token owner's name rather than the spelling in the path. The reference points
    // into the map, so the lock is held until the reply is built.
    PushSettings& s = mSettings[{app, owner->user}];
    if (req.method == "PUT") {
        rapidjson::Document body;
        body.Parse(req.body.c_str(), req.body.size());
        if (body.HasParseError() || !body.IsObject()) return reply(res, 400, errorBody("illegal_argument"));
        const auto& view = std::as_const(body);
        // A partial update: settings not named in the body keep their values, and members with an
        // unknown name or the wrong type are skipped without an error.
        for (auto it = view.MemberBegin(); it != view.MemberEnd(); ++it) {
            const std::string key(it->name.GetString(), it->name.GetStringLength());
            const auto& v = it->value;
            if (key == "nickname" && v.IsString()) s.nickname = v.GetString();
            if (key == "notification_display_style" && v.IsInt()) s.displayStyle = v.GetInt();
            if (key == "notification_no_disturbing" && v.IsInt()) {
                s.noDisturbing = v.GetInt() != 0;
                // Switching the quiet period off also forgets its hours.
                if (!s.noDisturbing) s.startHour = s.endHour = -1;
            }
            if (key == "notification_no_disturbing_start" && v.IsInt()) s.startHour = v.GetInt();
            if (key == "notification_no_disturbing_end" && v.IsInt()) s.endHour = v.GetInt();
            if (key == "device_token" && v.IsString()) s.deviceToken = v.GetString();
            if (key == "notifier_name" && v.IsString()) s.notifierName = v.GetString();
            // The name must be longer than the prefix, so the bare prefix never creates an entry
            // with an empty id.
            if (key.rfind(kIgnorePrefix, 0) == 0 && key.size() > std::string(kIgnorePrefix).size() && v.IsBool()) {
                s.ignored[key.substr(std::string(kIgnorePrefix).size())] = v.GetBool();
            }
        }
    }
    reply(res, 200, document(owner->user, s));
}

void PushService::handleDevices(const httplib::Request& req, httplib::Response& res) {
    PushRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.accept = req.get_header_value("Accept");
    r.contentType = req.get_header_value("Content-Type");
    mLog.line("push POST devices");
    if (takeFault(r, res)) return;
    const std::string app = decode(req.matches[1].str()) + "#" + decode(req.matches[2].str());
    rapidjson::Document body;
    body.Parse(req.body.c_str(), req.body.size());
    if (body.HasParseError() || !body.IsObject()) return reply(res, 400, errorBody("illegal_argument"));
    const auto& view = std::as_const(body);
    // A member that is absent or not a string counts as empty text.
    auto text = [&](const char* name) {
        auto it = view.FindMember(name);
        return it != view.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
    };
    std::lock_guard<std::mutex> g(mMutex);
    // The set refuses a model and token pair already registered under the same app, so repeating a
    // registration gives 400, while the same pair under another app is accepted.
    if (!mDevices.insert({app, text("model") + "\n" + text("token")}).second) {
        return reply(res, 400, errorBody("duplicate_unique_property_exists"));
    }
    reply(res, 200, "{\"entities\":[{\"type\":\"device\"}]}");
}

}  // namespace quorvel::localserver
