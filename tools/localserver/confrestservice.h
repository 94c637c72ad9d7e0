#pragma once
// Conference administration over REST on the local server, acting on the conference media endpoint
// (confservice.h). POST with a JSON object body (else 400):
//
//   /quorvel/rtc/req/ticket          with a valid user "token" and the "uid" of its owner
//                                    ("<application>_<user>"; else 401). Without "confrId": a new
//                                    conference "confr-<32 random hexadecimal digits>" of type
//                                    "confrType", password "password" (a random one when empty) and
//                                    a random role token, the caller its admin:
//                                    {"error":0,"confrId","password","roleToken","ticket"}. A user
//                                    keeps at most kMaxRestConferencesPerUser conferences: at the
//                                    bound his oldest one that has ended (no member left, or none
//                                    on an open socket for long: ConfService::forgetIfEnded) is
//                                    forgotten, and while every
//                                    one is in use (or may be entered yet) he gets
//                                    {"error":kRestServiceLimit}. With a known "confrId" and its
//                                    "password": {"error":0,"ticket"}, and "roleToken" too for one of
//                                    its admins (its creator entering again); an unknown conference
//                                    gives {"error":kRestNoConference}, a wrong password
//                                    {"error":kRestBadPassword}. The ticket names the media endpoint
//                                    of the conference, for the member "uid".
//   /quorvel/rtc/chanage/roles       "roleToken", "role", "uids": each member named in "uids" gets
//                                    the role (op 412 on its socket).
//   /quorvel/rtc/kick/member         "roleToken", "uids": each member named ends with kKickReason
//                                    (op 301 naming itself); the others hear it left.
//   /quorvel/rtc/disband/conference  "roleToken": every member ends with kDisbandReason and the
//                                    conference is forgotten (its creator's share has room again).
//   /quorvel/rtc/select/confr        "confrId", "password": {"error":0,"confr":{"id","type",
//                                    "memTotal","admins"}}.
// A role token that names no conference gives {"error":kRestBadRoleToken}.
//
// Every request body is recorded (at most kMaxConfRestRequests) for tests, which may also script
// a fault per path: an HTTP status, a 2xx answer that is not JSON, an integer "error", or an
// answer held until releaseHeld() (then answered 504). Log lines name the path and the status only.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvel::localserver {

class Accounts;
class ConfService;
class ServerLog;

struct ConfRestRequest {
    std::string path;
    std::string body;
};

class ConfRestService {
public:
    static constexpr int kRestNoConference = 809;
    static constexpr int kRestBadPassword = 205;
    static constexpr int kRestBadRoleToken = 210;
    // A creation of a user whose kMaxRestConferencesPerUser conferences are all in use (the
    // library's "exceed service limit").
    static constexpr int kRestServiceLimit = 4;
    // The reasons of the op 301 that ends a kicked member and every member of a disbanded
    // conference.
    static constexpr int kKickReason = 4;
    static constexpr int kDisbandReason = 11;

    enum class FaultKind {
        Status,  // answered with the HTTP status `value` and a JSON error body
        NotJson,  // answered 200 with a text that is not JSON
        Error,    // answered 200 with {"error": value}
        Hold,     // not answered until releaseHeld(), then 504
    };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        int value = 500;
        int times = 1;  // requests of that path it applies to; 0 or less: all
    };

    struct Conference {
        std::string id;
        int type = 0;
        std::string password;
        std::string roleToken;
        std::vector<std::string> admins;
        std::string creator;  // "<application>_<user>" of the token that made it, the user lower-case
        uint64_t order = 0;   // its place among the creations, oldest first
    };

    ConfRestService(Accounts& accounts, ConfService& media, const ServerLog& log);
    ~ConfRestService();
    ConfRestService(const ConfRestService&) = delete;
    ConfRestService& operator=(const ConfRestService&) = delete;

    // Adds the five paths (before the HTTP server starts).
    void addRoutes(httplib::Server& server);

    // --- faults (thread-safe); `path` is the full path, e.g. "/quorvel/rtc/kick/member" ---
    void script(const std::string& path, Fault fault);
    void clearScripts();
    // Answers every held request (504) and holds no more until scripted again.
    void releaseHeld();

    // --- what is going on (thread-safe) ---
    std::vector<ConfRestRequest> requests() const;
    void clearRequests();
    // Waits (real milliseconds) until `count` requests of `path` ("" for any) were recorded.
    bool waitForRequests(const std::string& path, size_t count, int64_t timeoutMs) const;
    // Waits until `count` requests are held.
    bool waitForHeld(size_t count, int64_t timeoutMs) const;
    bool conference(const std::string& id, Conference* out) const;

private:
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer handle(const std::string& path, const std::string& body);
    Answer ticket(const std::string& body);

    Accounts& mAccounts;
    ConfService& mMedia;
    const ServerLog& mLog;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<ConfRestRequest> mRequests;
    std::map<std::string, Fault> mScripts;
    std::map<std::string, Conference> mConferences;     // id -> conference
    std::map<std::string, std::string> mRoleTokens;     // role token -> conference id
    std::map<std::string, std::map<uint64_t, std::string>> mCreatedBy;  // creator -> order -> id, oldest first
    uint64_t mNextOrder = 0;
    size_t mHeld = 0;
    uint64_t mReleases = 0;  // bumped by releaseHeld(); a held request waits for a change
    bool mStopping = false;
};

}  // namespace quorvel::localserver
