// The receiving half of the chat manager: received chat items become stored messages, applied
// receipts and recalls and listener events, collected in per-conversation batches that keep the
// arrival order of their kinds.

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

MessagePtr QVChatManager::translateMessage(const protocol::Message* item, AttachmentFolders* madeFolders) {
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
    updateMessageLocalPath(message, madeFolders);
    return message;
}

// --- the pass ---

bool QVChatManager::handleMessageList(const std::vector<protocol::Message*>& items, bool roaming,
                                      std::string conversationId) {
    IdBatch messages, commands;
    Batch recalls, reads, deliveries;
    AttachmentFolders madeFolders;
    const std::string user = mConfigManager ? lower(mConfigManager->userName()) : std::string();

    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    const bool deliveryAcks = !roaming && configs && configs->enableDeliveryAck.load();
    // New messages of a live pass, written together before their batch is reported; a delivery
    // receipt goes out only for a message whose row is committed.
    MessageList toStore;
    std::set<std::string> toStoreIds;
    // Messages already stored before the pass, looked up together, and those stored by it.
    std::set<std::string> storedIds;
    if (mDatabase) {
        std::vector<std::string> ids;
        ids.reserve(items.size());
        for (const protocol::Message* item : items) {
            if (!item || !item->messageBody()) continue;
            const int type = item->messageBody()->type();
            if (type == protocol::MessageBody::CHAT || type == protocol::MessageBody::GROUPCHAT ||
                type == protocol::MessageBody::CHATROOM) {
                ids.push_back(std::to_string(item->messageId()));
            }
        }
        storedIds = mDatabase->existingMessageIds(ids);
    }
    auto store = [&] {
        if (toStore.empty()) return;
        std::vector<bool> stored;
        if (mDatabase) mDatabase->insertMessagesEach(toStore, true, stored);
        stored.resize(toStore.size(), false);
        MessageList acknowledge;
        for (size_t i = 0; i < toStore.size(); ++i) {
            const MessagePtr& message = toStore[i];
            if (stored[i]) storedIds.insert(message->msgId());
            if (!stored[i]) {
                QVLog::getInstance()->getErrorLogStream()
                    << "received message " << message->msgId() << " could not be stored: no delivery receipt";
            } else if (deliveryAcks && message->chatType() == QVMessage::CHAT_TYPE_CHAT) {
                acknowledge.push_back(message);
            }
        }
        // One receipt frame per committed message, written together.
        sendDeliveryAcks(acknowledge);
        toStore.clear();
        toStoreIds.clear();
    };

    auto flush = [&] {
        store();
        for (auto& [id, list] : messages.lists) callbackReceievedMessages(list, roaming);
        messages.clear();
        if (roaming) return;
        for (auto& [id, list] : deliveries) callbackMessageDeliveryReceipts(list);
        deliveries.clear();
        for (auto& [id, list] : reads) callbackMessageHasReadReceipts(list);
        reads.clear();
        for (auto& [id, list] : recalls) callbackReceievedRecallMessages(list);
        recalls.clear();
        for (auto& [id, list] : commands.lists) callbackReceievedCmdMessages(list);
        commands.clear();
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
                auto message = findMessage(std::to_string(body.messageId()));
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
                if (mDatabase) mDatabase->updateMessage(message);
                (delivery ? deliveries : reads)[message->conversationId()].push_back(message);
                break;
            }
            case protocol::MessageBody::RECALL: {
                kind = KIND_RECALL;
                auto message = findMessage(std::to_string(body.messageId()));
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
                auto conversation = mConversationManager->conversationWithType(
                    message->conversationId(), conversationTypeOf(message->chatType()), true, true);
                if (conversation) conversation->removeMessage(message);
                recalls[message->conversationId()].push_back(message);
                break;
            }
            default: {
                auto message = translateMessage(item, &madeFolders);
                if (!message) break;
                const bool command = isCommandMessage(*message);
                if (roaming) {
                    if (auto object = getRoamingMessageObjectWithConversationId(conversationId, true)) {
                        object->insertMessage(message);
                    }
                }
                kind = command ? KIND_COMMAND : KIND_MESSAGE;
                const std::string convId = message->conversationId();
                const std::string msgId = message->msgId();
                if (command) {
                    if (handleDebugCommand(message, isTrustedCommandSender(*item))) break;
                    if (!commands.holds(convId, msgId)) {
                        commands.append(convId, msgId, message);
                        // Command messages are never stored: their receipt goes at once.
                        if (deliveryAcks && message->chatType() == QVMessage::CHAT_TYPE_CHAT) {
                            sendMessageAck(message, ACK_TYPE_DELIVERY);
                        }
                    }
                } else if (!messages.holds(convId, msgId) && toStoreIds.count(msgId) == 0 &&
                           !(mDatabase && storedIds.count(msgId) != 0)) {
                    if (!roaming) {
                        toStore.push_back(message);
                        toStoreIds.insert(msgId);
                    }
                    messages.append(convId, msgId, message);
                }
                break;
            }
        }
        if (previous != KIND_OTHER && previous != kind) flush();
        previous = kind;
    }
    flush();
    return true;
}

// --- reports ---

void QVChatManager::postTask(std::function<void()> task) {
    if (!mCallbackThread) return;
    mCallbackThread->executeTask([life = mLifetime, task = std::move(task)] {
        std::lock_guard<std::mutex> g(life->lock);
        if (life->alive) task();
    });
}

void QVChatManager::callbackReceievedMessages(const MessageList& messages, bool roaming) {
    if (messages.empty()) return;
    postTask([this, messages, roaming] {
        // A group this manager does not know is looked up by the group manager on its own queue:
        // the callback thread does not wait for a REST answer.
        QVGroupManagerInterface* groups = mGroupManager.load();
        const MessagePtr& head = messages.front();
        if (groups && needsGroupLookup(head)) {
            const std::string id = head->conversationId();
            // An answer given at once (within this task) is used at once; a later one comes back
            // through this manager's own queue.
            auto within = std::make_shared<bool>(true);
            groups->findJoinedGroup(id, [this, id, messages, roaming, within](std::shared_ptr<QVGroup> group) {
                auto deliver = [this, id, group, messages, roaming] {
                    if (group) mJoinedGroups.set(id, group);
                    deliverReceivedMessages(messages, roaming);
                };
                if (*within) {
                    deliver();
                } else {
                    postTask(deliver);
                }
            });
            *within = false;
            return;
        }
        deliverReceivedMessages(messages, roaming);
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

void QVChatManager::deliverReceivedMessages(const MessageList& messages, bool roaming) {
    {
        const bool create = shouldCreateConversationForMessage(messages.front());
        QVLog::getInstance()->getDebugLogStream()
            << "callbackReceievedMessages : shouldCreate : " << (create ? 1 : 0);
        auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
        const bool transfer = configs && configs->isAutoTransferMessageAttachments.load();
        for (const auto& message : messages) {
            if (!transfer || !isAutoDownloadMessage(message) || !mThumbnailQueue) continue;
            const uint64_t generation = mLoginGeneration.load();
            mThumbnailQueue->addTask([this, message, create, generation] {
                if (mLoginGeneration.load() == generation) downloadAttachments(message, true, create);
            });
        }
        if (!create) return;
        const MessagePtr& first = messages.front();
        const auto type = conversationTypeOf(first->chatType());
        const bool persist = mSessionManager && mSessionManager->loginState() != 0;
        auto conversation = mConversationManager->conversationWithType(first->conversationId(), type, false, persist);
        if (conversation) {
            conversation->privatePart()->updateConversation(messages);
        } else {
            mConversationManager->conversationWithType(first->conversationId(), type, true, persist);
        }
        if (roaming) return;
        walkListeners(*mListeners, [&](QVChatManagerListener* l) { l->onReceiveMessages(messages); });
    }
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
