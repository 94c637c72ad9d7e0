#pragma once
// The chat-room side of the local server's chat link.
//
// It wraps the chat-room endpoints of the group service (POST, PUT and DELETE below
// /<org>/<app>/chatrooms/<id>): each request is answered by the group service, and a successful
// one that changed the room becomes MUC items with `is_chatroom` set, stored for the logged-in
// devices of the room's occupants (owner, admins and members) only:
//   apply          JOIN to the joiner, PRESENCE (actor the joiner) to the others
//   quit           LEAVE to the leaver, ABSENCE to the others
//   remove users   KICK to each removed member only, ABSENCE (actor the removed member) to the others
//   ban users      the same for each occupant the ban took out of the room
//   admin add/del  ADD_ADMIN / REMOVE_ADMIN naming the user
//   new owner      ASSIGN_OWNER naming the new owner, actor the old one
//   mute / unmute  ADD_MUTE / REMOVE_MUTE naming every user the answer reports as done
//   announcement   UPDATE_ANNOUNCEMENT with the text, DELETE_ANNOUNCEMENT for an empty one
//   destroy        DESTROY to everyone who was in the room
// Chat messages of the chat-room kind (CHAT items whose body type is CHATROOM, addressed to the
// room) go to the logged-in devices of every occupant but the sender, and to the sender's other
// logged-in devices; a sender outside the room gets PERMISSION_DENIED, a muted occupant USER_MUTED
// until the mute ends (and the message goes nowhere). Other CHAT items take the
// routing that was installed before. (The recall of a room message is routed by the group
// service.)

#include <cstdint>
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
class GroupService;
class ServerLog;

class ChatroomService {
public:
    ChatroomService(GroupService& groups, ChatService& chat, Accounts& accounts, const ServerLog& log);
    ChatroomService(const ChatroomService&) = delete;
    ChatroomService& operator=(const ChatroomService&) = delete;

    // Adds the wrapping routes; before the group service adds its own.
    void addRoutes(httplib::Server& server);
    // Takes over the routing of CHAT items (keeping the one installed before for other items).
    void install();

    // Sends one chat-room item from the server to the logged-in devices of each recipient: for
    // tests that script notices the endpoints do not produce.
    void notify(const std::string& app, const std::string& roomId, int operation, const std::string& actor,
                const std::vector<std::string>& targets, const std::string& reason,
                const std::vector<std::string>& recipients);

private:
    struct Occupants {
        bool exists = false;
        std::string owner;
        std::set<std::string> admins;
        std::set<std::string> members;
        std::set<std::string> all() const;
    };
    Occupants occupants(const std::string& app, const std::string& id) const;
    void handle(const httplib::Request& req, httplib::Response& res);
    // Sends to every recipient that has a logged-in device, except `skip`.
    void send(const std::string& app, const std::string& roomId, int operation, const std::string& actor,
              const std::vector<std::string>& targets, const std::string& reason,
              const std::set<std::string>& recipients, const std::string& skip = std::string());

    GroupService& mGroups;
    ChatService& mChat;
    Accounts& mAccounts;
    const ServerLog& mLog;
};

}  // namespace quorvel::localserver
