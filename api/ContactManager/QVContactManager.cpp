/*
 * Carries out the application's contact and blacklist requests against the core contact manager,
 * in a blocking and a completion form. Most requests are small lambdas or member pointers handed
 * to shared helpers, which deal with the start-up login, a missing core manager and the error
 * conversion. The blocking name operations check login and name themselves, while the completion
 * forms leave both to the core and deliver their result on the main queue. Delegate events take a
 * separate path through the listener bridge, which the constructor registers and
 * removeContactListener must unregister while the core client still exists.
 */
#include "api/Helper/QVWaitingTask.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "api/ContactManager/QVContactManager.h"

#include "api/ContactManager/QVContactManagerListener.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/core/qvchatclient.h"
#include "src/runtime/qverror.h"

// The older forms are defined here; only their callers are warned.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using quorvel::QVContactManagerInterface;
using quorvel::platform::DispatchQueue;

namespace {

// Reported by the blocking forms when the user is not logged in, and by both forms when there is
// no core contact manager to ask.
constexpr int kNotLoggedIn = 201;
constexpr const char* kNotLoggedInText = "User not login";
// Produced only by nameOperation; the completion forms pass even an empty trimmed name on to the
// core.
constexpr int kIllegalName = 101;
constexpr const char* kIllegalNameText = "User name is illegal.";

std::shared_ptr<QVError> notLoggedIn() { return QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn); }

// The core's code and text unchanged (the synchronous forms' rule).
std::shared_ptr<QVError> asIs(const quorvel::QVError& error) {
    // A null result stands for success, and callers test the returned pointer for just that.
    if (error.mErrorCode == quorvel::QVError::EM_NO_ERROR) return nullptr;
    return QVError::errorWithDescription(QVStringUtil::stdToNSString(error.mDescription), error.mErrorCode);
}

// Gives one result per core name in the same order; nothing is filtered or merged.
std::vector<std::string> convert(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(QVStringUtil::stdToNSString(name));
    return out;
}

// The output pointer may be null, as it is by default in the public methods. A null error is
// stored too, so a success clears what an earlier call left in the caller's variable.
void setError(std::shared_ptr<QVError>* out, std::shared_ptr<QVError> error) {
    if (out) *out = std::move(error);
}

}  // namespace

QVContactManager::QVContactManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)), contactListener_(std::make_unique<qvsdk::QVContactManagerListener>()) {
    // The bridge is bound to its session before it is registered, so no event from the core can
    // reach it unbound.
    contactListener_->bindToSession(qvsdk::coreSessionSource(client));
    // The core gets a raw pointer while this object keeps ownership, so the registration must end
    // before contactListener_ is destroyed.
    if (auto* contacts = core()) contacts->registerContactListener(contactListener_.get());
}

// The core client may be gone by now: the client object unregisters the bridge first
// (removeContactListener), before it releases the core client.
QVContactManager::~QVContactManager() = default;

// Asked anew for each operation and not cached; callers must handle null, which comes back when
// there is no client or the client has no contact manager.
QVContactManagerInterface* QVContactManager::core() const { return client_ ? client_->getContactManager() : nullptr; }

void QVContactManager::removeContactListener() {
    if (!contactListener_) return;
    // Only the registration ends here. The bridge is not reset, because delegates, addDelegate and
    // removeDelegate use it without a null check.
    if (auto* contacts = core()) contacts->removeContactListener(contactListener_.get());
}

std::shared_ptr<QVMulticastDelegate<QVContactManagerDelegate>> QVContactManager::delegates() const {
    return contactListener_->multicastDelegate();
}

// A null delegate is ignored. The queue may be null: the older one-argument form passes nullptr
// and it is handed on as it is.
void QVContactManager::addDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate,
                                   quorvel::platform::DispatchQueuePtr delegateQueue) {
    if (!delegate) return;
    contactListener_->addDelegate(delegate, std::move(delegateQueue));
}

void QVContactManager::removeDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate) {
    if (!delegate) return;
    contactListener_->removeDelegate(delegate);
}

// --- synchronous ---

// A blocking form made while the automatic login of start-up runs (the user reads as logged in
// before the core has a login) waits for that login, and fails with the error that ended it.

std::shared_ptr<QVError> QVContactManager::nameOperation(const std::string& aUsername, const NameRequest& request) {
    // The order of the checks decides which error is reported: first the one that ended the login,
    // then the login state, then the name. A logged-out user who passes an empty name gets 201 and
    // not 101.
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) return ended;
    if (!_isLoggedIn()) return notLoggedIn();
    const std::string name = QVStringUtil::trimWhiteSpace(aUsername);
    // A name of nothing but spaces is empty after trimming and ends here with 101, before the core
    // is asked.
    if (name.empty()) return QVError::errorWithDescription(kIllegalNameText, kIllegalName);
    auto* contacts = core();
    if (!contacts) return notLoggedIn();
    quorvel::QVError error;
    // Runs once, on the calling thread and before this method returns, which is why the callers'
    // lambdas may capture their arguments by reference.
    request(*contacts, name, error);
    return asIs(error);
}

std::optional<IQVContactManager::Names> QVContactManager::cachedList(
    Names (QVContactManagerInterface::*read)(quorvel::QVError&)) {
    // These forms have no error output, so a failed login looks the same to the caller as being
    // logged out: no list.
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return std::nullopt;
    auto* contacts = core();
    if (!_isLoggedIn() || !contacts) return std::nullopt;
    // Needed only for the call's signature. A list without names therefore means the read was
    // made, while a missing list means it was not.
    quorvel::QVError error;
    return convert((contacts->*read)(error));
}

std::optional<IQVContactManager::Names> QVContactManager::getContacts() {
    return cachedList(&QVContactManagerInterface::allContacts);
}

// Differs from getContacts only in the core read it selects; the login rules are the same.
std::optional<IQVContactManager::Names> QVContactManager::getContactsFromDB() {
    return cachedList(&QVContactManagerInterface::getContactsFromDB);
}

std::optional<IQVContactManager::Names> QVContactManager::getBlackList() {
    return cachedList(&QVContactManagerInterface::blacklist);
}

std::optional<IQVContactManager::Names> QVContactManager::getBlackListFromDB() {
    return cachedList(&QVContactManagerInterface::getBlackListFromDB);
}

// Writes the error on every path, null on success. As a failure also returns an empty list, only
// the error tells it from a user without contacts.
IQVContactManager::Names QVContactManager::getContactsFromServerWithError(ErrorOut error) {
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        setError(error, ended);
        return {};
    }
    auto* contacts = core();
    if (!_isLoggedIn() || !contacts) {
        setError(error, notLoggedIn());
        return {};
    }
    quorvel::QVError coreError;
    Names names = contacts->getContactsFromServer(coreError);
    auto result = asIs(coreError);
    // Stored by copy, because result is still needed below to choose what is returned.
    setError(error, result);
    // On failure the list stays empty, whatever the core left in it.
    return result ? Names() : convert(names);
}

// Follows the same steps as the contact list but returns no value on failure, so an empty
// blacklist and a failed request differ even when the caller passes no error pointer.
std::optional<IQVContactManager::Names> QVContactManager::getBlackListFromServerWithError(ErrorOut error) {
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        setError(error, ended);
        return std::nullopt;
    }
    auto* contacts = core();
    if (!_isLoggedIn() || !contacts) {
        setError(error, notLoggedIn());
        return std::nullopt;
    }
    quorvel::QVError coreError;
    Names names = contacts->getBlackListFromServer(coreError);
    auto result = asIs(coreError);
    setError(error, result);
    if (result) return std::nullopt;
    return convert(names);
}

std::shared_ptr<QVError> QVContactManager::addContact(const std::string& aUsername, const std::string& aMessage) {
    return nameOperation(aUsername, [&](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        c.inviteContact(name, aMessage, e);
    });
}

std::shared_ptr<QVError> QVContactManager::deleteContactIsDeleteConversation(const std::string& aUsername,
                                                                             bool aIsDeleteConversation) {
    return nameOperation(aUsername, [&](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        // The core's last argument says whether to keep the conversation, the reverse of
        // aIsDeleteConversation: true here becomes false there.
        c.deleteContact(name, e, !aIsDeleteConversation);
    });
}

std::shared_ptr<QVError> QVContactManager::deleteContact(const std::string& aUsername) {
    return deleteContactIsDeleteConversation(aUsername, true);
}

std::shared_ptr<QVError> QVContactManager::addUserToBlackListRelationshipBoth(const std::string& aUsername,
                                                                              bool aBoth) {
    return nameOperation(aUsername, [&](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        c.addToBlackList(name, aBoth, e);
    });
}

std::shared_ptr<QVError> QVContactManager::removeUserFromBlackList(const std::string& aUsername) {
    return nameOperation(aUsername, [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        c.removeFromBlackList(name, e);
    });
}

std::shared_ptr<QVError> QVContactManager::acceptInvitationForUsername(const std::string& aUsername) {
    return nameOperation(aUsername, [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        c.acceptInvitation(name, e);
    });
}

std::shared_ptr<QVError> QVContactManager::declineInvitationForUsername(const std::string& aUsername) {
    return nameOperation(aUsername, [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
        c.declineInvitation(name, e);
    });
}

// Makes no login check of its own beyond the wait, and converts the error with errorWithCoreError
// instead of asIs. Ids the core filled in are returned even when it also reports an error.
IQVContactManager::Names QVContactManager::getSelfIdsOnOtherPlatformWithError(ErrorOut error) {
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        setError(error, ended);
        return {};
    }
    quorvel::QVError coreError;
    Names ids;
    if (auto* contacts = core()) ids = contacts->getSelfIdsOnOtherPlatform(coreError);
    setError(error, qvsdk::errorWithCoreError(&coreError));
    return convert(ids);
}

// --- completion forms ---
// Made while the automatic login of start-up runs, they are held until that login has returned,
// and end with the error that ended it when it did not.

void QVContactManager::handleContactsRequest(Names (QVContactManagerInterface::*read)(quorvel::QVError&),
                                             ListCompletion completion) {
    // Without a receiver the list would be thrown away, so no request is made. handleContact goes
    // on in this case, because its operations change something.
    if (!completion) return;
    // The strong reference keeps the manager alive until the held request has run.
    // shared_from_this requires that a shared_ptr already owns the manager.
    auto self = shared_from_this();
    qvsdk::QVManagerSeam::whenLoginReturned(*this, [self, read, completion = std::move(completion)](
                                                       std::shared_ptr<QVError> ended) {
        if (ended) {
            DispatchQueue::main()->async([completion, ended] { completion(std::nullopt, ended); });
            return;
        }
        quorvel::QVError coreError;
        Names names;
        // Looked up after the login has returned and not when the request was made, since the wait
        // may lie between the two.
        if (auto* contacts = self->core()) {
            names = (contacts->*read)(coreError);
        } else {
            // Put into the core's error type so that this case takes the same conversion as a
            // failure of the call itself.
            coreError = quorvel::QVError(kNotLoggedIn, kNotLoggedInText);
        }
        auto error = qvsdk::errorWithCoreError(&coreError);
        std::optional<Names> list;
        // The list is filled only without an error, so the completion gets exactly one of the two:
        // a list and a null error, or no list and an error.
        if (!error) list = convert(names);
        DispatchQueue::main()->async([completion, list = std::move(list), error] { completion(list, error); });
    });
}

void QVContactManager::handleContact(const std::string& aUsername, NameRequest request, NameCompletion completion) {
    auto self = shared_from_this();
    qvsdk::QVManagerSeam::whenLoginReturned(*this, [self, aUsername, request = std::move(request),
                                                    completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        // The core gets the trimmed name while the completion gets aUsername untouched: for " bob
        // " the request uses "bob" and the caller sees " bob " again.
        const std::string name = QVStringUtil::trimWhiteSpace(aUsername);
        quorvel::QVError coreError;
        std::shared_ptr<QVError> error = ended;
        // A login that ended with an error skips the request entirely, and that error goes to the
        // completion unchanged.
        if (!ended) {
            if (auto* contacts = self->core()) {
                request(*contacts, name, coreError);
            } else {
                coreError = quorvel::QVError(kNotLoggedIn, kNotLoggedInText);
            }
            error = qvsdk::errorWithCoreError(&coreError);
        }
        // Tested only after the request, so a deletion or an invitation made without a completion
        // still takes place.
        if (!completion) return;
        DispatchQueue::main()->async([completion, aUsername, error] { completion(aUsername, error); });
    });
}

void QVContactManager::getContactsFromServerWithCompletion(ListCompletion completion) {
    handleContactsRequest(&QVContactManagerInterface::getContactsFromServer, std::move(completion));
}

void QVContactManager::getBlackListFromServerWithCompletion(ListCompletion completion) {
    handleContactsRequest(&QVContactManagerInterface::getBlackListFromServer, std::move(completion));
}

// The message is captured by value, unlike in the blocking form, because the request may run long
// after this call has returned.
void QVContactManager::addContact(const std::string& aUsername, const std::string& aMessage,
                                  NameCompletion completion) {
    handleContact(
        aUsername,
        [aMessage](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
            c.inviteContact(name, aMessage, e);
        },
        std::move(completion));
}

void QVContactManager::deleteContact(const std::string& aUsername, bool aIsDeleteConversation,
                                     NameCompletion completion) {
    // The flag is inverted once, when the request is built; keep then goes to the core as it is.
    handleContact(
        aUsername,
        [keep = !aIsDeleteConversation](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
            c.deleteContact(name, e, keep);
        },
        std::move(completion));
}

// Passing true removes the conversation as well. The older asyncDeleteContact also ends up here,
// so it has the same effect.
void QVContactManager::deleteContactCompletion(const std::string& aUsername, NameCompletion completion) {
    deleteContact(aUsername, true, std::move(completion));
}

void QVContactManager::approveFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) {
    handleContact(
        aUsername,
        [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) { c.acceptInvitation(name, e); },
        std::move(completion));
}

void QVContactManager::declineFriendRequestFromUser(const std::string& aUsername, NameCompletion completion) {
    handleContact(
        aUsername,
        [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) { c.declineInvitation(name, e); },
        std::move(completion));
}

void QVContactManager::addUserToBlackListCompletion(const std::string& aUsername, NameCompletion completion) {
    handleContact(
        aUsername,
        [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
            // This form has no parameter for the flag and always passes false;
            // asyncAddUserToBlackList hands on the caller's choice.
            c.addToBlackList(name, false, e);
        },
        std::move(completion));
}

// nameAdapter returns a callable even when both callbacks are empty, so the completion is always
// posted to the main queue and the adapter decides there which callback to run, if any.
void QVContactManager::asyncAddUserToBlackList(const std::string& aUsername, bool aBoth, Success success,
                                               Failure failure) {
    handleContact(
        aUsername,
        [aBoth](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
            c.addToBlackList(name, aBoth, e);
        },
        nameAdapter(std::move(success), std::move(failure)));
}

void QVContactManager::removeUserFromBlackList(const std::string& aUsername, NameCompletion completion) {
    handleContact(
        aUsername,
        [](QVContactManagerInterface& c, const std::string& name, quorvel::QVError& e) {
            c.removeFromBlackList(name, e);
        },
        std::move(completion));
}

void QVContactManager::getSelfIdsOnOtherPlatformWithCompletion(IdsCompletion completion) {
    // Held weakly, unlike in the other completion forms: a waiting request does not keep the
    // manager alive. If it is gone by then, the completion still runs, with no ids and the login's
    // error if there was one.
    std::weak_ptr<QVContactManager> weak = weak_from_this();
    qvsdk::QVManagerSeam::whenLoginReturned(*this, [weak, completion = std::move(completion)](
                                                       std::shared_ptr<QVError> ended) {
        Names ids;
        std::shared_ptr<QVError> error = ended;
        // Reuses the blocking form, which writes its outcome straight into error. After a failed
        // login it is skipped, so that error is not overwritten.
        if (auto self = weak.lock(); self && !ended) ids = self->getSelfIdsOnOtherPlatformWithError(&error);
        // As in handleContact, the core has already been asked when a missing completion ends the
        // work.
        if (!completion) return;
        DispatchQueue::main()->async([completion, ids = std::move(ids), error] { completion(ids, error); });
    });
}
