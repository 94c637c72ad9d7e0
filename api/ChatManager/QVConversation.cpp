/*
 * Wraps a core conversation for the application: plain getters read through to the core object,
 * while changes and lookups pass a chain of checks before they reach it. The handle functions run
 * that chain and give back an error or null, which report turns into the bool and the optional
 * error output. Asynchronous loads check login and read on a worker, then post the completion to
 * the main queue; the older synchronous loads call the core directly. The login test comes from
 * the object itself unless a process-wide replacement, guarded by a mutex, is set.
 */
#include "api/Helper/QVWaitingTask.h"
#include "api/ChatManager/QVConversation.h"

#include <algorithm>
#include <mutex>

#include "api/ChatManager/QVConversationSeam.h"
#include "api/ChatManager/QVMessageSeam.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "platform/dispatch.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/utils/qvlog.h"

namespace {

using Core = quorvel::QVConversation;
using CoreDirection = quorvel::QVConversation::QVMessageSearchDirection;

std::mutex& loginCheckLock() {
    static std::mutex lock;
    return lock;
}
std::function<bool()>& loginCheck() {
    // Allocated once and left alive through static destruction, so a load still running at process
    // exit finds a valid object.
    static std::function<bool()>& check = *new std::function<bool()>;  // never destroyed
    return check;
}

std::shared_ptr<QVError> invalidMessage() { return QVError::errorWithDescription("Invalid message", 500); }
std::shared_ptr<QVError> notLogin() { return QVError::errorWithDescription("Not login", 201); }
std::shared_ptr<QVError> databaseFailed() { return QVError::errorWithDescription("Database operation failed", 3); }

// Success is the absence of an error object. The output is written on success too, so an error
// left there by an earlier call is reset to null.
bool report(const std::shared_ptr<QVError>& result, std::shared_ptr<QVError>* error) {
    if (error) *error = result;
    return result == nullptr;
}

// The number is cast unchecked, so the public direction enum and the core's must keep the same
// values, and a number outside 0 and 1 goes to the core as it is.
CoreDirection toDirection(int direction) { return static_cast<CoreDirection>(direction); }

// Keeps the order of the core's list but skips null entries, so the result can be shorter than the
// page that was read.
QVConversation::MessageList wrap(const std::vector<std::shared_ptr<quorvel::QVMessage>>& messages) {
    QVConversation::MessageList list;
    list.reserve(messages.size());
    for (const auto& message : messages) {
        if (message) list.push_back(qvsdk::QVMessageSeam::initWithCoreMessage(message));
    }
    return list;
}

}  // namespace

namespace qvsdk {

void QVConversationSeam::setLoginCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(loginCheckLock());
    loginCheck() = std::move(check);
}

bool QVConversationSeam::isLoggedIn(const std::function<bool()>& ownCheck) {
    std::function<bool()> check;
    {
        // Only the copy is made under the lock. The test runs after it is released, so a slow test
        // does not hold up other threads, and one that calls setLoginCheck does not deadlock.
        std::lock_guard<std::mutex> lock(loginCheckLock());
        check = loginCheck();
    }
    if (check) return check();
    // With neither a replacement nor a test of its own, an object counts as logged out.
    return ownCheck && ownCheck();
}

}  // namespace qvsdk

// The core object may be null: getters then answer empty, 0 or null, and operations with valid
// input fail with error 3 once the login test has passed.
std::shared_ptr<QVConversation> QVConversation::initWithCoreConversation(std::shared_ptr<quorvel::QVConversation> core,
                                                                         std::function<bool()> loggedIn) {
    std::shared_ptr<QVConversation> conversation(new QVConversation());
    conversation->_coreObject = std::move(core);
    conversation->_loggedIn = std::move(loggedIn);
    return conversation;
}

std::string QVConversation::conversationId() const {
    return _coreObject ? QVStringUtil::stdToNSString(_coreObject->conversationId()) : std::string();
}

// 0 is also the value of a one-to-one chat, so the result alone does not tell a missing core
// object from such a chat.
int QVConversation::type() const { return _coreObject ? static_cast<int>(_coreObject->conversationType()) : 0; }

int QVConversation::unreadMessagesCount() const { return _coreObject ? _coreObject->unreadMessagesCount() : 0; }

std::shared_ptr<QVMessage> QVConversation::latestMessage() const {
    if (!_coreObject) return nullptr;
    auto message = _coreObject->latestMessage();
    return message ? qvsdk::QVMessageSeam::initWithCoreMessage(std::move(message)) : nullptr;
}

std::shared_ptr<QVMessage> QVConversation::lastReceivedMessage() const {
    if (!_coreObject) return nullptr;
    auto message = _coreObject->latestMessageFromOthers();
    return message ? qvsdk::QVMessageSeam::initWithCoreMessage(std::move(message)) : nullptr;
}

std::optional<QVDictionary> QVConversation::ext() const {
    if (!_coreObject) return std::nullopt;
    const std::string text = _coreObject->extField();
    if (text.empty()) return std::nullopt;
    // The extension may have come from another device: the reader is iterative and depth-capped.
    QVValue parsed;
    // Valid JSON of another kind, such as an array or a number, counts as no extension, just like
    // text that does not parse.
    if (!QVValue::fromJson(text, parsed) || !parsed.isDictionary()) return std::nullopt;
    return parsed.dictionary();
}

void QVConversation::setExt(const std::optional<QVDictionary>& ext) {
    if (!_coreObject) return;
    std::string text;
    // For none or an empty dictionary the conversion is skipped and `text` stays empty, so the
    // field is cleared rather than set to "{}", and ext() then answers none. A failed conversion
    // returns before the store is touched.
    if (ext && !ext->empty() && !QVValue(*ext).toJson(text)) {
        quorvel::QVLog::getInstance()->getWarningLogStream()
            << "QVConversation: extension of " << _coreObject->conversationId()
            << " has a value without JSON form; stored extension kept";
        return;
    }
    _coreObject->setExtField(text);
}

// The checks run in a fixed order that decides which error wins: a missing message gives 500 even
// when nobody is logged in, then comes 201, and only then is the operation tried.
std::shared_ptr<QVError> QVConversation::handleMessage(
    const std::shared_ptr<QVMessage>& message,
    const std::function<bool(const std::shared_ptr<quorvel::QVMessage>&)>& operation) {
    auto core = message ? qvsdk::QVMessageSeam::getCoreMessage(*message) : nullptr;
    if (!core) return invalidMessage();
    if (!qvsdk::QVConversationSeam::isLoggedIn(_loggedIn)) return notLogin();
    // The core object is tested before the operation is called, so the lambdas passed in by the
    // callers may use _coreObject without a test of their own.
    if (!_coreObject || !operation(core)) return databaseFailed();
    return nullptr;
}

// Same order of checks as handleMessage, with an empty id in the place of a missing message.
std::shared_ptr<QVError> QVConversation::handleMessageWithId(const std::string& messageId,
                                                             const std::function<bool(const std::string&)>& operation) {
    if (messageId.empty()) return invalidMessage();
    if (!qvsdk::QVConversationSeam::isLoggedIn(_loggedIn)) return notLogin();
    if (!_coreObject || !operation(messageId)) return databaseFailed();
    return nullptr;
}

// For operations on the whole conversation there is no input to check, so the login test comes
// first and 500 cannot occur.
std::shared_ptr<QVError> QVConversation::handleConversation(const std::function<bool()>& operation) {
    if (!qvsdk::QVConversationSeam::isLoggedIn(_loggedIn)) return notLogin();
    if (!_coreObject || !operation()) return databaseFailed();
    return nullptr;
}

bool QVConversation::insertMessage(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error) {
    return report(handleMessage(message, [this](const auto& core) { return _coreObject->insertMessage(core); }), error);
}

bool QVConversation::appendMessage(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error) {
    return report(handleMessage(message, [this](const auto& core) { return _coreObject->appendMessage(core); }), error);
}

bool QVConversation::updateMessageChange(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error) {
    return report(handleMessage(message, [this](const auto& core) { return _coreObject->updateMessage(core); }), error);
}

bool QVConversation::deleteMessageWithId(const std::string& messageId, std::shared_ptr<QVError>* error) {
    return report(handleMessageWithId(messageId, [this](const std::string& id) { return _coreObject->removeMessage(id); }),
                  error);
}

bool QVConversation::markMessageAsReadWithId(const std::string& messageId, std::shared_ptr<QVError>* error) {
    return report(
        handleMessageWithId(messageId, [this](const std::string& id) { return _coreObject->markMessageAsRead(id, true); }),
        error);
}

bool QVConversation::deleteAllMessages(std::shared_ptr<QVError>* error) {
    return report(handleConversation([this] { return _coreObject->clearAllMessages(); }), error);
}

bool QVConversation::markAllMessagesAsRead(std::shared_ptr<QVError>* error) {
    return report(handleConversation([this] { return _coreObject->markAllMessagesAsRead(true); }), error);
}

std::shared_ptr<QVMessage> QVConversation::loadMessageWithId(const std::string& messageId,
                                                             std::shared_ptr<QVError>* error) {
    std::shared_ptr<QVMessage> found;
    // The operation runs before handleMessageWithId returns, so the lambda can fill the local
    // `found` by reference. An id the core does not find makes it answer false, which becomes
    // error 3; the bool from report is not needed, as a null result says the same.
    report(handleMessageWithId(messageId,
                               [&](const std::string& id) {
                                   auto core = _coreObject->loadMessage(id);
                                   if (core) found = qvsdk::QVMessageSeam::initWithCoreMessage(std::move(core));
                                   return found != nullptr;
                               }),
           error);
    return found;
}

// Shared path of the asynchronous loads. `loader` runs on the worker and only after the login and
// core checks, so it may use its core pointer untested. A completion that is set gets either a
// list with a null error or an empty list with an error.
void QVConversation::loadMessages(std::function<CoreList(std::string* failure)> loader, ListCompletion completion) {
    if (!completion) return;
    auto core = _coreObject;
    // The task holds copies of the core pointer and the login test instead of `this`, so the
    // application may drop the conversation object while the load is under way. The lambda is
    // mutable because the completion is moved on to the main queue.
    qvsdk::asyncWaitingTask(
        [core, loggedIn = _loggedIn, loader = std::move(loader), completion = std::move(completion)]() mutable {
            MessageList list;
            std::shared_ptr<QVError> error;
            // Tested when the task runs, not when the load was asked for: a logout in between ends
            // in "Not login".
            if (!qvsdk::QVConversationSeam::isLoggedIn(loggedIn)) {
                error = notLogin();
            } else if (!core) {
                error = databaseFailed();
            } else {
                std::string failure;
                CoreList read = loader(&failure);
                // An empty failure text is the only sign of success. An empty page without one is
                // a valid result and completes with an empty list and no error.
                if (failure.empty()) {
                    list = wrap(read);
                } else {
                    // Part of a page is no page: the caller hears of the store's error instead.
                    error = QVError::errorWithDescription("Database operation failed: " + failure, 3);
                }
            }
            quorvel::platform::DispatchQueue::main()->async(
                [completion = std::move(completion), list = std::move(list), error = std::move(error)]() mutable {
                    completion(std::move(list), std::move(error));
                });
        });
}

void QVConversation::loadMessagesStartFromId(const std::string& messageId, int count, int direction,
                                             ListCompletion completion) {
    auto core = _coreObject;
    loadMessages(
        [core, messageId, count, direction](std::string* failure) {
            // A count of 0 or -5 becomes 1, while 20 stays 20.
            return core->loadMoreMessages(messageId, std::max(count, 1), toDirection(direction), failure);
        },
        std::move(completion));
}

void QVConversation::loadMessagesWithType(int type, int64_t timestamp, int count, const std::string& fromUser,
                                          int direction, ListCompletion completion) {
    auto core = _coreObject;
    loadMessages(
        [core, type, timestamp, count, fromUser, direction](std::string* failure) {
            // Public type numbers are one above those the core takes: 1 (text) is passed as 0 and
            // 7 (command) as 6. The synchronous variant makes the same shift, so both must change
            // together.
            return core->loadMoreMessages(type - 1, static_cast<long long>(timestamp), std::max(count, 1), fromUser,
                                          toDirection(direction), failure);
        },
        std::move(completion));
}

void QVConversation::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                             const std::string& fromUser, int direction, ListCompletion completion) {
    auto core = _coreObject;
    loadMessages(
        [core, keyword, timestamp, count, fromUser, direction](std::string* failure) {
            return core->loadMoreMessages(keyword, static_cast<long long>(timestamp), std::max(count, 1), fromUser,
                                          toDirection(direction), failure);
        },
        std::move(completion));
}

void QVConversation::loadMessagesFrom(int64_t startTime, int64_t endTime, int count, ListCompletion completion) {
    auto core = _coreObject;
    loadMessages(
        [core, startTime, endTime, count](std::string* failure) {
            // loadMoreMessages is overloaded on its argument types. The casts make the times
            // exactly long long on platforms where int64_t is plain long, which keeps the choice
            // of overload the same everywhere.
            return core->loadMoreMessages(static_cast<long long>(startTime), static_cast<long long>(endTime),
                                          std::max(count, 1), failure);
        },
        std::move(completion));
}

QVConversation::MessageList QVConversation::loadMoreMessagesFromId(const std::string& messageId, int limit,
                                                                   int direction) {
    if (!_coreObject) return {};
    // Only negative limits are raised to 1 here; 0 goes to the core unchanged, whereas the
    // asynchronous form turns it into 1.
    return wrap(_coreObject->loadMoreMessages(messageId, limit < 0 ? 1 : limit, toDirection(direction)));
}

QVConversation::MessageList QVConversation::loadMoreMessagesWithType(int type, int64_t before, int limit,
                                                                     const std::string& from, int direction) {
    if (!_coreObject) return {};
    // The limit is handed on as given, negative values included. No failure text is asked for, so
    // the caller gets just the list the core returns.
    return wrap(_coreObject->loadMoreMessages(type - 1, static_cast<long long>(before), limit, from,
                                              toDirection(direction)));
}

QVConversation::MessageList QVConversation::loadMoreMessagesContain(const std::string& keyword, int64_t before,
                                                                    int limit, const std::string& from,
                                                                    int direction) {
    if (!_coreObject) return {};
    return wrap(_coreObject->loadMoreMessages(keyword, static_cast<long long>(before), limit, from,
                                              toDirection(direction)));
}

QVConversation::MessageList QVConversation::loadMoreMessagesFrom(int64_t startTime, int64_t endTime, int maxCount) {
    if (!_coreObject) return {};
    return wrap(_coreObject->loadMoreMessages(static_cast<long long>(startTime), static_cast<long long>(endTime),
                                              maxCount));
}
