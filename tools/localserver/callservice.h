#pragma once
// Call signalling on the local server.
//
// CONFERENCE items addressed to a user are relayed to that user (the relayed "from" is the
// sender's address, stamped by the chat service). Items addressed to the service (an address with
// only a domain) are requests the service answers to the device that sent them (no other device
// of the user gets the answer, nor one that logs in later), "from" the service:
//   call request (op 0)     {"tsxId", "online": 1, "rtKey", "rtFlag", "sessId", "rtcId"} when the
//                           callee has a logged-in device, else {"tsxId", "online": 0, "push": 1}
//   ticket request (op 3)   {"tsxId", "ticket", "confrId", "password"}; a new conference for a
//                           creator; a member needs a known conference and its password, else
//                           {"tsxId", "result": 1}
// Conference administration over HTTP is confrestservice.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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
                             bool create, const std::string& user);
    std::string ticketFor(const std::string& confrId, const std::string& user, uint64_t n);

    ChatService& mChat;
    Accounts& mAccounts;
    const ServerLog& mLog;
    std::atomic<uint64_t> mAnswered{0};
    std::atomic<uint64_t> mSequence{0};
    std::mutex mMutex;
    std::map<std::string, std::string> mConferences;  // id -> password
    TicketIssuer mIssuer;
};

}  // namespace quorvel::localserver
