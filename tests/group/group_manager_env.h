/*
 * Turns group callbacks into comparable strings and feeds a live client with operations as the
 * server, the chat link or another device would. The fixture creates the accounts, logs alice in
 * and registers the log on her group manager; a test then acts, drains the queues and reads the
 * log. Callbacks may run on other threads than the test's, so one mutex guards both the events and
 * the thread names, and readers get copies. Draining comes before reading, because an event still
 * queued is not in the log yet.
 */
#pragma once
// Core clients logged in to the in-process local server with their real group managers, and a
// listener that records the group events it receives.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "src/group/qvgroupmanager.h"
#include "tests/chat/chat_link_util.h"
#include "tools/localserver/groupservice.h"

namespace quorvel::test {

// Each event as "<name>:<argument>:...", groups by id; the threads they arrived on.
class GroupEventLog : public QVGroupManagerListener, public QVMultiDevicesListener {
public:
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(mMutex);
        return mEvents;
    }
    // Filters the copy from events() and takes no lock itself; the mutex is not recursive, so
    // holding it around that call would deadlock. The prefix "invite" also matches
    // "inviteAccepted:...", so a caller after plain invitations passes "invite:".
    std::vector<std::string> matching(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        }
        return out;
    }
    std::set<std::string> threads() {
        std::lock_guard<std::mutex> g(mMutex);
        return mThreads;
    }
    // Both go together, so threads() afterwards reports only the threads of later events.
    void clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.clear();
        mThreads.clear();
    }

    void onReceiveInviteFromGroup(std::string id, const std::string& inviter, const std::string& message) override {
        add("invite:" + id + ":" + inviter + ":" + message);
    }
    void onReceiveInviteAcceptionFromGroup(GroupPtr g, const std::string& invitee) override {
        add("inviteAccepted:" + id(g) + ":" + invitee);
    }
    void onReceiveInviteDeclineFromGroup(GroupPtr g, const std::string& invitee, const std::string& reason) override {
        add("inviteDeclined:" + id(g) + ":" + invitee + ":" + reason);
    }
    void onAutoAcceptInvitationFromGroup(GroupPtr g, const std::string& inviter, const std::string& message) override {
        add("autoAccepted:" + id(g) + ":" + inviter + ":" + message);
    }
    void onLeaveGroup(GroupPtr g, int32_t reason) override { add("left:" + id(g) + ":" + std::to_string(reason)); }
    void onReceiveJoinGroupApplication(GroupPtr g, const std::string& applicant, const std::string& reason) override {
        add("application:" + id(g) + ":" + applicant + ":" + reason);
    }
    void onReceiveAcceptionFromGroup(GroupPtr g) override { add("accepted:" + id(g)); }
    void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) override {
        add("rejected:" + groupId + ":" + reason);
    }
    // The whole list becomes one event: groups g1 and g2 give "list:g1:g2", an empty list gives
    // "list". With ids free of colons, the number of colons is the number of groups.
    void onUpdateMyGroupList(const std::vector<GroupPtr>& groups) override {
        std::string line = "list";
        for (const auto& g : groups) line += ":" + id(g);
        add(line);
    }
    void onAddMutesFromGroup(GroupPtr g, const Names& mutes, int64_t expiry) override {
        add("muted:" + id(g) + ":" + join(mutes) + ":" + std::to_string(expiry));
    }
    void onRemoveMutesFromGroup(GroupPtr g, const Names& mutes) override { add("unmuted:" + id(g) + ":" + join(mutes)); }
    void onAddAdminFromGroup(GroupPtr g, const std::string& admin) override { add("admin:" + id(g) + ":" + admin); }
    void onRemoveAdminFromGroup(GroupPtr g, const std::string& admin) override {
        add("unadmin:" + id(g) + ":" + admin);
    }
    void onAssignOwnerFromGroup(GroupPtr g, const std::string& newOwner, const std::string& oldOwner) override {
        add("owner:" + id(g) + ":" + newOwner + ":" + oldOwner);
    }
    void onMemberJoinedGroup(GroupPtr g, const std::string& member) override { add("joined:" + id(g) + ":" + member); }
    void onMemberLeftGroup(GroupPtr g, const std::string& member) override { add("gone:" + id(g) + ":" + member); }
    void onUpdateAnnouncementFromGroup(GroupPtr g, const std::string& text) override {
        add("announcement:" + id(g) + ":" + text);
    }
    // A missing file is logged as "null" instead of being dereferenced.
    void onUploadSharedFileFromGroup(GroupPtr g, std::shared_ptr<QVMucSharedFile> file) override {
        add("file:" + id(g) + ":" + (file ? file->fileId() : std::string("null")));
    }
    void onDeleteSharedFileFromGroup(GroupPtr g, const std::string& fileId) override {
        add("fileDeleted:" + id(g) + ":" + fileId);
    }
    // Contact events leave no trace, so what a test counts concerns groups alone.
    void onContactMultiDevicesEvent(MultiDevicesOperation, const std::string&, const std::string&) override {}
    // The operation is written as its enum number: value 3 on g1 for bob and carol gives
    // "device:3:g1:bob,carol".
    void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                  const std::vector<std::string>& users) override {
        add("device:" + std::to_string(operation) + ":" + groupId + ":" + join(users));
    }

private:
    // A null group shows up as "null" in the event, so a test fails on the text rather than
    // crashing in the callback.
    static std::string id(const GroupPtr& g) { return g ? g->groupId() : std::string("null"); }
    static std::string join(const Names& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
        return out;
    }
    // Runs on the thread that delivers the callback, which is why the thread name is taken here.
    // One lock covers both inserts, so clear() cannot fall between them.
    void add(const std::string& event) {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.push_back(event);
        mThreads.insert(platform::currentThreadName());
    }

    std::mutex mMutex;
    std::vector<std::string> mEvents;
    std::set<std::string> mThreads;
};

// The tests need the concrete class, since they call detailsThread() and handleMUCOperation() on
// it.
inline QVGroupManager& groupsOf(ChatDevice& device) {
    return *dynamic_cast<QVGroupManager*>(device.client->getGroupManager());
}

// The chat server with the accounts alice, bob, carol and dave (password "pw"), alice logged in.
class GroupManagerFixture : public ::testing::Test {
protected:
    GroupManagerFixture() {
        for (const char* user : {"alice", "bob", "carol", "dave"}) server->createAccount(kChatApp, user, "pw");
        EXPECT_EQ(alice.client->login("alice", "pw")->mErrorCode, 0);
        // Registered after the login has returned, so events delivered before this point are not
        // recorded.
        groupsOf(alice).addListener(&aliceEvents);
    }
    // Members are destroyed in reverse order, aliceEvents before alice. Without the removal the
    // manager would still hold a pointer to the dead log while the client shuts down.
    ~GroupManagerFixture() override { groupsOf(alice).removeListener(&aliceEvents); }

    localserver::GroupService& service() { return server->groups(); }
    // Waits until the details fetches queued so far have run and the events they queued have
    // reached the listeners.
    void drainGroupWork() {
        // The marker task goes in behind the fetches already queued, so its promise is set after
        // they ran. It borrows the promise by reference, which the wait below keeps alive.
        std::promise<void> done;
        groups().detailsThread().executeTask([&done] { done.set_value(); });
        done.get_future().wait();
        alice.drainCallbacks();
        // A second pass covers callbacks that were queued while the first was running.
        alice.drainCallbacks();
    }
    // A MUC item of the chat link, handed to alice's group manager.
    void item(const std::string& group, protocol::MUCBody::Operation op, const std::string& actor,
              const std::vector<std::string>& targets, const std::string& reason = std::string(),
              bool chatroom = false) {
        // Targets and actor get the domain "d", the group "conference.d". The handler is called
        // directly, so it runs on the test's own thread.
        std::vector<protocol::JID> tos;
        for (const auto& t : targets) tos.emplace_back(t, kChatApp, "d", "");
        protocol::MUCBody body(protocol::JID(group, kChatApp, "conference.d", ""), op, protocol::JID(actor, kChatApp, "d", ""), &tos, reason, nullptr);
        if (chatroom) body.setIsChatroom();
        groups().handleMUCOperation(body);
    }
    // A group operation made on another of alice's devices.
    void otherDevice(protocol::MUCBody::Operation op, const std::string& group, const std::vector<std::string>& targets,
                     bool chatroom = false) {
        std::vector<protocol::JID> jids;
        for (const auto& t : targets) jids.emplace_back(t, kChatApp, "d", "");
        std::vector<protocol::JID*> pointers;
        // Pointers are taken only once jids has stopped growing, since an append may move the
        // elements. They borrow from jids and are valid for this call only.
        for (auto& j : jids) pointers.push_back(&j);
        groups().handleMultiDevicesGroupEvent(op, group, pointers, chatroom);
    }

    QVGroupManager& groups() { return groupsOf(alice); }
    // Waits until the group manager's details queue has run what was queued on it so far (the
    // notices whose details it reads, an acceptance among them).
    static void waitForDetailsQueue(QVGroupManager& groups) {
        // Takes the manager as an argument, so it works for other devices too. Unlike
        // drainGroupWork() it does not drain callbacks.
        std::promise<void> done;
        groups.detailsThread().executeTask([&done] { done.set_value(); });
        done.get_future().wait();
    }
    std::string aliceSql(const std::string& sql) { return sqliteWait(alice.databaseFile("alice"), sql); }
    std::string groupRow(const std::string& id, const std::string& columns) {
        // The table name is an SQL keyword and has to be quoted. The columns go in as written, so
        // an expression such as count(*) works too.
        return aliceSql("SELECT " + columns + " FROM 'group' WHERE groupid='" + id + "'");
    }

    // Has to stay ahead of alice, who is built from it; in reverse order the client is then
    // destroyed before the server.
    std::unique_ptr<localserver::LocalServer> server = startChatServer();
    ChatDevice alice{*server, "uuid-a"};
    GroupEventLog aliceEvents;
};

}  // namespace quorvel::test
