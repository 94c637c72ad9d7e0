#pragma once
// The group and chat-room REST endpoints of the local server, over state kept in memory.
//
// Paths below /<org>/<app>/ (K is "chatgroups/<id>" or "chatrooms/<id>"):
//   POST   chatgroups | chatrooms                creation
//   GET    chatrooms | publicchatgroups | users/<user>/joined_chatgroups   lists (page or cursor)
//   GET    K                                     details (with "roles")
//   PUT    K                                     attributes ("name", "description", "custom") or "newowner"
//   DELETE K                                     destroy
//   GET    K/users                               members, by "limit" and "cursor"
//   DELETE K/users/<a,b>                         remove
//   POST   K/invite                              add ("usernames")
//   GET    K/blocks/users, POST K/blocks/users, DELETE K/blocks/users/<a,b>
//   GET    K/mute, POST K/mute, DELETE K/mute/<a,b>
//   POST   K/admin, DELETE K/admin/<name>
//   GET    K/announcement, POST K/announcement
//   GET    K/roles; POST|DELETE K/shield
//   POST   K/invite_verify, K/apply_verify, K/apply; DELETE K/quit
//   POST   K/share_files (multipart, part "file"); GET K/share_files; GET|DELETE K/share_files/<id>
//
// A user holds one role in a group or room (owner, admin or member): an invitation accepted, or a
// request to join approved, for a user who is in it already changes nothing, is announced to
// nobody and answers "result": true.
//
// A ban takes the user out of the group or room and ends his pending invitation and request to
// join. No way brings a banned user in until the ban is lifted: an invitation or a direct add
// answers "result": false for him, a join or request to join, an acceptance of an invitation and
// the approval of his request are refused (403, as any operation the caller may not make).
//
// A mute lasts until its expiry (wall-clock ms, "expire" of the answer) by the server's clock, or
// until the user is out (removed, banned or gone by himself); the mute list shows the mutes that
// last. A mute's "mute_duration" is a number of ms, 0 or more (anything else: 400).
//
// Who acts on whom: the owner on anyone but himself, an admin on plain members (and users outside)
// only; a removal, ban, mute or unmute of anyone else answers "result": false for him. Members
// invite only where the group lets them ("allowinvites"), and nobody outside the group invites.
// Where invitations need an answer ("invite_need_confirm"), the members named at a group's
// creation are invited as by a later invitation: the group holds its owner until they accept.
//
// A private group's members, roles (with presence), bans, mutes, announcement and files are its
// members' own: one outside it, an invitee included, reads its public details only (id, name,
// description, owner, member count and settings; among the roles the owner alone), and is
// refused the rest (403).
//
// A group operation that succeeds is announced on the chat link: MUC items go to the members it
// concerns, and its echo to every device of the user who made it (the item's "from" carries the
// resource named in the request's "resource" query value, so the acting device can tell its own
// echo from another device's operation). Chat-room operations announce nothing here.
//
// Messages to a group or chat room (CHAT items with a GROUPCHAT or CHATROOM body, addressed to
// its id) reach every other member, relayed "from" the sending member, and the sender's other
// devices; a sender outside the group is answered FAIL "not in group or chatroom", an unknown id
// FAIL "group not found", a muted member USER_MUTED (and the message goes nowhere). Group
// messages are routed here, room messages by the chat-room side (chatroomservice.h). The recall
// of a message that went to a group or room reaches the members and the sender's other devices
// the same way (online devices only for a room), also while its sender is muted.
//
// Group and room ids are numbers from 100000000001 on, drawn in turn; a number that is the name of
// one of the application's users is passed over, and once drawn an id is no user's name (see
// Accounts::reserveGroupId): a group's address is never a user's, whichever was made first.
//
// Path segments and query values are read percent-decoded one by one from the request target as
// sent, and name lists are split at a literal "," before decoding, so encoded "/", "?", "&", "#"
// and "," stay inside their segment. Every request needs "Authorization: Bearer <token>" of a
// user, is recorded, and may be answered by a scripted fault instead. As the real service, it
// acts for the token's user only: a creation names that user as the owner (another owner is
// refused with 403) and the joined-group list is that user's own (another user's: 403).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
class ChatService;
class ServerLog;

// One request as the group endpoints received it.
struct GroupRequest {
    std::string method;
    std::string target;                // as sent, escapes not decoded
    std::string rawPath;               // the target before "?"
    std::string rawQuery;              // the target after "?"
    std::vector<std::string> segments;  // path segments after /<org>/<app>, each decoded
    std::multimap<std::string, std::string> query;  // decoded
    std::string body;
    std::string authorization;
    std::string fileNameHeader;        // "filename"
    std::string restrictAccess;        // "restrict-access"
    bool multipart = false;            // a part named "file" arrived
    std::string partFileName;          // that part's filename parameter
    std::string partContentType;
    std::string partContent;
};

// One MUC item as the group endpoints sent it.
struct GroupNotice {
    std::string recipient;
    std::string body;  // the serialized MUC body
};

// An answer given instead of the normal one.
struct GroupFault {
    enum class Kind { Status, Malformed, Hold, Pass, RepeatPage, WrongElement };
    Kind kind = Kind::Status;
    int status = 200;
    std::string body;  // the answer text of a Status fault
    bool answerAfterHold = false;  // a Hold fault answers with `status` and `body`

    // A JSON error answer {"error", "error_description"}.
    static GroupFault error(int status, const std::string& error, const std::string& description);
    static GroupFault answer(int status, const std::string& body);
    // 200 with a text that is no JSON.
    static GroupFault malformed();
    // The request gets its normal answer (to let requests through before a later fault).
    static GroupFault pass();
    // A list request gets the list answer sent before it once more (a server repeating a page);
    // the normal answer when there was none. Other requests get their normal answer.
    static GroupFault repeatPage();
    // A list request gets its normal answer with its first element replaced by a number.
    static GroupFault wrongElement();
    // The request waits until releaseHeld() and then gets its normal answer.
    static GroupFault hold();
    // The request waits until releaseHeld() and then gets `status` and `body` instead, without
    // any change of the state (a late answer whose work the server did not do).
    static GroupFault holdThenAnswer(int status, const std::string& body);
};

class GroupService {
public:
    GroupService(Accounts& accounts, ChatService& chat, const ServerLog& log);
    ~GroupService();
    GroupService(const GroupService&) = delete;
    GroupService& operator=(const GroupService&) = delete;

    // Adds the routes; before the server starts.
    void addRoutes(httplib::Server& server);

    // --- faults: each answers the next group request, in order ---
    void queueFault(GroupFault fault);
    // Requests held by a hold fault now; waits (real time, at most `timeoutMs`) for `count` of them.
    bool waitForHeld(size_t count, int64_t timeoutMs);
    void releaseHeld();

    // --- what arrived ---
    std::vector<GroupRequest> requests() const;
    void clearRequests();

    // MUC items sent so far, in order.
    std::vector<GroupNotice> notices() const;
    void clearNotices();

    // --- state, for tests ---
    // Creates a group or room directly; returns its id.
    std::string createGroup(const std::string& app, bool chatroom, const std::string& owner,
                            const std::vector<std::string>& members, const std::string& name = std::string());
    std::vector<std::string> members(const std::string& app, const std::string& id) const;
    std::vector<std::string> admins(const std::string& app, const std::string& id) const;
    std::vector<std::string> bans(const std::string& app, const std::string& id) const;
    // The owner; empty when there is no such group or room.
    std::string owner(const std::string& app, const std::string& id) const;
    bool exists(const std::string& app, const std::string& id) const;
    // Whether a mute of the user in the group or room lasts at the server's time.
    bool mutedNow(const std::string& app, const std::string& id, const std::string& user) const;
    // Moves the server's wall time, which mute expiries and file times are stated in, `ms` on.
    void advanceClock(int64_t ms);
    // Marks a user present (for the role status) without a chat connection.
    void setOnline(const std::string& app, const std::string& user, bool online);
    // Content of a shared file, empty when there is none.
    std::string sharedFileContent(const std::string& app, const std::string& id, const std::string& fileId) const;

    struct State;

    struct Notice;

    // Answers one group or chat-room request (for routes that wrap these endpoints).
    void handle(const httplib::Request& req, httplib::Response& res);

private:
    // Sends the MUC items gathered while a request was handled (outside the state's lock).
    void send(const std::string& app, const std::vector<Notice>& notices);
    // The members a message (or the recall of one) of `sender` to the group or room `to` goes
    // to; `room` tells whether it is a room. False, with the refusal, when it goes nowhere.
    bool routeMessage(const std::string& app, const std::string& sender, const std::string& to, int type,
                      std::vector<std::string>& recipients, int& code, std::string& reason, bool* room = nullptr);

    Accounts& mAccounts;
    ChatService& mChat;
    const ServerLog& mLog;
    std::unique_ptr<State> mState;

    mutable std::mutex mFaultMutex;
    std::condition_variable mHeldChanged;
    std::deque<GroupFault> mFaults;
    std::vector<GroupRequest> mRequests;
    std::vector<GroupNotice> mNotices;
    size_t mHeld = 0;
    std::string mLastListAnswer;  // the last list answer sent (guarded by the state's lock)
    uint64_t mReleaseGeneration = 0;
};

}  // namespace quorvel::localserver
