/*
 * Stands in for the chat manager behind one mutex that guards a call log, a conversation list and
 * a set of listeners. Operations on a message pass through called(), which logs the operation and
 * the message id, and refuse() fills in the error where one is reported that way. Listeners are
 * stored and counted but never called, so no chat event reaches them from here. A test seeds the
 * list with setConversations() and reads the outcome back with calls() and listenerCount().
 */
#pragma once
// A chat manager for tests that do not exercise chat: it keeps listeners and the conversations a
// test hands it, records the operations that change something, and fails the operations that
// report an error with GENERAL_ERROR, so a test that reaches one by mistake sees it.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qverror.h"

namespace quorvel::test {

class ChatManagerStub : public QVCoreChatManager {
public:
    void sendMessage(MessagePtr message) override { called("sendMessage", message); }
    void sendReadAckForMessage(MessagePtr message) override { called("sendReadAckForMessage", message); }
    // The comma runs both steps in order, so the call is in the log even though it is refused.
    void recallMessage(MessagePtr message, QVError& e) override { called("recallMessage", message), refuse(e); }
    void resendMessage(MessagePtr message) override { called("resendMessage", message); }
    // The callback is dropped without being run, so code that waits for the download to finish
    // gets no signal from this stub.
    void downloadMessageThumbnail(MessagePtr message, std::shared_ptr<QVCallback>) override {
        called("downloadMessageThumbnail", message);
    }
    void downloadMessageAttachments(MessagePtr message, std::shared_ptr<QVCallback>) override {
        called("downloadMessageAttachments", message);
    }
    void removeConversation(const std::string& conversationId, bool) override {
        std::lock_guard<std::mutex> g(mMutex);
        mCalls.push_back("removeConversation:" + conversationId);
    }
    // Goes through the virtual removeConversation() once per non-null entry, so the log holds one
    // line per conversation and none for the batch, and a subclass override sees them too. The
    // mutex is not taken here because the callee locks it and std::mutex is not recursive.
    void removeConversations(const ConversationList& conversations, bool remove) override {
        for (const auto& c : conversations) {
            if (c) removeConversation(c->conversationId(), remove);
        }
    }
    std::shared_ptr<QVConversation> conversationWithType(const std::string&, QVConversation::QVConversationType,
                                                         bool) override {
        return nullptr;
    }
    ConversationList getConversations(std::string* = nullptr) override {
        std::lock_guard<std::mutex> g(mMutex);
        mCalls.push_back("getConversations");
        return mConversations;
    }
    // Shows up in the log as "getConversations", since it shares that method.
    ConversationList loadAllConversationsFromDB() override { return getConversations(); }
    // The set keeps a listener once however often it is added, and does not own it.
    void addListener(QVChatManagerListener* listener) override {
        std::lock_guard<std::mutex> g(mMutex);
        mListeners.insert(listener);
    }
    void removeListener(QVChatManagerListener* listener) override {
        std::lock_guard<std::mutex> g(mMutex);
        mListeners.erase(listener);
    }
    void clearListeners() override {
        std::lock_guard<std::mutex> g(mMutex);
        mListeners.clear();
    }
    void setEncryptProvider(QVEncryptProviderInterface*) override {}
    QVEncryptProviderInterface* getEncryptProvider(bool) override { return nullptr; }
    bool insertMessages(const MessageList&) override { return false; }
    // Leaves no line in the log; the caller sees only the error and the null result.
    std::shared_ptr<QVCursorResultRaw<MessagePtr>> fetchHistoryMessages(const std::string&,
                                                                       QVConversation::QVConversationType,
                                                                       QVError& e, int, const std::string&) override {
        return refuse(e), nullptr;
    }
    MessagePtr getMessage(const std::string&) override { return nullptr; }
    void updateParticipant(const std::string&, const std::string&) override {}
    // Reports failure through the returned object, which is never null.
    std::shared_ptr<QVError> uploadLog() override { return std::make_shared<QVError>(QVError::GENERAL_ERROR); }

    void onInit() override {}
    void onDestroy() override {}
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<QVError>) override {}
    void setGroupManager(QVGroupManagerInterface*) override {}
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>&) override {}

    // --- for the test ---
    void setConversations(ConversationList conversations) {
        std::lock_guard<std::mutex> g(mMutex);
        mConversations = std::move(conversations);
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mCalls;
    }
    size_t listenerCount() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mListeners.size();
    }

protected:
    static void refuse(QVError& e) { e.setErrorCode(QVError::GENERAL_ERROR); }
    // A null message is logged with an empty id, as in "sendMessage:", while one with id 7 gives
    // "sendMessage:7".
    void called(const char* what, const MessagePtr& message) {
        std::lock_guard<std::mutex> g(mMutex);
        mCalls.push_back(std::string(what) + ":" + (message ? message->msgId() : std::string()));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
    ConversationList mConversations;
    std::set<QVChatManagerListener*> mListeners;
};

}  // namespace quorvel::test
