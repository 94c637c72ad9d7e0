#pragma once
// QVContactManager: the application's manager of contacts, friend requests, the blacklist and the
// user's own ids on other platforms. A thin blocking layer over the core contact manager: each
// operation checks the login state (and the user name), makes one core call and turns the core's
// error into a QVError. Completion forms run on the global queue and complete on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ContactManager/QVContactManagerDelegate.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"

// The fan-out behind the delegates (inside the library).
template <class Delegate>
class QVMulticastDelegate;

namespace qvsdk {
struct QVClientView;
class QVContactManagerListener;
}
namespace quorvel {
class QVContactManagerInterface;
class QVError;
}  // namespace quorvel

// What the client object hands out as its contact manager.
class QV_EXPORT IQVContactManager {
public:
    using Names = std::vector<std::string>;
    using ErrorOut = std::shared_ptr<QVError>*;
    // (list, or none on failure; error or null)
    using ListCompletion = std::function<void(std::optional<Names>, std::shared_ptr<QVError>)>;
    // (user name exactly as passed; error or null)
    using NameCompletion = std::function<void(std::string, std::shared_ptr<QVError>)>;
    using IdsCompletion = std::function<void(Names, std::shared_ptr<QVError>)>;
    using SuccessNames = std::function<void(Names)>;
    using Success = std::function<void()>;
    using Failure = std::function<void(std::shared_ptr<QVError>)>;

    virtual ~IQVContactManager() = default;

    // --- delegates ---
    virtual void addDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr delegateQueue) = 0;
    virtual void removeDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate) = 0;

    // --- synchronous ---
    // Cached contacts; none when not logged in.
    virtual std::optional<Names> getContacts() = 0;
    // Empty (never none) on failure.
    virtual Names getContactsFromServerWithError(ErrorOut error = nullptr) = 0;
    virtual std::shared_ptr<QVError> addContact(const std::string& aUsername, const std::string& aMessage) = 0;
    virtual std::shared_ptr<QVError> deleteContactIsDeleteConversation(const std::string& aUsername,
                                                                       bool aIsDeleteConversation) = 0;
    virtual std::optional<Names> getBlackList() = 0;
    // None on failure.
    virtual std::optional<Names> getBlackListFromServerWithError(ErrorOut error = nullptr) = 0;
    virtual std::shared_ptr<QVError> addUserToBlackListRelationshipBoth(const std::string& aUsername,
                                                                        bool aBoth) = 0;
    virtual std::shared_ptr<QVError> removeUserFromBlackList(const std::string& aUsername) = 0;
    virtual std::shared_ptr<QVError> acceptInvitationForUsername(const std::string& aUsername) = 0;
    virtual std::shared_ptr<QVError> declineInvitationForUsername(const std::string& aUsername) = 0;
    virtual Names getSelfIdsOnOtherPlatformWithError(ErrorOut error = nullptr) = 0;

    // --- completion forms ---
    virtual void getContactsFromServerWithCompletion(ListCompletion completion) = 0;
    virtual void getBlackListFromServerWithCompletion(ListCompletion completion) = 0;
    virtual void addContact(const std::string& aUsername, const std::string& aMessage, NameCompletion completion) = 0;
    virtual void deleteContact(const std::string& aUsername, bool aIsDeleteConversation,
                               NameCompletion completion) = 0;
    virtual void approveFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) = 0;
    virtual void declineFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) = 0;
    virtual void addUserToBlackListCompletion(const std::string& aUsername, NameCompletion completion) = 0;
    virtual void removeUserFromBlackList(const std::string& aUsername, NameCompletion completion) = 0;
    virtual void getSelfIdsOnOtherPlatformWithCompletion(IdsCompletion completion) = 0;

    // --- older names ---
    // The stored lists; none when not logged in.
    [[deprecated]] virtual std::optional<Names> getContactsFromDB() = 0;
    [[deprecated]] virtual std::optional<Names> getBlackListFromDB() = 0;
    // Deletes the contact and the conversation with the user.
    [[deprecated]] virtual std::shared_ptr<QVError> deleteContact(const std::string& aUsername) = 0;
    [[deprecated]] virtual void deleteContactCompletion(const std::string& aUsername, NameCompletion completion) = 0;
    [[deprecated]] virtual void asyncAddUserToBlackList(const std::string& aUsername, bool aBoth, Success success,
                                                        Failure failure) = 0;
    [[deprecated]] void addDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate) {
        addDelegate(delegate, nullptr);
    }
    [[deprecated]] void asyncGetContactsFromServer(SuccessNames success, Failure failure) {
        getContactsFromServerWithCompletion(listAdapter(std::move(success), std::move(failure)));
    }
    [[deprecated]] void asyncGetBlackListFromServer(SuccessNames success, Failure failure) {
        getBlackListFromServerWithCompletion(listAdapter(std::move(success), std::move(failure)));
    }
    [[deprecated]] void asyncAddContact(const std::string& aUsername, const std::string& aMessage, Success success,
                                        Failure failure) {
        addContact(aUsername, aMessage, nameAdapter(std::move(success), std::move(failure)));
    }
    [[deprecated]] void asyncDeleteContact(const std::string& aUsername, Success success, Failure failure) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        deleteContactCompletion(aUsername, nameAdapter(std::move(success), std::move(failure)));
#pragma GCC diagnostic pop
    }
    [[deprecated]] void asyncRemoveUserFromBlackList(const std::string& aUsername, Success success, Failure failure) {
        removeUserFromBlackList(aUsername, nameAdapter(std::move(success), std::move(failure)));
    }
    [[deprecated]] void asyncAcceptInvitationForUsername(const std::string& aUsername, Success success,
                                                         Failure failure) {
        approveFriendRequestFromUser(aUsername, nameAdapter(std::move(success), std::move(failure)));
    }
    [[deprecated]] void asyncDeclineInvitationForUsername(const std::string& aUsername, Success success,
                                                          Failure failure) {
        declineFriendRequestFromUser(aUsername, nameAdapter(std::move(success), std::move(failure)));
    }

protected:
    // The one adapter of the older success/failure forms: failure with the error, else success.
    static ListCompletion listAdapter(SuccessNames success, Failure failure) {
        return [success = std::move(success), failure = std::move(failure)](std::optional<Names> list,
                                                                            std::shared_ptr<QVError> error) {
            if (error) {
                if (failure) failure(error);
            } else if (success) {
                success(list ? std::move(*list) : Names());
            }
        };
    }
    static NameCompletion nameAdapter(Success success, Failure failure) {
        return [success = std::move(success), failure = std::move(failure)](const std::string&,
                                                                            std::shared_ptr<QVError> error) {
            if (error) {
                if (failure) failure(error);
            } else if (success) {
                success();
            }
        };
    }
};

class QV_EXPORT QVContactManager : public QVManager,
                                   public IQVContactManager,
                                   public std::enable_shared_from_this<QVContactManager> {
public:
    ~QVContactManager() override;
    // Unregisters the event bridge from the core (it stays alive for later delegate calls).
    void removeContactListener();
    // Null until the first delegate was added.
    std::shared_ptr<QVMulticastDelegate<QVContactManagerDelegate>> delegates() const;

    using IQVContactManager::addDelegate;
    using IQVContactManager::deleteContact;
    using IQVContactManager::removeUserFromBlackList;
    using IQVContactManager::addContact;

    void addDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr delegateQueue) override;
    void removeDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate) override;

    std::optional<Names> getContacts() override;
    Names getContactsFromServerWithError(ErrorOut error = nullptr) override;
    std::shared_ptr<QVError> addContact(const std::string& aUsername, const std::string& aMessage) override;
    std::shared_ptr<QVError> deleteContactIsDeleteConversation(const std::string& aUsername,
                                                               bool aIsDeleteConversation) override;
    std::optional<Names> getBlackList() override;
    std::optional<Names> getBlackListFromServerWithError(ErrorOut error = nullptr) override;
    std::shared_ptr<QVError> addUserToBlackListRelationshipBoth(const std::string& aUsername, bool aBoth) override;
    std::shared_ptr<QVError> removeUserFromBlackList(const std::string& aUsername) override;
    std::shared_ptr<QVError> acceptInvitationForUsername(const std::string& aUsername) override;
    std::shared_ptr<QVError> declineInvitationForUsername(const std::string& aUsername) override;
    Names getSelfIdsOnOtherPlatformWithError(ErrorOut error = nullptr) override;

    void getContactsFromServerWithCompletion(ListCompletion completion) override;
    void getBlackListFromServerWithCompletion(ListCompletion completion) override;
    void addContact(const std::string& aUsername, const std::string& aMessage, NameCompletion completion) override;
    void deleteContact(const std::string& aUsername, bool aIsDeleteConversation, NameCompletion completion) override;
    void approveFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) override;
    void declineFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) override;
    void addUserToBlackListCompletion(const std::string& aUsername, NameCompletion completion) override;
    void removeUserFromBlackList(const std::string& aUsername, NameCompletion completion) override;
    void getSelfIdsOnOtherPlatformWithCompletion(IdsCompletion completion) override;

    [[deprecated]] std::optional<Names> getContactsFromDB() override;
    [[deprecated]] std::optional<Names> getBlackListFromDB() override;
    [[deprecated]] std::shared_ptr<QVError> deleteContact(const std::string& aUsername) override;
    [[deprecated]] void deleteContactCompletion(const std::string& aUsername, NameCompletion completion) override;
    [[deprecated]] void asyncAddUserToBlackList(const std::string& aUsername, bool aBoth, Success success,
                                                Failure failure) override;

private:
    // Made by the client object (qvsdk::QVManagerSeam) over its core client: creates the event
    // bridge and registers it with the core manager.
    friend class qvsdk::QVManagerSeam;
    QVContactManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    // What the client object that made this manager tells of itself.
    std::shared_ptr<const qvsdk::QVClientView> _clientView;
    using NameRequest =
        std::function<void(quorvel::QVContactManagerInterface&, const std::string&, quorvel::QVError&)>;

    // The synchronous name operation: login, trimmed name, one core call, the error as is.
    std::shared_ptr<QVError> nameOperation(const std::string& aUsername, const NameRequest& request);
    // A cached list: none when not logged in; the core error is not looked at.
    std::optional<Names> cachedList(Names (quorvel::QVContactManagerInterface::*read)(quorvel::QVError&));
    // The completion form of a server list: nothing at all without a completion.
    void handleContactsRequest(Names (quorvel::QVContactManagerInterface::*read)(quorvel::QVError&),
                               ListCompletion completion);
    // The completion form of a name operation: no checks of its own; the core runs also without a
    // completion, which gets the name as passed.
    void handleContact(const std::string& aUsername, NameRequest request, NameCompletion completion);
    quorvel::QVContactManagerInterface* core() const;

    std::unique_ptr<qvsdk::QVContactManagerListener> contactListener_;
};
