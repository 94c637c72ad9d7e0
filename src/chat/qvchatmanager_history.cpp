// Server history of the chat manager: pages of a conversation's history, cut from a per-
// conversation cache that history requests over the chat link fill.

#include <algorithm>

#include "protocol/chatclient.h"
#include "protocol/messagebody.h"
#include "protocol/syncitems.h"
#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvjidutil.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

// --- the cache of one conversation ---

void QVRoamingMessageObject::insertMessage(const MessagePtr& message) {
    // Messages are keyed by their id, and the map's order by id is what paging relies on: pages
    // are cut from its end.
    if (!message) return;
    std::lock_guard<std::recursive_mutex> g(mLock);
    mMessages.insert(message->msgId(), message);
}

void QVRoamingMessageObject::deleteMessage(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mMessages.erase(msgId);
}

void QVRoamingMessageObject::clearMessages() {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mMessages.clear();
}

size_t QVRoamingMessageObject::messageCount() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    return mMessages.size();
}

std::string QVRoamingMessageObject::getRoamingKey() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    return mRoamingKey;
}

void QVRoamingMessageObject::setRoamingKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mRoamingKey = key;
}

bool QVRoamingMessageObject::isLast() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    return mIsLast;
}

// Set to true when an answer carries the server's end mark, and back to false when
// fetchHistoryMessages starts a new walk. While it is true, no further requests are made for the
// conversation.
void QVRoamingMessageObject::setIsLast(bool last) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mIsLast = last;
}

// Tells whether the given id is the mark left by the last page. An empty cache gives false, even
// for an empty id. The nested call locks mLock again, which works because the mutex is recursive.
bool QVRoamingMessageObject::isBeginWithMessageId(const std::string& msgId) const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    const std::string first = getFirstMessageId();
    return !first.empty() && first == msgId;
}

// Returns the last key in map order, not the first. After a page has been cut off the end, that
// entry is the page's first message, which getMessagesAfterIndex left in place.
std::string QVRoamingMessageObject::getFirstMessageId() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // unsafe() hands out the bare map, so the map's own mutex has to be held as long as the
    // reference is used. Both methods that need the two locks take mLock first; keep that order,
    // or they could block each other.
    std::lock_guard<std::recursive_mutex> m(mMessages.mutex());
    const auto& map = mMessages.unsafe();
    return map.empty() ? std::string() : map.rbegin()->first;
}

// Returns the entries from position index to the end. With erase set they are also removed, except
// the first one returned, which stays as the mark for the next page. For 50 entries and index 30,
// positions 30 to 49 are returned, 31 to 49 are erased, and 31 entries remain.
std::vector<QVRoamingMessageObject::MessagePtr> QVRoamingMessageObject::getMessagesAfterIndex(long index, bool erase) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    std::lock_guard<std::recursive_mutex> m(mMessages.mutex());
    auto& map = mMessages.unsafe();
    std::vector<MessagePtr> out;
    long position = 0;
    for (auto it = map.begin(); it != map.end(); ++position) {
        // A negative index skips nothing, so asking for more than is cached returns everything
        // there is. The position counts the entries as they were at the start, whether or not some
        // are erased on the way.
        if (position < index) {
            ++it;
            continue;
        }
        out.push_back(it->second);
        if (erase && out.size() > 1) {
            // erase() returns the next valid iterator; advancing the erased one would be
            // undefined.
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// The compare and exchange is one atomic step, so of several callers at once just one gets true.
// That caller has to call clearBusy afterwards, or later fetches for the conversation get empty
// pages.
bool QVRoamingMessageObject::tryMarkBusy() {
    bool expected = false;
    return mBusy.compare_exchange_strong(expected, true);
}

void QVRoamingMessageObject::clearBusy() { mBusy.store(false); }

// --- the chat manager's side ---

namespace {

Logstream log() { return QVLog::getInstance()->getLogStream(); }

// A key text as a number; 0 when empty or not a number.
unsigned long long keyNumber(const std::string& text) {
    // Twenty digits are the longest an unsigned 64-bit number can have, so longer texts are
    // refused, even those with leading zeros.
    if (text.empty() || text.size() > 20) return 0;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. 18446744073709551615 still passes; with a final 6
        // the value read so far is greater than the limit for that digit, and the result is 0.
        if (value > (~0ULL - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// Finds the cache of a conversation by its lowercased id, so "Room1" and "room1" share one.
// Without create, a missing cache gives null; with it, the result is not null.
std::shared_ptr<QVRoamingMessageObject> QVChatManager::getRoamingMessageObjectWithConversationId(
    const std::string& conversationId, bool create) {
    const std::string id = QVStringUtil::lowercaseString(conversationId);
    std::shared_ptr<QVRoamingMessageObject> object;
    if (mRoamingObjects.get(id, object) && object) return object;
    if (!create) return nullptr;
    object = std::make_shared<QVRoamingMessageObject>();
    mRoamingObjects.insert(id, object);
    return object;
}

// Moves the last count messages of the cache into the page, in map order, and stores those the
// database does not know yet. The page's first message is handed out but also stays cached as the
// mark.
void QVChatManager::getHistoryFromRoamingCache(const std::shared_ptr<QVRoamingMessageObject>& object,
                                               MessageList& out, int count) {
    const long n = static_cast<long>(object->messageCount());
    // With fewer than count messages cached, n - count is negative and the whole cache is taken: 5
    // cached and 20 wanted gives -15 and so all 5.
    for (const auto& message : object->getMessagesAfterIndex(n - count, true)) {
        out.push_back(message);
        if (mDatabase && !mDatabase->isMessageAlreadyExist(message->msgId())) mDatabase->insertMessage(message, true);
    }
}

namespace {

// Where the next page starts: the oldest message of this page, which stays cached as the mark the
// next call finds; empty only when nothing older is left, neither cached nor on the server.
std::string cursorAfterPage(QVRoamingMessageObject& object, const std::vector<QVRoamingMessageObject::MessagePtr>& page) {
    if (page.empty()) return std::string();
    // More than one entry means older messages lie below the mark. If the mark is alone, the walk
    // goes on only while the server has not sent its end mark; otherwise the mark is cleared and
    // the empty cursor ends the walk.
    if (object.messageCount() > 1 || !object.isLast()) return object.getFirstMessageId();
    object.clearMessages();
    return std::string();
}

}  // namespace

// Returns one page and the cursor for the next. Passing that cursor back as startMsgId continues
// from the cache; any other id starts afresh from the server. With 45 messages cached and pages of
// 20, the first cut leaves 26 including the mark, the next call removes the mark and cuts 20 of
// the remaining 25, and the call after that finds 5 and asks the server for more.
std::shared_ptr<QVCursorResultRaw<QVChatManager::MessagePtr>> QVChatManager::fetchHistoryMessages(
    const std::string& conversationId, QVConversation::QVConversationType type, QVError& error, int pageSize,
    const std::string& startMsgId) {
    MessageList messages;
    std::string cursor;
    auto object = getRoamingMessageObjectWithConversationId(conversationId, true);
    // One fetch per conversation at a time; a second one gets an empty page at once.
    if (!object->tryMarkBusy()) return std::make_shared<QVCursorResultRaw<MessagePtr>>(messages, cursor);
    if (pageSize < 1) pageSize = 1;
    // The mark was already part of the previous page, so it has to go before the next one is cut,
    // or it would be returned twice.
    if (object->messageCount() >= 1 && object->isBeginWithMessageId(startMsgId)) {
        // The walk goes on below the mark the last page left.
        object->deleteMessage(startMsgId);
        // At the end of the history a short page is served from the cache, since asking the server
        // again would bring nothing.
        if (static_cast<int>(object->messageCount()) >= pageSize || object->isLast()) {
            getHistoryFromRoamingCache(object, messages, pageSize);
            cursor = cursorAfterPage(*object, messages);
        } else {
            // The stored key tells the server where its last answer stopped. It is handed over as
            // the start key and cleared, so that a key found later must come from a new answer.
            const std::string key = object->getRoamingKey();
            object->setRoamingKey("");
            fetchHistoryFromServer(object, conversationId, type, error, pageSize, key, "", messages, cursor);
        }
    } else {
        // The start id does not fit the cached messages, so messages, end mark and key are reset
        // together. An old end mark would keep the loop in fetchHistoryFromServer from sending a
        // single request.
        object->clearMessages();
        object->setIsLast(false);
        object->setRoamingKey("");
        fetchHistoryFromServer(object, conversationId, type, error, pageSize, startMsgId, "", messages, cursor);
    }
    object->clearBusy();
    return std::make_shared<QVCursorResultRaw<MessagePtr>>(messages, cursor);
}

void QVChatManager::fetchHistoryFromServer(const std::shared_ptr<QVRoamingMessageObject>& object,
                                           const std::string& conversationId, QVConversation::QVConversationType type,
                                           QVError& error, int pageSize, std::string startKey,
                                           const std::string& lastFullRoamKey, MessageList& out, std::string& cursor) {
    const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
    const auto chatType = static_cast<QVMessage::QVChatType>(type);
    // Requests until the cache holds a page (or the server's history ended).
    for (int round = 1; static_cast<int>(object->messageCount()) < pageSize && !object->isLast(); ++round) {
        const int before = static_cast<int>(object->messageCount());
        const std::string stored = object->getRoamingKey();
        // From the second round on, the key comes from the previous answer, where
        // processRoamingSync stored it. The key of the final answer stays stored for the next
        // page.
        if (!stored.empty()) {
            startKey = stored;
            object->setRoamingKey("");
        }
        auto request = QVMessage::createSendMessage(user, conversationId, std::make_shared<QVTextMessageBody>("roam"),
                                                    chatType);
        sendRoamingRequest(request, startKey, lastFullRoamKey, error);
        // Leaves the page and cursor empty. Since the old mark has already been removed, a retry
        // with the same start id begins again at the server. Success does not reset error, so it
        // must come in with code 0.
        if (error.mErrorCode != 0) return;
        // A server that answers without new messages (and without its end mark) would keep the
        // caller here for ever: the page ends with what came.
        if (static_cast<int>(object->messageCount()) == before) {
            log() << "fetchHistory: an answer brought no new message, the page ends here";
            break;
        }
        if (round >= chat::HISTORY_MAX_ROUNDS_PER_PAGE) {
            log() << "fetchHistory: " << round << " requests for one page, the page ends here";
            break;
        }
    }
    getHistoryFromRoamingCache(object, out, pageSize);
    cursor = cursorAfterPage(*object, out);
}

// Sends one history request and blocks until it is answered, given up or failed. It returns no
// messages itself: processRoamingSync takes over what the answer holds, and error stays as it was
// on success.
void QVChatManager::sendRoamingRequest(const MessagePtr& request, const std::string& startKey,
                                       const std::string& lastFullRoamKey, QVError& error) {
    const std::string id = request->msgId();
    const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
    const std::string domain = request->chatType() != QVMessage::CHAT_TYPE_CHAT
                                   ? mGroupDomain
                                   : (mConfigManager ? mConfigManager->chatDomain() : std::string());
    const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
    const unsigned long long key = keyNumber(startKey);
    const unsigned long long fullKey = keyNumber(lastFullRoamKey);
    const unsigned long long wire = keyNumber(id);

    // t counts the tries left, including the current one. From a start value of 3 the request goes
    // out at 3, 2 and 1; the check at the loop's end then stops it, as t is below 2.
    for (int t = chat::HISTORY_REQUEST_TRIES;; --t) {
        // Checked before each try, because the user may have logged out or changed while the
        // previous one was waiting.
        if (!isLoginUser(user)) {
            log() << "fetchHistory failed: user logout";
            error.setErrorCode(QVError::USER_NOT_LOGIN, "");
            return;
        }
        protocol::Message item(protocol::JID(request->to(), appKey, domain, ""), nullptr, wire);
        translateMessage(request, item, "");
        // Fetched anew for each try, since a reconnect may have replaced the client and its link.
        auto client = chatClient();
        // The wait is armed before sending; an answer that came in right after the send would
        // otherwise find nobody waiting.
        auto ticket = mWaits.arm(id, request->chatType(), client ? client->linkNumber() : 0);
        bool sent = false;
        if (client) sent = client->send(item, key, fullKey, this, chat::ANSWER_TAG_HISTORY, true);
        log() << "fetchHistory: " << id << " trackerRetry = " << t;
        int code = 0;
        // If nothing was sent, the ticket is given back and the try counts as cancelled. code is
        // still 0 then, so it is handled like a changed link and tried again, not like a logout.
        const int outcome = sent ? mWaits.wait(ticket, chat::HISTORY_ANSWER_WAIT_MS, code)
                                 : (mWaits.disarm(ticket), QVAnswerWaits::CANCELLED);
        if (outcome != QVAnswerWaits::ANSWERED) {
            // The client must not keep an entry for a request that is no longer waited for. The
            // client is fetched again because the one used for sending may have been replaced
            // during the wait.
            if (auto client = chatClient()) client->removePendingAnswer(wire, this);
        }
        if (outcome == QVAnswerWaits::ANSWERED) {
            // The request was answered either way, so there is no further try; a code of 1 or more
            // is the error reported to the caller.
            if (code >= 1) {
                log() << "fetchHistory failed, error: " << code;
                error.setErrorCode(code, "");
            }
            return;
        }
        if (outcome == QVAnswerWaits::CANCELLED) {
            if (code == chat::WAIT_CANCELLED_LOGOUT) {
                log() << "fetchHistory failed, user logout";
                error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
                return;
            }
            log() << "fetchHistory connect or disconnect, try again: " << (t - 1);
        } else if (outcome == QVAnswerWaits::TIMED_OUT) {
            log() << "fetchHistory wait server response timeout, reconnect and then try again: " << (t - 1);
            if (mSessionManager) {
                mSessionManager->reconnect();
                const int result = mSessionManager->waitConnectToServer(chat::HISTORY_CONNECT_WAIT_SECONDS);
                if (result == QVSessionManager::CONNECT_LOGGED_OUT) {
                    log() << "fetchHistory wait connect failed, user logout";
                    error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
                    return;
                }
                // A connection that is not up yet does not end the request; it just uses up one of
                // the tries. A logout or an unknown result ends it at once.
                if (result == QVSessionManager::CONNECT_DISCONNECTED || result == QVSessionManager::CONNECT_TIMEOUT) {
                    log() << "fetchHistory wait connect timeout or disconnected, try again";
                } else if (result != QVSessionManager::CONNECT_CONNECTED) {
                    error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
                    return;
                }
            }
        } else {
            error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
            return;
        }
        if (t < 2) {
            error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
            return;
        }
    }
}

// Takes in one history answer: its messages first, then the end mark and the next key. An answer
// without messages can still bring the end mark, so those steps lie outside the size test.
void QVChatManager::processRoamingSync(const protocol::SyncDL& answer) {
    const std::string conversationId = QVStringUtil::lowercaseString(answer.queue().name());
    if (conversationId.empty()) return;
    if (answer.metaSize() > 0) {
        // The wrappers own the messages while items holds bare pointers to them, so the wrappers
        // have to live until handleMessageList has returned.
        std::vector<std::unique_ptr<protocol::Message>> wrappers;
        std::vector<protocol::Message*> items;
        wrappers.reserve(static_cast<size_t>(answer.metaSize()));
        for (int i = 0; i < answer.metaSize(); ++i) {
            auto item = std::make_unique<protocol::Message>(answer.meta(i));
            if (!item->messageBody()) continue;  // never handed on half-read
            items.push_back(item.get());
            wrappers.push_back(std::move(item));
        }
        handleMessageList(items, true, conversationId);
    }
    if (answer.isLast()) getRoamingMessageObjectWithConversationId(conversationId, true)->setIsLast(true);
    // Zero means the answer has no next key; the stored one is then left as it is. The key is kept
    // as text and turned back into a number by keyNumber when the next request is sent.
    if (answer.nextKey() != 0) {
        getRoamingMessageObjectWithConversationId(conversationId, true)->setRoamingKey(std::to_string(answer.nextKey()));
    }
}

}  // namespace quorvel
