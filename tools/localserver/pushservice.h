#pragma once
// The push-settings endpoints of the local server, over state kept in memory.
//
//   GET  /<org>/<app>/users/<user>   the user's settings document {"entities": [{...}]}
//   PUT  /<org>/<app>/users/<user>   changes the settings named in the body, answers the document
//   POST /<org>/<app>/devices        records a device ("model", "token"); a known one gets 400
//                                    {"error": "duplicate_unique_property_exists"}
// The users resource needs "Authorization: Bearer <token>" of that user. Every request is
// recorded, and may be answered by a scripted fault instead, or held before its answer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::localserver {

class Accounts;
class ServerLog;

struct PushRequest {
    std::string method;
    std::string path;  // as sent
    std::string user;  // decoded user segment (users resource)
    std::string body;
    std::string authorization;
    std::string accept;
    std::string contentType;
};

struct PushSettings {
    std::string nickname;
    int displayStyle = 0;
    bool noDisturbing = false;
    int startHour = -1;
    int endHour = -1;
    std::map<std::string, bool> ignored;  // group id → flag
    std::string deviceToken;
    std::string notifierName;
};

class PushService {
public:
    PushService(Accounts& accounts, const ServerLog& log);
    PushService(const PushService&) = delete;
    PushService& operator=(const PushService&) = delete;

    void addRoutes(httplib::Server& server);

    // The next requests get `status` and `body` instead of their normal answer, in order.
    void queueFault(int status, const std::string& body);
    // The next request gets 200 with a body that claims a gzip encoding it does not have.
    void queueGarbled();
    // The next request waits until releaseHeld() (at most kPushHoldMaxSec) and then gets its
    // normal answer, computed after the release.
    void queueHold();
    // Requests waiting in a hold now; waits (real time, at most `timeoutMs`) for `count` of them.
    bool waitForHeld(size_t count, int64_t timeoutMs);
    void releaseHeld();
    std::vector<PushRequest> requests() const;
    void clearRequests();
    PushSettings settings(const std::string& app, const std::string& user) const;
    void setSettings(const std::string& app, const std::string& user, const PushSettings& settings);

private:
    void handleUser(const httplib::Request& req, httplib::Response& res);
    void handleDevices(const httplib::Request& req, httplib::Response& res);
    bool takeFault(const PushRequest& request, httplib::Response& res);

    Accounts& mAccounts;
    const ServerLog& mLog;
    mutable std::mutex mMutex;
    std::map<std::pair<std::string, std::string>, PushSettings> mSettings;
    std::set<std::pair<std::string, std::string>> mDevices;  // app, model + "\n" + token
    struct Fault {
        int status = 200;
        std::string body;
        bool garbled = false;
        bool hold = false;
    };
    std::deque<Fault> mFaults;
    std::vector<PushRequest> mRequests;
    std::condition_variable mHeldChanged;
    size_t mHeld = 0;
    uint64_t mReleaseGeneration = 0;
};

}  // namespace quorvel::localserver
