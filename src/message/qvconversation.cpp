#include "src/message/qvconversation.h"

#include "src/utils/qvutil.h"

namespace quorvel {

QVConversationPrivate::QVConversationPrivate(const std::string& conversationId, QVConversationType type,
                                             const std::string& ext)
    : mConversationId(QVStringUtil::lowercaseString(conversationId)), mType(type), mExtField(ext) {}

QVConversationPrivate::~QVConversationPrivate() = default;

#define QV_CONVERSATION_FIELD(Type, getter, setter, field) \
    Type QVConversationPrivate::getter() const {             \
        std::lock_guard<std::recursive_mutex> g(mLock);      \
        return field;                                        \
    }                                                        \
    void QVConversationPrivate::setter(Type value) {         \
        std::lock_guard<std::recursive_mutex> g(mLock);      \
        field = std::move(value);                            \
    }

QV_CONVERSATION_FIELD(std::shared_ptr<QVMessage>, latestMessage, setLatestMessage, mLatestMessage)
QV_CONVERSATION_FIELD(int, messagesCount, setMessagesCount, mMessagesCount)
QV_CONVERSATION_FIELD(int, unreadMessagesCount, setUnreadMessagesCount, mUnreadMessagesCount)
QV_CONVERSATION_FIELD(int, storedUnreadCount, setStoredUnreadCount, mStoredUnreadCount)
QV_CONVERSATION_FIELD(std::shared_ptr<QVDatabase>, database, setDatabase, mDatabase)
QV_CONVERSATION_FIELD(std::shared_ptr<QVTaskQueue>, taskQueue, setTaskQueue, mTaskQueue)
#undef QV_CONVERSATION_FIELD

std::string QVConversationPrivate::extField() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    return mExtField;
}

void QVConversationPrivate::setExtFieldValue(const std::string& ext) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mExtField = ext;
}

QVConversation::QVConversation(const std::string& conversationId, QVConversationType type, const std::string& ext)
    : mPrivate(std::make_shared<QVConversationPrivate>(conversationId, type, ext)) {}

QVConversation::~QVConversation() = default;

}  // namespace quorvel
