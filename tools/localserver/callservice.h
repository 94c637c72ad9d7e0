#pragma once
// Call signalling on the local server.
//
// CONFERENCE items addressed to a user are relayed to that user (the relayed "from" is the
// sender's address, stamped by the chat service). Items addressed to the service (an address with
// only a domain) are requests the service answers to the device that sent them (no other device
// of the user gets the answer, nor one that logs in later), "from" the service:
//   call request (op 0)     {"tsxId", "online": 1, "rtKey", "rtFlag", "sessId", "rtcId"} when the
//                           callee has a logged-in device, else {"tsxId", "online": 0, "push": 1}
//   ticket request (op 3)   {"tsxId", "ticket", "confrId", "password"}; a creator gets a new
//                           conference whatever id it names ("confr-" and 32 random hexadecimal
//                           digits; its own password, else a random one), a member needs a known
//                           conference and its password, else {"tsxId", "result": 1}. A user keeps
//                           at most kMaxConferencesPerUser conferences made here: at the bound a
//                           creation forgets his oldest one that has ended (entered, and no member
//                           left on the media side; or no socket open on it for
//                           kConferenceAbandonedMs), and while every one is in use (or may be
//                           entered yet) it is refused with {"tsxId", "result": kResultServiceLimit}.
// Conference administration over HTTP is confrestservice.h.
//
// One-to-one calls are followed as their records pass: a caller's offer (op 102) starts a call
// between the sending device and the callee, the callee's offer, answer or candidates (ops 104,
// 105, 106) name its device (of several, the one whose record the caller reads first), and a
// terminate (op 107) between the two ends it. A call is its caller's: it is known by the
// application, the caller and the call id, so another user's offer under the same id is a call of
// his own. A user's followed calls are at most kMaxFollowedCallsPerUser: at the bound his calls
// that passed no record (keep-alives included) for kFollowedCallIdleMs are over and forgotten,
// never another user's; when all of his are in use, his new offer is refused (PLATFORM_LIMIT, not
// relayed) and his device gets a record of the call from the service with "result" 14, which
// ends the call there as failed.
//
// When a device's login ends (the server ends it: a kick, a login elsewhere, the account removed,
// a password change; or the device logs out), each call of that device ends at its other party as
// a hang-up by that device would: a terminate with end reason 0 from the ended device. A callee
// still ringing on several devices loses the call only with its last login. An offer relayed to a
// callee without a login (his logins ended before the offer came) ends the same way at once: the
// caller gets the callee's hang-up. A ringing callee's call that ends so gets the caller's
// terminate in the callee's queue too, behind the offer, so that the offer never rings later. A
// device whose link dropped keeps its login (see ChatService::loginStands): its calls wait for it
// to come back, as the peers' own bounds allow.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "redud.pb.h"
#include "tools/localserver/chatservice.h"

namespace quorvel::localserver {

class Accounts;
class ServerLog;

class CallService {
public:
    CallService(ChatService& chat, Accounts& accounts, const ServerLog& log);
    CallService(const CallService&) = delete;
    CallService& operator=(const CallService&) = delete;

    // Makes the conference tickets (conference id, user name -> ticket text); without one a
    // ticket is an opaque numbered text.
    using TicketIssuer = std::function<std::string(const std::string& confrId, const std::string& user)>;
    void setTicketIssuer(TicketIssuer issuer) { mIssuer = std::move(issuer); }
    // Forgets a conference on the media side when it has ended; true when it did (or the media side
    // does not know it). Without one no conference is taken for ended. Called under the service's
    // lock, as the ticket issuer is.
    using ForgetIfEnded = std::function<bool(const std::string& confrId)>;
    void setForgetIfEnded(ForgetIfEnded forget) { mForgetIfEnded = std::move(forget); }

    // The result of a creation refused because every conference of its creator is in use (the
    // library's "exceed service limit").
    static constexpr int kResultServiceLimit = 4;

    // Takes over the routing of CONFERENCE items.
    void install();

    // Requests answered so far (call requests and ticket requests).
    uint64_t answeredRequests() const { return mAnswered.load(); }

    // Routes one CONFERENCE item: relayed to its user, or answered when it is for the service.
    int route(const ChatService::Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);

private:
    void answer(const ChatService::Sender& sender, const std::string& sessionId, const std::string& conferenceId,
                const std::string& content);
    std::string callAnswer(const ChatService::Sender& sender, const std::string& tsxId, const std::string& peer);
    std::string ticketAnswer(const std::string& tsxId, const std::string& confrId, const std::string& password,
                             bool create, const std::string& app, const std::string& user);
    std::string ticketFor(const std::string& confrId, const std::string& user, uint64_t n);
    // Ends a call whose offer went to a callee without a login.
    void endIfCalleeGone(const std::string& app, const std::string& caller, const std::string& callId);
    // Tells the caller's device that its offer of `callId` was refused (all of his calls in use).
    void refuseCall(const ChatService::Sender& caller, const std::string& callId);

    // One side of a followed call: a user and, once known, the device in the call.
    struct CallParty {
        std::string user;
        std::string domain;
        std::string resource;
    };
    struct FollowedCall {
        CallParty caller;
        CallParty callee;  // no resource while it rings on every device
        uint64_t calleeNamedBy = 0;  // server id of the record that named the callee's device
        std::string sessId;
        std::string routeKey;
        int routeFlag = 0;
        bool hasRoute = false;
        uint64_t order = 0;
        int64_t lastRecordMs = 0;  // nominal time of the call's latest record
    };
    enum class Followed { Other, Offered, Refused };
    using CallKey = std::tuple<std::string, std::string, std::string>;  // app, caller, call id
    using UserKey = std::pair<std::string, std::string>;                // app, user

    // Follows one record relayed from `sender` to the user the item names under `serverId`:
    // Offered when it was a caller's offer that started a call, Refused when it was one beside
    // calls of his that are all in use.
    Followed follow(const ChatService::Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);
    // Forgets a followed call (under mCallsMutex).
    void forgetLocked(std::map<CallKey, FollowedCall>::iterator it);
    // Ends the calls of a device whose login ended.
    void endCallsOf(const ChatService::Sender& device);
    // Sends the terminate of `call` from `from` to `to`.
    void sendEnd(const std::string& app, const std::string& callId, const FollowedCall& call, const CallParty& from,
                 const CallParty& to);

    ChatService& mChat;
    Accounts& mAccounts;
    const ServerLog& mLog;
    std::atomic<uint64_t> mAnswered{0};
    std::atomic<uint64_t> mSequence{0};
    std::mutex mMutex;
    std::map<std::string, std::string> mConferences;  // id -> password
    std::map<UserKey, std::map<uint64_t, std::string>> mConferencesOf;  // creator -> order -> id, oldest first
    uint64_t mNextConference = 0;
    TicketIssuer mIssuer;
    ForgetIfEnded mForgetIfEnded;

    std::mutex mCallsMutex;  // guards the followed calls
    std::map<CallKey, FollowedCall> mCalls;
    std::map<UserKey, std::map<uint64_t, std::string>> mCallsOf;  // caller -> order -> call id, oldest first
    uint64_t mNextCallOrder = 0;
};

}  // namespace quorvel::localserver
