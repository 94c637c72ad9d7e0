#pragma once
// A core client against local fakes of the whole service: the scripted chat server, the REST
// server of the account calls and the server-list service, all on loopback. The managers of the
// subsystems that are not built yet are recording fakes that write their life cycle into one
// event log, so tests can check order and thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/core/qvchatclient.h"
#include "src/core/qvmanagerfactory.h"
#include "src/utils/qvlog.h"
#include "tests/support/config_test_env.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_rest_server.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_env.h"

namespace quorvel::test {

// Lines in the order they were added, from any thread.
class EventLog {
public:
    void add(const std::string& event);
    std::vector<std::string> events() const;
    // The events that start with `prefix`, in order.
    std::vector<std::string> matching(const std::string& prefix) const;
    // Waits (real milliseconds) until `count` events start with `prefix`.
    bool waitFor(const std::string& prefix, size_t count, int timeoutMs) const;
    void clear();

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// What the recording contact and chat-room managers answer, set by a test: per operation a
// failure code (with the core's text, or a given one), the names and mute pairs it returns, and
// the room it returns. Operations without an entry succeed with nothing.
class ManagerScript {
public:
    void fail(const std::string& operation, int code, const std::string& text = std::string());
    void setNames(const std::string& operation, std::vector<std::string> names);
    void setMutes(std::vector<std::pair<std::string, int64_t>> mutes);
    void setRoom(std::shared_ptr<QVChatroom> room);
    void setText(std::string text);
    void clear();

    // Writes the failure of `operation` (when one is set) into `error`.
    void answer(const std::string& operation, QVError& error) const;
    std::vector<std::string> names(const std::string& operation) const;
    std::vector<std::pair<std::string, int64_t>> mutes() const;
    std::shared_ptr<QVChatroom> room() const;
    std::string text() const;

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::pair<int, std::string>> mFailures;
    std::map<std::string, std::vector<std::string>> mNames;
    std::vector<std::pair<std::string, int64_t>> mMutes;
    std::shared_ptr<QVChatroom> mRoom;
    std::string mText;
};

// Makes the real database stand-in and recording managers: "create.<name>" when made,
// "<name>.onInit", "<name>.onDestroy", "<name>.deleted", and for the connection listeners
// "<name>.onConnect@<thread>" and "<name>.onDisconnect:<code>".
class RecordingFactory : public QVManagerFactory {
public:
    explicit RecordingFactory(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}

    std::shared_ptr<QVDatabaseInterface> createDatabase(std::shared_ptr<QVPathUtil> pathUtil) override;
    std::unique_ptr<QVCoreChatManager> createChatManager(std::shared_ptr<QVConfigManager>,
                                                         std::shared_ptr<QVSessionManager>) override;
    std::unique_ptr<QVCoreGroupManager> createGroupManager(std::shared_ptr<QVConfigManager>,
                                                           std::shared_ptr<QVSessionManager>,
                                                           QVCoreChatManager*) override;
    std::unique_ptr<QVCoreChatroomManager> createChatroomManager(std::shared_ptr<QVConfigManager>,
                                                                 std::shared_ptr<QVSessionManager>,
                                                                 QVCoreChatManager*) override;
    std::unique_ptr<QVCoreContactManager> createContactManager(std::unique_ptr<protocol::ChatClient>&,
                                                               std::shared_ptr<QVConfigManager>, QVCoreChatManager*,
                                                               std::shared_ptr<QVSessionManager>) override;
    std::unique_ptr<QVCorePushManager> createPushManager(std::shared_ptr<QVConfigManager>,
                                                         std::shared_ptr<QVSessionManager>) override;
    std::unique_ptr<QVCoreCallManager> createCallManager(std::shared_ptr<QVSessionManager>,
                                                         std::shared_ptr<QVConfigManager>) override;

    // The multi-device callback the group and contact managers were given.
    QVMultiDevicesCallbackInterface* groupMultiDevicesCallback() const { return mGroupCallback; }
    QVMultiDevicesCallbackInterface* contactMultiDevicesCallback() const { return mContactCallback; }
    // Chat-room lists the chat manager received.
    std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)> chatroomCallback() const;
    // Makes every database open fail.
    void refuseDatabase(bool refuse) { mRefuseDatabase = refuse; }
    std::shared_ptr<QVDatabaseInterface> database() const { return mDatabase; }

    QVMultiDevicesCallbackInterface* mGroupCallback = nullptr;
    QVMultiDevicesCallbackInterface* mContactCallback = nullptr;
    QVCoreChatroomManager::ChatroomListCallback mChatroomCallback;
    // The chat manager made by this factory.
    QVCoreChatManager* mChat = nullptr;
    QVGroupManagerListener* mGroupListener = nullptr;
    QVGroupManagerInterface* mChatsGroupManager = nullptr;
    // The recording contact and chat-room managers: each operation is logged as
    // "contact.<operation>:<arguments joined by '|'>" (likewise "chatroom.") and answered from
    // the script.
    std::shared_ptr<ManagerScript> contactScript = std::make_shared<ManagerScript>();
    std::shared_ptr<ManagerScript> chatroomScript = std::make_shared<ManagerScript>();
    // The failures the recording push manager's group switches answer with.
    std::shared_ptr<ManagerScript> pushScript = std::make_shared<ManagerScript>();
    // The listeners last registered with them (null after removal).
    std::atomic<QVContactListener*> mContactListener{nullptr};
    std::atomic<QVChatroomManagerListener*> mChatroomListener{nullptr};

private:
    std::shared_ptr<EventLog> mLog;
    std::shared_ptr<QVDatabaseInterface> mDatabase;
    bool mRefuseDatabase = false;
};

// Records connection events as "connect@<thread>", "disconnect:<code>@<thread>", "pong@<thread>".
class RecordingConnectionListener : public QVConnectionListener {
public:
    explicit RecordingConnectionListener(std::shared_ptr<EventLog> log = std::make_shared<EventLog>(),
                                         std::string prefix = std::string())
        : mLog(std::move(log)), mPrefix(std::move(prefix)) {}
    void onConnect() override;
    void onDisconnect(std::shared_ptr<QVError> error) override;
    void onPong() override;
    EventLog& log() { return *mLog; }

private:
    std::shared_ptr<EventLog> mLog;
    std::string mPrefix;
};

// Collects the lines of the process log while it lives.
class LogLines : public QVLogCallbackInterface {
public:
    LogLines();
    ~LogLines() override;
    void onLogLine(const std::string& line) override;
    // Lines that contain `text`, after every line written so far has been delivered.
    int count(const std::string& text);
    bool contains(const std::string& text) { return count(text) > 0; }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// `text` as a JSON string literal (with the quotes).
std::string jsonString(const std::string& text);

struct CoreTestEnv {
    enum class Mode {
        ServerList,  // hosts from the server-list service
        Private,     // chat and REST servers named in the options
    };

    explicit CoreTestEnv(Mode mode = Mode::ServerList);
    ~CoreTestEnv();

    // Creates the core client over the record.
    void start();
    // The server-list document served: the chat server `imCopies` times and the REST server.
    void serveDocument(int imCopies = 1, const std::string& extraMembers = std::string());
    QVSessionManager& session() { return *client->impl()->sessionManager(); }

    // Logs a user in (accounts "alice"/"secret" and "bob"/"hunter2" exist).
    std::shared_ptr<QVError> login(const std::string& user = "alice", const std::string& password = "secret");

    Mode mode;
    TempDir dir;
    std::string workPath;
    FakeChatServer chat;
    FakeRestServer rest;
    FakeServerListService list;
    ClosedPort closed;
    std::shared_ptr<QVChatConfigs> configs;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>(events);
    std::unique_ptr<QVChatClient> client;
};

// Waits until every task queued so far on the session's connection queue, and then on its
// callback thread, has run: an event that would come through them has arrived by then.
void drainSessionQueues(QVSessionManager& session);

// Waits (real milliseconds) until `condition` holds; true when it did.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace quorvel::test
