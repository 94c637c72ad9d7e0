// The sending half of the chat manager: filing, the send task with its connection and send
// phases, the encoding of a message as a CHAT item, the server's answers and the reports.

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/clock.h"
#include "platform/dispatch.h"

#include "protocol/chatclient.h"
#include "protocol/keyvalue.h"
#include "protocol/messagebody.h"
#include "protocol/status.h"
#include "protocol/syncitems.h"
#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvjidutil.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

Logstream log() { return QVLog::getInstance()->getLogStream(); }

std::shared_ptr<QVError> makeError(int code) { return std::make_shared<QVError>(code, ""); }

// A local message id the wire can carry: a non-zero decimal number that fits 64 bits.
bool isWireId(const std::string& id) {
    if (id.empty() || id.size() > 20) return false;
    unsigned long long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (~0ULL - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value != 0;
}

unsigned long long wireId(const std::string& id) { return isWireId(id) ? std::stoull(id) : 0; }

bool hasAttachment(const QVMessage& message) {
    for (const auto& body : message.bodies()) {
        switch (body->type()) {
            case QVMessageBody::IMAGE:
            case QVMessageBody::VIDEO:
            case QVMessageBody::VOICE:
            case QVMessageBody::FILE:
                return true;
            default:
                break;
        }
    }
    return false;
}

std::mutex gSendStoreHookLock;
QVChatManager::SendStoreHook& gSendStoreHook = *new QVChatManager::SendStoreHook;  // never destroyed

void sendStoreStep(const QVChatManager& manager, QVChatManager::SendStoreStep step, const std::string& localId) {
    QVChatManager::SendStoreHook hook;
    {
        std::lock_guard<std::mutex> g(gSendStoreHookLock);
        hook = gSendStoreHook;
    }
    if (hook) hook(manager, step, localId);  // called without the lock: it may hold the step
}

// Stores a sent message's outcome in the row kept under its local id; true when that row is gone
// (removed while the message was sent: neither its local id nor its new id is stored).
bool storeSentOutcome(QVDatabase* database, const std::string& localId, const std::shared_ptr<QVMessage>& message,
                      bool placeUnchanged, bool& stored) {
    stored = false;
    if (!database) return false;
    // Until the row takes the server's id, a removal by that id (a recall, a deletion) finds it
    // under its local id: the write below then finds no row and brings nothing back.
    const std::string id = message->msgId();
    database->noteRowUnderLocalId(id, localId);
    stored = database->updateSentMessage(localId, message, placeUnchanged);
    const bool removed =
        !stored && !database->isMessageAlreadyExist(localId) && !database->isMessageAlreadyExist(id);
    if (removed) database->forgetRowUnderLocalId(id);
    return removed;
}

}  // namespace

void QVChatManager::setSendStoreHookForTesting(SendStoreHook hook) {
    std::lock_guard<std::mutex> g(gSendStoreHookLock);
    gSendStoreHook = std::move(hook);
}

bool QVChatManager::isCommandMessage(const QVMessage& message) {
    for (const auto& body : message.bodies()) {
        if (body && body->type() == QVMessageBody::COMMAND) return true;
    }
    return false;
}

namespace {

QVConversation::QVConversationType conversationTypeOf(QVMessage::QVChatType chatType) {
    switch (chatType) {
        case QVMessage::CHAT_TYPE_CHAT:
            return QVConversation::CONVERSATION_TYPE_CHAT;
        case QVMessage::CHAT_TYPE_CHAT_ROOM:
            return QVConversation::CONVERSATION_TYPE_CHAT_ROOM;
        default:
            return QVConversation::CONVERSATION_TYPE_GROUP_CHAT;
    }
}

protocol::MessageBodyContent::Size wireSize(double width, double height) {
    protocol::MessageBodyContent::Size size;
    size.width = width;
    size.height = height;
    return size;
}

void fillFileFields(protocol::MessageBodyContent& content, const QVFileMessageBody& body) {
    content.setDisplayName(body.displayName());
    content.setRemotePath(body.remotePath());
    content.setSecretKey(body.secretKey());
    // 32 bits on the wire: the low 32 bits of the length.
    content.setFileLength(static_cast<unsigned int>(static_cast<uint64_t>(body.fileLength()) & 0xffffffffULL));
}

protocol::MessageBodyContent* contentOf(const QVMessageBody& body, bool& onlineOnly) {
    using Content = protocol::MessageBodyContent;
    switch (body.type()) {
        case QVMessageBody::TEXT: {
            auto* c = new Content(Content::TEXT);
            c->setText(static_cast<const QVTextMessageBody&>(body).text());
            return c;
        }
        case QVMessageBody::LOCATION: {
            const auto& b = static_cast<const QVLocationMessageBody&>(body);
            auto* c = new Content(Content::LOCATION);
            c->setLatitude(b.latitude());
            c->setLongitude(b.longitude());
            c->setAddress(b.address());
            return c;
        }
        case QVMessageBody::IMAGE: {
            const auto& b = static_cast<const QVImageMessageBody&>(body);
            auto* c = new Content(Content::IMAGE);
            fillFileFields(*c, b);
            c->setThumbnailDisplayName(b.thumbnailDisplayName());
            const auto thumb = b.thumbnailSize();
            c->setThumbnailSize(wireSize(thumb.width, thumb.height));
            const auto size = b.size();
            c->setSize(wireSize(size.width, size.height));
            return c;
        }
        case QVMessageBody::VIDEO: {
            const auto& b = static_cast<const QVVideoMessageBody&>(body);
            auto* c = new Content(Content::VIDEO);
            fillFileFields(*c, b);
            c->setThumbnailRemotePath(b.thumbnailRemotePath());
            c->setThumbnailSecretKey(b.thumbnailSecretKey());
            c->setDuration(static_cast<unsigned int>(b.duration()));
            const auto size = b.size();
            c->setSize(wireSize(size.width, size.height));
            return c;
        }
        case QVMessageBody::VOICE: {
            const auto& b = static_cast<const QVVoiceMessageBody&>(body);
            auto* c = new Content(Content::VOICE);
            fillFileFields(*c, b);
            c->setDuration(static_cast<unsigned int>(b.duration()));
            return c;
        }
        case QVMessageBody::FILE: {
            auto* c = new Content(Content::FILE);
            fillFileFields(*c, static_cast<const QVFileMessageBody&>(body));
            return c;
        }
        case QVMessageBody::COMMAND: {
            const auto& b = static_cast<const QVCmdMessageBody&>(body);
            auto* c = new Content(Content::COMMAND);
            c->setAction(b.action());
            for (const auto& [key, value] : b.params()) c->addCommandParam(new protocol::KeyValue(key, value));
            if (b.isDeliverOnlineOnly()) onlineOnly = true;
            return c;
        }
        default:
            return nullptr;
    }
}

protocol::KeyValue* extOf(const std::string& key, const QVAttributeValue& value) {
    using KV = protocol::KeyValue;
    switch (value.type()) {
        case ATTR_BOOL:
            return new KV(key, value.value<bool>());
        case ATTR_INT:
            return new KV(key, value.value<int>());
        case ATTR_UINT:
            return new KV(key, value.value<unsigned int>());
        case ATTR_INT64:
            return new KV(key, value.value<long long>());
        case ATTR_FLOAT:
            return new KV(key, value.value<float>());
        case ATTR_DOUBLE:
            return new KV(key, value.value<double>());
        case ATTR_STRING:
            return new KV(key, value.value<std::string>());
        case ATTR_JSONSTRING: {
            auto* kv = new KV(key, value.value<std::string>());
            kv->setValueType(KV::JSON_STRING);
            return kv;
        }
        default:
            return nullptr;  // not carried on the wire
    }
}

}  // namespace

// --- encoding ---

void QVChatManager::translateMessage(const MessagePtr& message, protocol::Message& item, const std::string&) {
    protocol::MessageBody::Type type = protocol::MessageBody::CHAT;
    if (message->chatType() == QVMessage::CHAT_TYPE_GROUP_CHAT) type = protocol::MessageBody::GROUPCHAT;
    if (message->chatType() == QVMessage::CHAT_TYPE_CHAT_ROOM) type = protocol::MessageBody::CHATROOM;
    if (message->from().empty() && mConfigManager) message->setFrom(mConfigManager->userName());

    auto* body = new protocol::MessageBody(type, protocol::JID(message->from()), protocol::JID(message->to()), nullptr);
    bool onlineOnly = false;
    for (const auto& b : message->bodies()) {
        if (!b) continue;
        if (auto* content = contentOf(*b, onlineOnly)) body->addContent(content);
    }
    if (onlineOnly) item.setRouteType(protocol::Meta::ROUTE_ONLINE);
    for (const auto& [key, value] : message->ext()) {
        if (!value) continue;
        if (auto* kv = extOf(key, *value)) body->addExt(kv);
    }
    item.setMessageBody(body);
}

std::unique_ptr<protocol::Message> QVChatManager::buildSendItem(const MessagePtr& message, const std::string& localId,
                                                                const std::string& sender, const std::string& domain) {
    const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
    const protocol::JID target = QVJidUtil::jidFromFullString(message->to(), appKey, domain);
    auto item = std::make_unique<protocol::Message>(target, nullptr, wireId(localId));
    item->setFrom(protocol::JID(sender, "", domain, mConfigManager ? mConfigManager->clientResource() : ""));
    message->setTo(target.userName());
    translateMessage(message, *item, "");
    return item;
}

// --- filing ---

bool QVChatManager::isLoginUser(const std::string& user) const {
    if (!mSessionManager || mSessionManager->loginState() != 2 || user.empty() || !mConfigManager) return false;
    return QVStringUtil::lowercaseString(user) == QVStringUtil::lowercaseString(mConfigManager->userName());
}

bool QVChatManager::stillSending(uint64_t generation) const {
    return mSessionManager && mSessionManager->loginState() == 2 && isCurrentLogin(generation);
}

bool QVChatManager::checkSendable(const MessagePtr& message) {
    if (!message) return false;
    // Every refusal ends the message: a send answered here never reads delivering.
    auto refuse = [&](std::shared_ptr<QVError> error) {
        message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
        reportSendOutcome(message, std::move(error), currentLogin());
        return false;
    };
    // The wire carries the id as a number: an id that is not one could never be answered.
    if (message->bodies().empty() || !isWireId(message->msgId())) return refuse(makeError(QVError::MESSAGE_INVALID));
    if (!mSessionManager || mSessionManager->loginState() != 2) return refuse(makeError(QVError::USER_NOT_LOGIN));
    const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
    if (message->from().empty()) message->setFrom(user);
    if (QVStringUtil::lowercaseString(message->from()) != QVStringUtil::lowercaseString(user)) {
        // A message can only be sent in the logged-in user's name.
        return refuse(makeError(QVError::MESSAGE_INVALID));
    }
    if (QVStringUtil::trimWhiteSpace(message->to()).empty()) {
        // An empty address would name the service itself.
        return refuse(std::make_shared<QVError>(QVError::MESSAGE_INVALID, chat::kNoRecipientText));
    }
    return true;
}

void QVChatManager::sendMessage(MessagePtr message) {
    // The login the send is made in, read before its checks: a logout that comes meanwhile ends it.
    const uint64_t login = currentLogin();
    if (!checkSendable(message)) return;
    std::optional<StoredPlace> place;
    if (!isCommandMessage(*message) && insertMessageToConversation(message, true)) {
        place = StoredPlace{message->conversationId(), message->localTime()};
    }
    insertMessageToPool(message);
    message->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
    queueSend(message, login, std::move(place));
}

void QVChatManager::resendMessage(MessagePtr message) {
    const uint64_t login = currentLogin();
    if (!checkSendable(message)) return;
    {
        // Sent again: its own wait takes the answer from here on.
        std::lock_guard<std::mutex> g(mUnansweredLock);
        mUnanswered.erase(message->msgId());
    }
    insertMessageToPool(message);
    queueSend(message, login);
}

QVChatManager::StoreBeforeLogin QVChatManager::storeBeforeLogin(MessagePtr message, const std::string& user) {
    // What checkSendable refuses is not stored: the send refuses it once the login has returned.
    if (!message || !mDatabase || isCommandMessage(*message) || message->bodies().empty() ||
        !isWireId(message->msgId()) || QVStringUtil::trimWhiteSpace(message->to()).empty()) {
        return StoreBeforeLogin::LEFT;
    }
    const std::string name = QVStringUtil::trimWhiteSpace(QVStringUtil::lowercaseString(user));
    if (message->from().empty()) message->setFrom(name);
    if (QVStringUtil::lowercaseString(message->from()) != name) return StoreBeforeLogin::LEFT;
    // The conversation's row only, filed nowhere: the conversations in memory belong to a login,
    // and the login's list reads this row from the file.
    auto conversation =
        std::make_shared<QVConversation>(message->conversationId(), conversationTypeOf(message->chatType()), "");
    const long long timestamp = message->timestamp();
    const long long localTime = message->localTime();
    // Under the store's mutex, with the file checked to be this user's: a login that ended and
    // closed it meanwhile leaves the message to be ended with that login. The write holds the
    // store, not this object: it may run on the store's worker after this call returned.
    auto write = [database = mDatabase, message, conversation, timestamp, localTime] {
        database->insertConversation(conversation);
        // Queued behind a slow open, it may come after the send (the login returned meanwhile)
        // has stored the row: that row, and the message the send holds, are left as they are.
        if (database->isMessageAlreadyExist(message->msgId())) return false;
        message->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
        // After the conversation's latest row, as a send outside this window is placed. Of the
        // stored rows only that row's time is read, from the index: the cost of a send does not
        // grow with the conversation.
        long long latest = 0;
        if (database->latestMessageTime(conversation->conversationId(), latest)) {
            QVConversationPrivate::placeAfter(*message, latest, database->sortsMessagesByServerTime());
        }
        const auto outcome = database->insertNewMessage(message);
        if (outcome == QVConversationStore::NewMessage::ALREADY_STORED) {
            // Stored before: it keeps the times it was stored with.
            message->setTimestamp(timestamp);
            message->setLocalTime(localTime);
        }
        return outcome == QVConversationStore::NewMessage::STORED;
    };
    // The wait for a start-up's open that is still under way is bounded: past it the message is
    // left to the send after the login (held until then), and stored as soon as the file is open.
    const auto written = mDatabase->whileOpenForOrAfterOpen(name, std::move(write));
    if (written == QVDatabase::OpenWrite::QUEUED) {
        log() << "message " << message->msgId() << " is stored once its user's file is open";
        return StoreBeforeLogin::LEFT;
    }
    if (written == QVDatabase::OpenWrite::WRITTEN) {
        log() << "message " << message->msgId() << " stored before its login returned";
        return StoreBeforeLogin::STORED;
    }
    // A row of its id stored already (a resend) is the send's to go on from.
    if (mDatabase->isMessageAlreadyExist(message->msgId())) return StoreBeforeLogin::LEFT;
    // The file is this user's and open, and took no row: a write failed (another process held
    // its lock past the wait). Or none is open: the start-up could not open it (its error stays
    // until another open), else the end of the login closed it.
    if (mDatabase->currentUser() == name ? mDatabase->isOpen() : !mDatabase->openError().empty()) {
        QVLog::getInstance()->getErrorLogStream()
            << "message " << message->msgId() << " could not be stored before its login returned";
        return StoreBeforeLogin::FAILED;
    }
    return StoreBeforeLogin::LEFT;
}

void QVChatManager::failStoredBeforeLogin(MessagePtr message, const std::string& user) {
    if (!message || !mDatabase) return;
    const std::string name = QVStringUtil::trimWhiteSpace(QVStringUtil::lowercaseString(user));
    // While the file is closed (the login's end closed it) the row keeps delivering until the
    // next open, which marks every unfinished send of an earlier run failed.
    mDatabase->whileOpenFor(name, [&] { return mDatabase->updateMessage(message); });
}

void QVChatManager::queueSend(const MessagePtr& message, uint64_t generation, std::optional<StoredPlace> place) {
    auto queue = hasAttachment(*message) ? mSlowQueue : mFastQueue;
    if (!queue) return;
    // Runs also when its login has ended meanwhile: the task then only reports that outcome.
    queue->addTask([this, message, generation, place = std::move(place)] {
        asyncSendMessage(message, generation, place);
    });
}

bool QVChatManager::insertMessageToConversation(const MessagePtr& message, bool create) {
    const auto type = conversationTypeOf(message->chatType());
    const bool persist = mSessionManager && mSessionManager->loginState() != 0;
    auto conversation = mConversationManager->conversationWithType(message->conversationId(), type, create, persist);
    // The row is written here, before the send task is queued: the server's answer re-keys it.
    if (conversation) {
        return conversation->privatePart()->appendMessageNow(message) == QVConversationStore::NewMessage::STORED;
    }
    // Without a conversation the insert ignores a stored id silently: whether it wrote is unknown.
    if (mDatabase) mDatabase->insertMessage(message, true);
    return false;
}

void QVChatManager::insertMessageToPool(const MessagePtr& message) { mPool.insert(message->msgId(), message); }

QVChatManager::MessagePtr QVChatManager::findMessage(const std::string& msgId) {
    MessagePtr found;
    if (mPool.get(msgId, found) && found) return found;
    return mDatabase ? mDatabase->loadMessage(msgId) : nullptr;
}

QVChatManager::MessagePtr QVChatManager::getMessage(const std::string& msgId) {
    return mDatabase ? mDatabase->loadMessage(msgId) : nullptr;
}

// --- the send task ---

int QVChatManager::waitConnected(bool mayReconnect, uint64_t login) {
    if (mSessionManager->connectState() == 2) return QVSessionManager::CONNECT_CONNECTED;
    if (mayReconnect) mSessionManager->reconnect();
    return waitForConnection(login);
}

int QVChatManager::waitForConnection(uint64_t login) {
    // In slices, so that a login ending (or the manager going away) does not sit the whole wait out.
    const auto deadline = platform::Clock::deadlineAfterMs(int64_t{chat::SEND_CONNECT_WAIT_SECONDS} * 1000);
    for (;;) {
        if (!isCurrentLogin(login)) return QVSessionManager::CONNECT_LOGGED_OUT;
        const int result = mSessionManager->waitConnectToServer(chat::SEND_CONNECT_WAIT_SLICE_SECONDS);
        if (result != QVSessionManager::CONNECT_TIMEOUT) return result;
        if (platform::Clock::now() >= deadline) return QVSessionManager::CONNECT_TIMEOUT;
    }
}

void QVChatManager::asyncSendMessage(const MessagePtr& message, uint64_t generation,
                                     const std::optional<StoredPlace>& place) {
    // Filed under a login that has ended: nothing goes out; only its completion hears of it.
    if (!stillSending(generation)) {
        finishSend(message, message->msgId(), generation, std::nullopt, nullptr, place, false);
        return;
    }
    // A send whose row sendMessage could not write (or a resend of a message whose row is gone)
    // is stored here before anything goes out. One that the store refuses again is not sent: it
    // fails with a database error instead of being reported sent while it is stored nowhere.
    std::optional<StoredPlace> filed = place;
    if (!filed && mDatabase && !isCommandMessage(*message) && !mDatabase->isMessageAlreadyExist(message->msgId())) {
        if (insertMessageToConversation(message, true)) {
            filed = StoredPlace{message->conversationId(), message->localTime()};
        } else if (!mDatabase->isMessageAlreadyExist(message->msgId())) {
            QVLog::getInstance()->getErrorLogStream()
                << "send " << message->msgId() << " could not be stored: it is not sent";
            message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
            auto notStored =
                std::make_shared<QVError>(QVError::DATABASE_ERROR, "The message could not be stored; it was not sent.");
            finishSend(message, message->msgId(), generation, std::nullopt, notStored, std::nullopt, false);
            return;
        }
    }
    if (message->status() != QVMessage::MESSAGE_STATUS_DELIVERING) {
        message->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
        callbackMessageStatusChanged(message, makeError(0));
    }
    const std::string localId = message->msgId();
    const std::string sender = message->from();
    const std::string domain = message->chatType() != QVMessage::CHAT_TYPE_CHAT ? mGroupDomain : std::string();

    bool readyToSend = false;
    bool firstAttempt = true;
    bool uploaded = false;
    std::shared_ptr<QVError> uploadFailure;
    for (int r = chat::SEND_CONNECT_ATTEMPTS; r >= 1; --r) {
        log() << "asyncSendMessage: " << localId << " retry = " << r;
        if (!stillSending(generation)) {
            log() << "asyncSendMessage before upload attachments failed: user not login";
            break;
        }
        if (mSessionManager->connectState() != 2) {
            const bool mayReconnect = firstAttempt && mSessionManager->connectState() == 0;
            const int result = waitConnected(mayReconnect, generation);
            if (result == QVSessionManager::CONNECT_LOGGED_OUT) {
                log() << "asyncSendMessage before upload attachments wait connect failed, user logout";
                break;
            }
            if (result == QVSessionManager::CONNECT_DISCONNECTED || result == QVSessionManager::CONNECT_TIMEOUT) {
                log() << "asyncSendMessage before upload attachments wait connect timeout or disconnected, try again";
                firstAttempt = false;
                continue;
            }
        }
        auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
        if (!uploaded && configs && configs->isAutoTransferMessageAttachments.load() && hasAttachment(*message)) {
            bool fileInvalid = false;
            if (!uploadAttachments(message, r != 1, fileInvalid, uploadFailure)) {
                if (r == 1 || fileInvalid) break;
                continue;
            }
            uploaded = true;
        }
        readyToSend = true;
        break;
    }

    std::optional<int> result;
    bool wentOut = false;
    if (readyToSend) sendPhase(message, localId, sender, domain, generation, result, wentOut);
    if (result && *result < 1 && message->msgId() != localId) {
        sendStoreStep(*this, SendStoreStep::ANSWER_APPLIED, localId);
    }
    finishSend(message, localId, generation, result, uploadFailure, filed, wentOut);
}

void QVChatManager::sendPhase(const MessagePtr& message, const std::string& localId, const std::string& sender,
                              const std::string& domain, uint64_t generation, std::optional<int>& result,
                              bool& wentOut) {
    const auto phaseDeadline = platform::Clock::deadlineAfterMs(chat::SEND_PHASE_LIMIT_MS);
    // Set when the last try ended with its link: the next one goes out on a link that came up later.
    bool awaitNextLink = false;
    uint64_t linkOfLastTry = 0;
    for (int t = chat::SEND_TRIES; t >= 1; --t) {
        log() << "asyncSendMessage: " << localId << " trackerRetry = " << t;
        if (!stillSending(generation)) {
            log() << "asyncSendMessage before send message failed: user logout";
            return;
        }
        if (awaitNextLink) {
            int linkResult = QVSessionManager::CONNECT_TIMEOUT;
            // In slices, so that a login ending does not sit the whole wait out.
            while (isCurrentLogin(generation) && platform::Clock::now() < phaseDeadline) {
                linkResult = mSessionManager->waitLinkUpAfter(linkOfLastTry,
                                                              int64_t{chat::SEND_CONNECT_WAIT_SLICE_SECONDS} * 1000);
                if (linkResult != QVSessionManager::CONNECT_TIMEOUT) break;
            }
            if (linkResult != QVSessionManager::CONNECT_CONNECTED) {
                log() << "asyncSendMessage: no new link within the send's time, or the user logged out";
                return;
            }
            awaitNextLink = false;
        } else if (mSessionManager->connectState() != 2) {
            const int result = waitConnected(true, generation);
            if (result == QVSessionManager::CONNECT_LOGGED_OUT) {
                log() << "asyncSendMessage before send message wait connect failed, user logout";
                return;
            }
            if (result == QVSessionManager::CONNECT_DISCONNECTED || result == QVSessionManager::CONNECT_TIMEOUT) {
                log() << "asyncSendMessage before send message wait connect timeout or disconnected, try again";
                continue;
            }
        }
        auto item = buildSendItem(message, localId, sender, domain);
        // Held for the whole try: the answer's bookkeeping is removed from the same session.
        auto client = chatClient();
        // Armed before the item leaves, with the link it goes out on: an answer that comes back at
        // once is kept, and that link's own connect report does not end the wait.
        auto ticket = mWaits.arm(localId, message->chatType(), client ? client->linkNumber() : 0);
        const uint64_t linkOfThisTry = mSessionManager->linksUp();
        bool sent = false;
        if (client) sent = client->send(*item, this, -1, true);
        if (sent) wentOut = true;
        int code = 0;
        const int outcome = sent ? mWaits.wait(ticket, chat::SEND_ANSWER_WAIT_MS, code)
                                 : (mWaits.disarm(ticket), QVAnswerWaits::CANCELLED);

        // A wait that timed out keeps the answer's entry (it ages out): an OK that comes late on
        // this link still completes the send.
        if (outcome == QVAnswerWaits::CANCELLED && client) client->removePendingAnswer(wireId(localId), this);
        if (outcome == QVAnswerWaits::CANCELLED) {
            if (code == chat::WAIT_CANCELLED_LOGOUT) {
                log() << "asyncSendMessage after send message failed, user logout";
                return;
            }
            const bool linkWentDown =
                mSessionManager->connectState() != 2 || mSessionManager->linksUp() != linkOfThisTry;
            if ((code == chat::WAIT_CANCELLED_DISCONNECTED || code == chat::WAIT_CANCELLED_CONNECTED) && linkWentDown &&
                platform::Clock::now() < phaseDeadline) {
                // The link went down under the try: that costs no try; the next waits for a new link.
                log() << "asyncSendMessage after send message the link went down, again on the next link";
                awaitNextLink = true;
                linkOfLastTry = linkOfThisTry;
                ++t;
                continue;
            }
            log() << "asyncSendMessage after send message connect or disconnect, try again: " << (t - 1);
            continue;
        }
        if (outcome == QVAnswerWaits::ANSWERED) {
            sendStoreStep(*this, SendStoreStep::ANSWER_CAME, localId);
            if (code < 1) {
                // The server's id and time, applied here: finishSend stores them together with the
                // outcome in one statement. Only a message still under the sent local id is
                // re-keyed, so a late second answer never moves it on to another server id.
                // Under the pool's lock, against a logout that fails the pooled messages: one the
                // logout failed (and stored so) stays failed, its fate open to the user. (The
                // connection thread applied it already when the message was pooled: see
                // handleSendAnswer.)
                std::lock_guard<std::recursive_mutex> pool(mPool.mutex());
                if (message->status() == QVMessage::MESSAGE_STATUS_DELIVERING) {
                    if (ticket->serverId != 0 && message->msgId() == localId) {
                        message->setMsgId(std::to_string(ticket->serverId));
                        if (ticket->serverTime != 0) {
                            message->setTimestamp(static_cast<long long>(ticket->serverTime));
                        }
                    }
                    message->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
                }
                result = 0;
            } else {
                log() << "asyncSendMessage failed, error: " << code;
                message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
                result = code;
            }
            return;
        }
        // No answer in time.
        log() << "asyncSendMessage after send message wait server ack timeout, reconnect and then try again: "
              << (t - 1);
        if (t <= 1) return;
        mSessionManager->reconnect();
        const int result = waitForConnection(generation);
        if (result == QVSessionManager::CONNECT_LOGGED_OUT) {
            log() << "asyncSendMessage after send message wait connect failed, user logout";
            return;
        }
        if (result == QVSessionManager::CONNECT_DISCONNECTED || result == QVSessionManager::CONNECT_TIMEOUT) {
            log() << "asyncSendMessage after send message wait connect timeout or disconnected, try again";
        }
    }
}

void QVChatManager::finishSend(const MessagePtr& message, const std::string& localId, uint64_t generation,
                               std::optional<int> result, const std::shared_ptr<QVError>& uploadFailure,
                               const std::optional<StoredPlace>& place, bool wentOut) {
    bool loginEnded = false;
    {
        std::lock_guard<std::recursive_mutex> g(mPool.mutex());
        auto& pool = mPool.unsafe();
        const auto it = pool.find(localId);
        const bool pooled = it != pool.end() && it->second == message;
        if (mPoolLogin != generation) {
            // The logout failed the message (or stored its answer) and emptied the pool; one
            // filed while that logout ran is taken out here.
            loginEnded = true;
            if (pooled) pool.erase(it);
            const auto status = message->status();
            if (status == QVMessage::MESSAGE_STATUS_NEW || status == QVMessage::MESSAGE_STATUS_DELIVERING) {
                message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
            }
        } else if (!stillSending(generation)) {
            // The login is ending and its logout has not come to the pool yet: this send ends
            // itself as the logout would, while the store is still this user's.
            loginEnded = true;
            endWithLogin(localId, message);
            if (pooled) pool.erase(it);
        }
    }
    if (loginEnded) {
        // Its completion still hears how it ended. An item that went out without a verdict may
        // have reached the server: that is said (301), so that a resend, which keeps the id the
        // server drops a duplicate by, is the user's informed choice.
        std::shared_ptr<QVError> error;
        if (uploadFailure) {
            error = uploadFailure;
        } else if (result && *result >= 1) {
            error = makeError(*result);
        } else if (result && message->status() == QVMessage::MESSAGE_STATUS_SUCCEEDED) {
            error = nullptr;
        } else {
            error = makeError(wentOut ? QVError::SERVER_TIMEOUT : QVError::USER_NOT_LOGIN);
        }
        log() << "send " << localId << " ended with its login: " << (error ? error->mErrorCode : 0);
        reportSendOutcome(message, std::move(error), generation);
        return;
    }
    if (message->status() == QVMessage::MESSAGE_STATUS_DELIVERING) {
        message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
        result = QVError::SERVER_NOT_REACHABLE;
        // No verdict came: the server may have taken the item and its OK may still come.
        std::lock_guard<std::mutex> g(mUnansweredLock);
        if (mUnanswered.emplace(localId, message).second) mUnansweredOrder.push_back(localId);
        while (mUnansweredOrder.size() > chat::MAX_UNANSWERED_SENDS) {
            mUnanswered.erase(mUnansweredOrder.front());
            mUnansweredOrder.pop_front();
        }
    }
    mPool.erase(localId);
    if (!isCommandMessage(*message)) {
        // The row and the conversation hold the outcome before anyone hears of it: the re-key
        // (local id to server id and time) and the status in one statement, on this queue.
        if (message->msgId() != localId) sendStoreStep(*this, SendStoreStep::STORING, localId);
        // The row sendMessage stored still has the message's conversation and local time: the
        // statement leaves them (and their index) alone.
        const bool placeUnchanged = place && place->conversationId == message->conversationId() &&
                                    place->localTime == message->localTime();
        // A row that is gone was removed while the message was sent (its conversation cleared or
        // deleted): the conversation is left as the user left it, not made again around it.
        // Earlier outcomes that wait for the lock: this one joins them (written in order, by the
        // next try) instead of waiting for the lock on its own.
        const bool join = mDatabase && hasUnstoredOutcomes(generation);
        bool stored = false;
        const bool removed = !join && storeSentOutcome(mDatabase.get(), localId, message, placeUnchanged, stored);
        if (join) {
            mDatabase->noteRowUnderLocalId(message->msgId(), localId);
            log() << "send " << localId << " ended (" << message->msgId() << "): its outcome joins those kept";
            keepUnstoredOutcome(UnstoredOutcome{localId, message, generation, placeUnchanged, 0});
        } else if (mDatabase && !stored && !removed) {
            // The store refused the write (another process held its lock past the wait): the row
            // is written again later, so that it does not keep reading unsent (and failed from the
            // next start) while the server has the text. The outcome is reported meanwhile.
            QVLog::getInstance()->getErrorLogStream()
                << "send " << localId << " ended (" << message->msgId() << ", status " << message->status()
                << ") but its row could not be written: written again later";
            keepUnstoredOutcome(UnstoredOutcome{localId, message, generation, placeUnchanged});
        } else if (message->msgId() != localId) {
            mAnsweredSends.erase(message->msgId());
        }
        if (removed) {
            log() << "send " << localId << " has no row (removed meanwhile, or never stored): its conversation is "
                     "left alone";
        } else {
            const auto type = conversationTypeOf(message->chatType());
            const bool persist = mSessionManager->loginState() != 0;
            auto conversation =
                mConversationManager->conversationWithType(message->conversationId(), type, false, persist);
            if (conversation) {
                conversation->privatePart()->updateConversation({message});
            } else {
                mConversationManager->conversationWithType(message->conversationId(), type, true, persist);
            }
        }
    }
    if (uploadFailure) {
        reportSendOutcome(message, uploadFailure, generation);
        return;
    }
    if (!result) return;
    reportSendOutcome(message, *result < 1 ? nullptr : makeError(*result), generation);
}

// --- answers ---

int QVChatManager::codeOfAnswer(const protocol::Status& status, const std::string& key) {
    const std::string& reason = status.reason();
    switch (status.statusCode()) {
        case -1:
        case quorvel::pb::Status::OK:
            return 0;
        case quorvel::pb::Status::FAIL: {
            if (reason == "blocked") {
                // The chat type of the operation waiting for this answer, else of the known message.
                int chatType = mWaits.chatTypeOf(key);
                if (chatType < 0) {
                    if (auto message = findMessage(key)) chatType = message->chatType();
                }
                if (chatType == QVMessage::CHAT_TYPE_GROUP_CHAT) return QVError::GROUP_PERMISSION_DENIED;
                if (chatType == QVMessage::CHAT_TYPE_CHAT_ROOM) return QVError::CHATROOM_PERMISSION_DENIED;
                return QVError::USER_PERMISSION_DENIED;  // never a success
            }
            if (reason == "group not found") return QVError::GROUP_NOT_EXIST;
            if (reason == "not in group or chatroom") return QVError::GROUP_NOT_JOINED;
            if (reason == "exceed recall time limit") return QVError::MESSAGE_RECALL_TIME_LIMIT;
            if (reason == "message recall disabled") return QVError::SERVICE_NOT_ENABLED;
            return QVError::SERVER_UNKNOWN_ERROR;
        }
        case quorvel::pb::Status::USER_MUTED:
            return QVError::USER_MUTED;
        case quorvel::pb::Status::PERMISSION_DENIED:
            return reason == "sensitive words" ? QVError::MESSAGE_INCLUDE_ILLEGAL_CONTENT
                                               : QVError::SERVER_UNKNOWN_ERROR;
        default:
            return QVError::SERVER_UNKNOWN_ERROR;
    }
}

bool QVChatManager::handleSync(const protocol::SyncDL& answer) {
    handleSendAnswer(answer);
    return true;
}

bool QVChatManager::handleSync(const protocol::SyncDL& answer, int tag) {
    switch (tag) {
        case chat::ANSWER_TAG_RECALL:
            handleRecallAnswer(answer);
            break;
        case chat::ANSWER_TAG_HISTORY:
            handleHistoryAnswer(answer);
            break;
        default:
            log() << "answer " << answer.metaId() << " with unknown tag " << tag << ": ignored";
            break;
    }
    return true;
}

void QVChatManager::handleSendAnswer(const protocol::SyncDL& answer) {
    const std::string key = std::to_string(answer.metaId());

    int code = 0;
    const protocol::Status* status = answer.status();
    if (status && status->statusCode() != -1 && status->statusCode() != quorvel::pb::Status::OK) {
        code = codeOfAnswer(*status, key);
    } else {
        // The waiting send applies the server id and time (nothing is written on this thread).
        if (status && status->reason() == "blocked by mod_antispam") {
            log() << "message: " << key << " was blocked by anti-spam";
        }
        // Applied to a pooled message before the waiter wakes (memory only), under the pool's
        // lock with its wait claimed (a claimed wait no longer ends with the login): a logout
        // that ends the pooled messages finds it sent, and stores it so, whether its send task
        // has come back to it or not. Filed too: a receipt for the server id that this thread
        // handles before the send task stored the new id still finds the message.
        const std::string serverKey = std::to_string(answer.serverId());
        bool filed = false;
        if (code < 1 && answer.serverId() != 0) {
            std::lock_guard<std::recursive_mutex> pool(mPool.mutex());
            MessagePtr pooled;
            if (mPool.get(key, pooled) && pooled && pooled->msgId() == key && mWaits.claim(key)) {
                if (pooled->status() == QVMessage::MESSAGE_STATUS_DELIVERING) {
                    pooled->setMsgId(serverKey);
                    if (answer.serverTime() != 0) pooled->setTimestamp(static_cast<long long>(answer.serverTime()));
                    pooled->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
                }
                mAnsweredSends.insert(serverKey, pooled);
                filed = true;
            }
        }
        if (!mWaits.answer(key, code, answer.serverId(), static_cast<int64_t>(answer.serverTime()))) {
            if (filed) mAnsweredSends.erase(serverKey);
            // A send that already ended failed without a verdict: an OK completes it as sent.
            if (answer.serverId() == 0 || !completeLateSend(key, answer)) {
                log() << "answer for " << key << " came after its send ended: ignored";
            }
        }
        return;
    }
    mWaits.answer(key, code);
}

bool QVChatManager::completeLateSend(const std::string& localId, const protocol::SyncDL& answer) {
    const uint64_t login = currentLogin();
    MessagePtr message;
    {
        std::lock_guard<std::mutex> g(mUnansweredLock);
        const auto it = mUnanswered.find(localId);
        if (it == mUnanswered.end()) return false;
        message = it->second;
        mUnanswered.erase(it);
    }
    // Sent again meanwhile, or re-keyed: that send owns the message now.
    if (!message || message->msgId() != localId || message->status() != QVMessage::MESSAGE_STATUS_FAILED) return false;
    const std::string newId = std::to_string(answer.serverId());
    log() << "answer for " << localId << " came after its send ended: sent as " << newId;
    message->setMsgId(newId);
    if (answer.serverTime() != 0) message->setTimestamp(static_cast<long long>(answer.serverTime()));
    message->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
    // Nothing is written on this thread: the send queue stores the re-key and the status (and a
    // logout or the destructor does, should that task never run). Until then a receipt for the
    // server id finds the message here.
    mAnsweredSends.insert(newId, message);
    {
        std::lock_guard<std::mutex> g(mLateSendsLock);
        mLateSends.push_back(LateSend{localId, message, login});
        // Queued under the lock the destructor closes the queues with: never into a queue that
        // is going (the destructor stores what is left itself).
        if (!mLateQueuesClosed) {
            queueForLogin(hasAttachment(*message) ? mSlowQueue : mFastQueue, [this, login] { storeLateSends(login); });
        }
    }
    sendStoreStep(*this, SendStoreStep::ANSWER_TAKEN, localId);
    return true;
}

void QVChatManager::storeLateSends(uint64_t login) {
    std::lock_guard<std::mutex> storing(mLateStoring);
    std::vector<LateSend> batch;
    {
        std::lock_guard<std::mutex> g(mLateSendsLock);
        batch.swap(mLateSends);
    }
    for (const LateSend& late : batch) {
        const MessagePtr& message = late.message;
        if (late.login != login) {
            // Taken while its login ended: the logout failed the message; nothing of it goes on.
            log() << "answer for " << late.localId << " came as its login ended: not stored";
            continue;
        }
        bool kept = false;
        if (!isCommandMessage(*message)) {
            // The re-key and the status in one statement.
            sendStoreStep(*this, SendStoreStep::STORING, late.localId);
            bool stored = false;
            const bool removed = storeSentOutcome(mDatabase.get(), late.localId, message, false, stored);
            if (removed) {
                log() << "late answer for " << late.localId << " after its row was removed: not stored";
            } else if (mDatabase && !stored) {
                QVLog::getInstance()->getErrorLogStream() << "late answer for " << late.localId
                                                          << " could not be stored as " << message->msgId()
                                                          << ": written again later";
                // Its receipts find it in memory until then.
                keepUnstoredOutcome(UnstoredOutcome{late.localId, message, late.login, false});
                kept = true;
            }
            auto conversation = removed ? nullptr
                                        : mConversationManager->conversationWithType(
                                              message->conversationId(), conversationTypeOf(message->chatType()),
                                              false, true);
            if (conversation) conversation->privatePart()->updateConversation({message});
        }
        if (!kept) mAnsweredSends.erase(message->msgId());
        // The callback heard the failure already; the listeners hear that it was sent after all.
        callbackMessageStatusChanged(message, makeError(0));
    }
}

void QVChatManager::keepUnstoredOutcome(UnstoredOutcome outcome) {
    const uint64_t login = outcome.login;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> g(mUnstoredLock);
        // One entry per message: a later outcome of the same send (a late OK after a refused
        // failure) takes the kept one's place and keeps what was asked of it.
        const auto same = std::find_if(mUnstoredOutcomes.begin(), mUnstoredOutcomes.end(),
                                       [&](const UnstoredOutcome& kept) { return kept.localId == outcome.localId; });
        if (same != mUnstoredOutcomes.end()) {
            outcome.withdrawn = outcome.withdrawn || same->withdrawn;
            outcome.tries = std::max(outcome.tries, same->tries);
            *same = std::move(outcome);
        } else {
            mUnstoredOutcomes.push_back(std::move(outcome));
        }
        // One try pending for the login takes every outcome kept until it runs.
        schedule = mUnstoredTryFor != login;
        mUnstoredTryFor = login;
    }
    if (schedule) scheduleUnstoredOutcomes(login);
}

bool QVChatManager::hasUnstoredOutcomes(uint64_t login) {
    std::lock_guard<std::mutex> g(mUnstoredLock);
    return std::any_of(mUnstoredOutcomes.begin(), mUnstoredOutcomes.end(),
                       [&](const UnstoredOutcome& kept) { return kept.login == login; });
}

void QVChatManager::withdrawUnstoredOutcome(const std::string& msgId) {
    std::lock_guard<std::mutex> g(mUnstoredLock);
    for (UnstoredOutcome& kept : mUnstoredOutcomes) {
        if (kept.message && kept.message->msgId() == msgId) kept.withdrawn = true;
    }
}

void QVChatManager::scheduleUnstoredOutcomes(uint64_t login) {
    // After a delay on the shared queue, then on the send queue: the gate keeps the task from a
    // manager that has gone, and from a login that has ended (its logout tried the write).
    platform::DispatchQueue::global()->after(chat::SENT_OUTCOME_RETRY_DELAY_MS, [this, gate = mGate, login] {
        std::lock_guard<std::mutex> g(gate->running);
        if (gate->gone || gate->login.load() != login) return;
        queueForLogin(mFastQueue, [this, login] { storeUnstoredOutcomes(login, false); });
    });
}

void QVChatManager::storeUnstoredOutcomes(uint64_t login, bool last) {
    std::lock_guard<std::mutex> storing(mUnstoredStoring);
    // The entries stay in the list while they are written (a recall marks them there); this try
    // works on a copy and settles each entry by its local id afterwards.
    std::vector<UnstoredOutcome> batch;
    {
        std::lock_guard<std::mutex> g(mUnstoredLock);
        batch = mUnstoredOutcomes;
        mUnstoredTryFor.reset();  // an outcome kept from now on asks for a try of its own
    }
    if (batch.empty()) return;
    bool refused = false;  // the store refused a write of this try: the lock is still held
    std::vector<std::string> done;
    for (UnstoredOutcome& kept : batch) {
        const MessagePtr& message = kept.message;
        if (kept.login != login || !mDatabase) {
            QVLog::getInstance()->getErrorLogStream()
                << "send " << kept.localId << ": its outcome (" << message->msgId() << ", status " << message->status()
                << ") was kept for a login that ended; its row reads unsent, and failed from the next start";
        } else if (refused) {
            // Not tried: each would wait for the lock in turn.
            if (!last) continue;
            QVLog::getInstance()->getErrorLogStream()
                << "send " << kept.localId << ": its outcome (" << message->msgId() << ", status " << message->status()
                << ") could not be written before its login ended; its row reads unsent, and failed from the next "
                   "start";
        } else if (kept.withdrawn) {
            // Recalled meanwhile: its row (still under the local id) goes, as the recall would
            // have removed it; nothing of the outcome is written.
            ++kept.tries;
            const bool gone = removeWithdrawnRow(kept);
            if (!gone) {
                refused = true;
                if (!last) continue;
                QVLog::getInstance()->getErrorLogStream()
                    << "send " << kept.localId << " (" << message->msgId()
                    << ") was recalled but its row could not be removed before its login ended";
            } else {
                log() << "send " << kept.localId << " was recalled: its row is removed at try " << kept.tries;
            }
        } else {
            bool stored = false;
            const bool removed = storeSentOutcome(mDatabase.get(), kept.localId, message, kept.placeUnchanged, stored);
            ++kept.tries;
            if (stored) {
                log() << "send " << kept.localId << ": its outcome was written at try " << kept.tries;
            } else if (removed) {
                log() << "send " << kept.localId
                      << " has no row any more (removed meanwhile): its outcome is not written";
            } else {
                refused = true;
                if (!last) continue;
                QVLog::getInstance()->getErrorLogStream()
                    << "send " << kept.localId << ": its outcome (" << message->msgId() << ", status "
                    << message->status() << ") could not be written after " << kept.tries
                    << " tries before its login ended; its row reads unsent, and failed from the next start";
            }
        }
        done.push_back(kept.localId);
    }
    bool schedule = false;
    {
        std::lock_guard<std::mutex> g(mUnstoredLock);
        for (const std::string& localId : done) {
            const auto entry = std::find_if(mUnstoredOutcomes.begin(), mUnstoredOutcomes.end(),
                                            [&](const UnstoredOutcome& kept) { return kept.localId == localId; });
            if (entry == mUnstoredOutcomes.end()) continue;
            const auto tried = std::find_if(batch.begin(), batch.end(),
                                            [&](const UnstoredOutcome& kept) { return kept.localId == localId; });
            // Recalled while its outcome was written: kept, so that the next try removes the row.
            if (!last && entry->withdrawn && !tried->withdrawn && entry->login == login) continue;
            const MessagePtr message = entry->message;
            mUnstoredOutcomes.erase(entry);
            if (message && message->msgId() != localId) {
                mAnsweredSends.erase(message->msgId());
                if (mDatabase) mDatabase->forgetRowUnderLocalId(message->msgId());
            }
        }
        for (UnstoredOutcome& entry : mUnstoredOutcomes) {
            const auto tried = std::find_if(batch.begin(), batch.end(),
                                            [&](const UnstoredOutcome& kept) { return kept.localId == entry.localId; });
            if (tried != batch.end()) entry.tries = std::max(entry.tries, tried->tries);
        }
        const bool left = std::any_of(mUnstoredOutcomes.begin(), mUnstoredOutcomes.end(),
                                      [&](const UnstoredOutcome& kept) { return kept.login == login; });
        if (left && !last) {
            schedule = mUnstoredTryFor != login;
            mUnstoredTryFor = login;
        }
    }
    if (schedule) scheduleUnstoredOutcomes(login);
}

bool QVChatManager::removeWithdrawnRow(const UnstoredOutcome& kept) {
    const MessagePtr& message = kept.message;
    // The recall removed it already (or its conversation went meanwhile).
    if (!mDatabase->isMessageAlreadyExist(kept.localId) && !mDatabase->isMessageAlreadyExist(message->msgId())) {
        return true;
    }
    // Through its conversation, as the recall removes a row (its latest message and counts follow);
    // the store finds the row by the server's id under the local id.
    mDatabase->noteRowUnderLocalId(message->msgId(), kept.localId);
    auto conversation = mConversationManager->conversationWithType(
        message->conversationId(), conversationTypeOf(message->chatType()), false, true);
    if (conversation) return conversation->privatePart()->removeMessage(message);
    return mDatabase->removeMessage(message->msgId());
}

void QVChatManager::handleRecallAnswer(const protocol::SyncDL& answer) {
    const std::string key = std::to_string(answer.metaId());
    int code = 0;
    const protocol::Status* status = answer.status();
    if (status && status->statusCode() != -1 && status->statusCode() != quorvel::pb::Status::OK) {
        code = codeOfAnswer(*status, key);
    }
    mWaits.answer(key, code);
}

void QVChatManager::handleHistoryAnswer(const protocol::SyncDL& answer) {
    const std::string key = std::to_string(answer.metaId());
    int code = 0;
    const protocol::Status* status = answer.status();
    if (status && status->statusCode() != -1 && status->statusCode() != quorvel::pb::Status::OK) {
        code = codeOfAnswer(*status, key);
    } else {
        // Its messages go to the conversation's history cache before the waiting request wakes.
        processRoamingSync(answer);
    }
    mWaits.answer(key, code);
}

// --- reports ---

void QVChatManager::callbackError(std::shared_ptr<QVCallback> callback, const MessagePtr& message,
                                  std::shared_ptr<QVError> error, bool attachment) {
    if (!callback) {
        if (attachment) {
            callbackMessageAttachmentsStatusChanged(message, error);
        } else {
            callbackMessageStatusChanged(message, error);
        }
        return;
    }
    postForLogin([set = mListeners, callback, message, error, attachment] {
        if (callback->onFail(error)) return;
        walkListeners(*set, [&](QVChatManagerListener* l) {
            if (attachment) {
                l->onMessageAttachmentsStatusChanged(message, error);
            } else {
                l->onMessageStatusChanged(message, error);
            }
        });
    });
}

void QVChatManager::callbackSuccess(std::shared_ptr<QVCallback> callback, const MessagePtr& message,
                                    bool attachment) {
    auto ok = makeError(0);
    if (!callback) {
        if (attachment) {
            callbackMessageAttachmentsStatusChanged(message, ok);
        } else {
            callbackMessageStatusChanged(message, ok);
        }
        return;
    }
    postForLogin([set = mListeners, callback, message, ok, attachment] {
        if (callback->onSuccess()) return;
        walkListeners(*set, [&](QVChatManagerListener* l) {
            if (attachment) {
                l->onMessageAttachmentsStatusChanged(message, ok);
            } else {
                l->onMessageStatusChanged(message, ok);
            }
        });
    });
}

void QVChatManager::reportSendOutcome(const MessagePtr& message, std::shared_ptr<QVError> error, uint64_t login) {
    auto callback = message->callback();
    auto reported = error ? error : makeError(0);
    if (!callback) {
        postEvent(login, [message, reported](QVChatManagerListener* l) { l->onMessageStatusChanged(message, reported); });
        return;
    }
    if (!mCallbackThread) return;
    mCallbackThread->executeTask([gate = mGate, set = mListeners, login, callback, message, error, reported] {
        std::lock_guard<std::mutex> g(gate->running);
        if (gate->gone) return;
        if (error ? callback->onFail(error) : callback->onSuccess()) return;
        if (gate->login.load() != login) return;
        walkListeners(*set, [&](QVChatManagerListener* l) { l->onMessageStatusChanged(message, reported); });
    });
}

void QVChatManager::callbackProgress(std::shared_ptr<QVCallback> callback, const MessagePtr&, int percentage) {
    if (!callback) return;
    postForLogin([callback, percentage] { callback->onProgress(percentage); });
}

void QVChatManager::callbackMessageStatusChanged(const MessagePtr& message, std::shared_ptr<QVError> error) {
    postEvent([message, error](QVChatManagerListener* l) { l->onMessageStatusChanged(message, error); });
}

void QVChatManager::callbackMessageAttachmentsStatusChanged(const MessagePtr& message,
                                                            std::shared_ptr<QVError> error) {
    postEvent([message, error](QVChatManagerListener* l) { l->onMessageAttachmentsStatusChanged(message, error); });
}

}  // namespace quorvel
