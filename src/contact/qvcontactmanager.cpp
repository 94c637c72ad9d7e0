/*
 * Keeps the logged-in user's contacts and blacklist and sends changes to them. Local reads come
 * from memory and fall back on the database when a list isn't loaded yet. Server reads go through
 * runFetch, then replace the stored list and the one in memory. Changes go through
 * rosterOperation, which files a wait, sends the item and blocks until it is confirmed or given
 * up. The session gate ties fetches to one login: onLoginBegin and onInit open it, and onDestroy
 * closes it, empties the lists and cancels the waits.
 */
#include "src/contact/qvcontactmanager.h"

#include <rapidjson/document.h>

#include <chrono>
#include <utility>

#include "protocol/chatclient.h"
#include "protocol/jid.h"
#include "protocol/meta.h"
#include "src/contact/qvcontactconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvrestsupport.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/group/qvrestkeys.h"
#include "src/http/qvhttprequest.h"
#include "src/runtime/qvcollector.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

namespace {

// Wall-clock time in microseconds, used for the start and end of a timing tag. A clock adjustment
// between the two readings changes the measured span, so don't base a timeout on it.
int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One URL path segment or query value, percent-encoded (RFC 3986 unreserved characters stay).
std::string encodeComponent(const std::string& text) { return restsupport::encodeComponent(text); }

// A server's answer as the log may show it: the call's own token blanked out, cut to a size.
std::string loggableAnswer(const std::string& text, const std::string& bearer) {
    // The token is blanked before the cut. The other way round, a token lying across the cut would
    // leave a piece that no longer matches it and would reach the log. An answer of 3000 bytes
    // ends up as 2048 bytes plus three dots.
    std::string answer = restsupport::redactAnswer(text, {bearer});
    if (answer.size() > kMaxLoggedAnswerBytes) answer = answer.substr(0, kMaxLoggedAnswerBytes) + "...";
    return answer;
}

bool parseObject(rapidjson::Document& doc, const std::string& text) {
    return json::parseDocument(doc, text) && doc.IsObject();
}

// Returns a pointer into the document, valid only while that document lives and is not changed. A
// key that is present with a JSON null gives a non-null pointer, so callers still have to check
// the type.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The non-empty strings of a name array, in order; other elements are skipped.
QVContactManager::Names namesOf(const rapidjson::Value& array) {
    // The value must be an array, as RapidJSON's Size and GetArray require it; both callers check
    // that first. The explicit length keeps a name whole even if it contains a zero byte.
    QVContactManager::Names names;
    names.reserve(array.Size());
    for (const auto& item : array.GetArray()) {
        if (item.IsString() && item.GetStringLength() > 0) names.emplace_back(item.GetString(), item.GetStringLength());
    }
    return names;
}

// Copies the names into the container type that is handed to the database's save calls.
QVVector<std::string> guarded(const QVContactManager::Names& names) {
    QVVector<std::string> out;
    out.assign(names);
    return out;
}

}  // namespace

// One server read: which one, for whom, and the URL it goes to.
struct QVContactManager::Fetch {
    const char* name;       // "getContactsFromServer" or "getBlackListFromServer"
    // Compared with the current login user after each request, so an answer is not stored for
    // somebody else.
    std::string user;       // the logged-in user when the fetch started
    // Kept apart from the base so that a retry on another host can build its URL from the same
    // tail.
    std::string tail;       // the path and query after the base
    std::string url;
    QVSessionGate::Ticket ticket;  // the session the fetch started in
};

QVContactManager::QVContactManager(std::unique_ptr<protocol::ChatClient>& chatClient,
                                   std::shared_ptr<QVConfigManager> configManager,
                                   std::shared_ptr<QVDatabase> database, QVChatManagerInterface* chatManager,
                                   std::shared_ptr<QVSessionManager> sessionManager)
    : mRosterWaitMs(kRosterWaitMs),
      mChatClient(chatClient),
      mListeners(std::make_unique<ContactListenerHandler>()),
      mConfigManager(std::move(configManager)),
      mDatabase(std::move(database)),
      mChatManager(chatManager),
      mSessionManager(std::move(sessionManager)),
      mLifetime(std::make_shared<Lifetime>()) {
    // mChatClient refers to the caller's unique_ptr and does not own the client, so that pointer
    // must outlive this object. The client gets a raw this, which the destructor has to take back.
    if (mChatClient) {
        mChatClient->registerRosterHandler(this);
        mChatClient->registerMultiDevicesHandler(this);
    }
}

// The lifetime is marked dead under its mutex first: code that holds the mutex either finishes
// before the teardown goes on or finds alive false. Then the handlers are taken off the client,
// and the waits still open are cancelled last.
QVContactManager::~QVContactManager() {
    {
        std::lock_guard<std::recursive_mutex> g(mLifetime->mutex);
        mLifetime->alive = false;
    }
    if (mChatClient) {
        mChatClient->removeRosterHandler(this);
        mChatClient->removeMultiDevicesHandler(this);
        mChatClient->removeSyncHandler(this);
    }
    mWaits.cancelAll();
}

// --- listeners and life cycle ---

void QVContactManager::registerContactListener(QVContactListener* listener) {
    mListeners->registerContactListener(listener);
}

void QVContactManager::removeContactListener(QVContactListener* listener) {
    mListeners->removeContactListener(listener);
}

// The gate opens with the login's token before its session starts: events of the first sync are
// posted under it, and onInit keeps the same ticket.
void QVContactManager::onLoginBegin() {
    forgetAutoAccepts();
    mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr);
}

void QVContactManager::onInit() { mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr); }

void QVContactManager::onDestroy() {
    // The gate closes before the lists are cleared, so a fetch whose answer comes after this fails
    // its ticket check and doesn't fill them again. Resetting the loaded flags sends the next
    // local read to the database.
    mGate.close();
    forgetAutoAccepts();
    mContacts.clear();
    mBlacklist.clear();
    mContactsLoaded = false;
    mBlacklistLoaded = false;
    // A change of this session must not be confirmed by the next session's events.
    mWaits.cancelAll();
}

void QVContactManager::forgetAutoAccepts() {
    std::lock_guard<std::mutex> g(mAutoAcceptsMutex);
    mAutoAccepts.clear();
}

void QVContactManager::setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) {
    std::lock_guard<std::recursive_mutex> g(mCallbackMutex);
    mMultiDevicesCallback = callback;
}

// The precondition of the server operations: true means go on, false means that the error says
// why. The login state is tested first, so a user who is not logged in gets USER_NOT_LOGIN and not
// a connection error.
bool QVContactManager::handleError(QVError& error) {
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return false;
    }
    return mSessionManager->checkConnect(error);
}

// --- local reads ---

QVContactManager::Names QVContactManager::allContacts(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "allContacts()";
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return {};
    }
    // The flag decides, not the size of the list, so a user without contacts doesn't cause a
    // database read on each call. The error is left as it was on success; callers should pass a
    // clean one.
    if (mContactsLoaded) return mContacts.snapshot();
    return getContactsFromDB(error);
}

// Reads the database even if the list is already loaded and replaces the one in memory. Without a
// database the list becomes empty and still counts as loaded.
QVContactManager::Names QVContactManager::getContactsFromDB(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "getContactsFromDB()";
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return {};
    }
    mContactsLoaded = true;
    mContacts.assign(mDatabase ? mDatabase->loadContacts() : Names());
    return mContacts.snapshot();
}

QVContactManager::Names QVContactManager::blacklist(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "blacklist()";
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return {};
    }
    if (mBlacklistLoaded) return mBlacklist.snapshot();
    return getBlackListFromDB(error);
}

// The blacklist counterpart of getContactsFromDB: memory is replaced by what the database holds,
// or by an empty list if there is no database.
QVContactManager::Names QVContactManager::getBlackListFromDB(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "getBlackListFromDB()";
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return {};
    }
    mBlacklistLoaded = true;
    mBlacklist.assign(mDatabase ? mDatabase->getBlackList() : Names());
    return mBlacklist.snapshot();
}

// --- server reads ---

bool QVContactManager::runFetch(Fetch& fetch, std::string& answer, QVError& error) {
    // A bearer token goes only where a secret may go (https, a private server, loopback).
    std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) {
        QVLog::getInstance()->getErrorLogStream() << fetch.name << ": no REST host to send the token to";
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return false;
    }
    fetch.url = base + fetch.tail;
    // With a limit of 2, attempt 0 has a retry left (1 < 2) and attempt 1 has none (2 < 2 is
    // false). Each failing branch returns when no retry is left, so the last attempt always leaves
    // the loop by a return.
    for (int attempt = 0; attempt < kContactRestMaxAttempts; ++attempt) {
        const bool retryLeft = attempt + 1 < kContactRestMaxAttempts;
        QVVector<std::string> headers;
        // Read again on each attempt, so that a retry after a 401 sends the renewed token and not
        // the refused one.
        const std::string bearer = mConfigManager->restToken(false);
        headers.push_back("Authorization:" + bearer);
        QVHttpRequest request(fetch.url, headers, QVMap<std::string, QVAttributeValue>(), kContactRestTimeoutSec);
        // A retry must not append to, or be parsed together with, the body of the failed attempt.
        answer.clear();
        const int64_t status = request.perform(answer);
        // An answer of an ended session (even the same user's) is not this session's.
        if (!mGate.check(fetch.ticket, error, fetch.name)) return false;
        // This comes before the status is looked at, so even a successful answer is dropped when
        // the user is no longer the one the fetch was started for.
        if (mConfigManager->loginInfo().loginUser() != fetch.user) {
            QVLog::getInstance()->getErrorLogStream() << fetch.name << " but user changed: " << fetch.user;
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
            return false;
        }
        if (status >= 200 && status <= 299) {
            QVLog::getInstance()->getDebugLogStream() << fetch.name << " response: " << loggableAnswer(answer, bearer);
            return true;
        }
        QVLog::getInstance()->getErrorLogStream() << fetch.name << " ret: " << status
                                                  << " response: " << loggableAnswer(answer, bearer);
        const std::string description = request.getErrorDesc();
        // The negative values are results of the request itself, not HTTP codes. Here -3 ends the
        // fetch at once, -5 tries the next host and -6 repeats the same URL; 401 renews the token,
        // and other failures are final.
        switch (status) {
            case -3:
                error.setErrorCode(QVError::SERVER_NOT_REACHABLE, description);
                return false;
            case 401:
                if (!retryLeft) {
                    error.setErrorCode(QVError::USER_AUTHENTICATION_FAILED);
                    return false;
                }
                // Called for its effect only; the token is picked up by the normal read at the top
                // of the next attempt.
                mConfigManager->restToken(true);
                continue;
            case 404:
                error.setErrorCode(QVError::USER_NOT_FOUND);
                return false;
            case -5: {
                // Set before the retry is decided, so it is in place if there is no other host. If
                // the retry succeeds the error is still set when runFetch returns true, so the
                // callers must reset it.
                error.setErrorCode(QVError::SERVER_NOT_REACHABLE, description);
                if (!retryLeft) return false;
                const std::string next = restsupport::nextHostBase(*mConfigManager);
                if (next.empty()) return false;
                fetch.url = next + fetch.tail;
                continue;
            }
            case -6:
                error.setErrorCode(QVError::SERVER_NOT_REACHABLE, description);
                if (!retryLeft) return false;
                continue;
            default:
                error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, description);
                return false;
        }
    }
    return false;
}

// Asks for the roster against the stored version and replaces the local copies only if the version
// changed. The checks on the answer come before the first write, so a malformed or oversized one
// leaves the database and memory untouched.
QVContactManager::Names QVContactManager::getContactsFromServer(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "getContactsFromServer()";
    error.setErrorCode(QVError::EM_NO_ERROR, "");
    if (!handleError(error)) return {};
    const std::string storedVersion = mDatabase ? mDatabase->getRosterVersion() : std::string();
    Fetch fetch{"getContactsFromServer", mConfigManager->loginInfo().loginUser(), std::string(), std::string(), mGate.ticket()};
    fetch.tail = "/users/" + encodeComponent(fetch.user) + "/rosters/?version=" + encodeComponent(storedVersion);
    QVTimeTag tag;
    tag.start = wallMicros();
    std::string answer;
    if (!runFetch(fetch, answer, error)) return {};

    rapidjson::Document doc;
    const rapidjson::Value* data = parseObject(doc, answer) ? member(doc, ATTR_DATA) : nullptr;
    const rapidjson::Value* roster = data && data->IsObject() ? member(*data, ATTR_ROSTERS) : nullptr;
    const rapidjson::Value* version = data && data->IsObject() ? member(*data, ATTR_VERSION) : nullptr;
    // Both members are required even when nothing changed, but the type of the roster is tested
    // only once its content is needed.
    if (!roster || !version || !version->IsString()) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
        return {};
    }
    const std::string newVersion(version->GetString(), version->GetStringLength());
    Names list;
    int count = 0;
    // With "7" stored, an answer of "7" skips the names, reports a count of 0 and later returns
    // the local list. An answer of "8" has its names read, and they replace that list.
    if (newVersion != storedVersion) {
        if (!roster->IsArray() || roster->Size() > kMaxContactsPerAnswer) {
            error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
            return {};
        }
        // Counts the elements as received, before namesOf drops the unusable ones: for ["a", "",
        // 5] the count is 3 and the list has one name.
        count = static_cast<int>(roster->Size());
        list = namesOf(*roster);
    }
    // Clears the error that a failed first attempt may have left behind although the retry
    // succeeded.
    error.setErrorCode(QVError::EM_NO_ERROR);
    tag.end = wallMicros();
    QVCollector::collectRetrieveContactsFromServerTime(tag, count);

    if (newVersion == storedVersion) return allContacts(error);
    if (mDatabase) {
        // The names first, then the version: a failure between the two makes the next fetch read
        // the whole roster again instead of trusting a version whose names were never stored.
        mDatabase->clearAllContacts();
        if (!list.empty()) mDatabase->saveContactList(guarded(list));
        mDatabase->saveRosterVersion(newVersion);
    }
    // Memory follows the database, and the flag is set even for an empty roster, so later local
    // reads don't load it again.
    mContacts.assign(list);
    mContactsLoaded = true;
    return list;
}

// Unlike the roster, the blacklist has no version: each call fetches the whole list, and the data
// member is the array itself. A refused answer returns before the stored list is cleared, so the
// old one is kept.
QVContactManager::Names QVContactManager::getBlackListFromServer(QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "getBlackListFromServer()";
    error.setErrorCode(QVError::EM_NO_ERROR, "");
    if (!handleError(error)) return {};
    Fetch fetch{"getBlackListFromServer", mConfigManager->loginInfo().loginUser(), std::string(), std::string(), mGate.ticket()};
    fetch.tail = "/users/" + encodeComponent(fetch.user) + "/blocks/users";
    std::string answer;
    if (!runFetch(fetch, answer, error)) return {};

    rapidjson::Document doc;
    const rapidjson::Value* data = parseObject(doc, answer) ? member(doc, ATTR_DATA) : nullptr;
    if (!data || !data->IsArray() || data->Size() > kMaxContactsPerAnswer) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
        return {};
    }
    Names list = namesOf(*data);
    // As with the roster, a successful retry can arrive here with the error of the first attempt
    // still set.
    error.setErrorCode(QVError::EM_NO_ERROR);
    mBlacklistLoaded = true;
    if (mDatabase) {
        mDatabase->clearBlackList();
        if (!list.empty()) mDatabase->saveBlackList(guarded(list));
    }
    mBlacklist.assign(list);
    return list;
}

// --- changes ---

std::vector<protocol::JID> QVContactManager::targets(const Names& users) const {
    // Builds one address per user, in the same order, under this application's key. The two
    // remaining parts stay empty.
    const std::string appKey = mConfigManager->appKey();
    std::vector<protocol::JID> out;
    out.reserve(users.size());
    for (const auto& user : users) out.emplace_back(user, appKey, std::string(), std::string());
    return out;
}

void QVContactManager::rosterOperation(protocol::RosterOperation operation, const Names& users,
                                       const std::string& reason, bool both, QVError& error) {
    // One id links three things: the wait for an answer, the item that is sent, and the pending
    // answer to be removed if the operation fails.
    const unsigned long long metaId = protocol::Meta::generateId();
    // Filed before the item goes out: a confirmation that overtakes the send is kept.
    std::vector<QVRosterWaits::Ticket> tickets;
    // ADD and DECLINE are confirmed by the answer to the sent item, so one ticket under its id is
    // enough. The other operations are confirmed by a roster event for each user: a BAN of three
    // names files three tickets.
    if (operation == protocol::ADD || operation == protocol::DECLINE) {
        tickets.push_back(mWaits.arm(QVRosterWaits::answerKey(metaId)));
    } else {
        for (const auto& user : users) tickets.push_back(mWaits.arm(QVRosterWaits::eventKey(operation, user)));
    }
    protocol::ChatClient* client = mChatClient.get();
    // A null client counts as not sent and ends in SERVER_NOT_REACHABLE, after the tickets filed
    // above have been taken back.
    const bool sent = client && client->rosterOp(targets(users), operation, reason, this, operation, both, true, metaId);
    if (!sent) {
        mWaits.disarm(tickets);  // nothing will confirm them
        if (client) client->removePendingAnswer(metaId, this);
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return;
    }
    const int outcome = mWaits.wait(tickets, mRosterWaitMs);
    // Any outcome other than a confirmation is reported as SERVER_TIMEOUT. The item had already
    // gone out, so the change may still have taken effect on the server. On success the error is
    // not written at all.
    if (outcome != QVRosterWaits::CONFIRMED) {
        client->removePendingAnswer(metaId, this);
        error.setErrorCode(QVError::SERVER_TIMEOUT);
    }
}

// Refuses an empty name and the user's own. The second test comes after handleError, because the
// login name means something only once somebody is logged in.
void QVContactManager::inviteContact(const std::string& user, const std::string& message, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "inviteContact(): " << user;
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    if (!handleError(error)) return;
    if (user == mConfigManager->loginInfo().loginUser()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    rosterOperation(protocol::ADD, {user}, message, false, error);
}

void QVContactManager::deleteContact(const std::string& user, QVError& error, bool keepConversation) {
    QVLog::getInstance()->getDebugLogStream() << "deleteContact(): " << user;
    if (user.empty()) return;
    if (!handleError(error)) return;
    // The operation writes an error only when it fails, so a fresh object is needed here: an old
    // error in the caller's object would look like a failed removal and keep the conversation.
    QVError result;
    rosterOperation(protocol::REMOVE, {user}, std::string(), false, result);
    if (result.mErrorCode != QVError::EM_NO_ERROR) {
        error.setErrorCode(result.mErrorCode, result.mDescription);
        return;
    }
    // Reached only after the server confirmed the removal, so a timeout or a failed send never
    // costs the user the conversation.
    if (!keepConversation && mChatManager) mChatManager->removeConversation(user, true);
}

// An empty name is ignored without an error, unlike in inviteContact. Success means that the
// roster event for this user arrived in time.
void QVContactManager::acceptInvitation(const std::string& user, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "acceptInvitation(): " << user;
    if (user.empty()) return;
    if (!handleError(error)) return;
    rosterOperation(protocol::ACCEPT, {user}, std::string(), false, error);
}

// Waits for the answer to its own item and not for a roster event, which sets it apart from
// accepting.
void QVContactManager::declineInvitation(const std::string& user, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "declineInvitation(): " << user;
    if (user.empty()) return;
    if (!handleError(error)) return;
    rosterOperation(protocol::DECLINE, {user}, std::string(), false, error);
}

void QVContactManager::saveBlackList(const Names& names, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "saveBlackList()";
    // Empty names are dropped first, as each name files its own wait. The rest go out together in
    // one BAN, so there is one error for the whole batch.
    Names users;
    for (const auto& name : names) {
        if (!name.empty()) users.push_back(name);
    }
    // Nothing to block: no item goes out (an empty BAN would wait for an event that never comes).
    if (users.empty()) return;
    if (!handleError(error)) return;
    rosterOperation(protocol::BAN, users, std::string(), false, error);
}

// both is handed through to the roster item unchanged; the other changes in this class send false.
// An empty name is an error here, while saveBlackList just skips it.
void QVContactManager::addToBlackList(const std::string& user, bool both, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "addToBlackList(): " << user;
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    if (!handleError(error)) return;
    rosterOperation(protocol::BAN, {user}, std::string(), both, error);
}

// Sends ALLOW, the counterpart of BAN, and waits for its event for this user. The lists in memory
// are not changed by this call itself.
void QVContactManager::removeFromBlackList(const std::string& user, QVError& error) {
    QVLog::getInstance()->getDebugLogStream() << "removeFromBlackList(): " << user;
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    if (!handleError(error)) return;
    rosterOperation(protocol::ALLOW, {user}, std::string(), false, error);
}

// Lists the user's other logged-in devices as "user/resource". For user "u1", a device with the
// resource "Tab_1" gives "u1/tab_1".
QVContactManager::Names QVContactManager::getSelfIdsOnOtherPlatform(QVError& error) {
    if (!handleError(error)) return {};
    auto& login = mConfigManager->loginInfo();
    const std::string user = login.loginUser();
    const auto devices = mConfigManager->getLoggedInDevicesFromServer(user, login.loginPassword(), error);
    const std::string own = mConfigManager->clientResource();
    Names ids;
    for (const auto& device : devices) {
        if (!device) continue;
        const std::string resource = QVStringUtil::lowercaseString(device->resource);
        // A device without a resource can't be addressed, and the one equal to this client's own
        // resource is this device, so both are left out.
        if (resource.empty() || resource == own) continue;
        ids.push_back(user + "/" + resource);
    }
    return ids;
}

}  // namespace quorvel
