#pragma once
// Contacts on the local server: rosters (with a version), pending invitations and blacklists,
// kept in memory per application.
//
// ROSTER items over the chat link are contact operations; each is answered with its status
// (OK, or WRONG_PARAMETER / NO_ROUTE when it cannot apply) and turned into roster events, ROSTER
// items whose body names the other party in "from":
//   ADD        the target gets ADD (with the reason); the invitation is kept
//   ACCEPT     of a kept invitation: both become contacts; the actor gets ACCEPT, the inviter
//              REMOTE_ACCEPT, each with its new roster version
//   DECLINE    of a kept invitation: the actor gets DECLINE, the inviter REMOTE_DECLINE
//   REMOVE     both stop being contacts; each side gets REMOVE with its new roster version
//   BAN/ALLOW  each target joins or leaves the actor's blacklist; the actor gets BAN or ALLOW
// A user on a blacklist cannot send its owner one-to-one messages; blocked both ways, the owner
// cannot send to that user either (the chat service refuses them, see setBlockCheck).
// An event for the actor is addressed to the actor's acting device (its resource in the body's
// target), so that device takes it as the confirmation of its own change and the actor's other
// devices as an operation made elsewhere.
//
// REST, below /<org>/<app>/, with "Authorization: Bearer <token>" of that user:
//   GET users/<user>/rosters/?version=<v>   {"data": {"roster": [...], "version": v'}}; the list is
//                                           empty when v is the current version
//   GET users/<user>/blocks/users           {"data": [...]}
// Path segments and query values are read percent-decoded. A request may be answered by a
// scripted fault instead.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "redud.pb.h"
#include "tools/localserver/chatservice.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::localserver {

class Accounts;
class ServerLog;

// One REST request of the contact endpoints, as received.
struct RosterRequest {
    std::string method;
    std::string target;  // as sent, escapes not decoded
    std::string authorization;
};

// An answer given instead of the normal one.
struct RosterFault {
    enum class Kind { Status, Hold };
    Kind kind = Kind::Status;
    int status = 200;
    std::string body;
    std::string contentEncoding;  // a "Content-Encoding" header when not empty

    static RosterFault answer(int status, const std::string& body);
    // 200 with a body that does not decode as the gzip its header announces.
    static RosterFault undecodable();
    // The request waits until releaseHeld() and then gets its normal answer.
    static RosterFault hold();
};

class RosterService {
public:
    RosterService(ChatService& chat, Accounts& accounts, const ServerLog& log);
    ~RosterService();
    RosterService(const RosterService&) = delete;
    RosterService& operator=(const RosterService&) = delete;

    // Takes over the routing of ROSTER items and tells the chat service whom the blacklists refuse.
    void install();
    // Adds the REST routes (before the HTTP server starts).
    void addRoutes(httplib::Server& server);

    // Routes one ROSTER item (the chat service's item handler).
    int route(const ChatService::Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);

    // --- state (`app` is "org#app") ---
    std::vector<std::string> roster(const std::string& app, const std::string& user) const;
    std::string version(const std::string& app, const std::string& user) const;
    std::vector<std::string> blacklist(const std::string& app, const std::string& user) const;
    // Whether a one-to-one message from `from` to `to` is refused by a blacklist.
    bool refuses(const std::string& app, const std::string& from, const std::string& to) const;
    // Sets a user's roster directly (the version moves on); no events.
    void setRoster(const std::string& app, const std::string& user, const std::vector<std::string>& names);
    // The payloads (RosterBody bytes) of the ROSTER items received so far, in order.
    std::vector<std::string> receivedBodies() const;

    // --- faults: each answers the next REST request, in order ---
    void queueFault(RosterFault fault);
    // Waits (real time, at most `timeoutMs`) until `count` requests are held.
    bool waitForHeld(size_t count, int64_t timeoutMs);
    void releaseHeld();
    std::vector<RosterRequest> requests() const;
    void clearRequests();

private:
    struct User {
        std::vector<std::string> roster;  // in the order the contacts were made
        uint64_t version = 0;
        std::vector<std::string> blocked;
        std::set<std::string> bothWays;    // blocked in both directions
        std::set<std::string> invitedBy;   // pending invitations to this user
    };
    // One event to deliver after the state lock is released.
    struct Event {
        std::string to;          // receiving user
        std::string toResource;  // resource in the body's target (the acting device), or empty
        int operation = 0;
        std::string from;        // the other party
        std::string reason;
        std::string version;
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    void deliver(const ChatService::Sender& sender, const Event& event);
    static void bump(User& user);

    ChatService& mChat;
    Accounts& mAccounts;
    const ServerLog& mLog;

    mutable std::mutex mMutex;  // the state below
    std::map<std::pair<std::string, std::string>, User> mUsers;
    std::vector<std::string> mReceived;

    mutable std::mutex mFaultMutex;
    std::condition_variable mHeldChanged;
    std::deque<RosterFault> mFaults;
    std::vector<RosterRequest> mRequests;
    size_t mHeld = 0;
    uint64_t mReleaseGeneration = 0;
};

}  // namespace quorvel::localserver
