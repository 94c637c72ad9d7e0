/*
 * Runs a real chat client against recording managers, a recording database and loopback servers,
 * so tests can check what the client calls and in which order. RecordingFactory hands the client
 * its managers, and they write text lines to one shared EventLog, while a ManagerScript decides
 * the errors and values that scripted operations return. CoreTestEnv prepares the configuration
 * and the fake servers in its constructor; start() then creates the client, and login() needs that
 * client. Tests wait on the log by prefix, or use eventually() and drainSessionQueues() where no
 * log line marks the moment.
 */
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
#include "src/muc/qvmuc.h"
#include "src/muc/qvmucsetting.h"
#include "src/runtime/qvresult.h"

namespace quorvel::test {

// --- EventLog ---

void EventLog::add(const std::string& event) {
    // The lock covers both the append and the wake-up, so a thread in waitFor() either sees the
    // new event in its check or is already waiting when it is notified.
    std::lock_guard<std::mutex> g(mMutex);
    mEvents.push_back(event);
    mChanged.notify_all();
}

std::vector<std::string> EventLog::events() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mEvents;
}

// Keeps arrival order, so the result can be compared directly with an expected sequence.
std::vector<std::string> EventLog::matching(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(mMutex);
    std::vector<std::string> out;
    for (const auto& e : mEvents) {
        // True only when the event starts with the prefix, as rfind() may match at position 0
        // alone. The prefix "chat" therefore also picks up "chatroom.onInit"; "chat." does not.
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

// Counts over the whole log since the last clear(), so events that came before the call count as
// well and a count of 0 succeeds at once. Returns false if the timeout passes first. To wait for a
// fresh event, clear the log first or ask for a higher count.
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

// A waitFor() in progress starts counting from zero again, because it recounts the log at each
// check.
void EventLog::clear() {
    std::lock_guard<std::mutex> g(mMutex);
    mEvents.clear();
}

// --- recording managers ---

namespace {

// Ties log lines to the lifetime of the manager that holds it: "create.chat" when built,
// "chat.deleted" when destroyed. Hold it as a member and do not copy it, since a copy would log a
// second deletion.
class Recorder {
public:
    Recorder(std::shared_ptr<EventLog> log, std::string name) : mLog(std::move(log)), mName(std::move(name)) {
        // Uses the members, because the parameters have already been moved from.
        mLog->add("create." + mName);
    }
    ~Recorder() { mLog->add(mName + ".deleted"); }
    void record(const std::string& what) { mLog->add(mName + "." + what); }

private:
    std::shared_ptr<EventLog> mLog;
    std::string mName;
};

// Appended to events whose thread matters, giving for example "chat.onConnect@name", so a test can
// check where a callback ran. A test that does not care can match the part before the "@".
std::string threadSuffix() { return "@" + platform::currentThreadName(); }

// Sends lifecycle events to the shared log, where their order against the other managers is
// visible. What it does not override still goes to the stub's own calls() list.
class RecordingChat : public ChatManagerStub {
public:
    RecordingChat(std::shared_ptr<EventLog> log, RecordingFactory* factory) : mRec(std::move(log), "chat"), mFactory(factory) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void onConnect() override { mRec.record("onConnect" + threadSuffix()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        // A null error is logged as -1, which keeps it apart from an error object carrying code 0.
        mRec.record("onDisconnect:" + std::to_string(error ? error->mErrorCode : -1));
    }
    void setGroupManager(QVGroupManagerInterface* manager) override {
        // Stored before the line is logged, so a test that waits for "chat.setGroupManager" finds
        // the pointer in place.
        mFactory->mChatsGroupManager = manager;
        mRec.record("setGroupManager");
    }
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& rooms) override {
        mRec.record("chatrooms:" + std::to_string(rooms.size()));
    }
    // Replaces the stub's version, so the removal appears in the shared log and not in calls().
    // The stub's removeConversations() calls this override too, giving one line per conversation.
    void removeConversation(const std::string& conversationId, bool) override {
        mRec.record("removeConversation:" + conversationId);
    }

private:
    Recorder mRec;
    RecordingFactory* mFactory;
};

// Follows the same scheme for groups, and also passes the callback and listener it receives to the
// factory, so a test can fire group events at the client itself.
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
        // Not logged; a test sees it only through the factory.
        mFactory->mGroupCallback = callback;
    }
    void addListener(QVGroupManagerListener* listener) override {
        // Only the latest listener is kept, as the factory has a single slot for it.
        mFactory->mGroupListener = listener;
        mRec.record("addListener");
    }
    void removeListener(QVGroupManagerListener* listener) override {
        // Removing a listener that is not the current one leaves the slot alone, but the removal
        // is still logged.
        if (mFactory->mGroupListener == listener) mFactory->mGroupListener = nullptr;
        mRec.record("removeListener");
    }

private:
    Recorder mRec;
    RecordingFactory* mFactory;
};

// Gives "[a,b]" for two names and "[]" for none, so an empty list stays visible among the
// arguments of a log line.
std::string joined(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out + "]";
}

// Logs "<prefix>.<operation>:<arguments joined by '|'>" and answers from the script.
class ScriptedCalls {
public:
    ScriptedCalls(std::shared_ptr<EventLog> log, std::string prefix, std::shared_ptr<ManagerScript> script)
        : mLog(std::move(log)), mPrefix(std::move(prefix)), mScript(std::move(script)) {}
    // Logs before asking the script, so a call that is made to fail is still recorded. Arguments
    // id "r1" and text "hi" under the prefix "chatroom" give
    // "chatroom.changeChatroomSubject:r1|hi". Without arguments the line ends at the colon, as in
    // "chatroom.fetchAllChatrooms:".
    void call(const std::string& operation, const std::vector<std::string>& arguments, QVError& error) {
        std::string line = mPrefix + "." + operation + ":";
        for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "|" : "") + arguments[i];
        mLog->add(line);
        mScript->answer(operation, error);
    }
    ManagerScript& script() { return *mScript; }

private:
    std::shared_ptr<EventLog> mLog;
    std::string mPrefix;
    std::shared_ptr<ManagerScript> mScript;
};

// Lifecycle events go through mRec and operations through mCalls, but both write the prefix
// "chatroom", so one search finds them all. Operations that return a single room mostly share
// roomCall(), and the room is the one object set in the script, whatever id was asked for.
class RecordingChatroom : public QVCoreChatroomManager {
public:
    // The log is copied into both helpers; moving it into the first would leave the second with a
    // null pointer. The script is taken from the factory now, so putting another script object in
    // the factory later does not affect this manager, while changes to the same object do.
    RecordingChatroom(std::shared_ptr<EventLog> log, RecordingFactory* factory)
        : mRec(log, "chatroom"), mFactory(factory), mCalls(log, "chatroom", factory->chatroomScript) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void onConnect() override { mRec.record("onConnect" + threadSuffix()); }
    void onDisconnect(std::shared_ptr<QVError> error) override {
        mRec.record("onDisconnect:" + std::to_string(error ? error->mErrorCode : -1));
    }
    void setChatroomListUpdateCallback(ChatroomListCallback callback) override {
        // Must come before the move below, after which the callback can no longer be tested for
        // being set.
        mRec.record(callback ? "setCallback" : "clearCallback");
        mFactory->mChatroomCallback = std::move(callback);
    }
    void addListener(QVChatroomManagerListener* listener) override {
        mFactory->mChatroomListener = listener;
        mRec.record("addListener");
    }
    void removeListener(QVChatroomManagerListener* listener) override {
        // The exchange clears the slot only if it still holds this listener, in one atomic step,
        // so a late removal cannot wipe out a newer listener. It works on a local copy because a
        // failed exchange overwrites `expected` with the current value.
        QVChatroomManagerListener* expected = listener;
        mFactory->mChatroomListener.compare_exchange_strong(expected, nullptr);
        mRec.record("removeListener");
    }
    // Clears the slot without a log line, unlike removeListener().
    void clearListeners() override { mFactory->mChatroomListener = nullptr; }
    ChatroomPtr chatroomWithId(const std::string& id) override {
        // The interface offers no way to report an error here, so a failure scripted for this
        // operation has no effect on the caller.
        QVError ignored;
        mCalls.call("chatroomWithId", {id}, ignored);
        return room();
    }
    std::vector<ChatroomPtr> fetchAllChatrooms(QVError& e) override {
        mCalls.call("fetchAllChatrooms", {}, e);
        // The same room twice with a null between them, so the caller has to cope with both null
        // entries and repeats. The list comes back even when the script sets an error.
        return {room(), nullptr, room()};
    }
    ChatroomPtr createChatroom(const std::string& subject, const std::string& description, const std::string& message,
                               const QVMucSetting& setting, const Names& members, QVError& e) override {
        // Flattens the settings into the argument list. Style 1, 200 users, no confirmation and
        // one member give "chatroom.createChatroom:subject|description|message|1|200|open|[bob]".
        mCalls.call("createChatroom",
                    {subject, description, message, std::to_string(setting.style()), std::to_string(setting.maxUsers()),
                     setting.inviteNeedConfirm() ? "confirm" : "open", joined(members)},
                    e);
        return room();
    }
    void destroyChatroom(const std::string& id, QVError& e) override { mCalls.call("destroyChatroom", {id}, e); }
    ChatroomPtr changeChatroomSubject(const std::string& id, const std::string& text, QVError& e) override {
        return roomCall("changeChatroomSubject", {id, text}, e);
    }
    ChatroomPtr changeChatroomDescription(const std::string& id, const std::string& text, QVError& e) override {
        return roomCall("changeChatroomDescription", {id, text}, e);
    }
    ChatroomPtr changeChatroomExtension(const std::string& id, const std::string& text, QVError& e) override {
        return roomCall("changeChatroomExtension", {id, text}, e);
    }
    ChatroomPtr fetchChatroomSpecification(const std::string& id, QVError& e, bool members) override {
        // Logs the flag as a word, so "r1|members" and "r1|plain" tell the two kinds of fetch
        // apart.
        return roomCall("fetchChatroomSpecification", {id, members ? "members" : "plain"}, e);
    }
    std::shared_ptr<QVCursorResultRaw<std::string>> fetchChatroomMembers(const std::string& id,
                                                                         const std::string& cursor, int pageSize,
                                                                         QVError& e) override {
        mCalls.call("fetchChatroomMembers", {id, cursor, std::to_string(pageSize)}, e);
        // The names are scripted for this operation alone, but the text is the script's single
        // one, also returned by fetchChatroomAnnouncement().
        return std::make_shared<QVCursorResultRaw<std::string>>(mCalls.script().names("fetchChatroomMembers"),
                                                                mCalls.script().text());
    }
    ChatroomPtr joinChatroom(const std::string& id, QVError& e) override { return roomCall("joinChatroom", {id}, e); }
    void leaveChatroom(const std::string& id, QVError& e) override { mCalls.call("leaveChatroom", {id}, e); }
    std::shared_ptr<QVCursorResultRaw<ChatroomPtr>> fetchChatroomsWithCursor(const std::string& cursor, int size,
                                                                             QVError& e) override {
        mCalls.call("fetchChatroomsWithCursor", {cursor, std::to_string(size)}, e);
        // Null even when no error was scripted, so a caller must check the result as well as the
        // error.
        return nullptr;
    }
    std::shared_ptr<QVPageResultRaw<ChatroomPtr>> fetchChatroomsWithPage(int page, int size, QVError& e) override {
        mCalls.call("fetchChatroomsWithPage", {std::to_string(page), std::to_string(size)}, e);
        // The content and the 42 are fixed, whatever page and size were asked for; those two show
        // up only in the log.
        return std::make_shared<QVPageResultRaw<ChatroomPtr>>(std::vector<ChatroomPtr>{room(), nullptr}, 42);
    }
    ChatroomPtr joinedChatroomById(const std::string&) override { return nullptr; }
    ChatroomPtr transferChatroomOwner(const std::string& id, const std::string& owner, QVError& e) override {
        return roomCall("transferChatroomOwner", {id, owner}, e);
    }
    ChatroomPtr addChatroomAdmin(const std::string& id, const std::string& admin, QVError& e) override {
        return roomCall("addChatroomAdmin", {id, admin}, e);
    }
    ChatroomPtr removeChatroomAdmin(const std::string& id, const std::string& admin, QVError& e) override {
        return roomCall("removeChatroomAdmin", {id, admin}, e);
    }
    ChatroomPtr muteChatroomMembers(const std::string& id, const Names& members, int64_t ms, QVError& e) override {
        // Muting two members for a minute in room r1 is logged as
        // "chatroom.muteChatroomMembers:r1|[bob,carol]|60000".
        return roomCall("muteChatroomMembers", {id, joined(members), std::to_string(ms)}, e);
    }
    ChatroomPtr unmuteChatroomMembers(const std::string& id, const Names& members, QVError& e) override {
        return roomCall("unmuteChatroomMembers", {id, joined(members)}, e);
    }
    std::vector<Mute> fetchChatroomMutes(const std::string& id, int page, int size, QVError& e) override {
        mCalls.call("fetchChatroomMutes", {id, std::to_string(page), std::to_string(size)}, e);
        // There is one list of mutes for the whole script, and page and size do not cut it down.
        return mCalls.script().mutes();
    }
    ChatroomPtr removeChatroomMembers(const std::string& id, const Names& members, QVError& e) override {
        return roomCall("removeChatroomMembers", {id, joined(members)}, e);
    }
    ChatroomPtr blockChatroomMembers(const std::string& id, const Names& members, QVError& e) override {
        return roomCall("blockChatroomMembers", {id, joined(members)}, e);
    }
    ChatroomPtr unblockChatroomMembers(const std::string& id, const Names& members, QVError& e) override {
        return roomCall("unblockChatroomMembers", {id, joined(members)}, e);
    }
    Names fetchChatroomBans(const std::string& id, int page, int size, QVError& e) override {
        mCalls.call("fetchChatroomBans", {id, std::to_string(page), std::to_string(size)}, e);
        return mCalls.script().names("fetchChatroomBans");
    }
    std::string fetchChatroomAnnouncement(const std::string& id, QVError& e) override {
        mCalls.call("fetchChatroomAnnouncement", {id}, e);
        return mCalls.script().text();
    }
    ChatroomPtr updateChatroomAnnouncement(const std::string& id, const std::string& text, QVError& e) override {
        return roomCall("updateChatroomAnnouncement", {id, text}, e);
    }

private:
    // Null until the test calls setRoom() on the script, and again after clear().
    ChatroomPtr room() { return mCalls.script().room(); }
    // Returns the room even when the script sets an error, so a caller that looks only at the
    // result will miss the failure.
    ChatroomPtr roomCall(const std::string& operation, const std::vector<std::string>& arguments, QVError& e) {
        mCalls.call(operation, arguments, e);
        return room();
    }

    Recorder mRec;
    RecordingFactory* mFactory;
    ScriptedCalls mCalls;
};

// Does for contacts what the chatroom manager above does for rooms: operations are logged and then
// answered from the factory's contact script. Operations that return names share list().
class RecordingContact : public QVCoreContactManager {
public:
    RecordingContact(std::shared_ptr<EventLog> log, RecordingFactory* factory)
        : mRec(log, "contact"), mFactory(factory), mCalls(log, "contact", factory->contactScript) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) override {
        mFactory->mContactCallback = callback;
    }
    void registerContactListener(QVContactListener* listener) override {
        mFactory->mContactListener = listener;
        mRec.record("registerContactListener");
    }
    void removeContactListener(QVContactListener* listener) override {
        // Clears the slot only while it still holds this listener, again through a local copy that
        // a failed exchange may overwrite.
        QVContactListener* expected = listener;
        mFactory->mContactListener.compare_exchange_strong(expected, nullptr);
        mRec.record("removeContactListener");
    }
    Names allContacts(QVError& e) override { return list("allContacts", e); }
    Names getContactsFromServer(QVError& e) override { return list("getContactsFromServer", e); }
    Names getContactsFromDB(QVError& e) override { return list("getContactsFromDB", e); }
    void inviteContact(const std::string& user, const std::string& message, QVError& e) override {
        mCalls.call("inviteContact", {user, message}, e);
    }
    void deleteContact(const std::string& user, QVError& e, bool keep) override {
        // The flag is logged as a word: deleting bob with `keep` set gives
        // "contact.deleteContact:bob|keep".
        mCalls.call("deleteContact", {user, keep ? "keep" : "drop"}, e);
    }
    void acceptInvitation(const std::string& user, QVError& e) override { mCalls.call("acceptInvitation", {user}, e); }
    void declineInvitation(const std::string& user, QVError& e) override {
        mCalls.call("declineInvitation", {user}, e);
    }
    Names blacklist(QVError& e) override { return list("blacklist", e); }
    Names getBlackListFromServer(QVError& e) override { return list("getBlackListFromServer", e); }
    Names getBlackListFromDB(QVError& e) override { return list("getBlackListFromDB", e); }
    void saveBlackList(const Names& names, QVError& e) override { mCalls.call("saveBlackList", {joined(names)}, e); }
    void addToBlackList(const std::string& user, bool both, QVError& e) override {
        mCalls.call("addToBlackList", {user, both ? "both" : "one"}, e);
    }
    void removeFromBlackList(const std::string& user, QVError& e) override {
        mCalls.call("removeFromBlackList", {user}, e);
    }
    Names getSelfIdsOnOtherPlatform(QVError& e) override { return list("getSelfIdsOnOtherPlatform", e); }

private:
    // One operation name serves as log text, failure key and names key, so reads from the server
    // and from the database can be scripted apart. Names that were not scripted come back as an
    // empty list, and scripted names are returned even beside an error.
    Names list(const std::string& operation, QVError& e) {
        mCalls.call(operation, {}, e);
        return mCalls.script().names(operation);
    }

    Recorder mRec;
    RecordingFactory* mFactory;
    ScriptedCalls mCalls;
};

// Records lifecycle events and the two group switches. It writes its lines through the Recorder
// and asks the script itself, so it needs no ScriptedCalls.
class RecordingPush : public QVCorePushManager {
public:
    RecordingPush(std::shared_ptr<EventLog> log, std::shared_ptr<ManagerScript> script)
        : mRec(std::move(log), "push"), mScript(std::move(script)) {}
    void onInit() override { mRec.record("onInit"); }
    void onDestroy() override { mRec.record("onDestroy"); }
    // The settings operations are not part of what these tests record.
    std::shared_ptr<QVPushConfigs> getPushConfigs() override { return nullptr; }
    // Returns null and leaves the error as the caller passed it.
    std::shared_ptr<QVPushConfigs> getUserConfigsFromServer(QVError&) override { return nullptr; }
    void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs>, QVError&) override {}
    void bindUserDeviceToken(const std::string&, const std::string&, QVError&) override {}
    void updateDeviceInformation(const std::string&, const std::string&, QVError&) override {}
    // The group push switches are logged as "push.ignoreGroupPush:<id>|<flag>" and answered
    // from the factory's push script.
    void ignoreGroupPush(const std::string& id, bool ignore, QVError& e) override {
        // Logged before the script answers, so a refused switch is still visible.
        mRec.record("ignoreGroupPush:" + id + "|" + (ignore ? "ignore" : "push"));
        mScript->answer("ignoreGroupPush", e);
    }
    void ignoreGroupsPush(const std::vector<std::string>& ids, bool ignore, QVError& e) override {
        // Ids are joined without brackets here, unlike joined(): two groups give
        // "push.ignoreGroupsPush:g1,g2|ignore" and an empty list gives
        // "push.ignoreGroupsPush:|ignore".
        std::string list;
        for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i];
        mRec.record("ignoreGroupsPush:" + list + "|" + (ignore ? "ignore" : "push"));
        mScript->answer("ignoreGroupsPush", e);
    }
    void updatePushNickName(const std::string&, QVError&) override {}
    void updatePushDisplayStyle(int32_t, QVError&) override {}
    void updatePushNoDisturbing(int32_t, int32_t, int, int, QVError&) override {}

private:
    Recorder mRec;
    std::shared_ptr<ManagerScript> mScript;
};

// Records creation, start-up, shutdown and deletion; the call operations do nothing and leave
// errors untouched.
class RecordingCall : public QVCoreCallManager {
public:
    // The recorder is built before the pause, so "create.call" is logged first. If two threads
    // both created a manager, the log would show two such lines.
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
    bool isCurrentCall(const std::string&) override { return false; }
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
    // Takes a pointer to the factory's refusal flag rather than its value, so a test can switch
    // refusal on or off after the database exists. The factory must therefore outlive the
    // database.
    RecordingDatabase(std::shared_ptr<QVPathUtil> paths, std::shared_ptr<EventLog> log, const bool* refuse)
        : QVProfileDatabase(std::move(paths)), mLog(std::move(log)), mRefuse(refuse) {
        mLog->add("create.database");
    }
    bool open(const std::string& user, const std::string& uuid, bool refuse) override {
        // Either the caller or the test's flag can refuse the open. The base class is called in
        // both cases and decides the result.
        const bool ok = QVProfileDatabase::open(user, uuid, refuse || *mRefuse);
        // Written after the attempt so that it can carry the outcome: "database.open:alice" on
        // success, "database.open:alice:failed" otherwise.
        mLog->add("database.open:" + user + (ok ? "" : ":failed"));
        return ok;
    }
    void close() override {
        // Logged before the base class closes, so the line precedes anything the closing sets off.
        mLog->add("database.close");
        QVProfileDatabase::close();
    }
    // Only logs; the call is not passed on to the base class.
    void prepareForWrites() override { mLog->add("database.prepareForWrites"); }

private:
    std::shared_ptr<EventLog> mLog;
    const bool* mRefuse;
};

}  // namespace

std::shared_ptr<QVDatabaseInterface> RecordingFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    // The factory keeps a pointer to the newest database, so a test can reach the same object the
    // client uses.
    mDatabase = std::make_shared<RecordingDatabase>(std::move(pathUtil), mLog, &mRefuseDatabase);
    return mDatabase;
}

std::unique_ptr<QVCoreChatManager> RecordingFactory::createChatManager(std::shared_ptr<QVConfigManager>,
                                                                       std::shared_ptr<QVSessionManager>) {
    auto chat = std::make_unique<RecordingChat>(mLog, this);
    // Taken before ownership moves to the caller. The factory's pointer does not keep the manager
    // alive, so it may be used only while the client still holds it.
    mChat = chat.get();
    return chat;
}

std::unique_ptr<QVCoreGroupManager> RecordingFactory::createGroupManager(std::shared_ptr<QVConfigManager>,
                                                                         std::shared_ptr<QVSessionManager>,
                                                                         QVCoreChatManager*) {
    // The manager keeps a plain pointer to this factory and writes to it when listeners or
    // callbacks change, so the factory must outlive it.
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
    // Gets only the log and the script, as it has nothing to hand back to the factory.
    return std::make_unique<RecordingPush>(mLog, pushScript);
}

std::unique_ptr<QVCoreCallManager> RecordingFactory::createCallManager(std::shared_ptr<QVSessionManager>,
                                                                       std::shared_ptr<QVConfigManager>) {
    return std::make_unique<RecordingCall>(mLog);
}

// Returns the function by value, so the caller can invoke it without holding on to the factory's
// slot. It is empty when no callback is set.
std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)> RecordingFactory::chatroomCallback() const {
    return mChatroomCallback;
}

// --- ManagerScript ---

void ManagerScript::fail(const std::string& operation, int code, const std::string& text) {
    std::lock_guard<std::mutex> g(mMutex);
    // Stays in force for each later call of the operation until clear(), and a second fail() for
    // the same operation replaces the first.
    mFailures[operation] = {code, text};
}

void ManagerScript::setNames(const std::string& operation, std::vector<std::string> names) {
    // The setters and readers lock the same mutex, because a test may change the script while
    // client threads are asking it for answers.
    std::lock_guard<std::mutex> g(mMutex);
    mNames[operation] = std::move(names);
}

void ManagerScript::setMutes(std::vector<std::pair<std::string, int64_t>> mutes) {
    std::lock_guard<std::mutex> g(mMutex);
    mMutes = std::move(mutes);
}

void ManagerScript::setRoom(std::shared_ptr<QVChatroom> room) {
    // One room answers for all operations, and the caller and the script share the same object.
    std::lock_guard<std::mutex> g(mMutex);
    mRoom = std::move(room);
}

void ManagerScript::setText(std::string text) {
    std::lock_guard<std::mutex> g(mMutex);
    mText = std::move(text);
}

void ManagerScript::clear() {
    // The lock is held across all the resets, so a single read never meets a half-cleared script.
    // An operation that reads twice, once for the error and once for the value, can still fall on
    // both sides of a clear().
    std::lock_guard<std::mutex> g(mMutex);
    mFailures.clear();
    mNames.clear();
    mMutes.clear();
    mRoom.reset();
    mText.clear();
}

// Writes to the error only when a failure is scripted; otherwise it keeps whatever the caller put
// there, so success is not signalled by a reset.
void ManagerScript::answer(const std::string& operation, QVError& error) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mFailures.find(operation);
    if (it == mFailures.end()) return;
    error = QVError(it->second.first, it->second.second);
}

// Looks up with find() rather than operator[], which would add an entry and is not allowed on a
// const map.
std::vector<std::string> ManagerScript::names(const std::string& operation) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mNames.find(operation);
    return it == mNames.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::pair<std::string, int64_t>> ManagerScript::mutes() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mMutes;
}

std::shared_ptr<QVChatroom> ManagerScript::room() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRoom;
}

std::string ManagerScript::text() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mText;
}

// --- RecordingConnectionListener ---

void RecordingConnectionListener::onConnect() { mLog->add(mPrefix + "connect" + threadSuffix()); }

// Gives for example "disconnect:-1@name" for a null error, after the listener's own prefix. The
// prefix lets several listeners share one log and still be told apart.
void RecordingConnectionListener::onDisconnect(std::shared_ptr<QVError> error) {
    mLog->add(mPrefix + "disconnect:" + std::to_string(error ? error->mErrorCode : -1) + threadSuffix());
}

void RecordingConnectionListener::onPong() { mLog->add(mPrefix + "pong" + threadSuffix()); }

// --- LogLines ---

LogLines::LogLines() { QVLog::getInstance()->addLogCallback(this); }

// The log was given a plain pointer to this object, so it has to be taken back before the object
// goes away.
LogLines::~LogLines() { QVLog::getInstance()->removeLogCallback(this); }

// Lines may arrive from another thread than the one that counts them, hence the lock.
void LogLines::onLogLine(const std::string& line) {
    std::lock_guard<std::mutex> g(mMutex);
    mLines.push_back(line);
}

int LogLines::count(const std::string& text) {
    // A generous bound: the time scale of a test shortens it.
    QVLog::getInstance()->flush(1000000);
    // Taken only after the flush, since onLogLine() needs the same mutex to store lines that the
    // flush delivers.
    std::lock_guard<std::mutex> g(mMutex);
    int n = 0;
    for (const auto& line : mLines) {
        // Counts lines, not occurrences: a line that contains the text twice adds one.
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// --- CoreTestEnv ---

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Escapes the characters that would end or break the string: a"b becomes "a\"b", outer
        // quotes included. Other bytes are copied unchanged, so UTF-8 text passes through as it
        // is.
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

// Sets up everything except the client, so a test can still change the configuration, the served
// document or the scripts before start().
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
    // Only ServerList mode is pointed at the fake list service. In the other modes a lookup hits
    // the closed port.
    endpoints.serverListHost = mode == Mode::ServerList ? list.hostPort() : nowhere;
    endpoints.serverListFallbackAddress = nowhere;
    endpoints.tcpResolverAddress = "127.0.0.1";
    endpoints.tcpResolverPort = closed.port();
    endpoints.tcpResolverFixedAddress1 = "127.0.0.1";
    endpoints.tcpResolverFixedAddress2 = "127.0.0.1";
    // The record is assigned as a whole, after its fields are filled in.
    configs->privateConfigs()->serviceEndpoints = endpoints;

    // Turns the server lookup off and names the chat and REST fakes directly, so the client can
    // connect without a list document.
    if (mode == Mode::Private) {
        configs->privateConfigs()->enableDnsConfig = false;
        configs->privateConfigs()->chatServer = "127.0.0.1";
        configs->privateConfigs()->chatPort = chat.port();
        configs->privateConfigs()->restServer = "http://127.0.0.1:" + std::to_string(rest.port());
    }
    // Done in each mode, although only ServerList mode directs the client to the service that
    // holds the document.
    serveDocument();

    // Two accounts, so that a test can log in as one user and then as another.
    rest.addAccount("alice", "secret");
    rest.addAccount("bob", "hunter2");
    // Payload encryption with the chat server's own key.
    rest.setSecurity(R"({"public_key":)" + jsonString(chat.publicKey()) + R"(,"app_security_enabled":true})");
}

CoreTestEnv::~CoreTestEnv() {
    // Released first, while the fake servers, the configuration and the log are still there for
    // whatever the client and its managers do as they shut down.
    client.reset();
}

// Publishes a new document in place of the earlier one. With `imCopies` at 3 the same chat address
// is listed three times, and at 0 the "redud-im" section is written with an empty host list. The
// value must not be negative, since it is converted to an unsigned size.
void CoreTestEnv::serveDocument(int imCopies, const std::string& extraMembers) {
    ServerDoc doc;
    doc.im = loopbackHosts(std::vector<int>(static_cast<size_t>(imCopies), chat.port()));
    doc.rest = loopbackHosts({rest.port()});
    doc.extraMembers = extraMembers;
    list.setDocument(doc.json());
}

// On a second call the new client is created before this environment lets go of the old one, so
// the two overlap; reset `client` first if they must not.
void CoreTestEnv::start() { client = QVChatClient::create(configs, factory); }

// Needs start() beforehand, as `client` is not set until then.
std::shared_ptr<QVError> CoreTestEnv::login(const std::string& user, const std::string& password) {
    return client->login(user, password);
}

// Polls about every 5 ms on the calling thread, for states that do not announce themselves through
// the log. The condition runs many times, so it should have no side effects, and it must do its
// own locking for data shared with other threads.
bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    // The steady clock keeps the time limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. With a timeout of 0 it is the only check.
    return condition();
}

// Posts a marker task to each queue and waits for it to run, so tasks queued earlier are done if
// the queue runs them in order. Call it from a test thread: blocking a queue's own thread could
// keep the marker from running.
void drainSessionQueues(QVSessionManager& session) {
    std::promise<void> connection;
    // The connection queue comes first because its tasks may post callbacks, which the second wait
    // then covers. Work that a callback posts back to the connection queue is not waited for.
    // Capturing the promise by reference is fine, as the function does not return before the task
    // has set it.
    session.runOnConnectionQueue([&] { connection.set_value(); });
    connection.get_future().wait();
    std::promise<void> callbacks;
    session.callbackThread()->executeTask([&] { callbacks.set_value(); });
    callbacks.get_future().wait();
}

}  // namespace quorvel::test
