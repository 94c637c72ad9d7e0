#include "tests/support/core_test_env.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/thread.h"
#include "tests/support/chat_manager_stub.h"
#include "tests/support/group_manager_stub.h"
#include "tests/support/profile_database.h"
#include "src/core/qvsessionmanager.h"

namespace quorvel::test {

// --- EventLog ---

void EventLog::add(const std::string& event) {
    std::lock_guard<std::mutex> g(mMutex);
    mEvents.push_back(event);
    mChanged.notify_all();
}

std::vector<std::string> EventLog::events() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mEvents;
}

std::vector<std::string> EventLog::matching(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(mMutex);
    std::vector<std::string> out;
    for (const auto& e : mEvents) {
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

bool EventLog::waitFor(const std::string& prefix, size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& e : mEvents) {
            if (e.rfind(prefix, 0) == 0) ++n;
        }
        return n >= count;
    });
}

void EventLog::clear() {
    std::lock_guard<std::mutex> g(mMutex);
    mEvents.clear();
}

// --- recording managers ---

namespace {

class Recorder {
public:
    Recorder(std::shared_ptr<EventLog> log, std::string name) : mLog(std::move(log)), mName(std::move(name)) {
        mLog->add("create." + mName);
    }
    ~Recorder() { mLog->add(mName + ".deleted"); }
    void record(const std::string& what) { mLog->add(mName + "." + what); }

private:
    std::shared_ptr<EventLog> mLog;
    std::string mName;
};

std::string threadSuffix() { return "@" + platform::currentThreadName(); }

class RecordingChat : public ChatManagerStub {
public:
    RecordingChat(std::shared_ptr<EventLog> log, RecordingFactory* factory) : mRec(std::move(log), "chat"), mFactory(factory) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void onConnect() override { mRec.record("onConnect" + threadSuffix()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        mRec.record("onDisconnect:" + std::to_string(error ? error->mErrorCode : -1));
    }
    void setGroupManager(QVGroupManagerInterface* manager) override {
        mFactory->mChatsGroupManager = manager;
        mRec.record("setGroupManager");
    }
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& rooms) override {
        mRec.record("chatrooms:" + std::to_string(rooms.size()));
    }
    void removeConversation(const std::string& conversationId, bool) override {
        mRec.record("removeConversation:" + conversationId);
    }

private:
    Recorder mRec;
    RecordingFactory* mFactory;
};

class RecordingGroup : public GroupManagerStub {
public:
    RecordingGroup(std::shared_ptr<EventLog> log, RecordingFactory* factory) : mRec(std::move(log), "group"), mFactory(factory) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void onConnect() override { mRec.record("onConnect" + threadSuffix()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        mRec.record("onDisconnect:" + std::to_string(error ? error->mErrorCode : -1));
    }
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) override {
        mFactory->mGroupCallback = callback;
    }
    void addListener(QVGroupManagerListener* listener) override {
        mFactory->mGroupListener = listener;
        mRec.record("addListener");
    }
    void removeListener(QVGroupManagerListener* listener) override {
        if (mFactory->mGroupListener == listener) mFactory->mGroupListener = nullptr;
        mRec.record("removeListener");
    }

private:
    Recorder mRec;
    RecordingFactory* mFactory;
};

class RecordingChatroom : public QVCoreChatroomManager {
public:
    RecordingChatroom(std::shared_ptr<EventLog> log, RecordingFactory* factory)
        : mRec(std::move(log), "chatroom"), mFactory(factory) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void onConnect() override { mRec.record("onConnect" + threadSuffix()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        mRec.record("onDisconnect:" + std::to_string(error ? error->mErrorCode : -1));
    }
    void setChatroomListUpdateCallback(ChatroomListCallback callback) override {
        mRec.record(callback ? "setCallback" : "clearCallback");
        mFactory->mChatroomCallback = std::move(callback);
    }
    // The room operations are not part of what these tests record.
    void addListener(QVChatroomManagerListener*) override {}
    void removeListener(QVChatroomManagerListener*) override {}
    void clearListeners() override {}
    ChatroomPtr chatroomWithId(const std::string&) override { return nullptr; }
    std::vector<ChatroomPtr> fetchAllChatrooms(QVError&) override { return {}; }
    ChatroomPtr createChatroom(const std::string&, const std::string&, const std::string&, const QVMucSetting&,
                               const Names&, QVError&) override {
        return nullptr;
    }
    void destroyChatroom(const std::string&, QVError&) override {}
    ChatroomPtr changeChatroomSubject(const std::string&, const std::string&, QVError&) override { return nullptr; }
    ChatroomPtr changeChatroomDescription(const std::string&, const std::string&, QVError&) override {
        return nullptr;
    }
    ChatroomPtr changeChatroomExtension(const std::string&, const std::string&, QVError&) override { return nullptr; }
    ChatroomPtr fetchChatroomSpecification(const std::string&, QVError&, bool) override { return nullptr; }
    std::shared_ptr<QVCursorResultRaw<std::string>> fetchChatroomMembers(const std::string&, const std::string&, int,
                                                                         QVError&) override {
        return nullptr;
    }
    ChatroomPtr joinChatroom(const std::string&, QVError&) override { return nullptr; }
    void leaveChatroom(const std::string&, QVError&) override {}
    std::shared_ptr<QVCursorResultRaw<ChatroomPtr>> fetchChatroomsWithCursor(const std::string&, int,
                                                                             QVError&) override {
        return nullptr;
    }
    std::shared_ptr<QVPageResultRaw<ChatroomPtr>> fetchChatroomsWithPage(int, int, QVError&) override {
        return nullptr;
    }
    ChatroomPtr joinedChatroomById(const std::string&) override { return nullptr; }
    ChatroomPtr transferChatroomOwner(const std::string&, const std::string&, QVError&) override { return nullptr; }
    ChatroomPtr addChatroomAdmin(const std::string&, const std::string&, QVError&) override { return nullptr; }
    ChatroomPtr removeChatroomAdmin(const std::string&, const std::string&, QVError&) override { return nullptr; }
    ChatroomPtr muteChatroomMembers(const std::string&, const Names&, int64_t, QVError&) override { return nullptr; }
    ChatroomPtr unmuteChatroomMembers(const std::string&, const Names&, QVError&) override { return nullptr; }
    std::vector<Mute> fetchChatroomMutes(const std::string&, int, int, QVError&) override { return {}; }
    ChatroomPtr removeChatroomMembers(const std::string&, const Names&, QVError&) override { return nullptr; }
    ChatroomPtr blockChatroomMembers(const std::string&, const Names&, QVError&) override { return nullptr; }
    ChatroomPtr unblockChatroomMembers(const std::string&, const Names&, QVError&) override { return nullptr; }
    Names fetchChatroomBans(const std::string&, int, int, QVError&) override { return {}; }
    std::string fetchChatroomAnnouncement(const std::string&, QVError&) override { return {}; }
    ChatroomPtr updateChatroomAnnouncement(const std::string&, const std::string&, QVError&) override {
        return nullptr;
    }

private:
    Recorder mRec;
    RecordingFactory* mFactory;
};

class RecordingContact : public QVCoreContactManager {
public:
    RecordingContact(std::shared_ptr<EventLog> log, RecordingFactory* factory) : mRec(std::move(log), "contact"), mFactory(factory) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) override {
        mFactory->mContactCallback = callback;
    }
    // The contact operations are not under test here: each only records its name.
    void registerContactListener(QVContactListener*) override { mRec.record("registerContactListener"); }
    void removeContactListener(QVContactListener*) override { mRec.record("removeContactListener"); }
    Names allContacts(QVError&) override { return record("allContacts"); }
    Names getContactsFromServer(QVError&) override { return record("getContactsFromServer"); }
    Names getContactsFromDB(QVError&) override { return record("getContactsFromDB"); }
    void inviteContact(const std::string&, const std::string&, QVError&) override { mRec.record("inviteContact"); }
    void deleteContact(const std::string&, QVError&, bool) override { mRec.record("deleteContact"); }
    void acceptInvitation(const std::string&, QVError&) override { mRec.record("acceptInvitation"); }
    void declineInvitation(const std::string&, QVError&) override { mRec.record("declineInvitation"); }
    Names blacklist(QVError&) override { return record("blacklist"); }
    Names getBlackListFromServer(QVError&) override { return record("getBlackListFromServer"); }
    Names getBlackListFromDB(QVError&) override { return record("getBlackListFromDB"); }
    void saveBlackList(const Names&, QVError&) override { mRec.record("saveBlackList"); }
    void addToBlackList(const std::string&, bool, QVError&) override { mRec.record("addToBlackList"); }
    void removeFromBlackList(const std::string&, QVError&) override { mRec.record("removeFromBlackList"); }
    Names getSelfIdsOnOtherPlatform(QVError&) override { return record("getSelfIdsOnOtherPlatform"); }

private:
    Names record(const char* name) {
        mRec.record(name);
        return {};
    }

    Recorder mRec;
    RecordingFactory* mFactory;
};

class RecordingPush : public QVCorePushManager {
public:
    explicit RecordingPush(std::shared_ptr<EventLog> log) : mRec(std::move(log), "push") {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    // The settings operations are not part of what these tests record.
    std::shared_ptr<QVPushConfigs> getPushConfigs() override { return nullptr; }
    std::shared_ptr<QVPushConfigs> getUserConfigsFromServer(QVError&) override { return nullptr; }
    void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs>, QVError&) override {}
    void bindUserDeviceToken(const std::string&, const std::string&, QVError&) override {}
    void updateDeviceInformation(const std::string&, const std::string&, QVError&) override {}
    void ignoreGroupPush(const std::string&, bool, QVError&) override {}
    void ignoreGroupsPush(const std::vector<std::string>&, bool, QVError&) override {}
    void updatePushNickName(const std::string&, QVError&) override {}
    void updatePushDisplayStyle(int32_t, QVError&) override {}
    void updatePushNoDisturbing(int32_t, int32_t, int, int, QVError&) override {}

private:
    Recorder mRec;
};

class RecordingCall : public QVCoreCallManager {
public:
    explicit RecordingCall(std::shared_ptr<EventLog> log) : mRec(std::move(log), "call") {
        // Long enough for concurrent first calls to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    // The call operations are not part of what these tests record.
    void addListener(QVCallManagerListener*) override {}
    void removeListener(QVCallManagerListener*) override {}
    void clearListeners() override {}
    void setRtcProxy(QVCallRtcProxyInterface*) override {}
    void setCallConfigs(std::shared_ptr<QVCallConfigs>) override {}
    std::shared_ptr<QVCallConfigs> getCallConfigs() override { return nullptr; }
    std::shared_ptr<QVCallSession> asyncMakeCall(const std::string&, qvcall::Type, const std::string&,
                                                 QVError&) override {
        return nullptr;
    }
    void asyncAnswerCall(const std::string&, QVError&) override {}
    void asyncEndCall(const std::string&, qvcall::EndReason) override {}
    void updateCall(const std::string&, qvcall::StreamControlType, QVError&) override {}
    void forceEndAllCall() override {}
    void setCallConferenceListener(QVCallConferenceListener*) override {}
    void removeCallConferenceListener() override {}
    std::string confCreatorGetTicketFromServer(std::string&, std::string&, QVError&) override { return {}; }
    std::string confMemberGetTicketFromServer(const std::string&, const std::string&, QVError&) override {
        return {};
    }
    void inviteUserToJoinConference(const std::string&, const std::string&, const std::string&, const std::string&,
                                    QVError&) override {}
    std::string requestMediaFromServer(QVMediaRestOp, const std::string&, QVError&) override { return {}; }

private:
    Recorder mRec;
};

// The stand-in database, with its opens and closes in the log.
class RecordingDatabase : public QVProfileDatabase {
public:
    RecordingDatabase(std::shared_ptr<QVPathUtil> paths, std::shared_ptr<EventLog> log, const bool* refuse)
        : QVProfileDatabase(std::move(paths)), mLog(std::move(log)), mRefuse(refuse) {
        mLog->add("create.database");
    }
    bool open(const std::string& user, const std::string& uuid, bool refuse) override {
        const bool ok = QVProfileDatabase::open(user, uuid, refuse || *mRefuse);
        mLog->add("database.open:" + user + (ok ? "" : ":failed"));
        return ok;
    }
    void close() override {
        mLog->add("database.close");
        QVProfileDatabase::close();
    }

private:
    std::shared_ptr<EventLog> mLog;
    const bool* mRefuse;
};

}  // namespace

std::shared_ptr<QVDatabaseInterface> RecordingFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    mDatabase = std::make_shared<RecordingDatabase>(std::move(pathUtil), mLog, &mRefuseDatabase);
    return mDatabase;
}

std::unique_ptr<QVCoreChatManager> RecordingFactory::createChatManager(std::shared_ptr<QVConfigManager>,
                                                                       std::shared_ptr<QVSessionManager>) {
    auto chat = std::make_unique<RecordingChat>(mLog, this);
    mChat = chat.get();
    return chat;
}

std::unique_ptr<QVCoreGroupManager> RecordingFactory::createGroupManager(std::shared_ptr<QVConfigManager>,
                                                                         std::shared_ptr<QVSessionManager>,
                                                                         QVCoreChatManager*) {
    return std::make_unique<RecordingGroup>(mLog, this);
}

std::unique_ptr<QVCoreChatroomManager> RecordingFactory::createChatroomManager(std::shared_ptr<QVConfigManager>,
                                                                               std::shared_ptr<QVSessionManager>,
                                                                               QVCoreChatManager*) {
    return std::make_unique<RecordingChatroom>(mLog, this);
}

std::unique_ptr<QVCoreContactManager> RecordingFactory::createContactManager(std::unique_ptr<protocol::ChatClient>&,
                                                                             std::shared_ptr<QVConfigManager>,
                                                                             QVCoreChatManager*,
                                                                             std::shared_ptr<QVSessionManager>) {
    return std::make_unique<RecordingContact>(mLog, this);
}

std::unique_ptr<QVCorePushManager> RecordingFactory::createPushManager(std::shared_ptr<QVConfigManager>,
                                                                       std::shared_ptr<QVSessionManager>) {
    return std::make_unique<RecordingPush>(mLog);
}

std::unique_ptr<QVCoreCallManager> RecordingFactory::createCallManager(std::shared_ptr<QVSessionManager>,
                                                                       std::shared_ptr<QVConfigManager>) {
    return std::make_unique<RecordingCall>(mLog);
}

std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)> RecordingFactory::chatroomCallback() const {
    return mChatroomCallback;
}

// --- RecordingConnectionListener ---

void RecordingConnectionListener::onConnect() { mLog->add(mPrefix + "connect" + threadSuffix()); }

void RecordingConnectionListener::onDisconnect(std::shared_ptr<QVError> error) {
    mLog->add(mPrefix + "disconnect:" + std::to_string(error ? error->mErrorCode : -1) + threadSuffix());
}

void RecordingConnectionListener::onPong() { mLog->add(mPrefix + "pong" + threadSuffix()); }

// --- LogLines ---

LogLines::LogLines() { QVLog::getInstance()->addLogCallback(this); }

LogLines::~LogLines() { QVLog::getInstance()->removeLogCallback(this); }

void LogLines::onLogLine(const std::string& line) {
    std::lock_guard<std::mutex> g(mMutex);
    mLines.push_back(line);
}

int LogLines::count(const std::string& text) {
    // A generous bound: the time scale of a test shortens it.
    QVLog::getInstance()->flush(1000000);
    std::lock_guard<std::mutex> g(mMutex);
    int n = 0;
    for (const auto& line : mLines) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// --- CoreTestEnv ---

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c; break;
        }
    }
    return out + "\"";
}

CoreTestEnv::CoreTestEnv(Mode m) : mode(m) {
    workPath = dir.path() + "/work";
    std::filesystem::create_directories(workPath);
    configs = std::make_shared<QVChatConfigs>(dir.path() + "/resource", workPath, "org#app", 0);
    configs->deviceUUID = "uuid-1";
    // The fake server-list service speaks plain http; tests of https lists turn it back on.
    configs->usingHttps = false;
    configs->deviceName = "test device";

    // Nothing outside the loopback fakes is ever asked: the default list host, its fallback
    // and the TCP resolvers all point at a closed port.
    const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
    QVServiceEndpoints endpoints;
    endpoints.serverListHost = mode == Mode::ServerList ? list.hostPort() : nowhere;
    endpoints.serverListFallbackAddress = nowhere;
    endpoints.tcpResolverAddress = "127.0.0.1";
    endpoints.tcpResolverPort = closed.port();
    endpoints.tcpResolverFixedAddress1 = "127.0.0.1";
    endpoints.tcpResolverFixedAddress2 = "127.0.0.1";
    configs->privateConfigs()->serviceEndpoints = endpoints;

    if (mode == Mode::Private) {
        configs->privateConfigs()->enableDnsConfig = false;
        configs->privateConfigs()->chatServer = "127.0.0.1";
        configs->privateConfigs()->chatPort = chat.port();
        configs->privateConfigs()->restServer = "http://127.0.0.1:" + std::to_string(rest.port());
    }
    serveDocument();

    rest.addAccount("alice", "secret");
    rest.addAccount("bob", "hunter2");
    // Payload encryption with the chat server's own key.
    rest.setSecurity(R"({"public_key":)" + jsonString(chat.publicKey()) + R"(,"app_security_enabled":true})");
}

CoreTestEnv::~CoreTestEnv() {
    client.reset();
}

void CoreTestEnv::serveDocument(int imCopies, const std::string& extraMembers) {
    ServerDoc doc;
    doc.im = loopbackHosts(std::vector<int>(static_cast<size_t>(imCopies), chat.port()));
    doc.rest = loopbackHosts({rest.port()});
    doc.extraMembers = extraMembers;
    list.setDocument(doc.json());
}

void CoreTestEnv::start() { client = QVChatClient::create(configs, factory); }

std::shared_ptr<QVError> CoreTestEnv::login(const std::string& user, const std::string& password) {
    return client->login(user, password);
}

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

void drainSessionQueues(QVSessionManager& session) {
    std::promise<void> connection;
    session.connectionQueue()->addTask([&] { connection.set_value(); });
    connection.get_future().wait();
    std::promise<void> callbacks;
    session.callbackThread()->executeTask([&] { callbacks.set_value(); });
    callbacks.get_future().wait();
}

}  // namespace quorvel::test
