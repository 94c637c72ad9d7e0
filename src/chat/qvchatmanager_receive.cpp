// The receiving half of the chat manager: received chat items become stored messages, applied
// receipts and recalls and listener events, collected in per-conversation batches that keep the
// arrival order of their kinds.

#include <algorithm>
#include <map>
#include <set>

#include "protocol/keyvalue.h"
#include "protocol/messagebody.h"
#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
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

using MessagePtr = QVChatManager::MessagePtr;
using MessageList = QVChatManager::MessageList;
using Batch = std::map<std::string, MessageList>;

std::string lower(const std::string& text) { return QVStringUtil::lowercaseString(text); }

// Item kinds of one pass; a change of kind ends the batches collected so far.
enum Kind : int {
    KIND_OTHER = 0,
    KIND_DELIVERY = 1,
    KIND_READ = 2,
    KIND_RECALL = 3,
    KIND_COMMAND = 4,
    KIND_MESSAGE = 5,
};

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

// A batch with the (conversation id, message id) pairs it holds, for the duplicate check.
struct IdBatch {
    Batch lists;
    std::set<std::pair<std::string, std::string>> keys;

    bool holds(const std::string& conversationId, const std::string& msgId) const {
        return keys.count({conversationId, msgId}) != 0;
    }
    void append(const std::string& conversationId, const std::string& msgId, const MessagePtr& message) {
        lists[conversationId].push_back(message);
        keys.emplace(conversationId, msgId);
    }
    void clear() {
        lists.clear();
        keys.clear();
    }
};

// The user who sent the item. The server writes the sender's own address into the item; the body
// carries the sending client's claim. The address wins, except where it is the group or room the
// item belongs to, which relays a member's message under its own address.
std::string senderOf(const protocol::Message& item, const protocol::MessageBody& body, const std::string& groupDomain) {
    const std::string claimed = body.from().userName();
    const protocol::JID meta = item.from();
    const std::string address = meta.userName();
    if (address.empty()) return claimed;
    const int type = body.type();
    const bool groupItem = type == protocol::MessageBody::GROUPCHAT || type == protocol::MessageBody::CHATROOM ||
                           (type == protocol::MessageBody::RECALL && !groupDomain.empty() &&
                            lower(meta.domain()) == lower(groupDomain));
    if (groupItem && lower(address) == lower(body.to().userName())) return claimed;
    if (!claimed.empty() && lower(claimed) != lower(address)) {
        QVLog::getInstance()->getErrorLogStream()
            << "received item " << item.messageId() << " claims sender " << Logstream::escapeControl(claimed)
            << " but came from " << Logstream::escapeControl(address) << ": taken as from "
            << Logstream::escapeControl(address);
    }
    return address;
}

std::shared_ptr<QVMessageBody> bodyOf(const protocol::MessageBodyContent& content, bool onlineOnly) {
    using Content = protocol::MessageBodyContent;
    switch (content.type()) {
        case Content::TEXT:
            return std::make_shared<QVTextMessageBody>(content.text());
        case Content::IMAGE: {
            auto b = std::make_shared<QVImageMessageBody>();
            b->setDisplayName(content.displayName());
            b->setRemotePath(content.remotePath());
            b->setSecretKey(content.secretKey());
            b->setFileLength(content.fileLength());
            b->setSize({content.size().width, content.size().height});
            b->setThumbnailRemotePath(content.thumbnailRemotePath().empty() ? content.remotePath()
                                                                            : content.thumbnailRemotePath());
            b->setThumbnailSecretKey(content.thumbnailSecretKey().empty() ? content.secretKey()
                                                                          : content.thumbnailSecretKey());
            b->setThumbnailSize({content.thumbnailSize().width, content.thumbnailSize().height});
            b->setThumbnailFileLength(content.thumbnailFileLength());
            b->setThumbnailDisplayName(content.thumbnailDisplayName());
            return b;
        }
        case Content::VIDEO: {
            auto b = std::make_shared<QVVideoMessageBody>();
            b->setDisplayName(content.displayName());
            b->setRemotePath(content.remotePath());
            b->setSecretKey(content.secretKey());
            b->setFileLength(content.fileLength());
            b->setThumbnailRemotePath(content.thumbnailRemotePath());
            b->setThumbnailSecretKey(content.thumbnailSecretKey());
            b->setDuration(static_cast<int>(content.duration()));
            b->setSize({content.size().width, content.size().height});
            return b;
        }
        case Content::LOCATION:
            return std::make_shared<QVLocationMessageBody>(content.latitude(), content.longitude(), content.address());
        case Content::VOICE: {
            auto b = std::make_shared<QVVoiceMessageBody>();
            b->setDisplayName(content.displayName());
            b->setRemotePath(content.remotePath());
            b->setSecretKey(content.secretKey());
            b->setFileLength(content.fileLength());
            b->setDuration(static_cast<int>(content.duration()));
            return b;
        }
        case Content::FILE: {
            auto b = std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
            b->setDisplayName(content.displayName());
            b->setRemotePath(content.remotePath());
            b->setSecretKey(content.secretKey());
            b->setFileLength(content.fileLength());
            return b;
        }
        case Content::COMMAND: {
            auto b = std::make_shared<QVCmdMessageBody>(content.action());
            QVCmdMessageBody::Params params;
            for (const protocol::KeyValue* kv : content.commandParams()) {
                if (kv && kv->valueType() == protocol::KeyValue::STRING) {
                    params.emplace_back(kv->key(), kv->value<std::string>());
                }
            }
            b->setParams(params);
            b->setIsDeliverOnlineOnly(onlineOnly);
            return b;
        }
        default:
            return nullptr;
    }
}

void setExt(QVMessage& message, const protocol::KeyValue& kv) {
    using KV = protocol::KeyValue;
    const std::string& key = kv.key();
    switch (kv.valueType()) {
        case KV::BOOL:
            message.setAttribute(key, kv.value<bool>());
            break;
        case KV::INT:
            message.setAttribute(key, kv.value<int>());
            break;
        case KV::UINT:
            message.setAttribute(key, kv.value<unsigned int>());
            break;
        case KV::LLINT:
            message.setAttribute(key, kv.value<long long>());
            break;
        case KV::FLOAT:
            message.setAttribute(key, kv.value<float>());
            break;
        case KV::DOUBLE:
            message.setAttribute(key, kv.value<double>());
            break;
        case KV::STRING:
            message.setAttribute(key, kv.value<std::string>());
            break;
        case KV::JSON_STRING:
            message.setAttribute(key, QVJsonString(kv.value<std::string>()));
            break;
        default:
            break;  // not a value type of messages
    }
}

}  // namespace

// --- translation ---

MessagePtr QVChatManager::translateMessage(const protocol::Message* item) { return translateMessage(item, nullptr); }

MessagePtr QVChatManager::translateMessage(const protocol::Message* item, AttachmentFolders* folders) {
    if (!item || !item->messageBody()) return nullptr;
    const protocol::MessageBody& body = *item->messageBody();
    const int wireType = body.type();
    if (wireType != protocol::MessageBody::CHAT && wireType != protocol::MessageBody::GROUPCHAT &&
        wireType != protocol::MessageBody::CHATROOM) {
        return nullptr;
    }
    const auto chatType = static_cast<QVMessage::QVChatType>(wireType - 1);
    const protocol::JID metaFrom = item->from();
    std::string sender = lower(senderOf(*item, body, mGroupDomain));
    const std::string recipient = lower(body.to().userName());
    const std::string user = mConfigManager ? lower(mConfigManager->userName()) : std::string();
    const std::string id = std::to_string(item->messageId());

    MessagePtr message;
    std::string overrideId;
    if (!sender.empty() && sender == user) {
        // Sent by this user on some device.
        const std::string resource = metaFrom.clientResource();
        const std::string ownResource = mConfigManager ? mConfigManager->clientResource() : std::string();
        if (sender == recipient && !resource.empty() && resource != ownResource) {
            overrideId = sender + "/" + resource;
        } else {
            message = QVMessage::createSendMessage(sender, recipient, nullptr, chatType);
            message->setMsgId(id);
        }
    }
    if (!message) message = QVMessage::createReceiveMessage(sender, recipient, nullptr, chatType, id);
    message->setTimestamp(static_cast<long long>(item->timestamp()));
    message->setLocalTime(QVTimeUtil::intTimestamp());
    const bool onlineOnly = item->routeType() == protocol::Meta::ROUTE_ONLINE;
    for (const protocol::MessageBodyContent* content : body.contents()) {
        if (!content) continue;
        if (auto b = bodyOf(*content, onlineOnly)) message->addBody(std::move(b));
    }
    for (const protocol::KeyValue* kv : body.exts()) {
        if (kv) setExt(*message, *kv);
    }
    if (message->from().empty()) message->setFrom(lower(metaFrom.userName()));
    if (message->to().empty()) message->setTo(lower(item->to().userName()));
    message->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
    if (!overrideId.empty()) {
        message->setConversationId(overrideId);
    } else if (message->to() == user) {
        message->setConversationId(message->from());
    } else {
        message->setConversationId(message->to());
    }
    updateMessageLocalPath(message, folders);
    return message;
}

bool QVChatManager::isOwnDevicesItem(const protocol::Message& item) const {
    if (!mConfigManager) return false;
    // The address the server wrote: this user, on the resource the server gave this device on
    // the link the item came over.
    const protocol::JID address = item.from();
    const std::string user = lower(mConfigManager->userName());
    if (user.empty() || lower(address.userName()) != user) return false;
    auto client = chatClient();
    const std::string own = client ? lower(client->loginResource()) : std::string();
    return !own.empty() && lower(address.clientResource()) == own;
}

// --- the passes ---

bool QVChatManager::handleMessageList(const std::vector<protocol::Message*>& items, bool roaming,
                                      std::string conversationId) {
    if (roaming) {
        handleHistoryPass(items, conversationId);
        return true;
    }
    return handleLivePass(items);
}

namespace {

std::mutex gReceiveCrashLock;
QVChatManager::ReceiveCrash& gReceiveCrash = *new QVChatManager::ReceiveCrash;  // never destroyed

bool isChatItem(const protocol::Message* item) {
    if (!item || !item->messageBody()) return false;
    const int type = item->messageBody()->type();
    return type == protocol::MessageBody::CHAT || type == protocol::MessageBody::GROUPCHAT ||
           type == protocol::MessageBody::CHATROOM;
}

}  // namespace

void QVChatManager::setReceiveCrashForTesting(ReceiveCrash crash) {
    std::lock_guard<std::mutex> g(gReceiveCrashLock);
    gReceiveCrash = std::move(crash);
}

bool QVChatManager::handleLivePass(const std::vector<protocol::Message*>& items) {
    // Everything this pass reports belongs to the login it started under.
    const uint64_t login = currentLogin();
    // New messages by conversation. A message id in them is also in toStoreIds (or, once
    // withdrawn, in withdrawnIds) until the batch is stored, so it needs no key set of its own.
    Batch messages;
    IdBatch commands;
    Batch recalls, reads, deliveries;
    AttachmentFolders folders;
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    const bool deliveryAcks = configs && configs->enableDeliveryAck.load();
    // New messages, written together before their batch is reported; a delivery receipt goes out
    // only for a message whose row is committed, and a message whose row is not is not reported.
    MessageList toStore;
    std::set<std::string> toStoreIds;
    // Messages already stored before the pass, looked up together, and those stored by it.
    std::set<std::string> storedIds;
    // Messages of this pass that a recall in it withdrew before they were stored.
    std::set<std::string> withdrawnIds;
    bool allStored = true;
    bool crashed = false;
    // The store's number of the write of the batch reported next (0: none).
    uint64_t storedAs = 0;
    auto newConversations = std::make_shared<std::atomic<bool>>(false);
    if (mDatabase) {
        std::vector<std::string> ids;
        ids.reserve(items.size());
        for (const protocol::Message* item : items) {
            if (isChatItem(item)) ids.push_back(std::to_string(item->messageId()));
        }
        storedIds = mDatabase->existingMessageIds(ids);
    }
    // The messages the pass's receipts are for, looked up together; their rows are updated
    // together before the receipts are reported.
    std::map<std::string, MessagePtr> receipted;
    MessageList receiptRows;
    {
        std::vector<std::string> ids;
        for (const protocol::Message* item : items) {
            if (!item || !item->messageBody()) continue;
            const int type = item->messageBody()->type();
            if (type != protocol::MessageBody::DELIVER_ACK && type != protocol::MessageBody::READ_ACK) continue;
            const std::string id = std::to_string(item->messageBody()->messageId());
            MessagePtr pooled;
            if ((mAnsweredSends.get(id, pooled) || mPool.get(id, pooled)) && pooled) {
                receipted.emplace(id, pooled);
            } else {
                ids.push_back(id);
            }
        }
        if (mDatabase && !ids.empty()) receipted.merge(mDatabase->loadMessages(ids));
    }

    auto store = [&] {
        if (toStore.empty()) return;
        {
            std::lock_guard<std::mutex> g(gReceiveCrashLock);
            crashed = gReceiveCrash && gReceiveCrash(*this);
        }
        if (crashed) return;
        std::vector<bool> stored;
        storedAs = 0;
        if (mDatabase) {
            mDatabase->insertMessagesEach(toStore, true, stored, &storedAs);
        } else {
            stored.assign(toStore.size(), true);  // nothing to keep them in
        }
        stored.resize(toStore.size(), false);
        MessageList acknowledge;
        std::set<const QVMessage*> refused;
        for (size_t i = 0; i < toStore.size(); ++i) {
            const MessagePtr& message = toStore[i];
            if (!stored[i]) {
                // Neither reported nor confirmed: the server sends it again on the next link.
                allStored = false;
                refused.insert(message.get());
                QVLog::getInstance()->getErrorLogStream()
                    << "received message " << message->msgId() << " could not be stored: not reported, read again later";
                continue;
            }
            if (!mDatabase) continue;
            storedIds.insert(message->msgId());
            if (deliveryAcks && message->chatType() == QVMessage::CHAT_TYPE_CHAT) acknowledge.push_back(message);
        }
        if (!refused.empty()) {
            for (auto& [id, list] : messages) {
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const MessagePtr& m) { return refused.count(m.get()) != 0; }),
                           list.end());
            }
        }
        // One receipt frame per committed message, written together.
        sendDeliveryAcks(acknowledge);
        toStore.clear();
        toStoreIds.clear();
    };

    auto flush = [&] {
        store();
        if (crashed) return;
        if (!receiptRows.empty()) {
            if (mDatabase && !mDatabase->updateMessages(receiptRows)) {
                QVLog::getInstance()->getErrorLogStream()
                    << receiptRows.size() << " receipts could not be stored; they are reported all the same";
            }
            receiptRows.clear();
        }
        std::vector<MessageList> batches;
        for (auto& [id, list] : messages) {
            if (!list.empty()) batches.push_back(std::move(list));
        }
        if (!batches.empty()) callbackReceivedBatches(std::move(batches), false, login, newConversations, storedAs);
        messages.clear();
        // One event per conversation and kind, in conversation order.
        auto report = [&](Batch& batch, void (QVChatManagerListener::*event)(const MessageList&)) {
            for (auto& entry : batch) {
                postEvent(login, [list = std::move(entry.second), event](QVChatManagerListener* l) { (l->*event)(list); });
            }
            batch.clear();
        };
        report(deliveries, &QVChatManagerListener::onReceiveHasDeliveredAcks);
        report(reads, &QVChatManagerListener::onReceiveHasReadAcks);
        report(recalls, &QVChatManagerListener::onReceiveRecallMessages);
        report(commands.lists, &QVChatManagerListener::onReceiveCmdMessages);
        commands.clear();
    };

    // A recall of a message of this pass that is not stored yet: the message leaves the batch.
    auto withdrawUnsaved = [&](const std::string& msgId) -> MessagePtr {
        const auto at = std::find_if(toStore.begin(), toStore.end(),
                                     [&](const MessagePtr& m) { return m->msgId() == msgId; });
        if (at == toStore.end()) return nullptr;
        MessagePtr message = *at;
        toStore.erase(at);
        toStoreIds.erase(msgId);
        auto& list = messages[message->conversationId()];
        list.erase(std::remove(list.begin(), list.end(), message), list.end());
        withdrawnIds.insert(msgId);
        return message;
    };

    int previous = KIND_OTHER;
    for (const protocol::Message* item : items) {
        if (!item || !item->messageBody()) continue;
        const protocol::MessageBody& body = *item->messageBody();
        int kind = KIND_OTHER;
        switch (body.type()) {
            case protocol::MessageBody::DELIVER_ACK:
            case protocol::MessageBody::READ_ACK: {
                const bool delivery = body.type() == protocol::MessageBody::DELIVER_ACK;
                kind = delivery ? KIND_DELIVERY : KIND_READ;
                auto found = receipted.find(std::to_string(body.messageId()));
                auto message = found != receipted.end() ? found->second : nullptr;
                if (!message) break;
                // Only the message's recipient (the user's own device for a message between
                // them) acknowledges it.
                const std::string sender = lower(senderOf(*item, body, mGroupDomain));
                if (sender.empty() || sender != lower(message->to())) {
                    QVLog::getInstance()->getErrorLogStream()
                        << "receipt for " << message->msgId() << " from " << Logstream::escapeControl(sender)
                        << ", who is not its recipient: ignored";
                    break;
                }
                if (delivery) {
                    message->setIsDeliverAcked(true);
                } else {
                    message->setIsReadAcked(true);
                }
                receiptRows.push_back(message);
                (delivery ? deliveries : reads)[message->conversationId()].push_back(message);
                break;
            }
            case protocol::MessageBody::RECALL: {
                kind = KIND_RECALL;
                const std::string target = std::to_string(body.messageId());
                // The message may be one of this pass, not stored yet.
                const auto unsaved =
                    toStoreIds.count(target) == 0
                        ? toStore.end()
                        : std::find_if(toStore.begin(), toStore.end(),
                                       [&](const MessagePtr& m) { return m->msgId() == target; });
                auto message = unsaved != toStore.end() ? *unsaved : findMessage(target);
                if (!message) break;
                // Only the message's sender withdraws it, and only in its own conversation.
                const std::string sender = lower(senderOf(*item, body, mGroupDomain));
                if (sender.empty() || sender != lower(message->from()) ||
                    lower(body.to().userName()) != lower(message->to())) {
                    QVLog::getInstance()->getErrorLogStream()
                        << "recall of " << message->msgId() << " by " << Logstream::escapeControl(sender)
                        << ", who did not send it there: ignored";
                    break;
                }
                if (unsaved != toStore.end()) {
                    withdrawUnsaved(target);
                } else {
                    withdrawUnstoredOutcome(message->msgId());
                    auto conversation = mConversationManager->conversationWithType(
                        message->conversationId(), conversationTypeOf(message->chatType()), true, true);
                    if (conversation) conversation->removeMessage(message);
                }
                recalls[message->conversationId()].push_back(message);
                break;
            }
            default: {
                if (isChatItem(item) && isOwnDevicesItem(*item)) {
                    // This device's own send: the row sendMessage stored takes the server's id
                    // with the answer, whether that came first or comes later. The copy is
                    // neither stored beside it nor reported as received, and ends no batch.
                    QVLog::getInstance()->getLogStream()
                        << "received item " << item->messageId() << " was sent by this device: not stored again";
                    kind = previous;
                    break;
                }
                auto message = translateMessage(item, &folders);
                if (!message) break;
                const bool command = isCommandMessage(*message);
                kind = command ? KIND_COMMAND : KIND_MESSAGE;
                const std::string convId = message->conversationId();
                const std::string msgId = message->msgId();
                if (command) {
                    // A command delivered again (a page sent again after a reconnect) is neither
                    // reported nor run again.
                    if (commandSeenBefore(msgId)) break;
                    if (handleDebugCommand(message, isTrustedCommandSender(*item))) break;
                    commands.append(convId, msgId, message);
                    // Command messages are never stored: their receipt goes at once, or, read
                    // while the login waits to complete, when it completes.
                    if (deliveryAcks && message->chatType() == QVMessage::CHAT_TYPE_CHAT) {
                        sendDeliveryAcks({message});
                    }
                } else if (toStoreIds.count(msgId) == 0 && storedIds.count(msgId) == 0 &&
                           withdrawnIds.count(msgId) == 0) {
                    toStore.push_back(message);
                    toStoreIds.insert(msgId);
                    messages[convId].push_back(message);
                }
                break;
            }
        }
        if (previous != KIND_OTHER && previous != kind) flush();
        if (crashed) return false;
        previous = kind;
    }
    flush();
    if (crashed) return false;
    // One list event for the pass, however many conversations it opened.
    postForLogin(login, [this, newConversations] {
        if (newConversations->load()) mConversationManager->callbackUpdateConversationListIfLoaded();
    });
    return allStored;
}

void QVChatManager::handleHistoryPass(const std::vector<protocol::Message*>& items,
                                      const std::string& conversationId) {
    const uint64_t login = currentLogin();
    AttachmentFolders folders;
    auto object = getRoamingMessageObjectWithConversationId(conversationId, true);
    IdBatch messages;
    size_t notApplied = 0;
    for (const protocol::Message* item : items) {
        if (!item || !item->messageBody()) continue;
        const int type = item->messageBody()->type();
        if (type == protocol::MessageBody::DELIVER_ACK || type == protocol::MessageBody::READ_ACK ||
            type == protocol::MessageBody::RECALL) {
            // Old receipts and recalls would change today's state from old data.
            ++notApplied;
            continue;
        }
        auto message = translateMessage(item, &folders);
        if (!message) continue;
        if (object) object->insertMessage(message);
        // Commands stay in the cache as history; none is run or reported.
        if (isCommandMessage(*message)) continue;
        const std::string convId = message->conversationId();
        const std::string msgId = message->msgId();
        if (!messages.holds(convId, msgId)) messages.append(convId, msgId, message);
    }
    if (notApplied > 0) {
        QVLog::getInstance()->getDebugLogStream()
            << "history of " << Logstream::escapeControl(conversationId) << ": " << notApplied
            << " receipts and recalls not applied";
    }
    std::vector<MessageList> batches;
    for (auto& [id, list] : messages.lists) batches.push_back(std::move(list));
    auto newConversations = std::make_shared<std::atomic<bool>>(false);
    if (!batches.empty()) callbackReceivedBatches(std::move(batches), true, login, newConversations);
    postForLogin(login, [this, newConversations] {
        if (newConversations->load()) mConversationManager->callbackUpdateConversationListIfLoaded();
    });
}

bool QVChatManager::commandSeenBefore(const std::string& msgId) {
    std::lock_guard<std::mutex> g(mCommandIdsLock);
    if (!mCommandIds.insert(msgId).second) return true;
    mCommandIdOrder.push_back(msgId);
    while (mCommandIdOrder.size() > chat::MAX_REMEMBERED_COMMAND_IDS) {
        mCommandIds.erase(mCommandIdOrder.front());
        mCommandIdOrder.pop_front();
    }
    return false;
}

// --- reports ---

void QVChatManager::callbackReceievedMessages(const MessageList& messages, bool roaming) {
    if (messages.empty()) return;
    auto newConversations = std::make_shared<std::atomic<bool>>(false);
    callbackReceivedBatches({messages}, roaming, currentLogin(), newConversations);
    postForLogin([this, newConversations] {
        if (newConversations->load()) mConversationManager->callbackUpdateConversationListIfLoaded();
    });
}

void QVChatManager::callbackReceivedBatches(std::vector<MessageList> batches, bool roaming, uint64_t login,
                                            std::shared_ptr<std::atomic<bool>> newConversations, uint64_t storedAs) {
    postForLogin(login, [this, batches = std::move(batches), roaming, login, newConversations, storedAs] {
        // A group this manager does not know is looked up by the group manager on its own queue:
        // the callback thread does not wait for a REST answer.
        QVGroupManagerInterface* groups = mGroupManager.load();
        std::vector<MessageList> ready;
        for (const MessageList& messages : batches) {
            if (messages.empty()) continue;
            if (!groups || !needsGroupLookup(messages.front())) {
                ready.push_back(messages);
                continue;
            }
            const std::string id = messages.front()->conversationId();
            // An answer given at once (within this task) is used at once; a later one comes back
            // for this login through the callback thread, with a list event of its own.
            auto within = std::make_shared<bool>(true);
            groups->findJoinedGroup(id, [this, id, messages, roaming, login, within, storedAs,
                                         &ready](std::shared_ptr<QVGroup> group) {
                if (*within) {
                    if (group) mJoinedGroups.set(id, group);
                    ready.push_back(messages);
                    return;
                }
                postForLogin(login, [this, id, group, messages, roaming, storedAs, login] {
                    if (group) mJoinedGroups.set(id, group);
                    if (deliverReceivedBatches({messages}, roaming, storedAs, login)) {
                        mConversationManager->callbackUpdateConversationListIfLoaded();
                    }
                });
            });
            *within = false;
        }
        if (deliverReceivedBatches(ready, roaming, storedAs, login)) newConversations->store(true);
    });
}

bool QVChatManager::needsGroupLookup(const MessagePtr& message) {
    if (!message || message->chatType() != QVMessage::CHAT_TYPE_GROUP_CHAT) return false;
    QVGroupManagerInterface* groups = mGroupManager.load();
    if (mJoinedGroups.size() == 0 && groups) {
        QVError error(0, "");
        onUpdateMyGroupList(groups->allMyGroups(error));
    }
    const std::string id = message->conversationId();
    return !mJoinedGroups.contains(id) && !mJoinedChatrooms.contains(id);
}

bool QVChatManager::deliverReceivedBatches(const std::vector<MessageList>& batches, bool roaming,
                                           uint64_t storedAs, uint64_t login) {
    bool created = false;
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    const bool transfer = configs && configs->isAutoTransferMessageAttachments.load();
    const bool persist = mSessionManager && mSessionManager->loginState() != 0;
    // Which batches open or update a conversation; the new conversations are made together.
    std::vector<bool> create(batches.size(), false);
    std::vector<bool> existed(batches.size(), false);
    std::vector<std::pair<std::string, QVConversation::QVConversationType>> missing;
    for (size_t i = 0; i < batches.size(); ++i) {
        const MessageList& messages = batches[i];
        if (messages.empty()) continue;
        create[i] = shouldCreateConversationForMessage(messages.front());
        QVLog::getInstance()->getDebugLogStream()
            << "callbackReceievedMessages : shouldCreate : " << (create[i] ? 1 : 0);
        if (!create[i]) continue;
        const MessagePtr& first = messages.front();
        const auto type = conversationTypeOf(first->chatType());
        if (mConversationManager->conversationWithType(first->conversationId(), type, false, persist)) {
            existed[i] = true;
        } else {
            missing.emplace_back(first->conversationId(), type);
        }
    }
    std::set<std::string> made;
    // A logout clears the cache after it ended the login: checked under the cache's lock, a
    // report that ran into the logout files nothing for the next user.
    if (persist && !missing.empty()) {
        made = mConversationManager->createConversations(missing, [this, login] { return isCurrentLogin(login); });
    }
    if (!made.empty()) created = true;
    for (size_t i = 0; i < batches.size(); ++i) {
        const MessageList& messages = batches[i];
        if (messages.empty()) continue;
        for (const auto& message : messages) {
            if (!transfer || !isAutoDownloadMessage(message) || !mThumbnailQueue) continue;
            const bool notify = create[i];
            // The receive road's own download: its outcome goes to the listeners, never to a
            // completion of the application's.
            queueForLogin(mThumbnailQueue,
                          [this, message, notify] { downloadAttachments(message, true, notify, nullptr, true); });
        }
        if (!create[i]) continue;
        // A conversation made just now read its state from the stored rows, these included. Any
        // other (one that was there, or one a load of the list filed meanwhile) counts the batch
        // unless it read its totals after the batch was stored.
        const MessagePtr& first = messages.front();
        const bool madeNow = !existed[i] && made.count(lower(first->conversationId())) != 0;
        auto conversation = madeNow ? nullptr
                                    : mConversationManager->conversationWithType(
                                          first->conversationId(), conversationTypeOf(first->chatType()), false,
                                          persist);
        if (conversation) conversation->privatePart()->updateConversation(messages, storedAs);
        if (roaming) continue;
        walkListeners(*mListeners, [&](QVChatManagerListener* l) { l->onReceiveMessages(messages); });
    }
    return created;
}

void QVChatManager::callbackMessageDeliveryReceipts(const MessageList& messages) {
    postEvent([messages](QVChatManagerListener* l) { l->onReceiveHasDeliveredAcks(messages); });
}

void QVChatManager::callbackMessageHasReadReceipts(const MessageList& messages) {
    postEvent([messages](QVChatManagerListener* l) { l->onReceiveHasReadAcks(messages); });
}

void QVChatManager::callbackReceievedRecallMessages(const MessageList& messages) {
    postEvent([messages](QVChatManagerListener* l) { l->onReceiveRecallMessages(messages); });
}

void QVChatManager::callbackReceievedCmdMessages(const MessageList& messages) {
    postEvent([messages](QVChatManagerListener* l) { l->onReceiveCmdMessages(messages); });
}

// --- decisions ---

bool QVChatManager::isAutoDownloadMessage(const MessagePtr& message) {
    if (!message) return false;
    for (const auto& body : message->bodies()) {
        if (!body) continue;
        const auto type = body->type();
        if (type == QVMessageBody::IMAGE || type == QVMessageBody::VIDEO || type == QVMessageBody::VOICE) {
            auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
            return configs && configs->isAutoDownloadThumbnail.load();
        }
    }
    return false;
}

bool QVChatManager::shouldCreateConversationForMessage(const MessagePtr& message) {
    if (!message || message->chatType() == QVMessage::CHAT_TYPE_CHAT) return true;
    QVGroupManagerInterface* groups = mGroupManager.load();
    if (mJoinedGroups.size() == 0 && groups) {
        QVError error(0, "");
        onUpdateMyGroupList(groups->allMyGroups(error));
    }
    const std::string id = message->conversationId();
    if (mJoinedGroups.contains(id)) return true;
    if (mJoinedChatrooms.contains(id)) {
        message->setChatType(QVMessage::CHAT_TYPE_CHAT_ROOM);
        return true;
    }
    // A group not known by now was looked up before (needsGroupLookup): the user is not in it.
    return false;
}

}  // namespace quorvel
