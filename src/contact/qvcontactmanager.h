#pragma once
// The contact manager: the logged-in user's contact list and blacklist.
//
// Reads come from two caches of user names (filled from the per-user database on first use) or
// from the REST server (the roster with its version, the blacklist), which also refill the
// database and the caches. Changes go out as roster operations over the chat link; the caller
// blocks until the server confirms them (the answer to the item for invitations and declines, the
// roster event for the others) or kRosterWaitMs pass. The cache and database effects of a change
// come with its roster event.
//
// Received traffic (qvcontactmanager_events.cpp): answers to the roster items on the connection
// worker; roster events, queued to the session's callback thread and applied there in arrival
// order; operations made on the user's other devices, applied on the connection worker and
// reported through the multi-device callback on the callback thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/handlers.h"
#include "src/contact/qvcontactlistenerhandler.h"
#include "src/contact/qvrosterwaits.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvsessiontoken.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

namespace protocol {
class ChatClient;
class JID;
class SyncDL;
}  // namespace protocol

class QVConfigManager;
class QVDatabase;
class QVSessionManager;

class QVContactManager : public QVCoreContactManager,
                         public protocol::RosterEventHandler,
                         public protocol::SyncTrackHandler,
                         public protocol::MultiDevicesEventHandler {
public:
    // Report codes of the operations made on the user's other devices.
    enum MultiDevicesCode : int {
        MULTI_DEVICES_UNKNOWN = -1,
        MULTI_DEVICES_CONTACT_REMOVE = 2,
        MULTI_DEVICES_CONTACT_ACCEPT = 3,
        MULTI_DEVICES_CONTACT_DECLINE = 4,
        MULTI_DEVICES_CONTACT_BAN = 5,
        MULTI_DEVICES_CONTACT_ALLOW = 6,
    };

    // `chatClient` is the session manager's owner of the protocol session; the manager registers
    // its roster and multi-device handlers there and removes them when it goes.
    QVContactManager(std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
                     std::shared_ptr<QVDatabase> database, QVChatManagerInterface* chatManager,
                     std::shared_ptr<QVSessionManager> sessionManager);
    ~QVContactManager() override;
    QVContactManager(const QVContactManager&) = delete;
    QVContactManager& operator=(const QVContactManager&) = delete;

    // --- QVContactManagerInterface ---
    void registerContactListener(QVContactListener* listener) override;
    void removeContactListener(QVContactListener* listener) override;
    Names allContacts(QVError& error) override;
    Names getContactsFromServer(QVError& error) override;
    Names getContactsFromDB(QVError& error) override;
    void inviteContact(const std::string& user, const std::string& message, QVError& error) override;
    void deleteContact(const std::string& user, QVError& error, bool keepConversation) override;
    void acceptInvitation(const std::string& user, QVError& error) override;
    void declineInvitation(const std::string& user, QVError& error) override;
    Names blacklist(QVError& error) override;
    Names getBlackListFromServer(QVError& error) override;
    Names getBlackListFromDB(QVError& error) override;
    void saveBlackList(const Names& names, QVError& error) override;
    void addToBlackList(const std::string& user, bool both, QVError& error) override;
    void removeFromBlackList(const std::string& user, QVError& error) override;
    Names getSelfIdsOnOtherPlatform(QVError& error) override;

    // --- life cycle ---
    void onLoginBegin() override;
    void onInit() override;
    // Logout: both caches emptied and unloaded; changes still waiting end with 301.
    void onDestroy() override;
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) override;

    // --- received traffic ---
    bool handleSync(const protocol::SyncDL& answer) override;
    bool handleSync(const protocol::SyncDL& answer, int tag) override;
    bool handleRosterEvent(protocol::RosterOperation operation, const protocol::JID& from, std::string reason,
                           std::string version) override;
    bool handleMultiDevicesContactEvent(protocol::RosterOperation operation, const std::string& user,
                                        const std::string& version) override;
    bool handleMultiDevicesGroupEvent(protocol::MUCBody::Operation operation, const std::string& groupId,
                                      const std::vector<protocol::JID*>& targets, bool isChatroom) override;

    // The user is logged in and the chat link is up (else 201 or 300 in `error`).
    bool handleError(QVError& error);

    // Waits filed and not yet ended (tests and diagnostics).
    size_t pendingWaits() { return mWaits.count(); }

private:
    // A roster fetch or a blacklist fetch.
    struct Fetch;

    // Applies one roster event (callback thread).
    void doHandleRosterEvent(protocol::RosterOperation operation, const std::string& user, std::string reason,
                             const std::string& version);
    // Sends ACCEPT without waiting (callback thread); an acceptance that cannot be sent is
    // reported as the request it answered.
    void autoAcceptInvitation(const std::string& user, const std::string& reason);
    // The server's answer to an automatic acceptance (connection worker): a refusal is reported
    // as the request it answered. False when `metaId` is not one of them.
    bool handleAutoAcceptAnswer(unsigned long long metaId, int code);
    // Tells the listeners of a request the library could not accept for the user, unless the user
    // is a contact by now (callback thread).
    void reportUnacceptedInvitation(const std::string& user, std::string reason);
    // Automatic acceptances of an ended session are not answered in the next one.
    void forgetAutoAccepts();
    // Sends one roster operation and waits for its confirmation: 0, or 301 in `error`.
    void rosterOperation(protocol::RosterOperation operation, const Names& users, const std::string& reason,
                         bool both, QVError& error);
    // Runs the request of a fetch with its retry; true with the answer text on a 2xx.
    bool runFetch(Fetch& fetch, std::string& answer, QVError& error);
    std::vector<protocol::JID> targets(const Names& users) const;
    bool contactCached(const std::string& user) const;
    void reportMultiDevices(int code, const std::string& user, const std::string& version);
    // Runs `work` on the session's callback thread while the manager lives; false without one.
    bool postToCallbackThread(std::function<void()> work);

    const int64_t mRosterWaitMs;
    std::unique_ptr<protocol::ChatClient>& mChatClient;
    QVRosterWaits mWaits;
    std::unique_ptr<ContactListenerHandler> mListeners;
    std::shared_ptr<QVConfigManager> mConfigManager;
    std::shared_ptr<QVDatabase> mDatabase;
    QVChatManagerInterface* mChatManager;
    std::shared_ptr<QVSessionManager> mSessionManager;
    QVVector<std::string> mContacts;
    QVVector<std::string> mBlacklist;
    std::atomic<bool> mContactsLoaded{false};
    std::atomic<bool> mBlacklistLoaded{false};
    std::recursive_mutex mCallbackMutex;
    QVMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
    // Shared with the queued tasks: a task runs only while the manager lives, and the manager's
    // destruction waits for a task that is running.
    struct Lifetime {
        std::recursive_mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Lifetime> mLifetime;
    // The session of the core client's token: late answers and queued events of an ended session
    // are dropped.
    QVSessionGate mGate;
    // Automatic acceptances sent and not yet answered, by item id: the request they answer and
    // the session they were sent in. Emptied when a login begins or ends; one older than the
    // link keeps an answer's entry is dropped at the next one.
    struct AutoAccept {
        std::string user;
        std::string reason;
        QVSessionGate::Ticket ticket;
        int64_t sentMs = 0;
    };
    std::mutex mAutoAcceptsMutex;
    std::map<unsigned long long, AutoAccept> mAutoAccepts;
};

}  // namespace quorvel
