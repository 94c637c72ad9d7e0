#pragma once
// Core clients logged in to the in-process local server for the contact manager's tests: each
// device runs the real contact manager, and a recording listener writes every contact event and
// every report of the user's other devices into one list.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/contact/qvcontactmanager.h"
#include "src/core/qvmultideviceslistener.h"
#include "src/database/qvdatabase.h"
#include "tests/chat/chat_link_util.h"
#include "tools/localserver/rosterservice.h"

namespace quorvel::test {

// Contact events as "<event>:<user>" ("invited:alice:hi" with the message), and reports of other
// devices as "multi:<code>:<user>"; each with the thread it came on.
class ContactEvents : public QVContactListener, public QVMultiDevicesListener {
public:
    void onContactAdded(const std::string& user) override { add("added:" + user); }
    void onContactDeleted(const std::string& user) override { add("deleted:" + user); }
    void onContactInvited(const std::string& user, std::string& message) override {
        add("invited:" + user + ":" + message);
    }
    void onContactAgreed(const std::string& user) override { add("agreed:" + user); }
    void onContactRefused(const std::string& user) override { add("refused:" + user); }
    void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& target,
                                    const std::string& ext) override {
        add("multi:" + std::to_string(operation) + ":" + target + (ext.empty() ? "" : ":v"));
    }
    void onGroupMultiDevicesEvent(MultiDevicesOperation, const std::string&, const std::vector<std::string>&) override {}

    // Waits (nominal ms) until `count` events arrived; returns them.
    std::vector<std::string> waitFor(size_t count, int64_t ms = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        platform::Clock::waitForMs(mChanged, lock, ms, [&] { return mEvents.size() >= count; });
        return mEvents;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(mMutex);
        return mEvents;
    }
    std::vector<std::string> threads() {
        std::lock_guard<std::mutex> g(mMutex);
        return mThreads;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.clear();
        mThreads.clear();
    }

private:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.push_back(event);
        mThreads.push_back(platform::currentThreadName());
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<std::string> mThreads;
};

// One logged-in device with its contact manager and a recording listener registered on both.
struct ContactDevice {
    ContactDevice(localserver::LocalServer& server, const std::string& uuid, const std::string& user,
                  bool autoAccept = false)
        : device(server, uuid) {
        device.client->getChatConfigs()->isAutoAcceptFriendInvitation = autoAccept;
        EXPECT_EQ(device.client->login(user, user + "-pw")->mErrorCode, 0);
        contacts().registerContactListener(&events);
        device.client->addMultiDevicesListener(&events);
    }
    ~ContactDevice() {
        device.client->removeMultiDevicesListener(&events);
        contacts().removeContactListener(&events);
    }

    QVContactManager& contacts() { return *dynamic_cast<QVContactManager*>(device.client->getContactManager()); }
    QVDatabase& database() { return *std::dynamic_pointer_cast<QVDatabase>(device.client->impl()->getDatabase()); }
    std::shared_ptr<QVConfigManager> config() { return device.client->impl()->getConfigManager(); }
    // A column of the user's database file through the sqlite3 command line.
    std::string sql(const std::string& user, const std::string& statement) {
        return sqliteWait(device.databaseFile(user), statement);
    }

    ChatDevice device;
    ContactEvents events;
};

// A local server with the accounts alice, bob and carol (password "<user>-pw").
inline std::unique_ptr<localserver::LocalServer> startContactServer() {
    auto server = startChatServer();
    for (const char* user : {"alice", "bob", "carol"}) {
        EXPECT_TRUE(server->createAccount(kChatApp, user, std::string(user) + "-pw"));
    }
    return server;
}

}  // namespace quorvel::test
