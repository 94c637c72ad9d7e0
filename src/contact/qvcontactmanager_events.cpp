// The receiving side of the contact manager: answers to its roster items, roster events about
// the user, and contact operations made on the user's other devices.

#include <algorithm>
#include <iterator>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "protocol/jid.h"
#include "protocol/meta.h"
#include "protocol/protocolconstants.h"
#include "protocol/status.h"
#include "protocol/syncitems.h"
#include "src/contact/qvcontactmanager.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/utils/qvlog.h"

namespace quorvel {

bool QVContactManager::postToCallbackThread(std::function<void()> work) {
    auto thread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
    if (!thread) return false;
    std::shared_ptr<Lifetime> lifetime = mLifetime;
    thread->executeTask([this, lifetime, ticket = mGate.ticket(), work = std::move(work)] {
        std::lock_guard<std::recursive_mutex> g(lifetime->mutex);
        // Work queued in one session is dropped when it runs in the next one (logout, another
        // login, the same user's included).
        if (!lifetime->alive || !mGate.current(ticket)) return;
        QVEventLogin scope(ticket->session());  // its events belong to the login it was queued under
        work();
    });
    return true;
}

bool QVContactManager::contactCached(const std::string& user) const {
    std::lock_guard<std::recursive_mutex> g(mContacts.mutex());
    for (const auto& name : mContacts.unsafe()) {
        if (name == user) return true;
    }
    return false;
}

// --- answers ---

bool QVContactManager::handleSync(const protocol::SyncDL&) { return false; }

bool QVContactManager::handleSync(const protocol::SyncDL& answer, int tag) {
    const protocol::Status* status = answer.status();
    const int code = status ? status->statusCode() : 0;
    if (tag == protocol::ACCEPT) return handleAutoAcceptAnswer(answer.metaId(), code);
    if (code != 0) return false;
    if (tag != protocol::ADD && tag != protocol::DECLINE) return false;
    mWaits.confirm(QVRosterWaits::answerKey(answer.metaId()));
    return true;
}

// --- roster events ---

bool QVContactManager::handleRosterEvent(protocol::RosterOperation operation, const protocol::JID& from,
                                         std::string reason, std::string version) {
    const std::string user = from.userName();
    // An event queued in one session is dropped when it runs in the next one (logout, another
    // user): it would write into that user's contacts.
    const std::string owner = mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
    postToCallbackThread([this, operation, user, owner, reason = std::move(reason), version = std::move(version)] {
        const std::string current = mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
        if (current != owner) {
            QVLog::getInstance()->getLogStream() << "doHandleRosterEvent: " << static_cast<int>(operation)
                                                 << " of an ended session dropped";
            return;
        }
        doHandleRosterEvent(operation, user, reason, version);
    });
    return true;
}

void QVContactManager::doHandleRosterEvent(protocol::RosterOperation operation, const std::string& user,
                                           std::string reason, const std::string& version) {
    QVLog::getInstance()->getLogStream() << "doHandleRosterEvent: " << static_cast<int>(operation)
                                         << " from user: " << user << " ver: " << version;
    switch (operation) {
        case protocol::ADD: {
            auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
            if (configs && configs->isAutoAcceptFriendInvitation) {
                autoAcceptInvitation(user, reason);
            } else {
                mListeners->onContactInvited(user, reason);
            }
            break;
        }
        case protocol::REMOVE:
            if (mDatabase) mDatabase->deleteContact(user);
            mContacts.remove(user);
            mWaits.confirm(QVRosterWaits::eventKey(operation, user));
            mListeners->onContactDeleted(user);
            break;
        case protocol::ACCEPT:
        case protocol::REMOTE_ACCEPT: {
            const bool present = contactCached(user);
            if (!present) {
                if (mDatabase) mDatabase->saveContact(user);
                mContacts.push_back(user);
                if (mDatabase) mDatabase->saveRosterVersion(version);
            }
            if (operation == protocol::ACCEPT) mWaits.confirm(QVRosterWaits::eventKey(operation, user));
            if (present) {
                QVLog::getInstance()->getLogStream() << user << " has been added";
            } else {
                if (operation == protocol::REMOTE_ACCEPT) mListeners->onContactAgreed(user);
                mListeners->onContactAdded(user);
            }
            break;
        }
        case protocol::BAN:
            if (mDatabase) mDatabase->addToBlackList(user);
            mBlacklist.with([&](std::vector<std::string>& names) {
                if (std::find(names.begin(), names.end(), user) == names.end()) names.push_back(user);
            });
            mWaits.confirm(QVRosterWaits::eventKey(operation, user));
            break;
        case protocol::ALLOW:
            if (mDatabase) mDatabase->removeFromBlackList(user);
            mBlacklist.remove(user);
            mWaits.confirm(QVRosterWaits::eventKey(operation, user));
            break;
        case protocol::REMOTE_DECLINE:
            mListeners->onContactRefused(user);
            break;
        default:  // DECLINE and anything else change nothing
            break;
    }
}

// The acceptance goes out over the chat link the first sync came on (it needs no more of the
// login than that link). When it cannot be sent, or the server refuses it, the application hears
// of the request as it was and may answer it itself.
void QVContactManager::autoAcceptInvitation(const std::string& user, const std::string& reason) {
    QVLog::getInstance()->getDebugLogStream() << "autoAcceptInvitation(): " << user;
    if (user.empty()) return;
    protocol::ChatClient* client = mChatClient.get();
    const unsigned long long metaId = protocol::Meta::generateId();
    {
        // Filed before the item goes out: the answer may come before the send returns.
        std::lock_guard<std::mutex> g(mAutoAcceptsMutex);
        // One whose answer can no longer come (the link's entry for it has aged out) is forgotten.
        const int64_t now = platform::Clock::nowMs();
        for (auto it = mAutoAccepts.begin(); it != mAutoAccepts.end();) {
            it = now - it->second.sentMs > protocol::kPendingAnswerMaxAgeMs ? mAutoAccepts.erase(it) : std::next(it);
        }
        mAutoAccepts[metaId] = AutoAccept{user, reason, mGate.ticket(), now};
    }
    if (client && client->rosterOp(targets({user}), protocol::ACCEPT, std::string(), this, protocol::ACCEPT, false,
                                   true, metaId)) {
        return;
    }
    if (client) client->removePendingAnswer(metaId, this);
    bool filed = false;
    {
        std::lock_guard<std::mutex> g(mAutoAcceptsMutex);
        filed = mAutoAccepts.erase(metaId) != 0;
    }
    QVLog::getInstance()->getErrorLogStream() << "autoAcceptInvitation(): the acceptance of " << user
                                              << " could not be sent: the request is passed on";
    if (filed) reportUnacceptedInvitation(user, reason);
}

bool QVContactManager::handleAutoAcceptAnswer(unsigned long long metaId, int code) {
    AutoAccept accept;
    {
        std::lock_guard<std::mutex> g(mAutoAcceptsMutex);
        const auto it = mAutoAccepts.find(metaId);
        if (it == mAutoAccepts.end()) return false;
        accept = std::move(it->second);
        mAutoAccepts.erase(it);
    }
    if (code == 0) return true;  // the roster events that follow file the contact
    QVLog::getInstance()->getErrorLogStream() << "autoAcceptInvitation(): the server refused the acceptance of "
                                              << accept.user << " (" << code << "): the request is passed on";
    if (!mGate.current(accept.ticket)) return true;
    postToCallbackThread([this, user = accept.user, reason = accept.reason] { reportUnacceptedInvitation(user, reason); });
    return true;
}

void QVContactManager::reportUnacceptedInvitation(const std::string& user, std::string reason) {
    // Already a contact (an acceptance from another of the user's devices came first): nothing to
    // answer.
    if (contactCached(user)) return;
    if (mDatabase) {
        const Names stored = mDatabase->loadContacts();
        if (std::find(stored.begin(), stored.end(), user) != stored.end()) return;
    }
    mListeners->onContactInvited(user, reason);
}

// --- other devices ---

bool QVContactManager::handleMultiDevicesContactEvent(protocol::RosterOperation operation, const std::string& user,
                                                      const std::string& version) {
    QVLog::getInstance()->getLogStream() << "handleMultiDevicesContactEvent: " << static_cast<int>(operation)
                                         << "  username:" << user << "  ver:" << version;
    int code = MULTI_DEVICES_UNKNOWN;
    switch (operation) {
        case protocol::REMOVE:
            if (mDatabase) mDatabase->deleteContact(user);
            mContacts.remove(user);
            code = MULTI_DEVICES_CONTACT_REMOVE;
            break;
        case protocol::ACCEPT:
            // The server sends unconfirmed items again at the next connection: one entry per name.
            if (mDatabase) mDatabase->saveContact(user);
            if (!contactCached(user)) mContacts.push_back(user);
            code = MULTI_DEVICES_CONTACT_ACCEPT;
            break;
        case protocol::DECLINE:
            code = MULTI_DEVICES_CONTACT_DECLINE;
            break;
        case protocol::BAN:
            if (mDatabase) mDatabase->addToBlackList(user);
            mBlacklist.with([&](std::vector<std::string>& names) {
                if (std::find(names.begin(), names.end(), user) == names.end()) names.push_back(user);
            });
            code = MULTI_DEVICES_CONTACT_BAN;
            break;
        case protocol::ALLOW:
            if (mDatabase) mDatabase->removeFromBlackList(user);
            mBlacklist.remove(user);
            code = MULTI_DEVICES_CONTACT_ALLOW;
            break;
        default:
            break;
    }
    if (!version.empty() && mDatabase) mDatabase->saveRosterVersion(version);
    reportMultiDevices(code, user, version);
    return true;
}

bool QVContactManager::handleMultiDevicesGroupEvent(protocol::MUCBody::Operation, const std::string&,
                                                    const std::vector<protocol::JID*>&, bool) {
    return false;
}

void QVContactManager::reportMultiDevices(int code, const std::string& user, const std::string& version) {
    std::lock_guard<std::recursive_mutex> g(mCallbackMutex);
    if (!mSessionManager || !mMultiDevicesCallback) return;
    postToCallbackThread([this, code, user, version] {
        std::lock_guard<std::recursive_mutex> inner(mCallbackMutex);
        if (mMultiDevicesCallback) mMultiDevicesCallback->onContactMultiDevicesCallback(code, user, version);
    });
}

}  // namespace quorvel
