#pragma once
// QVConversation: the application's view of one conversation (one-to-one chat, group or chat
// room) and of the messages the local database holds for it. Every value is read from the core
// conversation at each access; nothing talks to the server.
//
// Message operations answer true on success and write the error (or null) when a pointer is
// given: 500 "Invalid message" for a missing message or id, 201 "Not login" while no user is
// logged in, 3 "Database operation failed" when the store refuses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ChatManager/QVMessage.h"
#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

namespace quorvel {
class QVConversation;
}
namespace qvsdk {
class QVChatManagerListener;
class QVConversationSeam;
}  // namespace qvsdk

enum QVConversationType : int {
    QVConversationTypeChat = 0,
    QVConversationTypeGroupChat = 1,
    QVConversationTypeChatRoom = 2,
};

enum QVMessageSearchDirection : int {
    SEARCH_DIRECTION_UP = 0,    // towards older messages
    SEARCH_DIRECTION_DOWN = 1,  // towards newer messages
};

class QV_EXPORT QVConversation {
public:
    using MessageList = std::vector<std::shared_ptr<QVMessage>>;
    // The messages (oldest first) and the error; called once, on the main queue.
    using ListCompletion = std::function<void(MessageList messages, std::shared_ptr<QVError> error)>;

    std::string conversationId() const;
    int type() const;
    int unreadMessagesCount() const;
    // Null when the conversation has no message.
    std::shared_ptr<QVMessage> latestMessage() const;
    // The latest message received from others; null when there is none.
    std::shared_ptr<QVMessage> lastReceivedMessage() const;
    [[deprecated("use lastReceivedMessage")]] std::shared_ptr<QVMessage> latestMessageFromOthers() const {
        return lastReceivedMessage();
    }

    // The extension dictionary; none when none is stored or the stored text is not a JSON
    // dictionary.
    std::optional<QVDictionary> ext() const;
    // Stores the dictionary as JSON; none or an empty one clears it. A value JSON cannot hold
    // (bytes, NaN) leaves the stored extension unchanged and logs a line.
    void setExt(const std::optional<QVDictionary>& ext);
    // setExt already stores the extension: answers true.
    bool updateConversationExtToDB() { return true; }

    bool insertMessage(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error = nullptr);
    bool appendMessage(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error = nullptr);
    bool updateMessageChange(const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>* error = nullptr);
    bool updateMessage(const std::shared_ptr<QVMessage>& message) { return updateMessageChange(message); }
    bool deleteMessageWithId(const std::string& messageId, std::shared_ptr<QVError>* error = nullptr);
    bool markMessageAsReadWithId(const std::string& messageId, std::shared_ptr<QVError>* error = nullptr);
    bool deleteAllMessages(std::shared_ptr<QVError>* error = nullptr);
    bool markAllMessagesAsRead(std::shared_ptr<QVError>* error = nullptr);
    // Null (and error 3) when the database does not hold the id.
    std::shared_ptr<QVMessage> loadMessageWithId(const std::string& messageId, std::shared_ptr<QVError>* error = nullptr);

    // Asynchronous lists: the work runs on the global queue, the completion on the main queue.
    // Without a completion nothing is done. A count below 1 asks for 1 message. A page the store
    // could not read whole (a damaged file) completes with no list and error 3, whose description
    // carries the store's error.
    void loadMessagesStartFromId(const std::string& messageId, int count, int direction, ListCompletion completion);
    // `type` is the body type number (1 text ... 7 command); a negative time stamp means now;
    // an empty sender means any sender.
    void loadMessagesWithType(int type, int64_t timestamp, int count, const std::string& fromUser, int direction,
                              ListCompletion completion);
    void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count, const std::string& fromUser,
                                 int direction, ListCompletion completion);
    // The newest `count` messages whose time lies strictly between the two times.
    void loadMessagesFrom(int64_t startTime, int64_t endTime, int count, ListCompletion completion);

    // Older synchronous lists on the caller's thread, without the login check.
    [[deprecated("use loadMessagesStartFromId")]] MessageList loadMoreMessagesFromId(const std::string& messageId,
                                                                                    int limit, int direction);
    [[deprecated("use loadMessagesWithType")]] MessageList loadMoreMessagesWithType(int type, int64_t before, int limit,
                                                                                   const std::string& from,
                                                                                   int direction);
    [[deprecated("use loadMessagesWithKeyword")]] MessageList loadMoreMessagesContain(const std::string& keyword,
                                                                                     int64_t before, int limit,
                                                                                     const std::string& from,
                                                                                     int direction);
    [[deprecated("use loadMessagesFrom")]] MessageList loadMoreMessagesFrom(int64_t startTime, int64_t endTime,
                                                                           int maxCount);

private:
    // Conversation objects are made over the core's by the chat manager and its bridge.
    friend class QVChatManager;
    friend class qvsdk::QVChatManagerListener;
    friend class qvsdk::QVConversationSeam;
    // `loggedIn` tells whether the maker's user is logged in (none: never).
    static std::shared_ptr<QVConversation> initWithCoreConversation(std::shared_ptr<quorvel::QVConversation> conversation,
                                                                    std::function<bool()> loggedIn = {});
    std::shared_ptr<quorvel::QVConversation> getCoreConversation() const { return _coreObject; }

    QVConversation() = default;
    using CoreList = std::vector<std::shared_ptr<quorvel::QVMessage>>;
    std::shared_ptr<QVError> handleMessage(const std::shared_ptr<QVMessage>& message,
                                           const std::function<bool(const std::shared_ptr<quorvel::QVMessage>&)>& operation);
    std::shared_ptr<QVError> handleMessageWithId(const std::string& messageId,
                                                 const std::function<bool(const std::string&)>& operation);
    std::shared_ptr<QVError> handleConversation(const std::function<bool()>& operation);
    // `loader` sets its argument to the store's error text when the page could not be read.
    QV_HIDDEN void loadMessages(std::function<CoreList(std::string* failure)> loader, ListCompletion completion);

    std::shared_ptr<quorvel::QVConversation> _coreObject;
    std::function<bool()> _loggedIn;
};
