#pragma once
// Core clients logged in to the in-process local server with the real chat-room manager, a
// listener that writes every chat-room event into an event log, and waits for the manager's
// queues.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/chatroom/qvchatroommanager.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/core_test_env.h"
#include "tools/localserver/chatroomservice.h"
#include "tools/localserver/groupservice.h"

namespace quorvel::test {

inline std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// "leave:<id>:<reason>", "memberJoined:<name>", "addAdmin:<name>:role=<role>", ...
class RoomEvents : public QVChatroomManagerListener {
public:
    explicit RoomEvents(std::shared_ptr<EventLog> log = std::make_shared<EventLog>()) : mLog(std::move(log)) {}
    void onLeaveChatroom(ChatroomPtr room, QVMuc::QVMucLeaveReason reason) override {
        mLog->add("leave:" + room->chatroomId() + ":" + std::to_string(reason));
    }
    void onMemberJoinedChatroom(ChatroomPtr room, const std::string& member) override {
        mLog->add("memberJoined:" + member + ":members=" + joined(room->chatroomMembers()));
    }
    void onMemberLeftChatroom(ChatroomPtr room, const std::string& member) override {
        mLog->add("memberLeft:" + member + ":members=" + joined(room->chatroomMembers()));
    }
    void onAddMutesFromChatroom(ChatroomPtr room, const Names& mutes, int64_t expire) override {
        mLog->add("addMutes:" + joined(mutes) + ":" + std::to_string(expire) + ":muted=" +
                  std::to_string(room->chatroomMutes().size()));
    }
    void onRemoveMutesFromChatroom(ChatroomPtr, const Names& mutes) override { mLog->add("removeMutes:" + joined(mutes)); }
    void onAddAdminFromChatroom(ChatroomPtr room, const std::string& admin) override {
        mLog->add("addAdmin:" + admin + ":role=" + std::to_string(room->chatroomMemberType()));
    }
    void onRemoveAdminFromChatroom(ChatroomPtr room, const std::string& admin) override {
        mLog->add("removeAdmin:" + admin + ":role=" + std::to_string(room->chatroomMemberType()));
    }
    void onAssignOwnerFromChatroom(ChatroomPtr room, const std::string& newOwner, const std::string& oldOwner) override {
        mLog->add("owner:" + newOwner + ":" + oldOwner + ":role=" + std::to_string(room->chatroomMemberType()) +
                  ":members=" + joined(room->chatroomMembers()));
    }
    void onUpdateAnnouncementFromChatroom(ChatroomPtr room, const std::string& text) override {
        mLog->add("announcement:" + text + ":" + room->chatroomAnnouncement());
    }
    EventLog& log() { return *mLog; }

private:
    std::shared_ptr<EventLog> mLog;
};

// The chat-room items of the chat link ("<operation>:<room>;"). It is registered on the chat
// client after the chat-room manager, so an item is recorded once the manager has handled it.
class RoomItems : public protocol::MucEventHandler {
public:
    bool handleMUCOperation(const protocol::MUCBody& body) override {
        if (body.isChatroom()) mLog.add(std::to_string(body.operation()) + ":" + body.mucJid().userName() + ";");
        return false;
    }
    // Waits (real milliseconds) until `count` items of `operation` for the room have been handled.
    bool waitFor(int operation, const std::string& room, size_t count, int timeoutMs) const {
        return mLog.waitFor(std::to_string(operation) + ":" + room + ";", count, timeoutMs);
    }

private:
    EventLog mLog;
};

// One device with its chat-room manager and its connection events.
struct RoomDevice : ChatDevice {
    RecordingConnectionListener connection;
    RoomItems items;

    RoomDevice(const localserver::LocalServer& server, const std::string& uuid) : ChatDevice(server, uuid) {
        client->addConnectionListener(&connection);
        session()->chatClient()->registerMucHandler(&items);
    }
    ~RoomDevice() {
        session()->chatClient()->removeMucHandler(&items);
        client->removeConnectionListener(&connection);
    }

    QVChatroomManager& rooms() { return *dynamic_cast<QVChatroomManager*>(client->getChatroomManager()); }
    std::shared_ptr<QVConfigManager> config() { return client->impl()->getConfigManager(); }
    // Waits until every task queued on the leave thread so far has run.
    void drainLeaves() {
        std::promise<void> done;
        rooms().leaveThread().executeTask([&done] { done.set_value(); });
        done.get_future().wait();
    }
    // The chat-room rows of the user's database, by the sqlite3 command line.
    std::string rows(const std::string& user) {
        return sqliteWait(databaseFile(user), "SELECT chatroomid FROM chatroom ORDER BY chatroomid");
    }
    // The room ids the chat manager holds as joined.
    std::string chatManagerRooms() {
        std::vector<std::string> ids;
        for (const auto& room : chat().joinedChatrooms()) ids.push_back(room->chatroomId());
        std::sort(ids.begin(), ids.end());
        return joined(ids);
    }
};

struct RoomEnv {
    RoomEnv() : server(startChatServer()) {
        for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
            EXPECT_TRUE(server->createAccount(kChatApp, user, std::string(user) + "-pw"));
        }
        alice = std::make_unique<RoomDevice>(*server, "uuid-alice");
        EXPECT_EQ(alice->client->login("alice", "alice-pw")->mErrorCode, 0);
        EXPECT_TRUE(alice->connection.log().waitFor("connect", 1, 20000));
    }
    localserver::GroupService& groups() { return server->groups(); }
    std::string room(const std::string& owner, const std::vector<std::string>& members) {
        return groups().createGroup(kChatApp, true, owner, members, "lobby");
    }
    bool isMember(const std::string& id, const std::string& user) {
        const auto members = groups().members(kChatApp, id);
        return std::find(members.begin(), members.end(), user) != members.end();
    }
    // How many quit requests the group endpoints received.
    size_t quits() {
        size_t n = 0;
        for (const auto& r : groups().requests()) {
            if (r.method == "DELETE" && r.segments.size() == 3 && r.segments[2] == "quit") ++n;
        }
        return n;
    }

    std::unique_ptr<localserver::LocalServer> server;
    std::unique_ptr<RoomDevice> alice;
};

}  // namespace quorvel::test
